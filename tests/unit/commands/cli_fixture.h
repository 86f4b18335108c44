// Runs the command tree in this process with captured output and injected facilities.
#pragma once

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "commands/commands_internal.h"
#include "scanner/scanner_internal.h"
#include "support/temp_home.h"

namespace orvex::commands {

struct CliResult {
  int status = -1;
  std::string out;
  std::string err;
};

class Cli {
 public:
  Cli() {
    ctx = defaultContext();
    ctx.out = &out_;
    ctx.err = &err_;
    ctx.style = {};
    ctx.doctorAddresses = {};
    ctx.interactive = [] { return false; };
    ctx.runSetup = []() -> Result<config::OrvexConfig> { return Error("no wizard in this test"); };
    ctx.askKey = [](std::string_view) -> Result<std::string> {
      return Error("no key in this test");
    };
    ctx.runDesktop = [this](const config::OrvexConfig& cfg, const std::vector<std::string>& raw) {
      desktopRuns.push_back({cfg, raw});
      return Status();
    };
  }

  CliResult Run(const std::vector<std::string>& args) {
    out_.str("");
    err_.str("");
    int status = run(args, ctx);
    return {status, out_.str(), err_.str()};
  }

  struct DesktopRun {
    config::OrvexConfig cfg;
    std::vector<std::string> raw;
  };
  std::vector<DesktopRun> desktopRuns;
  Context ctx;

 private:
  std::ostringstream out_;
  std::ostringstream err_;
};

// A directory of stub programs that is, for its scope, the whole search path.
class StubPath {
 public:
  StubPath() : path_(dir_.str()) { forgetScan(); }
  ~StubPath() { forgetScan(); }
  // An executable /bin/sh script.
  void Add(const std::string& name, const std::string& body) {
    testing::WriteScript(dir_.path() / name, body);
  }
  std::string Dir() const { return dir_.str(); }
  // The scan is cached for minutes: move its clock past the cache so that the next command
  // scans the stubs now on the path.
  static void forgetScan() {
    static int skips = 0;
    ++skips;
    auto shift = std::chrono::hours(skips);
    scanner::setClockForTest([shift] { return scanner::Clock::now() + shift; });
  }

 private:
  testing::TempDir dir_;
  testing::ScopedPath path_;
};

}  // namespace orvex::commands
