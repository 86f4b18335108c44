// The log of refused requests: what a line holds and leaves out, rotation, and a disk that
// does not keep up.
#include "http/access_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/json.h"
#include "support/temp_home.h"

namespace orvex::http {
namespace {

namespace t = orvex::testing;
using namespace std::chrono_literals;

std::vector<std::string> lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

Request refused(std::string target, std::string method = "POST") {
  Request r(std::move(method), std::move(target), "{\"api_key\":\"sk-secret\"}");
  r.headers().Set("Authorization", "Bearer 0123456789abcdef");
  return r;
}

TEST(AccessLog, RecordsWhoWhereAndWhyButNoSecrets) {
  t::TempDir dir;
  std::string path = (dir.path() / "access.log").string();
  AccessLogOptions o;
  o.path = path;
  o.recent = 2;
  o.who = [](const Request& r) { return r.remote_addr().empty() ? "unknown" : "uid 1001"; };
  AccessLog log(o);
  Request first = refused("/api/terminal?token=abc&key=def");
  first.set_remote_addr("127.0.0.1:5000");
  log.Record(first, 401, "no token");
  log.Record(refused("/api/info", "GET"), 403, "origin not allowed");
  log.Record(refused("/" + std::string(5000, 'p') + "\nx"), 401, "wrong token");
  log.Flush();

  auto recent = log.Recent();
  ASSERT_EQ(recent.size(), 2u);  // newest first, as many as asked
  EXPECT_EQ(recent[0].Reason, "wrong token");
  EXPECT_EQ(recent[1].Path, "/api/info");
  EXPECT_EQ(recent[1].Method, "GET");
  EXPECT_EQ(recent[1].Peer, "unknown");

  auto written = lines(path);
  ASSERT_EQ(written.size(), 3u);
  auto line = json::Parse(written[0]);
  ASSERT_TRUE(line) << written[0];
  EXPECT_EQ((*line)["peer"], "uid 1001");
  EXPECT_EQ((*line)["method"], "POST");
  EXPECT_EQ((*line)["path"], "/api/terminal");
  EXPECT_EQ((*line)["status"], 401);
  EXPECT_EQ((*line)["reason"], "no token");
  EXPECT_FALSE((*line)["time"].get<std::string>().empty());
  std::string all = t::ReadFile(path);
  for (const char* secret : {"token=abc", "def", "sk-secret", "0123456789abcdef"})
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
  // A path cannot make a line of its own, nor a large one.
  EXPECT_LT(written[2].size(), 1000u);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AccessLog, RotatesAndKeepsTwo) {
  t::TempDir dir;
  std::string path = (dir.path() / "access.log").string();
  AccessLogOptions o;
  o.path = path;
  o.rotate_bytes = 2000;
  std::size_t total = 0;
  {
    AccessLog log(o);
    // From several threads at once: every line whole, none lost while the disk keeps up.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&log, t] {
        for (int i = 0; i < 25; ++i) {
          log.Record(refused("/t" + std::to_string(t) + "/" + std::to_string(i)), 401, "no token");
        }
      });
    }
    for (auto& th : threads) th.join();
    log.Flush();
  }
  for (const char* suffix : {"", ".1", ".2"}) {
    std::string file = path + suffix;
    ASSERT_TRUE(std::filesystem::exists(file)) << file;
    EXPECT_LE(std::filesystem::file_size(file), o.rotate_bytes) << file;
    for (const auto& l : lines(file)) EXPECT_TRUE(json::Parse(l)) << l;
    total += lines(file).size();
  }
  EXPECT_FALSE(std::filesystem::exists(path + ".3"));
  // 100 lines of about 130 bytes do not fit in three files of 2000 bytes: the oldest went.
  EXPECT_LT(total, 100u);
  EXPECT_GT(total, 30u);
  // The newest line is in the current file.
  EXPECT_NE(t::ReadFile(path).find("/24\""), std::string::npos);
}

// A file that takes nothing (a FIFO nobody reads stands for a disk that hangs) never holds up
// Record(); what does not fit in the backlog is counted and said once the disk takes lines
// again.
TEST(AccessLog, ASlowDiskNeverBlocksARequest) {
  t::TempDir dir;
  std::string path = (dir.path() / "access.log").string();
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  AccessLogOptions o;
  o.path = path;
  o.backlog = 10;
  auto log = std::make_unique<AccessLog>(o);
  auto recording = std::async(std::launch::async, [&] {
    for (int i = 0; i < 1000; ++i) log->Record(refused("/x"), 401, "no token");
  });
  ASSERT_EQ(recording.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(log->Recent().size(), 100u);

  // The writer is stuck opening the FIFO; a reader lets it through.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  auto flushed = std::async(std::launch::async, [&] { log->Flush(); });
  std::string got;
  char buf[4096];
  auto drain = [&] {
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  };
  auto until = std::chrono::steady_clock::now() + 10s;
  while (flushed.wait_for(10ms) != std::future_status::ready &&
         std::chrono::steady_clock::now() < until) {
    drain();
  }
  ASSERT_EQ(flushed.wait_for(0ms), std::future_status::ready);
  drain();
  log.reset();
  close(fd);
  EXPECT_NE(got.find("refusals not logged"), std::string::npos) << got;
  std::size_t count = 0;
  for (auto p = got.find("\"/x\""); p != std::string::npos; p = got.find("\"/x\"", p + 1)) ++count;
  EXPECT_GE(count, 10u);
  EXPECT_LT(count, 1000u);
}

}  // namespace
}  // namespace orvex::http
