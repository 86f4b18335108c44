// A small terminal form toolkit: pages of text inputs (plain or masked), single-choice and
// multi-choice lists. On a terminal it draws full-screen pages driven by the keyboard; with
// TERM=dumb, or when either end is not a terminal, it asks numbered questions line by line.
#pragma once

#include <cstddef>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"

namespace orvex::profiler::tui {

// An entry of a list: the text shown and the value stored when it is chosen.
struct Option {
  std::string text;
  std::string value;
  bool operator==(const Option&) const = default;
};

// The longest answer a text input takes, in bytes; typing past it rings the bell and a
// longer line is asked again.
inline constexpr size_t kMaxInputBytes = 1024;

struct Input {
  std::string title;
  std::string description;  // a line under the title; may be empty
  std::string placeholder;  // a hint shown while the input is empty, never the answer
  bool masked = false;      // typed characters are shown as '*'
  size_t maxBytes = kMaxInputBytes;
  std::string* value = nullptr;  // the answer, written when the form completes
};

struct Select {
  std::string title;
  std::vector<Option> options;   // the first is highlighted when the list opens
  std::string* value = nullptr;  // the chosen option's value
};

struct MultiSelect {
  std::string title;
  std::vector<Option> options;                 // none is chosen when the list opens
  std::vector<std::string>* values = nullptr;  // the chosen values, in option order
};

using Field = std::variant<Input, Select, MultiSelect>;
using Page = std::vector<Field>;

// Where a form runs.
struct Terminal {
  int in = 0;
  int out = 1;
  std::string term;      // $TERM
  bool noColor = false;  // $NO_COLOR is set (to anything)

  // Standard input and output with the process's TERM and NO_COLOR.
  static Terminal Standard();
};

enum class Mode {
  kScreen,  // full-screen pages, raw keyboard
  kLines,   // numbered questions, one answer per line
};

// kScreen when both ends are terminals and TERM names one that is not "dumb".
Mode ModeFor(const Terminal& t);

// Runs the pages in order and, once the last one is submitted, writes every answer to its
// field's pointer; on an error nothing is written. The terminal's mode, the screen and the
// signal handlers are put back on every return. Errors:
//   "user aborted" (std::errc::operation_canceled): Ctrl+C, Esc, or SIGINT;
//   "terminated" / "terminal hung up" (std::errc::interrupted): SIGTERM / SIGHUP;
//   "unexpected end of input" (std::errc::io_error): input closed before the last answer;
//   the operating system's error when the terminal cannot be read, written or set up.
// Keys on a terminal: Enter or Tab goes to the next question (the next page after the last
// one of a page), Shift+Tab to the previous one; arrows (or j/k) move in a list, Space
// toggles a choice of a multi-choice list; text inputs edit with the arrows, Home/End,
// Backspace/Delete and Ctrl+A/E/U/K/W. The page is drawn again when the window is resized.
Status Run(std::vector<Page>& pages, const Terminal& t);

}  // namespace orvex::profiler::tui
