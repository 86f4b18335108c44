/*
 * Checks the HTTP routes that list, search, export, delete, archive and reopen conversations, down
 * to the exact bytes of many answers. Two JSON files drive the tests: one holds the current
 * conversation, the other the archive. A test writes them first and then builds a server, because
 * the current conversation has to be on disk before the server starts, while the archive is read
 * again when a request needs it. Requests then go through the router, and the tests compare the
 * answers, the archive file and the conversation held by the server.
 */
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>

#include "api/handlers.h"
#include "api/server.h"
#include "chat/archive_store.h"
#include "chat/conversation_store.h"
#include "config/config.h"
#include "support/temp_home.h"
#include "unit/api/server_fixture.h"

namespace orvex::api {
namespace {

namespace t = orvex::testing;
namespace at = orvex::api::testing;
namespace sfs = std::filesystem;

// Asked for again at each call and dereferenced unchecked, so a home without a config directory
// would break the tests here and not give an empty path.
sfs::path configDir() { return sfs::path(*config::ConfigDir()); }
// The plural name is the archive and the singular one below is the current conversation. The two
// paths differ by one letter, so swapping them by mistake is easy and still compiles.
sfs::path archivePath() { return configDir() / "conversations.json"; }
sfs::path convPath() { return configDir() / "conversation.json"; }

// The current conversation as a file written before the server starts.
const char* kConversation =
    R"({"messages":[)"
    R"({"id":"m1","role":"user","content":"Bonjour nginx","time":"2024-05-01T10:00:00+02:00"},)"
    R"({"id":"m2","role":"assistant","content":"Réponse","time":"2024-05-01T10:00:05+02:00"}],)"
    R"("summary":"s","created_at":"2024-05-01T09:59:00+02:00",)"
    R"("updated_at":"2024-05-01T10:00:05+02:00"})";

// Two entries chosen for their edges. a1 has a creation time with a fraction of a second, which
// must come back unchanged, and a title that differs from its only message. a2 has no messages key
// at all, so it shows how a missing list is counted and exported.
const char* kArchive =
    R"({"items":[{"id":"a1","title":"Ancienne","created_at":"2024-04-01T08:00:00.5+02:00",)"
    R"("updated_at":"2024-04-01T09:00:00+02:00","messages":[{"id":"x1","role":"user",)"
    R"("content":"Installer Docker","time":"2024-04-01T08:00:00+02:00"}]},)"
    R"({"id":"a2","title":"Vide","created_at":"2024-04-02T08:00:00Z","updated_at":"2024-04-02T08:00:00Z"}]})";

// Gives each test an empty config directory and a server built on demand, since most tests must
// place their files before the server exists.
class ConversationHandlers : public ::testing::Test {
 protected:
  // Removes what an earlier test left in the shared config directory. Without it an old archive
  // would show up in the listing that expects no files, and the results would depend on test
  // order. Removing a directory that does not exist is no error.
  void SetUp() override { sfs::remove_all(configDir()); }
  std::unique_ptr<Server> make() { return at::ServerWithFakeProvider(fake_); }
  // Sends the request through the server's own routing, with no body. The delete test has one case
  // that must go round this helper and call the handler itself.
  static http::ResponseRecorder call(Server& s, const std::string& method,
                                     const std::string& target) {
    return at::Serve(s, method, target);
  }

  // Only needed to build the server: no test here queues a reply on it. It is a fixture member, so
  // it outlives the servers, which are locals of the test bodies.
  t::FakeProvider fake_;
};

// Runs all rows against one server, in order. This works only because no row changes anything: the
// DELETE and open rows name ids that do not exist or are refused before acting. A row that really
// deletes or opens an entry would disturb the rows after it and the two checks at the end.
TEST_F(ConversationHandlers, RouteTable) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    // Compared byte for byte, so key order and the final newline count too. An empty string would
    // leave only the status checked.
    const char* body;  // the whole answer when not empty
  } cases[] = {
      {"POST", "/api/conversations", 405, "{\"error\":\"GET only\"}\n"},
      {"GET", "/api/conversations/search", 400,
       "{\"error\":\"query parameter 'q' is required\"}\n"},
      {"GET", "/api/conversations/search?q=", 400,
       "{\"error\":\"query parameter 'q' is required\"}\n"},
      {"GET", "/api/conversations/search?q=&scope=all", 400,
       "{\"error\":\"query parameter 'q' is required\"}\n"},
      {"DELETE", "/api/conversations/search?q=x", 405, "{\"error\":\"GET only\"}\n"},
      {"PUT", "/api/conversations/export", 405, "{\"error\":\"GET only\"}\n"},
      {"GET", "/api/conversations/a1", 405, "{\"error\":\"DELETE only\"}\n"},
      {"PUT", "/api/conversations/", 405, "{\"error\":\"DELETE only\"}\n"},
      {"POST", "/api/conversations/a1", 405, "{\"error\":\"DELETE only\"}\n"},
      {"DELETE", "/api/conversations/nope", 404, "{\"error\":\"conversation not found\"}\n"},
      {"POST", "/api/conversations/open/nope", 404, "{\"error\":\"conversation not found\"}\n"},
      {"POST", "/api/conversations/open/", 400, "{\"error\":\"conversation id is required\"}\n"},
      {"GET", "/api/conversations/search?q=NGINX", 200,
       "{\"count\":1,\"query\":\"NGINX\",\"results\":[{\"id\":\"m1\",\"role\":\"user\","
       "\"content\":\"Bonjour nginx\",\"time\":\"2024-05-01T10:00:00+02:00\"}]}\n"},
      // The plain search is of the current conversation only.
      {"GET", "/api/conversations/search?q=docker", 200,
       "{\"count\":0,\"query\":\"docker\",\"results\":[]}\n"},
      {"GET", "/api/conversations/search?q=docker&scope=all", 200,
       "{\"count\":1,\"query\":\"docker\",\"results\":[{\"conversation_id\":\"a1\",\"title\":"
       "\"Ancienne\",\"current\":false,\"message_id\":\"x1\",\"role\":\"user\",\"time\":"
       "\"2024-04-01T08:00:00+02:00\",\"snippet\":\"Installer Docker\"}],\"truncated\":false}\n"},
      {"GET", "/api/conversations/search?q=.%2A", 200,
       "{\"count\":0,\"query\":\".*\",\"results\":[]}\n"},
  };
  t::WriteFile(convPath(), kConversation);
  t::WriteFile(archivePath(), kArchive);
  auto s = make();
  // Read after the server has started, so the comparison at the end covers just the requests, not
  // anything done at start-up.
  const std::string archived = t::ReadFile(archivePath());
  for (const auto& c : cases) {
    auto w = call(*s, c.method, c.target);
    EXPECT_EQ(w.status(), c.status) << c.method << " " << c.target;
    // Tests the first character, so an empty string skips the comparison; the pointer itself must
    // not be null.
    if (*c.body) {
      EXPECT_EQ(w.body(), c.body) << c.method << " " << c.target;
    }
  }
  // A query of 10 kB of expression characters is plain text, in both searches.
  std::string big(10000, '(');
  // An unescaped "(" is an error in a regular expression, so 10000 of them would fail if the query
  // were compiled as a pattern. Both scopes must instead answer 200 with no hit and echo the query
  // whole, without cutting it.
  for (std::string scope : {"", "&scope=all"}) {
    auto w = call(*s, "GET", "/api/conversations/search?q=" + std::string(10000, '(') + scope);
    ASSERT_EQ(w.status(), 200) << scope;
    auto j = at::BodyJSON(w);
    EXPECT_EQ(j["count"], 0) << scope;
    EXPECT_EQ(j["query"], big) << scope;
  }
  // Neither the refused writes nor the searches over the archive may rewrite the file, not even
  // with the same data in another layout.
  EXPECT_EQ(t::ReadFile(archivePath()), archived);
  EXPECT_EQ(s->Conversations().Get().size(), 2u);
}

// Uses three states of the disk in turn: no files, both files, and an archive path that cannot be
// read as a file.
TEST_F(ConversationHandlers, ListShowsTheArchiveBesideTheCurrentConversation) {
  auto s = make();
  // Without any file: an empty archive and an empty conversation.
  auto empty = call(*s, "GET", "/api/conversations");
  // Missing files are a normal first start, so the answer is 200 with empty lists, never null, and
  // an empty object for the token counts.
  ASSERT_EQ(empty.status(), 200);
  EXPECT_EQ(empty.headers().Get("Content-Type"), "application/json");
  EXPECT_EQ(empty.body(),
            "{\"conversations\":[],\"current_messages\":[],\"summary\":\"\",\"tokens\":0,"
            "\"tokens_by_role\":{}}\n");
  // Listing must not create the archive as a side effect.
  EXPECT_FALSE(sfs::exists(archivePath()));

  t::WriteFile(convPath(), kConversation);
  t::WriteFile(archivePath(), kArchive);
  // A second server is needed here because the first one started without a conversation file.
  s = make();
  auto full = call(*s, "GET", "/api/conversations");
  ASSERT_EQ(full.status(), 200);
  // Times come back as they were written, including the ".5" of a1. The entry a2 has no messages
  // key in the file and gets none here. The token total is the sum over the roles: 3 for the user
  // and 1 for the assistant make 4.
  EXPECT_EQ(full.body(),
            "{\"conversations\":[{\"id\":\"a1\",\"title\":\"Ancienne\",\"created_at\":"
            "\"2024-04-01T08:00:00.5+02:00\",\"updated_at\":\"2024-04-01T09:00:00+02:00\","
            "\"messages\":[{\"id\":\"x1\",\"role\":\"user\",\"content\":\"Installer Docker\","
            "\"time\":\"2024-04-01T08:00:00+02:00\"}]},{\"id\":\"a2\",\"title\":\"Vide\","
            "\"created_at\":\"2024-04-02T08:00:00Z\",\"updated_at\":\"2024-04-02T08:00:00Z\"}],"
            "\"current_messages\":[{\"id\":\"m1\",\"role\":\"user\",\"content\":\"Bonjour "
            "nginx\",\"time\":\"2024-05-01T10:00:00+02:00\"},{\"id\":\"m2\",\"role\":"
            "\"assistant\",\"content\":\"Réponse\",\"time\":\"2024-05-01T10:00:05+02:00\"}],"
            "\"summary\":\"s\",\"tokens\":4,\"tokens_by_role\":{\"assistant\":1,\"user\":3}}\n");

  // Without the messages, each entry says how many it has.
  auto brief = call(*s, "GET", "/api/conversations?messages=false");
  ASSERT_EQ(brief.status(), 200);
  // Compares only the part before the current messages. The count replaces the messages key: a1
  // gives 1, and a2, which has no list in the file, gives 0.
  EXPECT_EQ(
      brief.body().substr(0, brief.body().find(",\"current_messages\"")),
      "{\"conversations\":[{\"id\":\"a1\",\"title\":\"Ancienne\",\"created_at\":"
      "\"2024-04-01T08:00:00.5+02:00\",\"updated_at\":\"2024-04-01T09:00:00+02:00\","
      "\"message_count\":1},{\"id\":\"a2\",\"title\":\"Vide\",\"created_at\":"
      "\"2024-04-02T08:00:00Z\",\"updated_at\":\"2024-04-02T08:00:00Z\",\"message_count\":0}]");
  // The parameter touches the archive entries only, so everything from the current messages to the
  // end must be the same in both answers.
  EXPECT_EQ(full.body().substr(full.body().find(",\"current_messages\"")),
            brief.body().substr(brief.body().find(",\"current_messages\"")));

  // An archive that cannot be read answers its error.
  sfs::remove(archivePath());
  // Writing a file below the archive's path turns that path into a directory, which makes the read
  // fail whatever the user's rights are. The server is still the same one, so the 500 also shows
  // that the archive is read per request.
  t::WriteFile(archivePath() / "x", "");
  auto broken = call(*s, "GET", "/api/conversations");
  EXPECT_EQ(broken.status(), 500);
  EXPECT_NE(at::BodyJSON(broken).value("error", "").find("is a directory"), std::string::npos)
      << broken.body();
}

// Fetches the same conversation in both formats and compares the whole text, so a change of
// indentation, heading or separator shows up here.
TEST_F(ConversationHandlers, ExportsAreTheStoreBytes) {
  t::WriteFile(convPath(), kConversation);
  auto s = make();
  // The format is matched exactly: only "markdown" and "md" select Markdown. Upper case, a leading
  // space (the decoded "%20") or no format at all fall back to JSON with status 200, not to an
  // error.
  struct Case {
    const char* query;
    bool markdown;
  } cases[] = {
      {"?format=markdown", true}, {"?format=md", true}, {"?format=MD", false},
      {"?format=json", false},    {"", false},          {"?format=%20md", false},
  };
  // Indented by two spaces and without a final newline, unlike the compact answers of the other
  // routes.
  const std::string exported =
      "{\n  \"messages\": [\n    {\n      \"id\": \"m1\",\n      \"role\": \"user\",\n"
      "      \"content\": \"Bonjour nginx\",\n      \"time\": \"2024-05-01T10:00:00+02:00\"\n"
      "    },\n    {\n      \"id\": \"m2\",\n      \"role\": \"assistant\",\n"
      "      \"content\": \"Réponse\",\n      \"time\": \"2024-05-01T10:00:05+02:00\"\n"
      "    }\n  ],\n  \"summary\": \"s\",\n  \"created_at\": \"2024-05-01T09:59:00+02:00\",\n"
      "  \"updated_at\": \"2024-05-01T10:00:05+02:00\"\n}";
  // DATE stands for the moment of the export, which differs on each run. Message times are cut to
  // the minute, so 10:00:00 and 10:00:05 both read 10:00.
  const std::string markdown =
      "# Conversation Export\n\nExporté le: DATE\n\n## Résumé\n\ns\n\n---\n\n## Messages\n\n"
      "### [1] 👤 Utilisateur (2024-05-01 10:00)\n\nBonjour nginx\n\n---\n\n"
      "### [2] 🤖 Assistant (2024-05-01 10:00)\n\nRéponse\n\n---\n\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto w = call(*s, "GET", std::string("/api/conversations/export") + c.query);
    ASSERT_EQ(w.status(), 200);
    std::string body = w.body();
    if (c.markdown) {
      EXPECT_EQ(w.headers().Get("Content-Type"), "text/markdown; charset=utf-8");
      // Replace returns true only when it found a match, so this line also proves that the date
      // line exists and holds no blank.
      EXPECT_TRUE(RE2::Replace(&body, R"(Exporté le: \S+\n)", "Exporté le: DATE\n"));
      EXPECT_EQ(body, markdown);
    } else {
      EXPECT_EQ(w.headers().Get("Content-Type"), "application/json");
      EXPECT_EQ(body, exported);
    }
  }

  // An empty conversation exports its frame only.
  ASSERT_EQ(call(*s, "DELETE", "/api/conversations/").body(), "{\"status\":\"cleared\"}\n");
  std::string md = call(*s, "GET", "/api/conversations/export?format=md").body();
  // The full match leaves no room for a summary section, so clearing must have dropped the summary
  // together with the messages.
  EXPECT_TRUE(RE2::FullMatch(md, R"(# Conversation Export\n\nExporté le: \S+\n\n## Messages\n\n)"))
      << md;
  auto j = json::Parse(call(*s, "GET", "/api/conversations/export").body());
  ASSERT_TRUE(j);
  EXPECT_TRUE((*j)["messages"].is_array() && (*j)["messages"].empty());
  // An empty summary leaves its key out, while the empty message list stays as an array.
  EXPECT_FALSE(j->contains("summary"));
}

// The current conversation is on disk as well, so an export that ignored the id would return the
// nginx messages and fail here.
TEST_F(ConversationHandlers, ExportsAnArchivedEntryById) {
  t::WriteFile(convPath(), kConversation);
  t::WriteFile(archivePath(), kArchive);
  auto s = make();
  auto md = call(*s, "GET", "/api/conversations/export?format=md&id=a1");
  ASSERT_EQ(md.status(), 200) << md.body();
  EXPECT_EQ(md.headers().Get("Content-Type"), "text/markdown; charset=utf-8");
  std::string body = md.body();
  EXPECT_TRUE(RE2::Replace(&body, R"(Exporté le: \S+\n)", "Exporté le: DATE\n"));
  // a1 has no summary, so its section is missing and the message heading follows the date
  // directly.
  EXPECT_EQ(body,
            "# Conversation Export\n\nExporté le: DATE\n\n## Messages\n\n"
            "### [1] 👤 Utilisateur (2024-04-01 08:00)\n\nInstaller Docker\n\n---\n\n");

  auto js = call(*s, "GET", "/api/conversations/export?id=a1");
  ASSERT_EQ(js.status(), 200);
  EXPECT_EQ(js.headers().Get("Content-Type"), "application/json");
  // The entry's own id and title are not part of the export; it has the same shape as the current
  // conversation's.
  EXPECT_EQ(js.body(),
            "{\n  \"messages\": [\n    {\n      \"id\": \"x1\",\n      \"role\": \"user\",\n"
            "      \"content\": \"Installer Docker\",\n"
            "      \"time\": \"2024-04-01T08:00:00+02:00\"\n    }\n  ],\n"
            "  \"created_at\": \"2024-04-01T08:00:00.5+02:00\",\n"
            "  \"updated_at\": \"2024-04-01T09:00:00+02:00\"\n}");

  // An entry without messages exports its frame; an unknown id is 404 and the current
  // conversation is never given in its place.
  auto empty = json::Parse(call(*s, "GET", "/api/conversations/export?id=a2").body());
  ASSERT_TRUE(empty);
  EXPECT_TRUE((*empty)["messages"].is_array() && (*empty)["messages"].empty());
  auto missing = call(*s, "GET", "/api/conversations/export?format=md&id=nope");
  EXPECT_EQ(missing.status(), 404);
  EXPECT_EQ(missing.body(), "{\"error\":\"conversation not found\"}\n");
}

// The same route does two things: with an empty id it clears the current conversation, with an id
// it removes that entry from the archive.
TEST_F(ConversationHandlers, DeleteRemovesAnEntryOrClearsTheCurrentConversation) {
  t::WriteFile(convPath(), kConversation);
  t::WriteFile(archivePath(), kArchive);
  auto s = make();
  // The current conversation is cleared; the archive is untouched.
  const std::string archived = t::ReadFile(archivePath());
  auto cleared = call(*s, "DELETE", "/api/conversations/");
  EXPECT_EQ(cleared.body(), "{\"status\":\"cleared\"}\n");
  EXPECT_TRUE(s->Conversations().Get().empty());
  EXPECT_EQ(t::ReadFile(archivePath()), archived);

  // One more leading "/" is taken off the id (the router itself moves such paths to their
  // clean form, so the handler is called directly).
  http::ResponseRecorder direct;
  handleConversationItem(*s, http::Request("DELETE", "/api/conversations//a2"), direct);
  EXPECT_EQ(direct.body(), "{\"status\":\"deleted\"}\n");
  EXPECT_EQ(call(*s, "DELETE", "/api/conversations/a1").body(), "{\"status\":\"deleted\"}\n");
  // Removing the last entry leaves a file with an empty list rather than no file.
  EXPECT_EQ(t::ReadFile(archivePath()), "{\n  \"items\": []\n}");
  EXPECT_EQ(call(*s, "DELETE", "/api/conversations/a1").status(), 404);
}

// Follows one conversation through the archive and back. The steps build on each other, so their
// order matters.
TEST_F(ConversationHandlers, NewConversationAndOpenThroughTheRoutes) {
  t::WriteFile(convPath(), kConversation);
  t::WriteFile(archivePath(), kArchive);
  auto s = make();
  auto made = call(*s, "POST", "/api/conversations/new");
  ASSERT_EQ(made.status(), 200) << made.body();
  auto mj = at::BodyJSON(made);
  EXPECT_EQ(mj["status"], "archived");
  EXPECT_EQ(mj["title"], "Bonjour nginx");
  // The server picks the id, so the test has to take it from the answer to find the entry again
  // later.
  std::string id = mj["id"];
  EXPECT_TRUE(s->Conversations().Get().empty());
  // With nothing to archive, the second call reports "empty" and adds no entry, which is why the
  // list below has 3 entries and not 4.
  EXPECT_EQ(at::BodyJSON(call(*s, "POST", "/api/conversations/new")),
            (json::Json{{"status", "empty"}}));

  auto list = at::BodyJSON(call(*s, "GET", "/api/conversations"));
  ASSERT_EQ(list["conversations"].size(), 3u);
  // New entries go to the end, after a1 and a2, and take the summary along with the messages.
  EXPECT_EQ(list["conversations"][2]["id"], id);
  EXPECT_EQ(list["conversations"][2]["summary"], "s");
  EXPECT_EQ(list["conversations"][2]["messages"].size(), 2u);

  // Opening an entry while the current conversation is empty archives nothing.
  auto opened = call(*s, "POST", "/api/conversations/open/a1");
  ASSERT_EQ(opened.status(), 200) << opened.body();
  EXPECT_EQ(at::BodyJSON(opened),
            (json::Json{{"archived", ""}, {"id", "a1"}, {"status", "opened"}}));
  auto current = s->Conversations().Get();
  ASSERT_EQ(current.size(), 1u);
  EXPECT_EQ(current[0].Content, "Installer Docker");

  // Opening the archived one puts a1 back in the archive under a new id.
  auto back = at::BodyJSON(call(*s, "POST", "/api/conversations/open/" + id));
  EXPECT_EQ(back["id"], id);
  ASSERT_FALSE(back["archived"].get<std::string>().empty());
  EXPECT_EQ(s->Conversations().Get().size(), 2u);
  // One hit proves that opening a1 took it out of the archive: had the old entry stayed, its
  // message would be found twice.
  auto hits = at::BodyJSON(call(*s, "GET", "/api/conversations/search?q=installer&scope=all"));
  ASSERT_EQ(hits["count"], 1);
  EXPECT_EQ(hits["results"][0]["conversation_id"], back["archived"]);
  // The title is now the message's text; the earlier title "Ancienne" did not survive being opened
  // and archived again.
  EXPECT_EQ(hits["results"][0]["title"], "Installer Docker");
}

}  // namespace
}  // namespace orvex::api
