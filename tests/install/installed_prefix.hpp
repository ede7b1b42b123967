// SPDX-License-Identifier: ISC
// The project installed into a temporary prefix, once per test program, as
// `make install PREFIX=...` installs it.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "tests/temp_folder.hpp"

namespace tonewhirl::testing {

// Runs a shell command line; its exit status.
inline int runCommand(const std::string& command) {
  const int raw = std::system(command.c_str());
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// The prefix, installed on first use; lives until the program ends.
inline const std::string& installedPrefix() {
  static const TempFolder prefix;
  static const bool installed = [] {
    if (runCommand("cmake --install '" BUILD_DIR "' --prefix '" + prefix.path() + "' > '" + prefix.path() +
                   "/install.log' 2>&1") != 0)
      throw std::runtime_error("cmake --install failed; see " + prefix.path() + "/install.log");
    return true;
  }();
  (void)installed;
  return prefix.path();
}

}  // namespace tonewhirl::testing
