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

// Installs into prefix as make install does, with HOME at home when given;
// what it says goes to log. Whether it succeeded.
inline bool installInto(const std::string& prefix, const std::string& log, const std::string& home = "") {
  const std::string environment = home.empty() ? "" : "HOME='" + home + "' ";
  const std::string command = "cmake --install '" BUILD_DIR "' --prefix '" + prefix + "' > '" + log + "' 2>&1";
  return runCommand(environment + command) == 0;
}

// The prefix, installed on first use; lives until the program ends.
inline const std::string& installedPrefix() {
  static const TempFolder prefix;
  static const bool installed = [] {
    if (!installInto(prefix.path(), prefix.path() + "/install.log"))
      throw std::runtime_error("cmake --install failed; see " + prefix.path() + "/install.log");
    return true;
  }();
  (void)installed;
  return prefix.path();
}

}  // namespace tonewhirl::testing
