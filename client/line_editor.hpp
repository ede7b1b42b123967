// SPDX-License-Identifier: ISC
// The interactive shell's line editor: editing keys, history (Up, Down,
// Ctrl-R) and Tab completion, through libedit. Only the thread that made it
// may use it.
#pragma once

#include <histedit.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tonewhirl {

class LineEditor {
 public:
  // The words a word may become, given the words before it on the line; the
  // editor keeps those that, or a word in which, start with what was typed.
  using Completer = std::function<std::vector<std::string>(const std::vector<std::string>& before)>;

  // Reads standard input and writes standard output, both terminals. The
  // lines entered are kept in historyFile, and those of earlier runs read
  // from it; empty: none kept.
  LineEditor(const char* program, std::string prompt, Completer complete, std::string historyFile);

  // The next line without its newline; none at the end of input (Ctrl-D).
  std::optional<std::string> read();

 private:
  static char* promptOf(EditLine* editLine);
  static unsigned char completeWord(EditLine* editLine, int key);
  static LineEditor& of(EditLine* editLine);
  unsigned char complete(EditLine* editLine);

  std::unique_ptr<History, decltype(&history_end)> history_;
  std::unique_ptr<EditLine, decltype(&el_end)> editLine_;
  std::string prompt_;
  Completer complete_;
  std::string historyFile_;
};

}  // namespace tonewhirl
