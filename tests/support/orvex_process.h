// Starts the real orvex binary for end-to-end tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/httpclient.h"

namespace orvex::testing {

struct RunResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs the binary to completion with the test's HOME and a PATH that starts with the stub
// directory. stdin is /dev/null.
RunResult RunOrvex(const std::vector<std::string>& args, std::chrono::seconds timeout =
                                                             std::chrono::seconds(60));

// A directory of stub programs placed first on PATH (starship among them, so start-up
// never tries to install it).
const std::string& StubDir();
// Writes an executable shell script into the stub directory.
void WriteStub(const std::string& name, const std::string& script);

// A running desktop server: started with --port=0 (and --no-open unless asked otherwise); the port is read from the
// "Listening on" log line.
class OrvexServer {
 public:
  explicit OrvexServer(std::vector<std::string> extraArgs = {}, bool noOpen = true);
  ~OrvexServer();
  OrvexServer(const OrvexServer&) = delete;
  OrvexServer& operator=(const OrvexServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path) const;
  // Everything the process wrote to stderr so far.
  std::string log() const;

  httpclient::Response Get(const std::string& path, const std::vector<std::pair<std::string,
                                                                            std::string>>& headers = {});
  httpclient::Response Do(const std::string& method, const std::string& path,
                          const std::string& body = {},
                          const std::vector<std::pair<std::string, std::string>>& headers = {});

  // Sends a signal and waits for the exit status.
  int Stop(int sig);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int errFd_ = -1;
  int port_ = 0;
  mutable std::string log_;
  void readLog(std::chrono::milliseconds wait) const;
};

}  // namespace orvex::testing
