// SPDX-License-Identifier: ISC
// File names as a user gives them, in the shell too, where no shell around
// us expands them.
#pragma once

#include <string>

namespace tonewhirl {

// path as a shell takes it, made absolute: a leading ~ is home (so ~/x is x
// in it), ~NAME the home folder of the user NAME, and a relative path starts
// in currentFolder. ~NAME for no such user stays as it is; an empty path stays
// empty. Any thread.
std::string absoluteUserPath(const std::string& path, const std::string& home, const std::string& currentFolder);

// The same with the user's home folder ($HOME first) and our current folder.
std::string absoluteUserPath(const std::string& path);

}  // namespace tonewhirl
