#pragma once
// UTF-16 as Windows stores and reads it: task definitions handed to the scheduler, the strings
// of shortcut files.
#include <string>
#include <string_view>

namespace olvex {

// Raises ErreurEntree on a text that is not UTF-8.
std::u16string versUtf16(std::string_view iUtf8);
// An unpaired surrogate becomes U+FFFD: names read from a file are shown, never trusted.
std::string depuisUtf16(std::u16string_view iUtf16);

// What a process wrote, as UTF-8 text: each byte that is not part of a UTF-8 sequence becomes
// U+FFFD.
std::string utf8Lisible(std::string_view iOctets);

// Little-endian bytes, with the byte-order mark first when asked.
std::string octetsUtf16Le(std::u16string_view iTexte, bool iMarqueOrdre);

}  // namespace olvex
