// SPDX-License-Identifier: ISC
#include "client/line_editor.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <stdexcept>

namespace tonewhirl {
namespace {

// Reads command lines through libedit, with history in memory and, when a file name was given, on
// disk. The constructor registers the object itself with libedit, and the static callbacks find it
// again through of(), so it must stay at one address while the editor exists. On Tab, complete()
// splits the text before the cursor into earlier words and the one being typed, filters the
// completer's candidates and edits libedit's buffer in place.
constexpr int kHistoryLines = 1000;

bool sameLetter(char a, char b) {
  return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
}

// Whether the candidate, or a word in it, starts with typed (any case): "Wh"
// finds "Tonewhirl: Whirl".
bool fits(const std::string& candidate, const std::string& typed) {
  // Steps from word to word: "Tonewhirl: Whirl" is tried at 0, then at 11. After the last word
  // both searches give npos, which ends the loop. An empty typed fits at once, so Tab on nothing
  // keeps all candidates.
  for (std::size_t at = 0; at != std::string::npos;
       at = candidate.find_first_not_of(" \t", candidate.find_first_of(" \t", at))) {
    if (candidate.size() - at >= typed.size() &&
        std::equal(typed.begin(), typed.end(), candidate.begin() + static_cast<std::ptrdiff_t>(at), sameLetter))
      return true;
  }
  return false;
}

std::vector<std::string> wordsOf(const std::string& text) {
  std::vector<std::string> words;
  std::size_t at = text.find_first_not_of(" \t");
  while (at != std::string::npos) {
    const std::size_t end = text.find_first_of(" \t", at);
    // At the last word end is npos; substr cuts the huge length down to what is left.
    words.push_back(text.substr(at, end - at));
    at = text.find_first_not_of(" \t", end);
  }
  return words;
}

// Where the word being typed starts: at an open quote (names hold spaces),
// else after the last blank.
std::size_t wordStart(const std::string& before) {
  // An odd count means the last quote is still open: in "play 'Grand Pi" the word starts at 5, the
  // quote included.
  const std::size_t quotes = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\''));
  if (quotes % 2 == 1) return before.rfind('\'');
  const std::size_t blank = before.find_last_of(" \t");
  return blank == std::string::npos ? 0 : blank + 1;
}

std::string commonStart(const std::vector<std::string>& words) {
  // Needs at least one word. Case is ignored in comparing, so the result has the first word's
  // spelling.
  std::string common = words.front();
  for (const std::string& word : words) {
    std::size_t same = 0;
    while (same < common.size() && same < word.size() && sameLetter(common[same], word[same])) ++same;
    common.resize(same);
  }
  return common;
}

}  // namespace

LineEditor::LineEditor(const char* program, std::string prompt, Completer complete, std::string historyFile)
    : history_(history_init(), &history_end),
      editLine_(el_init(program, stdin, stdout, stderr), &el_end),
      prompt_(std::move(prompt)),
      complete_(std::move(complete)),
      historyFile_(std::move(historyFile)) {
  if (!history_ || !editLine_) throw std::runtime_error("Can't set up line editing.");
  HistEvent event;
  history(history_.get(), &event, H_SETSIZE, kHistoryLines);
  history(history_.get(), &event, H_SETUNIQUE, 1);
  if (!historyFile_.empty()) history(history_.get(), &event, H_LOAD, historyFile_.c_str());  // none yet is fine
  EditLine* editLine = editLine_.get();
  el_set(editLine, EL_CLIENTDATA, this);
  el_set(editLine, EL_EDITOR, "emacs");
  el_set(editLine, EL_SIGNAL, 1);
  el_set(editLine, EL_PROMPT, &LineEditor::promptOf);
  // The editor uses this history by pointer; editLine_ is declared after history_, so it is
  // destroyed first.
  el_set(editLine, EL_HIST, history, history_.get());
  // Must come before the binding below, which refers to the function by this name.
  el_set(editLine, EL_ADDFN, "tw-complete", "Complete a command or an instrument's name", &LineEditor::completeWord);
  el_set(editLine, EL_BIND, "^I", "tw-complete", nullptr);
  // Read last, so that the user's bindings win over those set above.
  el_source(editLine, nullptr);  // the user's own ~/.editrc
}

std::optional<std::string> LineEditor::read() {
  int count = 0;
  const char* line = el_gets(editLine_.get(), &count);
  if (!line || count <= 0) return std::nullopt;
  std::string text(line, static_cast<std::size_t>(count));
  if (!text.empty() && text.back() == '\n') text.pop_back();
  // Blank lines go back to the caller but stay out of the history.
  if (text.find_first_not_of(" \t") != std::string::npos) {
    HistEvent event;
    history(history_.get(), &event, H_ENTER, text.c_str());
    // Kept at once: Ctrl-C ends the program without a word.
    if (!historyFile_.empty()) history(history_.get(), &event, H_SAVE, historyFile_.c_str());
  }
  return text;
}

LineEditor& LineEditor::of(EditLine* editLine) {
  void* self = nullptr;
  el_get(editLine, EL_CLIENTDATA, &self);
  return *static_cast<LineEditor*>(self);
}

char* LineEditor::promptOf(EditLine* editLine) { return of(editLine).prompt_.data(); }

unsigned char LineEditor::completeWord(EditLine* editLine, int) { return of(editLine).complete(editLine); }

// One match is put in whole, several as far as they agree; when they add
// nothing to what was typed, they are listed.
unsigned char LineEditor::complete(EditLine* editLine) {
  const LineInfo* line = el_line(editLine);
  const std::string before(line->buffer, line->cursor);
  const std::size_t start = wordStart(before);
  // typed keeps an opening quote, since it is deleted with the rest below; word leaves it out for
  // matching.
  const std::string typed = before.substr(start);
  const bool quoted = !typed.empty() && typed[0] == '\'';
  const std::string word = quoted ? typed.substr(1) : typed;

  std::vector<std::string> matches;
  for (std::string& candidate : complete_(wordsOf(before.substr(0, start)))) {
    if (fits(candidate, word)) matches.push_back(std::move(candidate));
  }
  if (matches.empty()) return CC_ERROR;
  const std::string common = commonStart(matches);
  const bool one = matches.size() == 1;
  // Several matches may share a start that loses what was typed: for "wh", "Tone Whirl" and
  // "Tonewhirl Whip" share only "Tone", which is longer but has no word in "wh", so they are
  // listed.
  if (!one && (common.size() <= word.size() || !fits(common, word))) {
    std::fputs("\n", stdout);
    for (const std::string& match : matches) std::fprintf(stdout, "%s\n", match.c_str());
    return CC_REDISPLAY;
  }
  const bool needsQuotes = quoted || common.find_first_of(" \t") != std::string::npos;
  std::string insert = needsQuotes ? "'" + common : common;
  // Only a single match closes the quote and adds a blank; with several the quote stays open for
  // more typing.
  if (one) insert += needsQuotes ? "' " : " ";
  el_deletestr(editLine, static_cast<int>(typed.size()));
  el_insertstr(editLine, insert.c_str());
  return CC_REFRESH;
}

}  // namespace tonewhirl
