// The form toolkit on a real pseudo-terminal (keys typed into the master) and on pipes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "base/pty.h"
#include "profiler/tui.h"

namespace orvex::profiler::tui {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kUp = "\x1b[A", kDown = "\x1b[B", kLeft = "\x1b[D", kBackTab = "\x1b[Z";

// The visible text of a stretch of terminal output: escape sequences and bells removed.
std::string visible(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      i += 2;
      while (i < s.size() && !(s[i] >= 0x40 && s[i] <= 0x7e)) ++i;
      continue;
    }
    if (s[i] == '\a') continue;
    out += s[i];
  }
  return out;
}

// A form run on the slave of a pty in a thread of its own, the test at the master.
class PtyForm {
 public:
  explicit PtyForm(process::PtySize size = {80, 24}) {
    auto p = process::Pty::Open(size);
    if (!p) throw std::runtime_error(p.error().message());
    pty_ = std::move(*p);
    slave_ = ::open(pty_.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) throw std::runtime_error("open slave");
    tcgetattr(slave_, &before_);
    reader_ = std::thread([this] { drain(); });
  }

  ~PtyForm() {
    if (form_.joinable() && !done_) Type("\x03");  // a test that failed half-way
    if (form_.joinable()) form_.join();
    stop_ = true;
    reader_.join();
    ::close(slave_);
  }

  void Start(std::vector<Page>& pages, bool noColor = true) {
    Terminal t{slave_, slave_, "xterm-256color", noColor};
    form_ = std::thread([this, &pages, t] {
      status_ = Run(pages, t);
      done_ = true;
    });
  }

  // One key (or one paste) per call, as a person types, so that a sequence is not split.
  void Type(std::string_view keys) {
    while (!keys.empty()) {
      ssize_t n = ::write(pty_.fd(), keys.data(), keys.size());
      if (n < 0 && errno != EAGAIN && errno != EINTR) throw std::runtime_error("write master");
      if (n > 0) keys.remove_prefix(static_cast<size_t>(n));
      if (!keys.empty()) std::this_thread::sleep_for(2ms);
    }
    std::this_thread::sleep_for(5ms);
  }

  // Waits until the output since the last mark shows `text`.
  bool WaitFor(std::string_view text, std::chrono::milliseconds limit = 5s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lock(mu_);
        if (visible(out_.substr(mark_)).find(text) != std::string::npos) {
          mark_ = out_.size();
          return true;
        }
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  Status Finish() {
    if (form_.joinable()) {
      form_.join();
      std::this_thread::sleep_for(50ms);  // the last bytes of output
    }
    return status_;
  }

  std::string Output() {
    std::lock_guard lock(mu_);
    return out_;
  }
  bool Done() const { return done_; }
  process::Pty& pty() { return pty_; }

  // The terminal's settings are the ones it had before the form.
  bool ModeRestored() const {
    termios now{};
    tcgetattr(slave_, &now);
    return now.c_iflag == before_.c_iflag && now.c_oflag == before_.c_oflag &&
           now.c_lflag == before_.c_lflag && now.c_cflag == before_.c_cflag &&
           now.c_cc[VMIN] == before_.c_cc[VMIN];
  }

 private:
  void drain() {
    char buf[4096];
    while (!stop_) {
      pollfd p{pty_.fd(), POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::read(pty_.fd(), buf, sizeof buf);
      if (n <= 0) continue;
      std::lock_guard lock(mu_);
      out_.append(buf, static_cast<size_t>(n));
    }
  }

  process::Pty pty_;
  int slave_ = -1;
  termios before_{};
  std::thread reader_;
  std::thread form_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  Status status_;
  std::mutex mu_;
  std::string out_;
  size_t mark_ = 0;
};

struct ProfileForm {
  std::string name = "unset", email = "unset", editor = "unset";
  std::vector<std::string> langs{"unset"};
  std::vector<Page> pages;
  ProfileForm() {
    pages.resize(3);
    pages[0].push_back(Input{"Name?", "", "Alex", false, kMaxInputBytes, &name});
    pages[0].push_back(Input{"Email?", "", "a@b.c", false, kMaxInputBytes, &email});
    pages[1].push_back(
        MultiSelect{"Languages?", {{"Go", "go"}, {"Rust", "rust"}, {"C", "c"}}, &langs});
    pages[2].push_back(
        Select{"Editor?", {{"Vim", "vim"}, {"Helix", "hx"}, {"Zed", "zed"}}, &editor});
  }
};

TEST(ScreenForm, EditsChoosesStepsBackAndRestoresTheTerminal) {
  PtyForm pty;
  ProfileForm f;
  pty.Start(f.pages);
  ASSERT_TRUE(pty.WaitFor("Name?"));
  EXPECT_NE(visible(pty.Output()).find("Alex"), std::string::npos)
      << "the placeholder is shown while the input is empty";
  for (char c : std::string("Jon")) pty.Type(std::string(1, c));
  pty.Type(kLeft);
  pty.Type(kLeft);
  pty.Type("h");     // J|h|on
  pty.Type("\x7f");  // Backspace takes the h back
  pty.Type("a");     // Jaon
  pty.Type("\x05");  // Ctrl+E: to the end
  pty.Type("\x01");  // Ctrl+A: to the start, then typed there
  pty.Type("M");
  pty.Type("\r");
  pty.Type("junk");
  pty.Type("\x15");  // Ctrl+U clears what is before the cursor
  for (char c : std::string("x@y.z")) pty.Type(std::string(1, c));
  pty.Type("\r");
  ASSERT_TRUE(pty.WaitFor("Step 2 of 3"));
  pty.Type(kDown);
  pty.Type(" ");  // Rust
  pty.Type(kDown);
  pty.Type(" ");  // C
  pty.Type(" ");  // C again: off
  pty.Type(kUp);
  pty.Type(kUp);
  pty.Type("x");  // Go
  pty.Type("\r");
  ASSERT_TRUE(pty.WaitFor("Step 3 of 3"));
  pty.Type(kBackTab);  // back to the languages: the choices are still there
  ASSERT_TRUE(pty.WaitFor("[x] Go"));
  pty.Type("\t");
  ASSERT_TRUE(pty.WaitFor("Editor?"));
  pty.Type("j");
  pty.Type("j");
  pty.Type("j");  // stays on the last one
  pty.Type("k");
  pty.Type("\r");
  Status st = pty.Finish();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(f.name, "MJaon");
  EXPECT_EQ(f.email, "x@y.z");
  EXPECT_EQ(f.langs, (std::vector<std::string>{"go", "rust"}));
  EXPECT_EQ(f.editor, "hx");
  EXPECT_TRUE(pty.ModeRestored());
  std::string out = pty.Output();
  EXPECT_NE(out.find("\x1b[?1049h"), std::string::npos);
  EXPECT_NE(out.rfind("\x1b[?1049l"), std::string::npos) << "the main screen is back";
  EXPECT_GT(out.rfind("\x1b[?25h"), out.rfind("\x1b[?25l")) << "the cursor is shown again";
  EXPECT_EQ(out.find("\x1b[3"), std::string::npos) << "no colours with NO_COLOR";
}

TEST(ScreenForm, CtrlCAndEscAbortWithoutWritingAnswers) {
  for (std::string_view key : {std::string_view("\x03"), std::string_view("\x1b")}) {
    PtyForm pty;
    ProfileForm f;
    pty.Start(f.pages, /*noColor=*/false);
    ASSERT_TRUE(pty.WaitFor("Name?"));
    pty.Type("Zed");
    pty.Type("\r");
    pty.Type(key);
    Status st = pty.Finish();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "user aborted");
    EXPECT_TRUE(Is(st.error(), std::errc::operation_canceled));
    EXPECT_EQ(f.name, "unset") << "nothing is written on an abort";
    EXPECT_TRUE(pty.ModeRestored());
    EXPECT_NE(pty.Output().rfind("\x1b[?1049l"), std::string::npos);
  }
}

TEST(ScreenForm, PastedAndControlTextIsCleanedAndCapped) {
  PtyForm pty;
  std::string a, b, key;
  std::vector<Page> pages(1);
  pages[0].push_back(Input{"A?", "", "", false, kMaxInputBytes, &a});
  pages[0].push_back(Input{"B?", "", "", false, 16, &b});
  pages[0].push_back(Input{"Key?", "", "", true, 64, &key});
  pty.Start(pages);
  ASSERT_TRUE(pty.WaitFor("A?"));
  // 10 kB pasted with line feeds, tabs and escape codes in it: one answer, control
  // characters left out, cut at the limit; the line feeds do not answer the next question.
  std::string paste = "\x1b[200~";
  for (int i = 0; i < 1200; ++i)
    paste +=
        "abc\n\t\x1b"
        "def";
  paste += "\x1b[201~";
  pty.Type(paste);
  ASSERT_TRUE(pty.WaitFor("bytes"));  // the limit is shown
  pty.Type("\r");
  // Control characters typed one by one are not inserted either; typing past 16 bytes stops.
  pty.Type("\x02");
  pty.Type("\x07");
  for (int i = 0; i < 20; ++i) pty.Type("é");
  pty.Type("\r");
  for (char c : std::string("s3cr3t")) pty.Type(std::string(1, c));
  ASSERT_TRUE(pty.WaitFor("******"));
  pty.Type("\r");
  ASSERT_TRUE(pty.Finish());
  EXPECT_EQ(a.size(), kMaxInputBytes);
  EXPECT_EQ(a.find_first_of("\n\t\x1b"), std::string::npos);
  EXPECT_EQ(a.substr(0, 12), "abcdefabcdef");
  EXPECT_EQ(b, "éééééééé");  // 16 bytes, never half a character
  EXPECT_EQ(key, "s3cr3t");
  EXPECT_EQ(visible(pty.Output()).find("s3cr3t"), std::string::npos) << "masked";
}

TEST(ScreenForm, ResizeToATinyWindowRedrawsWithinIt) {
  PtyForm pty;
  ProfileForm f;
  pty.Start(f.pages);
  ASSERT_TRUE(pty.WaitFor("Name?"));
  pty.Type("\r");
  pty.Type("\r");
  ASSERT_TRUE(pty.WaitFor("Step 2 of 3"));
  pty.Type(kDown);
  pty.Type(kDown);
  ASSERT_TRUE(pty.pty().Resize({20, 5}));
  // The window's owner gets SIGWINCH from the kernel; this process is not in the pty's
  // session, so it sends the signal itself.
  kill(getpid(), SIGWINCH);
  ASSERT_TRUE(pty.WaitFor("[ ] C"));
  std::this_thread::sleep_for(100ms);
  std::string out = pty.Output();
  std::string frame = out.substr(out.rfind("\x1b[H"));
  size_t rows = 1;
  for (size_t p = 0; (p = frame.find("\r\n", p)) != std::string::npos; p += 2) ++rows;
  EXPECT_LE(rows, 5u);
  for (size_t start = 0; start < frame.size();) {
    size_t end = frame.find("\r\n", start);
    std::string line = visible(frame.substr(start, end == std::string::npos ? end : end - start));
    size_t columns = 0;
    for (unsigned char ch : line) columns += (ch & 0xC0) != 0x80;
    EXPECT_LT(columns, 20u) << line;
    if (end == std::string::npos) break;
    start = end + 2;
  }
  EXPECT_NE(visible(frame).find("> [ ] C"), std::string::npos)
      << "the highlighted line stays in view";
  pty.Type(" ");
  pty.Type("\r");
  pty.Type("\r");
  ASSERT_TRUE(pty.Finish());
  EXPECT_EQ(f.langs, (std::vector<std::string>{"c"}));
  EXPECT_EQ(f.editor, "vim") << "the first option is the one highlighted when a list opens";
}

TEST(ScreenForm, TerminationSignalsEndTheFormAndRestore) {
  struct Case {
    int sig;
    std::string message;
  } cases[] = {{SIGTERM, "terminated"}, {SIGHUP, "terminal hung up"}, {SIGINT, "user aborted"}};
  for (const auto& c : cases) {
    PtyForm pty;
    ProfileForm f;
    pty.Start(f.pages);
    ASSERT_TRUE(pty.WaitFor("Name?"));
    pty.Type("A");
    ASSERT_TRUE(pty.WaitFor("A"));
    kill(getpid(), c.sig);
    Status st = pty.Finish();
    ASSERT_FALSE(st) << c.sig;
    EXPECT_EQ(st.error().message(), c.message);
    EXPECT_TRUE(pty.ModeRestored()) << c.sig;
    EXPECT_EQ(f.name, "unset");
  }
  // The handlers are put back: the default one for SIGTERM again.
  struct sigaction now {};
  sigaction(SIGTERM, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

// A form on pipes: numbered questions.
class PipeForm {
 public:
  PipeForm() {
    if (pipe(in_) != 0 || pipe(out_) != 0) throw std::runtime_error("pipe");
  }
  ~PipeForm() {
    for (int fd : {in_[0], in_[1], out_[0], out_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  // Runs the pages with `input` written first; closes the input afterwards.
  Status Run(std::vector<Page>& pages, const std::string& input, std::string term = "xterm") {
    std::thread writer([&] {
      (void)!::write(in_[1], input.data(), input.size());
      ::close(in_[1]);
      in_[1] = -1;
    });
    Status st = tui::Run(pages, Terminal{in_[0], out_[1], term, false});
    writer.join();
    ::close(out_[1]);
    out_[1] = -1;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out_[0], buf, sizeof buf)) > 0) output_.append(buf, static_cast<size_t>(n));
    return st;
  }
  const std::string& output() const { return output_; }

 private:
  int in_[2] = {-1, -1};
  int out_[2] = {-1, -1};
  std::string output_;
};

TEST(LineForm, NumberedQuestionsAskAgainUntilAnAnswerFits) {
  ProfileForm f;
  PipeForm p;
  std::string tooLong(kMaxInputBytes + 1, 'x');
  Status st = p.Run(f.pages,
                    tooLong +
                        "\n"         // too long: asked again
                        "Ann\x01\n"  // a control character: asked again
                        "Ann\r\n"    // a carriage return before the line feed is dropped
                        "\n"         // empty is an answer
                        "2, 3 9\n"   // 9 is out of range: asked again
                        "3 1\n"
                        "1 2\n"  // one number only for a single choice
                        "\n");   // empty: the first option
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(f.name, "Ann");
  EXPECT_EQ(f.email, "");
  EXPECT_EQ(f.langs, (std::vector<std::string>{"go", "c"}));
  EXPECT_EQ(f.editor, "vim");
  const std::string& out = p.output();
  EXPECT_NE(out.find("Name? (e.g. Alex) "), std::string::npos) << out;
  EXPECT_NE(out.find("That answer is too long (at most 1024 bytes). Try again."),
            std::string::npos);
  EXPECT_NE(out.find("Please answer without control characters."), std::string::npos);
  EXPECT_NE(out.find("  2) Rust\n"), std::string::npos);
  EXPECT_NE(out.find("Please answer with numbers from 1-3."), std::string::npos);
  EXPECT_NE(out.find("Please answer with one number from 1-3."), std::string::npos);
  EXPECT_NE(out.find("Choose 1-3 [1]: "), std::string::npos);
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << "no escape sequences on a pipe";
}

TEST(LineForm, InputThatEndsEarlyFailsAndWritesNothing) {
  ProfileForm f;
  PipeForm p;
  Status st = p.Run(f.pages, "Ann\nann@x.org\n1");  // the last line has no line feed
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "unexpected end of input");
  EXPECT_EQ(f.name, "unset");
  EXPECT_EQ(f.langs, (std::vector<std::string>{"unset"}));
}

TEST(LineForm, ModeChoiceAndLeftoverInputGoesToTheNextForm) {
  PtyForm pty;  // both ends terminals: a full screen unless TERM says otherwise
  int slave = ::open(pty.pty().SlavePath().c_str(), O_RDWR | O_NOCTTY);
  EXPECT_EQ(ModeFor(Terminal{slave, slave, "xterm", false}), Mode::kScreen);
  EXPECT_EQ(ModeFor(Terminal{slave, slave, "dumb", false}), Mode::kLines);
  EXPECT_EQ(ModeFor(Terminal{slave, slave, "", false}), Mode::kLines);
  ::close(slave);

  // Answers for two forms read at once: the second form gets what the first left.
  std::string first, second;
  std::vector<Page> a(1), b(1);
  a[0].push_back(Input{"First?", "", "", false, kMaxInputBytes, &first});
  b[0].push_back(Input{"Second?", "", "", true, kMaxInputBytes, &second});
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  std::string text = "one\ntwo\n";
  ASSERT_EQ(::write(in[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(in[1]);
  Terminal pipes{in[0], out[1], "xterm", false};
  ASSERT_TRUE(tui::Run(a, pipes));
  ASSERT_TRUE(tui::Run(b, pipes));
  EXPECT_EQ(first, "one");
  EXPECT_EQ(second, "two");
  ::close(out[1]);
  char buf[256];
  std::string written(buf,
                      static_cast<size_t>(std::max<ssize_t>(0, ::read(out[0], buf, sizeof buf))));
  EXPECT_EQ(written, "First? one\nSecond? \n") << "a masked answer is not echoed";
  ::close(in[0]);
  ::close(out[0]);
}

}  // namespace
}  // namespace orvex::profiler::tui
