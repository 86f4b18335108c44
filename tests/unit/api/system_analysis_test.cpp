/*
 * Drives the system analysis endpoints through a complete server whose model provider is a
 * scripted fake, then compares the HTTP answers, the report file on disk and the result of
 * LoadSystemAnalysis. A POST asks the provider for a report and stores it, and a GET returns what
 * is stored. Replies have to be queued on the fake before the request that uses them, and the
 * fake's record of requests shows what was sent.
 */
#include "chat/analysis.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "chat/context.h"
#include "api/server.h"
#include "config/config.h"
#include "support/fake_provider.h"
#include "support/temp_home.h"
#include "unit/api/server_fixture.h"

#include "chat/shell.h"
#include "monitor/monitor.h"
#include "usage/consumption.h"

namespace orvex::api {

using namespace orvex::chat;
using namespace orvex::monitor;
using namespace orvex::usage;

namespace {

namespace t = orvex::testing;
namespace at = orvex::api::testing;

class AnalysisHandlers : public ::testing::Test {
 protected:
  std::unique_ptr<Server> make(bool withKey = true) {
    return at::ServerWithFakeProvider(fake_, "openai", withKey);
  }
  http::ResponseRecorder call(Server& s, const std::string& method, const std::string& target) {
    return at::Serve(s, method, target);
  }
  std::string path() { return *config::ConfigDir() + "/system_analysis.md"; }

  // Declared in the fixture so that it outlives the servers, which are locals of the test bodies.
  t::FakeProvider fake_;
};

TEST_F(AnalysisHandlers, AnalyzeStoresTheReportAndGetReadsIt) {
  auto s = make();
  // With no report stored the field is JSON null, not an empty string.
  EXPECT_EQ(call(*s, "GET", "/api/shell/analysis").body(), "{\"analysis\":null}\n");

  fake_.Push(t::FakeReply::Text("## État du système\nOK"));
  auto w = call(*s, "POST", "/api/shell/analyze");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.body(), "{\"analysis\":\"## État du système\\nOK\",\"status\":\"ok\"}\n");
  EXPECT_EQ(t::ReadFile(path()), "## État du système\nOK");
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  // st_mode also carries the file type, so the mask keeps just the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(LoadSystemAnalysis(), "## État du système\nOK");
  EXPECT_EQ(call(*s, "GET", "/api/shell/analysis").body(),
            "{\"analysis\":\"## État du système\\nOK\"}\n");

  auto req = fake_.Requests().back().json;
  ASSERT_EQ(req["messages"].size(), 2u);
  EXPECT_EQ(req["messages"][0]["content"], std::string(assistantPrompt()));
  std::string user = req["messages"][1]["content"];
  // rfind with position 0 can only match at the start, which makes this a prefix test.
  EXPECT_EQ(
      user.rfind(std::string(analysisInstruction()) + "=== INFORMATIONS SYSTÈME ===\nOS: ", 0), 0u);
  EXPECT_FALSE(req.contains("tools"));
  // The instruction asks for the five sections and ends with a blank line.
  std::string_view instr = analysisInstruction();
  for (const char* h : {"## État du système", "## Points d'attention", "## Recommandations",
                        "## Outils manquants", "## Réseau", "STRUCTURE REQUISE :", "RÈGLES :"}) {
    EXPECT_NE(instr.find(h), std::string_view::npos) << h;
  }
  EXPECT_TRUE(instr.ends_with(".\n\n"));
}

TEST_F(AnalysisHandlers, FailuresKeepTheStoredReport) {
  // A report must already exist, or the final check could not tell a kept report from one that was
  // never there.
  ASSERT_TRUE(SaveSystemAnalysis("ancien"));
  {
    auto s = make(/*withKey=*/false);
    auto w = call(*s, "POST", "/api/shell/analyze");
    EXPECT_EQ(w.status(), 503);
    // The missing key is noticed before anything is sent to the provider.
    EXPECT_EQ(fake_.RequestCount(), 0u);
  }
  auto s = make();
  fake_.SetDefault(t::FakeReply::Status(500, R"({"error":"down"})"));
  auto w = call(*s, "POST", "/api/shell/analyze");
  EXPECT_EQ(w.status(), 500);
  auto j = json::Parse(w.body());
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["error"].get<std::string>().rfind("analysis failed: ", 0), 0u) << w.body();
  EXPECT_EQ(LoadSystemAnalysis(), "ancien");

  EXPECT_EQ(call(*s, "GET", "/api/shell/analyze").status(), 405);
  EXPECT_EQ(call(*s, "POST", "/api/shell/analysis").status(), 405);
}

}  // namespace
}  // namespace orvex::api
