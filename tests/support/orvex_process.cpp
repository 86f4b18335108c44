/*
 * Runs the real orvex binary as a child process, either to completion with its output captured or
 * as a server that tests talk to over HTTP. Both ways go through one fork-and-exec helper that
 * gives the child its own process group and a PATH beginning with the stub directory. A server's
 * port is learned from its stderr, which is also kept as a log and read on demand. A child must be
 * reaped once, so a pid of -1 marks a server that is already gone.
 */
#include "support/orvex_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "support/temp_home.h"

#ifndef ORVEX_BINARY
#define ORVEX_BINARY "orvex"
#endif

namespace orvex::testing {
namespace {

std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

std::vector<char*> cargs(std::vector<std::string>& args) {
  std::vector<char*> v;
  for (auto& a : args) v.push_back(a.data());
  v.push_back(nullptr);
  return v;
}

void prepareChildEnv() {
  // The stub directory comes first, so a stub hides an installed program of the same name.
  std::string path =
      StubDir() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  setenv("PATH", path.c_str(), 1);
}

pid_t spawn(std::vector<std::string> args, int outFd, int errFd) {
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // The child leads its own group, so a kill of the negative pid also reaches processes it
    // started that stay in the group.
    setpgid(0, 0);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(outFd, 1);
    dup2(errFd, 2);
    prepareChildEnv();
    auto argv = cargs(args);
    execv(argv[0], argv.data());
    // Reached only when the exec fails. _exit leaves out the exit handlers and stdio buffers
    // copied from the test process; the caller sees code 127.
    _exit(127);
  }
  return pid;
}

}  // namespace

const std::string& StubDir() {
  static const std::string dir = [] {
    std::string d = (TempHome() / "stubs").string();
    std::filesystem::create_directories(d);
    WriteScript(d + "/starship", "echo 'starship 1.20.0'\n");
    return d;
  }();
  return dir;
}

void WriteStub(const std::string& name, const std::string& script) {
  // StubDir() is evaluated first and writes its default starship only once, so a starship stub
  // written here is not replaced later.
  WriteScript(StubDir() + "/" + name, script);
}

RunResult RunOrvex(const std::vector<std::string>& args, std::chrono::seconds timeout) {
  std::vector<std::string> full{ORVEX_BINARY};
  full.insert(full.end(), args.begin(), args.end());
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = spawn(full, out[1], err[1]);
  // The parent's write ends must be closed, or the reads below would never meet end of file.
  close(out[1]);
  close(err[1]);
  RunResult r;
  // Both pipes are drained at the same time; otherwise a child filling one while the parent waited
  // on the other would block forever.
  std::thread errReader([&] { r.err = readAll(err[0]); });
  std::thread killer([pid, timeout] {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      // Signal 0 only tests whether the pid exists. An exited child still exists until it is
      // reaped, so the waitpid below must come before joining this thread, or the join would last
      // the whole time-out.
      if (kill(pid, 0) != 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(-pid, SIGKILL);
  });
  r.out = readAll(out[0]);
  errReader.join();
  int status = 0;
  waitpid(pid, &status, 0);
  killer.join();
  close(out[0]);
  close(err[0]);
  // Death by signal follows the shell's convention: a run killed at the time-out gives 128 + 9 =
  // 137.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

OrvexServer::OrvexServer(std::vector<std::string> extraArgs, bool noOpen) {
  std::vector<std::string> args{ORVEX_BINARY, "--port=0"};
  if (noOpen) args.push_back("--no-open");
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  int err[2];
  if (pipe(err) != 0) throw std::runtime_error("pipe failed");
  int devnull = open("/dev/null", O_WRONLY);
  pid_ = spawn(args, devnull, err[1]);
  close(devnull);
  close(err[1]);
  errFd_ = err[0];
  // Non-blocking, so that readLog can read until the pipe is empty and then return instead of
  // waiting for more.
  fcntl(errFd_, F_SETFL, O_NONBLOCK);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const std::string marker = "Listening on http://127.0.0.1:";
  while (std::chrono::steady_clock::now() < until) {
    readLog(std::chrono::milliseconds(100));
    auto p = log_.find(marker);
    // The newline shows that the whole line has arrived; without this check a port of 43121 could
    // be read as 431.
    if (p != std::string::npos && log_.find('\n', p) != std::string::npos) {
      port_ = std::atoi(log_.c_str() + p + marker.size());
      return;
    }
    int status;
    // A match means the child has exited and is now reaped, so its pid must not be waited for or
    // signalled again.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("orvex exited before listening: " + log_);
    }
  }
  throw std::runtime_error("orvex did not start listening: " + log_);
}

OrvexServer::~OrvexServer() {
  if (pid_ > 0) {
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (errFd_ >= 0) close(errFd_);
}

void OrvexServer::readLog(std::chrono::milliseconds wait) const {
  struct pollfd p {errFd_, POLLIN, 0};
  // The wait covers only the first bytes; silence for that long leaves the log as it was.
  if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return;
  char buf[4096];
  ssize_t n;
  while ((n = read(errFd_, buf, sizeof buf)) > 0) log_.append(buf, static_cast<size_t>(n));
}

std::string OrvexServer::log() const {
  readLog(std::chrono::milliseconds(0));
  return log_;
}

std::string OrvexServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

httpclient::Response OrvexServer::Do(
    const std::string& method, const std::string& path, const std::string& body,
    const std::vector<std::pair<std::string, std::string>>& headers) {
  httpclient::Request req;
  req.method = method;
  req.url = url(path);
  req.body = body;
  req.timeout = std::chrono::seconds(60);
  req.follow_redirects = false;
  for (const auto& [k, v] : headers) req.headers.push_back({k, v});
  auto r = httpclient::Do(req);
  // Only a request that gets no response throws; statuses such as 404 are returned for the test to
  // check.
  if (!r) throw std::runtime_error(method + " " + path + ": " + r.error().message());
  return std::move(*r);
}

httpclient::Response OrvexServer::Get(
    const std::string& path, const std::vector<std::pair<std::string, std::string>>& headers) {
  return Do("GET", path, {}, headers);
}

int OrvexServer::Stop(int sig) {
  if (pid_ <= 0) return -1;
  // The signal goes to the server alone, not to its group as in the destructor. An uncaught
  // SIGTERM is reported as 143.
  kill(pid_, sig);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  // Collects what the server wrote while shutting down, so log() still has it afterwards.
  readLog(std::chrono::milliseconds(200));
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace orvex::testing
