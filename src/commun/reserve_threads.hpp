#pragma once
// Threads kept between short jobs that start often (the transfers of a batch), so that a job
// does not pay for a new thread each time: it takes a parked thread, or starts one; after its
// job a thread parks, and it ends when no job has come for a while.
#include <functional>
#include <future>
#include <string>

namespace olvex {

// Runs the job as `lancerThread` would: on a named, registered thread, with the caller's
// correlation identifier; a failure that escapes the job is traced and goes no further. The
// future is ready once the job has returned and released what it held.
std::future<void> lancerSurThreadGarde(std::string iNom, std::function<void()> iTache);

}  // namespace olvex
