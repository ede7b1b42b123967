#include "platform/ipc/wire_reader.hpp"

#include <glib.h>

#include <algorithm>

namespace tonewhirl::wire {

bool readText(ByteView bytes, std::string_view& text) {
  if (bytes.empty() || bytes.back() != 0) return false;
  const auto* chars = reinterpret_cast<const char*>(bytes.data());
  const std::size_t length = bytes.size() - 1;
  const bool plain = std::all_of(chars, chars + length, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte != 0 && byte < 0x80;
  });
  // Validating a length stops at a NUL, so an inner NUL fails there too.
  if (!plain && !g_utf8_validate_len(chars, length, nullptr)) return false;
  text = std::string_view(chars, length);
  return true;
}

}  // namespace tonewhirl::wire
