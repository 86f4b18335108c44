#include "base/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "base/fd.h"

extern char** environ;

namespace orvex::process {
namespace {

std::vector<char*> cStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// posix_spawn's attributes and file actions, released on every path.
class spawnSetup {
 public:
  spawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~spawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  spawnSetup(const spawnSetup&) = delete;
  spawnSetup& operator=(const spawnSetup&) = delete;

  // std[i] is the source of standard stream i (above 2), or -1 for the terminal. The session
  // is made before the file actions run, so opening the terminal then makes it the
  // controlling one.
  int prepare(const int std[3], const std::string& tty, const std::string& cwd) {
    int rc = 0;
    if (!tty.empty()) {
      if ((rc = posix_spawn_file_actions_addopen(&actions_, 0, tty.c_str(), O_RDWR, 0)) != 0) {
        return rc;
      }
      for (int i = 1; i < 3; ++i) {
        if (std[i] < 0 && (rc = posix_spawn_file_actions_adddup2(&actions_, 0, i)) != 0) return rc;
      }
    }
    // Stdin last: it may replace the terminal opened on 0, the source of the two above.
    for (int i : {1, 2, 0}) {
      if (std[i] >= 0 && (rc = posix_spawn_file_actions_adddup2(&actions_, std[i], i)) != 0) {
        return rc;
      }
    }
    if ((rc = posix_spawn_file_actions_addclosefrom_np(&actions_, 3)) != 0) return rc;
    if (!cwd.empty() && (rc = posix_spawn_file_actions_addchdir_np(&actions_, cwd.c_str())) != 0) {
      return rc;
    }
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    if ((rc = posix_spawnattr_setsigmask(&attr_, &none)) != 0) return rc;
    if ((rc = posix_spawnattr_setsigdefault(&attr_, &all)) != 0) return rc;
    return posix_spawnattr_setflags(
        &attr_, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }

  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

}  // namespace

// posix_spawn (a vfork-style clone in glibc) rather than fork: the chat's tool calls start
// programs often, and copying the page tables of a large server each time shows.
Result<pid_t> Spawn(const SpawnSpec& spec) {
  if (spec.path.empty()) return Error("fork/exec: empty path");
  if (!spec.cwd.empty()) {
    // Checked here: a failure inside posix_spawn cannot be told apart from the exec's.
    struct stat st;
    if (::stat(spec.cwd.c_str(), &st) != 0) return ErrnoError("chdir " + spec.cwd, errno);
    if (!S_ISDIR(st.st_mode)) return ErrnoError("chdir " + spec.cwd, ENOTDIR);
  }
  // Sources of the standard streams, all above 2 so that placing one cannot overwrite
  // another's source.
  Fd null, moved[3];
  int std[3] = {spec.stdinFd, spec.stdoutFd, spec.stderrFd};
  for (int i = 0; i < 3; ++i) {
    if (std[i] >= 0 && std[i] <= 2) {
      moved[i].reset(::fcntl(std[i], F_DUPFD_CLOEXEC, 3));
      if (!moved[i].valid()) return ErrnoError("fcntl", errno);
      std[i] = moved[i].get();
    } else if (std[i] < 0 && spec.controllingTty.empty()) {
      if (!null.valid()) {
        ORVEX_TRY(null, OpenDevNull(O_RDWR));
      }
      std[i] = null.get();
    }
  }
  spawnSetup setup;
  if (int rc = setup.prepare(std, spec.controllingTty, spec.cwd); rc != 0) {
    return ErrnoError("posix_spawn", rc);
  }
  std::vector<std::string> args = spec.argv;
  if (args.empty()) args.push_back(spec.path);
  std::vector<char*> argv = cStrings(args);
  std::vector<std::string> envCopy;
  std::vector<char*> envp;
  if (spec.env) {
    envCopy = *spec.env;
    envp = cStrings(envCopy);
  }
  pid_t pid = -1;
  if (int rc = ::posix_spawn(&pid, spec.path.c_str(), setup.actions(), setup.attr(), argv.data(),
                             spec.env ? envp.data() : environ);
      rc != 0) {
    return ErrnoError("fork/exec " + spec.path, rc);
  }
  return pid;
}

std::vector<std::string> EnvironWith(const std::vector<std::string>& additions) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& a : additions) {
      if (std::string_view(a).substr(0, a.find('=')) == name) {
        replaced = true;
        break;
      }
    }
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), additions.begin(), additions.end());
  return env;
}

}  // namespace orvex::process
