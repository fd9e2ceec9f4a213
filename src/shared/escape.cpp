// Escaping of control bytes in echoed configuration text.
#include "shared/escape.h"

#include <cstdio>

namespace {

bool IsContinuation(unsigned char byte) { return byte >= 0x80 && byte <= 0xBF; }

// Length of the printable UTF-8 character at `text` (1 to 4), or 0 when the
// byte there must be escaped.
size_t PrintableLength(const unsigned char* text) {
  const unsigned char lead = text[0];
  if (lead < 0x20 || lead == 0x7F) return 0;
  if (lead < 0x80) return 1;
  size_t length = 0;
  if (lead >= 0xC2 && lead <= 0xDF) length = 2;
  else if (lead >= 0xE0 && lead <= 0xEF) length = 3;
  else if (lead >= 0xF0 && lead <= 0xF4) length = 4;
  for (size_t i = 1; i < length; ++i)
    if (!IsContinuation(text[i])) return 0;
  // U+0080 .. U+009F: the C1 controls, CSI among them.
  if (lead == 0xC2 && text[1] <= 0x9F) return 0;
  return length;
}

}  // namespace

const char* Escaped(const char* text, char* out, size_t capacity) {
  const auto* in = reinterpret_cast<const unsigned char*>(text);
  size_t used = 0;
  while (*in != 0) {
    const size_t length = PrintableLength(in);
    if (length == 0) {
      if (used + 4 >= capacity) break;
      snprintf(out + used, capacity - used, "\\x%02x", *in);
      used += 4;
      ++in;
      continue;
    }
    if (used + length >= capacity) break;
    for (size_t i = 0; i < length; ++i) out[used++] = static_cast<char>(*in++);
  }
  out[used] = '\0';
  return out;
}
