// The journal beside workflows.json: a change that has returned survives a SIGKILL, the
// journal is replayed at start (a torn last line ignored, a damaged one kept aside) and
// folded into the file, and a cut keeps the lines the file does not hold yet.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "support/temp_home.h"
#include "unit/workflow/fake_tools.h"
#include "workflow/journal.h"
#include "workflow/workflow.h"
#include "workflow/workflow_internal.h"

namespace orvex::workflow {
namespace {

namespace t = orvex::testing;
namespace stdfs = std::filesystem;
using testing::FakeTools;

std::vector<std::string> filesIn(const stdfs::path& dir) {
  std::vector<std::string> out;
  for (const auto& f : stdfs::directory_iterator(dir)) out.push_back(f.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

Step echoStep(std::string id) {
  Step s;
  s.ID = std::move(id);
  s.Type = std::string(kToolCall);
  s.Tool = "echo";
  s.Args.text = R"({"n":0})";
  return s;
}

// A workflows.json of n stored workflows of 20 steps, about 2.5 kB each.
void seed(const std::string& path, int n) {
  std::vector<Workflow> all;
  for (int w = 0; w < n; ++w) {
    Workflow wf;
    wf.ID = "wf-seed-" + std::to_string(1000 + w);
    wf.Name = "seed";
    wf.Status = "done";
    wf.CreatedAt = wf.UpdatedAt = "2026-01-02T03:04:05Z";
    for (int i = 0; i < 20; ++i) {
      Step s = echoStep("step-" + std::to_string(i));
      s.Status = "done";
      s.Result = std::string(80, 'r');
      wf.Steps.push_back(s);
    }
    all.push_back(wf);
  }
  t::WriteFile(path, json::Marshal(all, json::kIndented));
}

// A child process changes the store from three threads and reports each change once it has
// returned; it is killed at a random moment, and everything it reported must be there.
//   "c <id>"          created by thread 0
//   "d <id>"          deleted by thread 1 (it creates a workflow and deletes it)
//   "u <t> <n>"       thread t set the result of step-<t> of the shared workflow to n
TEST(WorkflowJournal, AcknowledgedChangesSurviveAKill) {
  t::TempDir dir;
  const std::string path = (dir.path() / "workflows.json").string();
  seed(path, 60);
  // Small enough that the file is rewritten and the journal cut many times per round.
  compactBytes = 16u << 10;
  compactIdleMillis = 3;

  std::mt19937 rng(20261231);
  std::string shared;
  {
    FakeTools tools;
    Engine e(path, tools.registry());
    shared = e.Create("shared", "", "", {echoStep("step-0"), echoStep("step-1"), echoStep("step-2")})
                 .ID;
  }
  std::map<int, int> lastUpdate;  // over all rounds: a later round starts from what is stored
  std::set<std::string> created, deleted;
  int kills = 0;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      FakeTools tools;
      Engine e(path, tools.registry());
      auto say = [&](const std::string& line) {
        std::string l = line + "\n";  // shorter than PIPE_BUF: one write, never interleaved
        (void)!::write(fds[1], l.data(), l.size());
      };
      int start = 0;
      if (auto wf = e.Get(shared)) {
        for (const auto& s : wf->Steps) start = std::max(start, std::atoi(s.Result.c_str()));
      }
      std::vector<std::thread> threads;
      for (int th = 0; th < 3; ++th) {
        threads.emplace_back([&, th] {
          for (int n = start + 1; n < start + 100000; ++n) {
            std::string stepID = "step-" + std::to_string(th);
            (void)e.UpdateStep(shared, stepID, [&](Step& s) { s.Result = std::to_string(n); });
            say("u " + std::to_string(th) + " " + std::to_string(n));
            if (th == 0) {
              say("c " + e.Create("made", "", "", {echoStep("x")}).ID);
            } else if (th == 1 && n % 4 == 0) {
              std::string id = e.Create("gone", "", "", {}).ID;
              (void)e.Delete(id);
              say("d " + id);
            }
          }
        });
      }
      for (auto& th : threads) th.join();
      ::_exit(0);
    }
    ::close(fds[1]);
    // Killed once the child is under way, at a moment of its choosing.
    char first;
    ASSERT_EQ(::read(fds[0], &first, 1), 1);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 40000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    kills += WIFSIGNALED(status) ? 1 : 0;
    std::string said(1, first);
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) said.append(buf, n);
    ::close(fds[0]);

    std::istringstream lines(said);
    std::string kind;
    int acks = 0;
    while (lines >> kind) {
      if (kind == "u") {
        int th = 0, n = 0;
        lines >> th >> n;
        lastUpdate[th] = std::max(lastUpdate[th], n);
      } else {
        std::string id;
        lines >> id;
        (kind == "c" ? created : deleted).insert(id);
      }
      ++acks;
    }
    EXPECT_GT(acks, 0);

    // As the kill left them: a whole file, and a journal whose only flaw may be its end.
    auto file = decodeFile(t::ReadFile(path));
    ASSERT_TRUE(file) << file.error().message();
    EXPECT_EQ(decodeJournal(t::ReadFile(path + ".journal")).bad, 0u);
    FakeTools tools;
    Engine e(path, tools.registry());
    auto wf = e.Get(shared);
    ASSERT_TRUE(wf);
    for (auto [th, n] : lastUpdate) {
      EXPECT_GE(std::atoi(wf->Steps[th].Result.c_str()), n) << "thread " << th;
    }
    for (const auto& id : created) EXPECT_TRUE(e.Get(id)) << id;
    for (const auto& id : deleted) EXPECT_FALSE(e.Get(id)) << id;
    EXPECT_GE(e.List().size(), 60 + 1 + created.size());
  }
  EXPECT_GT(kills, 6);  // most rounds end by the kill, not by running out of work
  EXPECT_GT(created.size(), 12u);
  // No journal had to be kept aside.
  for (const auto& f : filesIn(dir.path())) EXPECT_EQ(f.find("corrupt"), std::string::npos) << f;
}

class JournalReplay : public ::testing::Test {
 protected:
  std::string path() const { return (dir_.path() / "workflows.json").string(); }
  std::string journalPath() const { return path() + ".journal"; }

  // A workflow line as the engine writes it.
  static std::string put(const std::string& id, const std::string& name) {
    Workflow wf;
    wf.ID = id;
    wf.Name = name;
    wf.Status = "pending";
    wf.CreatedAt = wf.UpdatedAt = "2026-01-02T03:04:05Z";
    return journalPut(encodeCompact(wf));
  }
  // "<id>=<name>" of every stored workflow.
  static std::vector<std::string> names(const std::vector<Workflow>& all) {
    std::vector<std::string> out;
    for (const auto& wf : all) out.push_back(wf.ID + "=" + wf.Name);
    return out;
  }

  t::TempDir dir_;
  FakeTools tools_;
};

TEST_F(JournalReplay, IsFoldedIntoTheFileAtStart) {
  const std::string file = "[" + std::string(R"({"id":"wf-1","name":"one"},{"id":"wf-2","name":"two"})") + "]";
  struct Case {
    std::string name, journal;
    std::vector<std::string> stored;
    bool keptAside = false;
  } cases[] = {
      {"puts and deletes in order",
       put("wf-3", "three") + put("wf-1", "uno") + journalDelete("wf-2") + put("wf-1", "eins"),
       {"wf-1=eins", "wf-3=three"}},
      {"a torn last line is ignored", put("wf-3", "three") + put("wf-1", "uno").substr(0, 30),
       {"wf-1=one", "wf-2=two", "wf-3=three"}},
      {"only a torn line", put("wf-1", "uno").substr(0, 12), {"wf-1=one", "wf-2=two"}},
      {"a damaged line is kept aside, the others are applied",
       put("wf-3", "three") + "{\"put\":{\"id\":5}}\n" + put("wf-1", "uno"),
       {"wf-1=uno", "wf-2=two", "wf-3=three"},
       true},
      {"a line that is not a change", put("wf-3", "three") + "[1,2]\n", {"wf-1=one", "wf-2=two", "wf-3=three"},
       true},
      {"an empty journal", "", {"wf-1=one", "wf-2=two"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(dir_.path());
    stdfs::create_directories(dir_.path());
    t::WriteFile(path(), file);
    t::WriteFile(journalPath(), c.journal);
    {
      Engine e(path(), tools_.registry());
      EXPECT_EQ(names(e.List()), c.stored);
      // The file holds the replayed state at once, and the journal nothing the file holds.
      auto now = decodeFile(t::ReadFile(path()));
      ASSERT_TRUE(now);
      EXPECT_EQ(names(*now), c.stored);
      EXPECT_EQ(t::ReadFile(journalPath()), "");
      auto listed = filesIn(dir_.path());
      bool aside = std::any_of(listed.begin(), listed.end(), [](const std::string& f) {
        return f.rfind("workflows.json.journal.corrupt-", 0) == 0;
      });
      EXPECT_EQ(aside, c.keptAside);
      if (aside) {
        for (const auto& f : listed) {
          if (f.rfind("workflows.json.journal.corrupt-", 0) == 0) {
            EXPECT_EQ(t::ReadFile(dir_.path() / f), c.journal);
          }
        }
      }
      // New lines start on a line of their own.
      e.Create("after", "", "", {});
    }
    Engine again(path(), tools_.registry());
    EXPECT_EQ(again.List().size(), c.stored.size() + 1);
  }
}

TEST_F(JournalReplay, AChangeIsInTheJournalWhenItReturns) {
  compactIdleMillis = 60000;  // no rewrite of the file while the test looks
  Engine e(path(), tools_.registry());
  Workflow wf = e.Create("w", "", "", {echoStep("a"), echoStep("b")});
  ASSERT_TRUE(e.UpdateStep(wf.ID, "a", [](Step& s) { s.Result = "kept"; }));
  auto edited = e.EditSteps(wf.ID, {{"b", "B", "tool_call", "echo", {R"({"n":2})"}, "", {}, ""}});
  ASSERT_TRUE(edited) << edited.error().message();
  Workflow gone = e.Create("gone", "", "", {});
  ASSERT_TRUE(e.Delete(gone.ID));
  EXPECT_FALSE(stdfs::exists(path()));  // the file is not written for a change

  // What a process started now would read, the engine above still running.
  journalContents j = decodeJournal(t::ReadFile(journalPath()));
  EXPECT_FALSE(j.torn);
  ASSERT_EQ(j.records.size(), 5u);
  EXPECT_EQ(j.records[2].wf, *edited);
  EXPECT_EQ(j.records[4].deleted, gone.ID);
  t::TempDir copy;
  stdfs::copy_file(journalPath(), copy.path() / "workflows.json.journal");
  Engine other((copy.path() / "workflows.json").string(), tools_.registry());
  EXPECT_EQ(other.List(), e.List());

  // Once folded in, the file holds it all and the journal nothing.
  ASSERT_TRUE(e.Flush());
  EXPECT_EQ(t::ReadFile(path()), json::Marshal(e.List(), json::kIndented));
  EXPECT_EQ(t::ReadFile(journalPath()), "");
}

TEST_F(JournalReplay, ThePauseAndTheSizeBringTheFileUpToDate) {
  struct Case {
    std::string name;
    std::size_t bytes;
    int idleMillis;
  } cases[] = {
      {"a pause in the changes", 64u << 20, 20},
      {"a journal past its size", 1, 60000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    compactBytes = c.bytes;
    compactIdleMillis = c.idleMillis;
    t::TempDir dir;
    const std::string p = (dir.path() / "workflows.json").string();
    Engine e(p, tools_.registry());
    Workflow wf = e.Create("w", "", "", {});
    bool folded = false;
    for (int i = 0; i < 500 && !folded; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      folded = t::ReadFile(p) == json::Marshal(e.List(), json::kIndented) &&
               t::ReadFile(p + ".journal").empty();
    }
    EXPECT_TRUE(folded);
  }
}

// A cut while lines come: the lines after it stay in order, whether written or queued.
TEST(Journal, ACutKeepsTheLinesAfterIt) {
  t::TempDir dir;
  const std::string p = (dir.path() / "j").string();
  t::WriteFile(p, "old\n");
  journal j(p, 4);
  auto one = j.append("1\n");
  auto two = j.append("2\n");
  ASSERT_TRUE(j.wait(two));
  EXPECT_TRUE(one->done);  // written together
  EXPECT_EQ(t::ReadFile(p), "old\n1\n2\n");
  auto three = j.append("3\n");
  ASSERT_TRUE(j.wait(three));
  auto four = j.append("4\n");  // queued, not written

  ASSERT_TRUE(j.cut(2));  // the file holds "old", 1 and 2
  EXPECT_EQ(t::ReadFile(p), "3\n");
  ASSERT_TRUE(j.wait(four));
  EXPECT_EQ(t::ReadFile(p), "3\n4\n");
  EXPECT_EQ(j.bytes(), 4u);

  auto five = j.append("5\n");
  auto six = j.append("6\n");
  ASSERT_TRUE(j.cut(5));  // 5 only queued: it must not come after the cut
  ASSERT_TRUE(j.wait(six));
  EXPECT_TRUE(five->done);
  EXPECT_EQ(t::ReadFile(p), "6\n");
  ASSERT_TRUE(j.cut(6));
  EXPECT_EQ(t::ReadFile(p), "");
  ASSERT_TRUE(j.cut(6));  // nothing left to cut
  ASSERT_TRUE(j.wait(j.append("7\n")));
  EXPECT_EQ(t::ReadFile(p), "7\n");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Lines queued while another thread's write is under way, and cuts between the writes: the
// file only ever holds whole lines, each thread's in its order, none at or before a cut.
TEST(Journal, LinesFromSeveralThreadsAndCutsStayWhole) {
  t::TempDir dir;
  const std::string p = (dir.path() / "j").string();
  journal j(p, 0);
  std::mutex order;  // the engine's write lock: lines are numbered in the order queued
  std::map<uint64_t, std::string> lineOf;
  std::atomic<int> running{3};
  std::vector<std::thread> threads;
  for (int th = 0; th < 3; ++th) {
    threads.emplace_back([&, th] {
      for (int n = 0; n < 300; ++n) {
        journal::ticket k;
        {
          std::lock_guard lock(order);
          std::string line = std::to_string(th) + ":" + std::to_string(n) + std::string(n % 9, '.') + "\n";
          k = j.append(line);
          lineOf[j.appended()] = line;
        }
        EXPECT_TRUE(j.wait(k));
      }
      --running;
    });
  }
  int cuts = 0;
  uint64_t last = 0;
  while (running > 0) {
    {
      std::lock_guard lock(order);
      last = j.appended();
    }
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    bool ok = j.cut(last).has_value();
    ++cuts;
    // The file is read first: the lines after the cut, in the order they were queued, then
    // cover all it can hold (lines still queued or being written are not in it yet, so it
    // is a prefix of them).
    std::string got = t::ReadFile(p);
    std::string expect;
    {
      std::lock_guard lock(order);
      for (auto it = lineOf.upper_bound(last); it != lineOf.end(); ++it) expect += it->second;
    }
    bool prefix = expect.compare(0, got.size(), got) == 0;
    EXPECT_TRUE(ok && prefix) << "after cut " << last << ": " << got.substr(0, 40);
    if (!ok || !prefix) break;
  }
  for (auto& th : threads) th.join();
  EXPECT_GT(cuts, 3);
  ASSERT_TRUE(j.cut(j.appended()));
  EXPECT_EQ(t::ReadFile(p), "");
  EXPECT_EQ(j.bytes(), 0u);
}

TEST(Journal, AWriteThatFailsIsReportedToItsCallers) {
  t::TempDir dir;
  t::WriteFile(dir.path() / "file", "x");
  journal j((dir.path() / "file" / "j").string(), 0);  // under a file: cannot be opened
  auto a = j.append("a\n");
  EXPECT_FALSE(j.wait(a));
  EXPECT_TRUE(a->done);
  EXPECT_EQ(j.bytes(), 0u);  // the failed lines are not counted as written
}

}  // namespace
}  // namespace orvex::workflow
