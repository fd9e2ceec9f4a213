// Text from the configuration files as it may be shown on a terminal or in a log.
#pragma once
#include <cstddef>

// Room for an escaped copy of a text of `length` bytes: each byte may become four.
constexpr size_t EscapedSize(size_t length) { return 4 * length + 1; }

// Copies `text` into `out` (`capacity` bytes, always terminated), writing each
// control byte as \xNN: C0 controls, DEL, the C1 controls in their UTF-8 form
// and bytes that are not part of a UTF-8 character. Printable text, UTF-8
// included, stays as it is. Returns `out`.
const char* Escaped(const char* text, char* out, size_t capacity);
