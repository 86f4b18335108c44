// The host probes over fixture /proc trees and the real one, and the rates the sampler
// makes of them.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "monitor/dashboard.h"
#include "monitor/host.h"
#include "support/temp_home.h"

namespace orvex::monitor {
namespace {

namespace t = orvex::testing;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using Clock = Sampler::Clock;

constexpr double kMiB = 1048576.0;

// A /proc tree of fixture files.
class FixtureProc {
 public:
  HostRoot root() const { return {dir_.str()}; }
  void put(const std::string& name, const std::string& text) {
    t::WriteFile(dir_.path() / name, text);
  }
  void remove(const std::string& name) { stdfs::remove(dir_.path() / name); }

  void cpu(const std::string& values) {
    put("stat", "cpu  " + values + "\ncpu0 1 2 3 4\nintr 5 6\n");
  }
  void meminfo(long totalKB, long availableKB) {
    put("meminfo", fmt::format("MemTotal:       {} kB\nMemFree:         1000 kB\n"
                               "MemAvailable:   {} kB\nBuffers:          100 kB\n",
                               totalKB, availableKB));
  }
  void net(const std::string& rows) {
    put("net/dev",
        "Inter-|   Receive                                                |  Transmit\n"
        " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets "
        "errs drop fifo colls carrier compressed\n" +
            rows);
  }
  // An interface line: rx bytes, then tx bytes as the ninth counter.
  static std::string iface(const std::string& name, uint64_t rx, uint64_t tx) {
    return fmt::format("{:>6}: {} 10 0 0 0 0 0 0 {} 20 0 0 0 0 0 0\n", name, rx, tx);
  }
  void self(const std::string& comm, uint64_t utime, uint64_t stime, int threads, uint64_t rss) {
    put("self/stat", fmt::format("4242 ({}) S 1 4242 4242 0 -1 4194560 500 0 0 0 {} {} 0 0 20 0 "
                                 "{} 0 123456 104857600 {} 18446744073709551615 1 1 0 0 0 0 0 "
                                 "0 0 0 0 0 17 3 0 0 0 0 0\n",
                                 comm, utime, stime, threads, rss));
  }

 private:
  t::TempDir dir_;
};

TEST(Sampler, CPUFromProcStat) {
  FixtureProc p;
  Sampler s(p.root());
  auto at = Clock::now();
  // user nice system idle iowait irq softirq steal guest guest_nice
  p.cpu("100 0 100 700 100 0 0 0 0 0");
  EXPECT_EQ(s.Metrics(at).CPUPercent, 0) << "first reading";
  // +500 in all, +400 idle (idle and iowait); the guest time is inside user already.
  p.cpu("150 0 150 1000 200 0 0 0 9000 0");
  EXPECT_DOUBLE_EQ(s.Metrics(at + 1s).CPUPercent, 20);
  // Nothing moved: 0.
  EXPECT_EQ(s.Metrics(at + 2s).CPUPercent, 0);
  // All busy; then a busy counter that went back, which would make it negative: clamped.
  p.cpu("650 0 150 1000 200 0 0 0 0 0");
  EXPECT_DOUBLE_EQ(s.Metrics(at + 3s).CPUPercent, 100);
  p.cpu("150 0 150 2000 200 0 0 0 0 0");
  EXPECT_DOUBLE_EQ(s.Metrics(at + 4s).CPUPercent, 0);
  // An old kernel's four counters: +1000 in all, +500 idle.
  p.cpu("500 0 300 2700");
  EXPECT_DOUBLE_EQ(s.Metrics(at + 5s).CPUPercent, 50);
}

TEST(Sampler, MemoryFromMeminfo) {
  FixtureProc p;
  p.meminfo(16384000, 4096000);
  sysMetrics m = Sampler(p.root()).Metrics();
  EXPECT_DOUBLE_EQ(m.MemTotalMB, 16000);
  EXPECT_DOUBLE_EQ(m.MemUsedMB, 12000);
  EXPECT_DOUBLE_EQ(m.MemPercent, 75);
  // Not rounded.
  p.meminfo(3, 2);
  m = Sampler(p.root()).Metrics();
  EXPECT_DOUBLE_EQ(m.MemTotalMB, 3.0 * 1024 / kMiB);
  EXPECT_DOUBLE_EQ(m.MemPercent, 100.0 / 3);
}

TEST(Sampler, NetworkRatesBetweenTwoSamples) {
  FixtureProc p;
  Sampler s(p.root());
  auto at = Clock::now();
  p.net(FixtureProc::iface("lo", 5000000, 5000000) + FixtureProc::iface("eth0", 1000, 2000) +
        FixtureProc::iface("wlan0", 500, 0));
  sysMetrics first = s.Metrics(at);
  EXPECT_EQ(first.NetRxKBs, 0);
  EXPECT_EQ(first.NetTxKBs, 0);
  // Two seconds later: +6144 received and +2048 sent over both interfaces; loopback moved
  // too and is left out. A large counter touches the colon.
  p.net(FixtureProc::iface("lo", 9000000, 9000000) +
        "  eth0:5096 10 0 0 0 0 0 0 4048 20 0 0 0 0 0 0\n" + FixtureProc::iface("wlan0", 2548, 0));
  sysMetrics second = s.Metrics(at + 2s);
  EXPECT_DOUBLE_EQ(second.NetRxKBs, 3);
  EXPECT_DOUBLE_EQ(second.NetTxKBs, 1);
  // An interface gone: the sum went back, no rate this time; the next one counts from it.
  p.net(FixtureProc::iface("eth0", 5096, 4048));
  EXPECT_EQ(s.Metrics(at + 3s).NetRxKBs, 0);
  p.net(FixtureProc::iface("eth0", 5096 + 512, 4048));
  EXPECT_DOUBLE_EQ(s.Metrics(at + 3500ms).NetRxKBs, 1);
}

TEST(Sampler, MissingOrBadFilesGiveZeros) {
  FixtureProc p;
  struct Case {
    const char* name;
    std::function<void()> setup;
  } cases[] = {
      {"missing", [] {}},
      {"empty",
       [&] {
         p.put("stat", "");
         p.put("meminfo", "");
         p.net("");
         p.put("self/stat", "");
       }},
      {"malformed",
       [&] {
         p.put("stat", "cpu 1 two 3 4\n");
         p.put("meminfo", "MemTotal: 1000 kB\n");  // no MemAvailable
         p.put("net/dev", "eth0: 1 2 3\n");
         p.put("self/stat", "4242 (x) S 1 2\n");
       }},
      {"not regular files",
       [&] {
         for (const char* f : {"stat", "meminfo", "net/dev", "self/stat"}) {
           p.remove(f);
           ASSERT_EQ(::mkfifo((p.root().proc + "/" + f).c_str(), 0600), 0) << f;
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    Sampler s(p.root());
    auto at = Clock::now();
    for (auto when : {at, at + 1s}) {
      sysMetrics m = s.Metrics(when);
      EXPECT_EQ(m.CPUPercent, 0);
      EXPECT_EQ(m.MemTotalMB, 0);
      EXPECT_EQ(m.MemUsedMB, 0);
      EXPECT_EQ(m.MemPercent, 0);
      EXPECT_EQ(m.NetRxKBs, 0);
      EXPECT_EQ(m.NetTxKBs, 0);
      selfCost self = s.Self(when);
      EXPECT_EQ(self.RSSMB, 0);
      EXPECT_EQ(self.Threads, 0);
      EXPECT_EQ(self.CPUPercent, 0);
    }
  }
  // A sample that comes back after a gap is a first reading again only when none existed.
  p.remove("stat");
  Sampler s(p.root());
  auto at = Clock::now();
  EXPECT_EQ(s.Metrics(at).CPUPercent, 0);
  p.cpu("100 0 0 100");
  EXPECT_EQ(s.Metrics(at + 1s).CPUPercent, 0) << "first reading";
  p.cpu("100 0 100 200");
  EXPECT_DOUBLE_EQ(s.Metrics(at + 2s).CPUPercent, 50);
}

TEST(Sampler, OwnCostFromSelfStat) {
  FixtureProc p;
  Sampler s(p.root());
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  auto at = Clock::now();
  // The name may hold spaces and parentheses.
  p.self("or vex) (x", 100, 50, 7, 2560);
  selfCost first = s.Self(at);
  EXPECT_DOUBLE_EQ(first.RSSMB, 2560 * page / kMiB);
  EXPECT_EQ(first.Threads, 7);
  EXPECT_EQ(first.CPUPercent, 0) << "first reading";
  EXPECT_EQ(first.Terminals, 0);
  EXPECT_EQ(first.Connections, 0);
  // Half a second of processor time per second of wall time, user and system together.
  const auto spent = static_cast<uint64_t>(ticks * 1.5);
  p.self("or vex) (x", 100 + spent / 2, 50 + spent - spent / 2, 9, 2600);
  selfCost second = s.Self(at + 3s);
  EXPECT_NEAR(second.CPUPercent, 50, 1e-9);
  EXPECT_EQ(second.Threads, 9);
}

// The real host.

uint64_t meminfoKB(const std::string& key) {
  std::ifstream in("/proc/meminfo");
  std::string k;
  uint64_t v = 0;
  std::string unit;
  while (in >> k >> v >> unit) {
    if (k == key + ":") return v;
  }
  return 0;
}

TEST(Sampler, RealHost) {
  Sampler s;
  sysMetrics first = s.Metrics();
  EXPECT_EQ(first.CPUPercent, 0);
  EXPECT_EQ(first.NetRxKBs, 0);
  EXPECT_EQ(first.NetTxKBs, 0);
  std::this_thread::sleep_for(1s);
  const double totalMB = static_cast<double>(meminfoKB("MemTotal")) / 1024;
  auto usedNow = [&] { return totalMB - static_cast<double>(meminfoKB("MemAvailable")) / 1024; };
  // Memory moves while parallel tests run: the sampler's reading must lie between the
  // readings taken just before and just after it (with rounding).
  const double usedBefore = usedNow();
  sysMetrics m = s.Metrics();
  const double usedAfter = usedNow();
  EXPECT_GE(m.CPUPercent, 0);
  EXPECT_LE(m.CPUPercent, 100);
  EXPECT_GE(m.NetRxKBs, 0);
  EXPECT_GE(m.NetTxKBs, 0);
  ASSERT_GT(totalMB, 0);
  EXPECT_DOUBLE_EQ(m.MemTotalMB, totalMB);
  EXPECT_GE(m.MemUsedMB, std::min(usedBefore, usedAfter) - 1);
  EXPECT_LE(m.MemUsedMB, std::max(usedBefore, usedAfter) + 1);
  EXPECT_GE(m.MemPercent, 100 * (std::min(usedBefore, usedAfter) - 1) / totalMB);
  EXPECT_LE(m.MemPercent, 100 * (std::max(usedBefore, usedAfter) + 1) / totalMB);

  selfCost before = s.Self();
  EXPECT_GT(before.RSSMB, 0);
  EXPECT_GE(before.Threads, 1);
  // Keep one core busy for a while: the next reading sees it.
  auto until = Clock::now() + 300ms;
  volatile uint64_t spin = 0;
  while (Clock::now() < until) spin = spin + 1;
  selfCost after = s.Self();
  EXPECT_GT(after.CPUPercent, 10);
  EXPECT_LT(after.CPUPercent, 150);
}

}  // namespace
}  // namespace orvex::monitor
