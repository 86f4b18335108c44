#include "profiler/tui.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "base/strings.h"

namespace orvex::profiler::tui {
namespace {

// ---------------------------------------------------------------------------------------------
// Errors

Error aborted() {
  return Error("user aborted", std::make_error_code(std::errc::operation_canceled));
}
Error endOfInput() {
  return Error("unexpected end of input", std::make_error_code(std::errc::io_error));
}

Error signalError(int sig) {
  if (sig == SIGINT) return aborted();
  return Error(sig == SIGHUP ? "terminal hung up" : "terminated",
               std::make_error_code(std::errc::interrupted));
}

// ---------------------------------------------------------------------------------------------
// Signals. While a form runs, SIGINT, SIGTERM and SIGHUP (and SIGWINCH on a full screen) are
// turned into bytes on a pipe that the input loop polls, so that the form ends through its
// ordinary return path and puts the terminal back. Should a second terminating signal come
// before the loop has seen the first, the handler restores the terminal itself and exits.

constexpr char kLeaveScreen[] = "\x1b[?2004l\x1b[0m\x1b[?25h\x1b[?1049l";

int gSignalPipe = -1;
volatile sig_atomic_t gTerminating = 0;
volatile sig_atomic_t gRawActive = 0;
volatile sig_atomic_t gScreenActive = 0;
int gTtyFd = -1;
int gOutFd = -1;
termios gSaved{};
std::atomic<bool> gBusy{false};

extern "C" void onFormSignal(int sig) {
  int saved = errno;
  if (sig != SIGWINCH) gTerminating = gTerminating + 1;
  if (sig != SIGWINCH && gTerminating >= 2) {
    if (gRawActive) tcsetattr(gTtyFd, TCSANOW, &gSaved);
    if (gScreenActive) (void)!write(gOutFd, kLeaveScreen, sizeof kLeaveScreen - 1);
    _exit(128 + sig);
  }
  unsigned char b = static_cast<unsigned char>(sig);
  (void)!write(gSignalPipe, &b, 1);
  errno = saved;
}

class SignalGuard {
 public:
  SignalGuard() = default;
  SignalGuard(const SignalGuard&) = delete;
  SignalGuard& operator=(const SignalGuard&) = delete;

  Status Install(bool resize) {
    if (pipe2(pipe_, O_NONBLOCK | O_CLOEXEC) != 0) return ErrnoError("pipe", errno);
    gSignalPipe = pipe_[1];
    gTerminating = 0;
    struct sigaction sa {};
    sa.sa_handler = onFormSignal;
    sigemptyset(&sa.sa_mask);
    for (int i = 0; i < kCount; ++i) {
      if (kSignals[i] == SIGWINCH && !resize) continue;
      if (sigaction(kSignals[i], &sa, &old_[i]) == 0) installed_[i] = true;
    }
    return Ok();
  }

  ~SignalGuard() {
    for (int i = 0; i < kCount; ++i) {
      if (installed_[i]) sigaction(kSignals[i], &old_[i], nullptr);
    }
    gSignalPipe = -1;
    for (int fd : pipe_) {
      if (fd >= 0) close(fd);
    }
  }

  int fd() const { return pipe_[0]; }

 private:
  static constexpr int kCount = 4;
  static constexpr int kSignals[kCount] = {SIGINT, SIGTERM, SIGHUP, SIGWINCH};
  int pipe_[2] = {-1, -1};
  struct sigaction old_[kCount] {};
  bool installed_[kCount] = {};
};

// The terminal's settings for one scope: raw for the full screen, or only echo off for a
// masked line. Put back on destruction.
class TermMode {
 public:
  TermMode() = default;
  TermMode(const TermMode&) = delete;
  TermMode& operator=(const TermMode&) = delete;

  Status Raw(int fd) {
    return change(fd, [](termios& t) {
      t.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
      t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
      t.c_cflag |= CS8;
      t.c_cc[VMIN] = 1;
      t.c_cc[VTIME] = 0;
    });
  }

  Status NoEcho(int fd) {
    return change(fd, [](termios& t) {
      t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      t.c_lflag |= ECHONL;
    });
  }

  ~TermMode() {
    if (fd_ < 0) return;
    gRawActive = 0;
    tcsetattr(fd_, TCSANOW, &saved_);
  }

 private:
  template <class F>
  Status change(int fd, F edit) {
    if (tcgetattr(fd, &saved_) != 0) return ErrnoError("terminal settings", errno);
    termios t = saved_;
    edit(t);
    // TCSANOW, not TCSAFLUSH: keys typed ahead belong to the next question.
    if (tcsetattr(fd, TCSANOW, &t) != 0) return ErrnoError("terminal settings", errno);
    fd_ = fd;
    gTtyFd = fd;
    gSaved = saved_;
    gRawActive = 1;
    return Ok();
  }

  int fd_ = -1;
  termios saved_{};
};

Status writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, 100);
        continue;
      }
      if (errno == EIO) {  // the terminal's other end has gone
        return Error("terminal hung up", std::make_error_code(std::errc::interrupted));
      }
      return ErrnoError("write terminal", errno);
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// Input bytes and signals, waited for together.
class Reader {
 public:
  Reader(int in, int sigFd) : in_(in), sig_(sigFd) {}

  struct Got {
    enum Kind { kData, kSignal, kEnd, kTimeout } kind = kData;
    int sig = 0;
  };

  // Appends what arrives to buf. timeoutMs < 0 waits without a limit.
  Result<Got> Wait(std::string& buf, int timeoutMs) {
    for (;;) {
      pollfd fds[2] = {{sig_, POLLIN, 0}, {in_, POLLIN, 0}};
      int n = poll(fds, 2, timeoutMs);
      if (n < 0) {
        if (errno == EINTR) continue;
        return ErrnoError("poll", errno);
      }
      if (n == 0) return Got{Got::kTimeout, 0};
      if (fds[0].revents & POLLIN) {
        unsigned char b = 0;
        if (read(sig_, &b, 1) == 1) return Got{Got::kSignal, b};
      }
      if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
        char chunk[4096];
        ssize_t r = read(in_, chunk, sizeof chunk);
        if (r < 0) {
          if (errno == EINTR || errno == EAGAIN) continue;
          if (errno == EIO) return Got{Got::kEnd, 0};  // a terminal whose other end has gone
          return ErrnoError("read terminal", errno);
        }
        if (r == 0) return Got{Got::kEnd, 0};
        buf.append(chunk, static_cast<size_t>(r));
        return Got{Got::kData, 0};
      }
    }
  }

 private:
  int in_;
  int sig_;
};

bool isTerminal(int fd) { return isatty(fd) == 1; }

// Display width is taken as one column per code point: the toolkit's own texts are narrow,
// and a wide character typed by the user only shifts the rest of its line.
size_t runeLen(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xe) return 3;
  if ((lead >> 3) == 0x1e) return 4;
  return 1;
}

std::vector<std::string_view> runes(std::string_view s) {
  std::vector<std::string_view> out;
  for (size_t i = 0; i < s.size();) {
    size_t n = std::min(runeLen(static_cast<unsigned char>(s[i])), s.size() - i);
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}

// A rune that may go into an answer: no C0 or C1 control, no DEL.
bool printable(std::string_view rune) {
  if (rune.empty()) return false;
  size_t width = 0;
  char32_t r = strings::DecodeRune(rune, &width);
  if (r == 0xFFFD && width <= 1 && rune != "\xEF\xBF\xBD") return false;  // invalid UTF-8
  return r >= 0x20 && r != 0x7f && !(r >= 0x80 && r < 0xa0);
}

// ---------------------------------------------------------------------------------------------
// Keys

struct Key {
  enum Kind {
    kNone,
    kRune,
    kPaste,
    kEnter,
    kTab,
    kBackTab,
    kBackspace,
    kDelete,
    kLeft,
    kRight,
    kUp,
    kDown,
    kHome,
    kEnd,
    kEsc,
    kCtrlC,
    kKillStart,  // Ctrl+U
    kKillEnd,    // Ctrl+K
    kKillWord,   // Ctrl+W
  } kind = kNone;
  std::string text;
};

constexpr std::string_view kPasteEnd = "\x1b[201~";
constexpr size_t kMaxPaste = 64 * 1024;

// Splits terminal input into keys. Bytes of a sequence not yet complete wait for the next
// read; a lone Esc is told from the start of a sequence by a short pause.
class KeyDecoder {
 public:
  // The next key of buf, consuming its bytes; nullopt when more bytes are needed. With
  // `idle` (nothing more arrived for a while) an incomplete sequence is taken as it is.
  std::optional<Key> Next(std::string& buf, bool idle) {
    if (pasting_) return pasteChunk(buf, idle);
    if (buf.empty()) return std::nullopt;
    unsigned char c = static_cast<unsigned char>(buf[0]);
    if (c == 0x1b) return escape(buf, idle);
    if (c < 0x20 || c == 0x7f) {
      buf.erase(0, 1);
      return control(c);
    }
    size_t n = runeLen(c);
    if (buf.size() < n) {
      if (!idle) return std::nullopt;
      n = buf.size();
    }
    Key k{Key::kRune, buf.substr(0, n)};
    buf.erase(0, n);
    return k;
  }

 private:
  static Key control(unsigned char c) {
    switch (c) {
      case 0x03:
        return {Key::kCtrlC, {}};
      case '\r':
      case '\n':
        return {Key::kEnter, {}};
      case '\t':
        return {Key::kTab, {}};
      case 0x7f:
      case 0x08:
        return {Key::kBackspace, {}};
      case 0x01:
        return {Key::kHome, {}};
      case 0x05:
        return {Key::kEnd, {}};
      case 0x02:
        return {Key::kLeft, {}};
      case 0x06:
        return {Key::kRight, {}};
      case 0x0e:
        return {Key::kDown, {}};
      case 0x10:
        return {Key::kUp, {}};
      case 0x15:
        return {Key::kKillStart, {}};
      case 0x0b:
        return {Key::kKillEnd, {}};
      case 0x17:
        return {Key::kKillWord, {}};
      case 0x04:
        return {Key::kDelete, {}};
      default:
        return {Key::kNone, {}};
    }
  }

  std::optional<Key> escape(std::string& buf, bool idle) {
    if (buf.size() == 1) {
      if (!idle) return std::nullopt;
      buf.clear();
      return Key{Key::kEsc, {}};
    }
    char second = buf[1];
    if (second == 'O') {  // SS3: arrows and Home/End in application mode
      if (buf.size() < 3) {
        if (!idle) return std::nullopt;
        buf.clear();
        return Key{Key::kEsc, {}};
      }
      char f = buf[2];
      buf.erase(0, 3);
      return Key{finalKey(f), {}};
    }
    if (second != '[') {  // Alt+key: nothing here uses it
      buf.erase(0, 1 + runeLen(static_cast<unsigned char>(second)));
      return Key{Key::kNone, {}};
    }
    size_t i = 2;
    while (i < buf.size() && i < 32) {
      unsigned char b = static_cast<unsigned char>(buf[i]);
      if (b >= 0x40 && b <= 0x7e) break;
      ++i;
    }
    if (i >= buf.size()) {
      if (!idle) return std::nullopt;
      buf.clear();
      return Key{Key::kNone, {}};
    }
    if (i >= 32) {  // not a sequence any terminal sends
      buf.erase(0, i);
      return Key{Key::kNone, {}};
    }
    std::string params = buf.substr(2, i - 2);
    char f = buf[i];
    buf.erase(0, i + 1);
    if (f != '~') return Key{finalKey(f), {}};
    std::string num = params.substr(0, params.find(';'));
    if (num == "1" || num == "7") return Key{Key::kHome, {}};
    if (num == "4" || num == "8") return Key{Key::kEnd, {}};
    if (num == "3") return Key{Key::kDelete, {}};
    if (num == "200") {
      pasting_ = true;
      paste_.clear();
      return pasteChunk(buf, idle);
    }
    return Key{Key::kNone, {}};
  }

  static Key::Kind finalKey(char f) {
    switch (f) {
      case 'A':
        return Key::kUp;
      case 'B':
        return Key::kDown;
      case 'C':
        return Key::kRight;
      case 'D':
        return Key::kLeft;
      case 'H':
        return Key::kHome;
      case 'F':
        return Key::kEnd;
      case 'Z':
        return Key::kBackTab;
      default:
        return Key::kNone;
    }
  }

  // Bracketed paste: the text up to the end marker is one key, so that line feeds in it do
  // not answer the following questions. What goes past kMaxPaste is dropped.
  std::optional<Key> pasteChunk(std::string& buf, bool idle) {
    size_t end = buf.find(kPasteEnd);
    if (end == std::string::npos) {
      // Keep a tail that could be the start of the end marker.
      size_t keep = std::min(buf.size(), kPasteEnd.size() - 1);
      size_t take = buf.size() - keep;
      if (idle) take = buf.size();
      appendPaste(std::string_view(buf).substr(0, take));
      buf.erase(0, take);
      if (!idle) return std::nullopt;
      end = 0;
    } else {
      appendPaste(std::string_view(buf).substr(0, end));
      buf.erase(0, end + kPasteEnd.size());
    }
    pasting_ = false;
    return Key{Key::kPaste, std::exchange(paste_, {})};
  }

  void appendPaste(std::string_view s) {
    if (paste_.size() < kMaxPaste) paste_.append(s.substr(0, kMaxPaste - paste_.size()));
  }

  bool pasting_ = false;
  std::string paste_;
};

// ---------------------------------------------------------------------------------------------
// The answers while the form runs.

struct State {
  Field* field = nullptr;
  std::string text;    // an input's answer
  size_t cursor = 0;   // an input's cursor (a byte offset at a rune boundary)
  size_t hscroll = 0;  // the first rune shown of a long input
  size_t choice = 0;   // a list's highlighted option
  std::vector<bool> chosen;
  std::string note;  // a remark under the question (a limit reached)

  const Input* input() const { return std::get_if<Input>(field); }
  const Select* select() const { return std::get_if<Select>(field); }
  const MultiSelect* multi() const { return std::get_if<MultiSelect>(field); }
  size_t optionCount() const {
    if (auto* s = select()) return s->options.size();
    if (auto* m = multi()) return m->options.size();
    return 0;
  }
};

std::vector<std::vector<State>> makeStates(std::vector<Page>& pages) {
  std::vector<std::vector<State>> out;
  for (auto& page : pages) {
    if (page.empty()) continue;
    auto& row = out.emplace_back();
    for (auto& f : page) {
      State s;
      s.field = &f;
      if (auto* m = std::get_if<MultiSelect>(&f)) s.chosen.assign(m->options.size(), false);
      row.push_back(std::move(s));
    }
  }
  return out;
}

void commit(std::vector<std::vector<State>>& states) {
  for (auto& row : states) {
    for (auto& s : row) {
      if (auto* in = std::get_if<Input>(s.field)) {
        if (in->value) *in->value = s.text;
      } else if (auto* sel = std::get_if<Select>(s.field)) {
        if (sel->value && s.choice < sel->options.size())
          *sel->value = sel->options[s.choice].value;
      } else if (auto* m = std::get_if<MultiSelect>(s.field)) {
        if (!m->values) continue;
        m->values->clear();
        for (size_t i = 0; i < m->options.size(); ++i) {
          if (s.chosen[i]) m->values->push_back(m->options[i].value);
        }
      }
    }
  }
}

std::string limitNote(size_t max) { return "at most " + std::to_string(max) + " bytes"; }

// Inserts what fits of text at the cursor, leaving out control characters.
void insertText(State& s, std::string_view text) {
  const Input& in = *s.input();
  bool full = false;
  std::string add;
  for (auto r : runes(text)) {
    if (!printable(r)) continue;
    if (s.text.size() + add.size() + r.size() > in.maxBytes) {
      full = true;
      break;
    }
    add.append(r);
  }
  s.text.insert(s.cursor, add);
  s.cursor += add.size();
  s.note = full ? limitNote(in.maxBytes) : "";
}

size_t prevRune(const std::string& s, size_t at) {
  if (at == 0) return 0;
  size_t i = at - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

size_t nextRune(const std::string& s, size_t at) {
  if (at >= s.size()) return s.size();
  return std::min(s.size(), at + runeLen(static_cast<unsigned char>(s[at])));
}

// Editing keys of a text input; false for keys it does not take.
bool editInput(State& s, const Key& k) {
  switch (k.kind) {
    case Key::kRune:
      insertText(s, k.text);
      return true;
    case Key::kPaste:
      insertText(s, k.text);
      return true;
    case Key::kBackspace: {
      size_t p = prevRune(s.text, s.cursor);
      s.text.erase(p, s.cursor - p);
      s.cursor = p;
      s.note.clear();
      return true;
    }
    case Key::kDelete:
      s.text.erase(s.cursor, nextRune(s.text, s.cursor) - s.cursor);
      return true;
    case Key::kLeft:
      s.cursor = prevRune(s.text, s.cursor);
      return true;
    case Key::kRight:
      s.cursor = nextRune(s.text, s.cursor);
      return true;
    case Key::kHome:
      s.cursor = 0;
      return true;
    case Key::kEnd:
      s.cursor = s.text.size();
      return true;
    case Key::kKillStart:
      s.text.erase(0, s.cursor);
      s.cursor = 0;
      s.note.clear();
      return true;
    case Key::kKillEnd:
      s.text.erase(s.cursor);
      return true;
    case Key::kKillWord: {
      size_t p = s.cursor;
      while (p > 0 && s.text[p - 1] == ' ') --p;
      while (p > 0 && s.text[p - 1] != ' ') --p;
      s.text.erase(p, s.cursor - p);
      s.cursor = p;
      s.note.clear();
      return true;
    }
    default:
      return false;
  }
}

// List keys; false for keys it does not take.
bool editList(State& s, const Key& k) {
  size_t n = s.optionCount();
  bool isRune = k.kind == Key::kRune;
  if (k.kind == Key::kUp || (isRune && k.text == "k")) {
    if (s.choice > 0) --s.choice;
    return true;
  }
  if (k.kind == Key::kDown || (isRune && k.text == "j")) {
    if (s.choice + 1 < n) ++s.choice;
    return true;
  }
  if (k.kind == Key::kHome) {
    s.choice = 0;
    return true;
  }
  if (k.kind == Key::kEnd) {
    s.choice = n == 0 ? 0 : n - 1;
    return true;
  }
  if (s.multi() && isRune && (k.text == " " || k.text == "x") && s.choice < n) {
    s.chosen[s.choice] = !s.chosen[s.choice];
    return true;
  }
  return isRune || k.kind == Key::kPaste;  // other typing means nothing in a list
}

// ---------------------------------------------------------------------------------------------
// The full screen.

struct Seg {
  std::string text;
  std::string_view sgr;  // empty: plain
};
using Line = std::vector<Seg>;

constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReverse = "\x1b[7m";
constexpr std::string_view kAccent = "\x1b[1;36m";  // focused question
constexpr std::string_view kChosen = "\x1b[32m";
constexpr std::string_view kWarn = "\x1b[33m";

class Screen {
 public:
  Screen(const Terminal& t, std::vector<std::vector<State>>& states)
      : t_(t), states_(states), color_(!t.noColor) {}

  // Takes the terminal: raw keyboard, the alternate screen, the cursor hidden, bracketed
  // paste on. Everything is put back by the destructors, in the reverse order.
  Status Open() {
    ORVEX_CHECK(mode_.Raw(t_.in));
    gOutFd = t_.out;
    gScreenActive = 1;
    open_ = true;
    return writeAll(t_.out, "\x1b[?1049h\x1b[?25l\x1b[?2004h");
  }

  ~Screen() {
    if (!open_) return;
    gScreenActive = 0;
    (void)writeAll(t_.out, kLeaveScreen);
  }

  // buf: input read but not yet used, kept for the next form.
  Status Loop(Reader& reader, std::string& buf) {
    KeyDecoder keys;
    ORVEX_CHECK(draw());
    for (;;) {
      // Decode what is buffered; an Esc alone waits a moment for the rest of a sequence.
      bool idle = false;
      for (;;) {
        auto key = keys.Next(buf, idle);
        if (!key) break;
        bool done = false;
        ORVEX_CHECK(handle(*key, done));
        if (done) return Ok();
        idle = false;
      }
      ORVEX_CHECK(draw());
      int timeout = buf.empty() ? -1 : 40;
      ORVEX_TRY(auto got, reader.Wait(buf, timeout));
      switch (got.kind) {
        case Reader::Got::kData:
          break;
        case Reader::Got::kTimeout: {
          // Nothing followed: what is buffered is complete as it stands.
          while (auto key = keys.Next(buf, true)) {
            bool done = false;
            ORVEX_CHECK(handle(*key, done));
            if (done) return Ok();
            if (buf.empty()) break;
          }
          break;
        }
        case Reader::Got::kSignal:
          if (got.sig == SIGWINCH) break;  // drawn again at the top of the loop
          return signalError(got.sig);
        case Reader::Got::kEnd:
          return endOfInput();
      }
    }
  }

 private:
  State& current() { return states_[page_][field_]; }

  // Moves to the next question (done after the last one).
  void next(bool& done) {
    if (field_ + 1 < states_[page_].size()) {
      ++field_;
    } else if (page_ + 1 < states_.size()) {
      ++page_;
      field_ = 0;
      scroll_ = 0;
    } else {
      done = true;
    }
  }

  void previous() {
    if (field_ > 0) {
      --field_;
    } else if (page_ > 0) {
      --page_;
      field_ = states_[page_].size() - 1;
      scroll_ = 0;
    }
  }

  Status handle(const Key& k, bool& done) {
    if (k.kind == Key::kCtrlC || k.kind == Key::kEsc) return aborted();
    State& s = current();
    if (k.kind == Key::kEnter || k.kind == Key::kTab) {
      next(done);
      return Ok();
    }
    if (k.kind == Key::kBackTab) {
      previous();
      return Ok();
    }
    if (s.input()) {
      if (!editInput(s, k) && k.kind == Key::kDown) next(done);
      if (k.kind == Key::kUp) previous();
      if (!s.note.empty() && (k.kind == Key::kRune || k.kind == Key::kPaste)) bell_ = true;
      return Ok();
    }
    editList(s, k);
    return Ok();
  }

  struct Size {
    size_t cols = 80;
    size_t rows = 24;
  };

  Size size() const {
    winsize ws{};
    Size s;
    if (ioctl(t_.out, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
      s.cols = ws.ws_col;
      s.rows = ws.ws_row;
    }
    return s;
  }

  std::string_view style(std::string_view colored, std::string_view plain = {}) const {
    return color_ ? colored : plain;
  }

  // The input's row: the visible window of its text with the cursor drawn in reverse video.
  Line inputRow(State& s, bool focused, size_t cols) {
    const Input& in = *s.input();
    Line line{{focused ? "  > " : "    ", focused ? style(kAccent, kBold) : std::string_view{}}};
    if (s.text.empty() && !focused) {
      line.push_back({in.placeholder, kDim});
      return line;
    }
    auto rs = runes(s.text);
    std::vector<std::string> shown;
    for (auto r : rs) shown.emplace_back(in.masked ? "*" : std::string(r));
    size_t cursorRune = runes(std::string_view(s.text).substr(0, s.cursor)).size();
    size_t avail = cols > 6 ? cols - 6 : 1;
    if (cursorRune < s.hscroll) s.hscroll = cursorRune;
    if (cursorRune >= s.hscroll + avail) s.hscroll = cursorRune - avail + 1;
    std::string before, under = " ", after;
    for (size_t i = s.hscroll; i < shown.size() && i < s.hscroll + avail; ++i) {
      if (!focused || i < cursorRune) {
        before += shown[i];
      } else if (i == cursorRune) {
        under = shown[i];
      } else {
        after += shown[i];
      }
    }
    line.push_back({before, {}});
    if (focused) {
      line.push_back({under, kReverse});
      if (s.text.empty()) line.push_back({in.placeholder, kDim});
    }
    line.push_back({after, {}});
    return line;
  }

  // The page's lines; focusTop and focusLine give the focused question's first line and
  // the line its cursor is on.
  std::vector<Line> pageLines(size_t cols, size_t& focusTop, size_t& focusLine) {
    std::vector<Line> lines;
    auto& row = states_[page_];
    for (size_t i = 0; i < row.size(); ++i) {
      State& s = row[i];
      bool focused = i == field_;
      if (i > 0) lines.push_back({});
      if (focused) focusTop = lines.size();
      std::string title;
      std::visit([&](const auto& f) { title = f.title; }, *s.field);
      lines.push_back({{title, focused ? style(kAccent, kBold) : kBold}});
      if (auto* in = s.input()) {
        if (!in->description.empty()) lines.push_back({{"  " + in->description, kDim}});
        if (focused) focusLine = lines.size();
        lines.push_back(inputRow(s, focused, cols));
        if (!s.note.empty()) lines.push_back({{"  " + s.note, style(kWarn)}});
        continue;
      }
      const auto& options = s.select() ? s.select()->options : s.multi()->options;
      for (size_t j = 0; j < options.size(); ++j) {
        bool here = focused && j == s.choice;
        if (here) focusLine = lines.size();
        Line l{{here ? "  > " : "    ", here ? style(kAccent, kBold) : std::string_view{}}};
        if (s.multi()) {
          l.push_back(
              {s.chosen[j] ? "[x] " : "[ ] ", s.chosen[j] ? style(kChosen) : std::string_view{}});
        }
        l.push_back({options[j].text, here ? style(kAccent, kBold) : std::string_view{}});
        lines.push_back(std::move(l));
      }
    }
    return lines;
  }

  std::string footer() const {
    const State& s = states_[page_][field_];
    bool last = page_ + 1 == states_.size() && field_ + 1 == states_[page_].size();
    std::string enter = last ? "enter submit" : "enter next";
    std::string back = page_ > 0 || field_ > 0 ? " · shift+tab back" : "";
    if (s.multi()) return "up/down move · space toggle · " + enter + back + " · esc quit";
    if (s.select()) return "up/down move · " + enter + back + " · esc quit";
    return enter + back + " · esc quit";
  }

  // Writes a line cut to `width` columns.
  void emit(std::string& out, const Line& line, size_t width) const {
    size_t used = 0;
    for (const Seg& seg : line) {
      if (used >= width) break;
      std::string part;
      for (auto r : runes(seg.text)) {
        if (used >= width) break;
        part.append(r);
        ++used;
      }
      if (part.empty()) continue;
      if (!seg.sgr.empty()) out.append(seg.sgr);
      out.append(part);
      if (!seg.sgr.empty()) out.append("\x1b[0m");
    }
  }

  Status draw() {
    Size sz = size();
    // The last column stays empty: writing there makes some terminals wrap or scroll.
    size_t width = sz.cols > 1 ? sz.cols - 1 : 1;
    bool chrome = sz.rows >= 4;
    size_t height = chrome ? sz.rows - 2 : sz.rows;
    if (height == 0) height = 1;

    size_t focusTop = 0, focusLine = 0;
    std::vector<Line> lines = pageLines(width, focusTop, focusLine);
    if (focusLine >= scroll_ + height) scroll_ = focusLine - height + 1;
    if (focusTop < scroll_ && focusLine - focusTop < height) scroll_ = focusTop;
    if (focusLine < scroll_) scroll_ = focusLine;
    size_t maxScroll = lines.size() > height ? lines.size() - height : 0;
    scroll_ = std::min(scroll_, maxScroll);

    std::vector<Line> frame;
    if (chrome) {
      std::string head = states_.size() > 1 ? "Step " + std::to_string(page_ + 1) + " of " +
                                                  std::to_string(states_.size())
                                            : std::string();
      frame.push_back({{head, kDim}});
    }
    for (size_t i = scroll_; i < lines.size() && i < scroll_ + height; ++i)
      frame.push_back(lines[i]);
    while (chrome && frame.size() < sz.rows - 1) frame.push_back({});
    if (chrome) frame.push_back({{footer(), kDim}});

    std::string out = "\x1b[H";
    if (bell_) out += "\a";
    bell_ = false;
    for (size_t i = 0; i < frame.size() && i < sz.rows; ++i) {
      if (i > 0) out += "\r\n";
      emit(out, frame[i], width);
      out += "\x1b[K";
    }
    out += "\x1b[J";
    return writeAll(t_.out, out);
  }

  const Terminal& t_;
  std::vector<std::vector<State>>& states_;
  bool color_;
  TermMode mode_;
  bool open_ = false;
  size_t page_ = 0;
  size_t field_ = 0;
  size_t scroll_ = 0;
  bool bell_ = false;
};

// ---------------------------------------------------------------------------------------------
// Numbered questions, one answer per line.

class Lines {
 public:
  // buf: input read but not yet used, kept for the next form.
  Lines(const Terminal& t, Reader& reader, std::string& buf) : t_(t), reader_(reader), buf_(buf) {}

  Status Ask(State& s) {
    if (s.input()) return askInput(s);
    return askList(s);
  }

 private:
  constexpr static size_t kMaxLine = 64 * 1024;

  Status say(std::string_view text) { return writeAll(t_.out, text); }

  // One line without its line feed (and carriage return). A line longer than kMaxLine is
  // read to its end and comes back marked too long.
  Result<std::string> readLine(bool masked, bool& tooLong) {
    TermMode quiet;
    if (masked && isTerminal(t_.in)) ORVEX_CHECK(quiet.NoEcho(t_.in));
    tooLong = false;
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (dropping_) {
          dropping_ = false;
          tooLong = true;
        }
        return line;
      }
      if (buf_.size() > kMaxLine) {
        dropping_ = true;
        buf_.clear();
      }
      if (ended_) {
        if (buf_.empty() && !dropping_) return endOfInput();
        buf_ += '\n';  // a last line without its line feed
        continue;
      }
      ORVEX_TRY(auto got, reader_.Wait(buf_, -1));
      if (got.kind == Reader::Got::kSignal) return signalError(got.sig);
      if (got.kind == Reader::Got::kEnd) ended_ = true;
    }
  }

  // An answer that did not come from a terminal was not echoed: write it after its question
  // so that the transcript reads as one.
  Result<std::string> answer(bool masked, bool& tooLong) {
    ORVEX_TRY(std::string line, readLine(masked, tooLong));
    if (!isTerminal(t_.in)) ORVEX_CHECK(say((masked || tooLong ? std::string() : line) + "\n"));
    return line;
  }

  Status askInput(State& s) {
    const Input& in = *s.input();
    std::string prompt = in.title;
    if (!in.placeholder.empty()) prompt += " (e.g. " + in.placeholder + ")";
    prompt += " ";
    for (;;) {
      if (!in.description.empty()) ORVEX_CHECK(say(in.description + "\n"));
      ORVEX_CHECK(say(prompt));
      bool tooLong = false;
      ORVEX_TRY(std::string line, answer(in.masked, tooLong));
      if (tooLong || line.size() > in.maxBytes) {
        ORVEX_CHECK(say("That answer is too long (" + limitNote(in.maxBytes) + "). Try again.\n"));
        continue;
      }
      auto rs = runes(line);
      if (!std::all_of(rs.begin(), rs.end(), printable)) {
        ORVEX_CHECK(say("Please answer without control characters.\n"));
        continue;
      }
      s.text = line;
      return Ok();
    }
  }

  // The 1-based numbers of a line ("1 3", "1,3"); nullopt when a part is not one.
  static std::optional<std::vector<size_t>> numbers(std::string_view line, size_t n) {
    std::vector<size_t> out;
    for (const auto& part : strings::Fields(strings::ReplaceAll(line, ",", " "))) {
      size_t v = 0;
      bool digits =
          std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (part.empty() || part.size() > 4 || !digits) return std::nullopt;
      v = std::stoul(part);
      if (v < 1 || v > n) return std::nullopt;
      out.push_back(v - 1);
    }
    return out;
  }

  Status askList(State& s) {
    const bool multi = s.multi() != nullptr;
    const auto& options = multi ? s.multi()->options : s.select()->options;
    std::string title = multi ? s.multi()->title : s.select()->title;
    size_t n = options.size();
    if (n == 0) return Ok();
    std::string range = "1-" + std::to_string(n);
    for (;;) {
      std::string text = title + "\n";
      for (size_t i = 0; i < n; ++i) {
        text += "  " + std::to_string(i + 1) + ") " + options[i].text + "\n";
      }
      text += multi
                  ? "Choose any of " + range + ", separated by spaces or commas (empty for none): "
                  : "Choose " + range + " [1]: ";
      ORVEX_CHECK(say(text));
      bool tooLong = false;
      ORVEX_TRY(std::string line, answer(false, tooLong));
      auto picked = tooLong ? std::nullopt : numbers(line, n);
      if (picked && (multi || picked->size() <= 1)) {
        if (multi) {
          for (size_t i : *picked) s.chosen[i] = true;
        } else {
          s.choice = picked->empty() ? 0 : picked->front();
        }
        return Ok();
      }
      ORVEX_CHECK(say(multi ? "Please answer with numbers from " + range + ".\n"
                            : "Please answer with one number from " + range + ".\n"));
    }
  }

  const Terminal& t_;
  Reader& reader_;
  std::string& buf_;
  bool ended_ = false;
  bool dropping_ = false;
};

// Input is read in chunks, so one form may read answers meant for the next (a pipe holding
// the wizard's answers and then a key): what it leaves is handed on.
std::string gPending;

// One form at a time: the signal handlers and the saved terminal settings are global.
class BusyGuard {
 public:
  BusyGuard() : held_(!gBusy.exchange(true)) {}
  ~BusyGuard() {
    if (held_) gBusy = false;
  }
  bool held() const { return held_; }

 private:
  bool held_;
};

}  // namespace

Terminal Terminal::Standard() {
  Terminal t;
  const char* term = std::getenv("TERM");
  t.term = term ? term : "";
  t.noColor = std::getenv("NO_COLOR") != nullptr;
  return t;
}

Mode ModeFor(const Terminal& t) {
  if (t.term.empty() || t.term == "dumb") return Mode::kLines;
  if (!isTerminal(t.in) || !isTerminal(t.out)) return Mode::kLines;
  return Mode::kScreen;
}

Status Run(std::vector<Page>& pages, const Terminal& t) {
  BusyGuard busy;
  if (!busy.held()) return Error(ErrorKind::kBusy, "another form is running");
  auto states = makeStates(pages);
  if (states.empty()) return Ok();
  Mode mode = ModeFor(t);
  SignalGuard signals;
  ORVEX_CHECK(signals.Install(mode == Mode::kScreen));
  Reader reader(t.in, signals.fd());
  if (mode == Mode::kScreen) {
    Screen screen(t, states);
    ORVEX_CHECK(screen.Open());
    ORVEX_CHECK(screen.Loop(reader, gPending));
  } else {
    Lines lines(t, reader, gPending);
    for (auto& row : states) {
      for (auto& s : row) ORVEX_CHECK(lines.Ask(s));
    }
  }
  commit(states);
  return Ok();
}

}  // namespace orvex::profiler::tui
