// SPDX-License-Identifier: ISC
#include "platform/ipc/wire_reader.hpp"

#include <glib.h>

namespace tonewhirl::wire {

bool readText(ByteView bytes, std::string_view& text) {
  if (bytes.empty() || bytes.back() != 0) return false;
  const auto* chars = reinterpret_cast<const char*>(bytes.data());
  const std::size_t length = bytes.size() - 1;
  // Validating a length stops at a NUL, so an inner NUL fails there too.
  if (!isPlainText(chars, length) && !g_utf8_validate_len(chars, length, nullptr)) return false;
  text = std::string_view(chars, length);
  return true;
}

}  // namespace tonewhirl::wire
