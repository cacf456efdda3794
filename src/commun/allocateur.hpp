#pragma once

namespace olvex {

// Keeps the multi-megabyte buffers of segments and blocks in the heap once freed, instead of
// handing them back to the kernel and faulting them in again for the next one, in one heap per
// core. Called once, first thing in main.
void reglerAllocateur();

}  // namespace olvex
