// SPDX-License-Identifier: ISC
// Names a person may have meant when a name they typed matches nothing.
#pragma once

#include <string>
#include <vector>

namespace tonewhirl {

// Up to most of names that hold typed give or take a few letters (a letter
// wrong, missing, extra, or two swapped; more for longer text), nearest
// first, ignoring case. None when a name holds typed exactly: then the name
// was not the trouble. Any thread.
std::vector<std::string> nearestNames(const std::string& typed, const std::vector<std::string>& names,
                                      std::size_t most = 3);

}  // namespace tonewhirl
