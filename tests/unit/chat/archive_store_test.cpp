/*
 * Checks the archive of saved conversations on real files, together with the store of the current
 * conversation that it exchanges messages with. A test usually writes the files first, calls
 * open() to build both stores on them, acts, and then compares memory with disk; a second open()
 * stands for a restart. The two stores share an images directory, and the conversation store asks
 * the archive through a guard before an image goes. Beyond the normal path, the tests cover
 * damaged files, failed writes, simultaneous opens and very large archives. The functions for
 * encoding, titles and search are also tested by themselves.
 */
#include "chat/archive_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <barrier>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "base/json.h"
#include "chat/chat_internal.h"
#include "chat/conversation_store.h"
#include "support/temp_home.h"

namespace orvex::chat {
namespace {

namespace t = orvex::testing;
namespace sfs = std::filesystem;
using namespace std::chrono_literals;

// A conversation store and an archive in a directory of their own, as the server has them.
class ArchiveTest : public ::testing::Test {
 protected:
  sfs::path convPath() const { return dir_.path() / "conversation.json"; }
  sfs::path archivePath() const { return dir_.path() / "conversations.json"; }
  sfs::path imagesDir() const { return dir_.path() / "images"; }
  sfs::path image(const std::string& name) const { return imagesDir() / name; }

  // (Re)opens both stores on the files as they are.
  void open() {
    // The archive is built on *conv_, so it goes before that object is replaced.
    archive_.reset();
    conv_ = std::make_unique<ConversationStore>(convPath().string(), imagesDir().string());
    archive_ = std::make_unique<ArchiveStore>(archivePath().string(), *conv_, imagesDir().string());
    // The guard holds a plain pointer to the archive, so it has to be set again for each new pair.
    // A true answer means that an archived message still refers to the image.
    conv_->SetImageGuard([a = archive_.get()](const std::string& n) { return a->UsesImage(n); });
  }
  // The content is no picture. The tests look at whether the file exists, not at what it holds.
  void writeImage(const std::string& name) { t::WriteFile(image(name), "png"); }
  // Goes through List, so calling it also makes the archive read its file. A failed read is
  // reported as a test failure and gives an empty vector, so the caller goes on.
  std::vector<std::string> ids() {
    auto list = archive_->List();
    EXPECT_TRUE(list) << list.error().message();
    std::vector<std::string> out;
    for (const auto& c : list ? *list : std::vector<SavedConversation>{}) out.push_back(c.ID);
    return out;
  }
  // Finds damaged archives that were set aside under a new name. Just the prefix is matched; what
  // follows "corrupt-" is left open.
  std::vector<sfs::path> asideFiles() const {
    std::vector<sfs::path> out;
    for (const auto& e : sfs::directory_iterator(dir_.path())) {
      if (e.path().filename().string().rfind("conversations.json.corrupt-", 0) == 0) {
        out.push_back(e.path());
      }
    }
    return out;
  }

  // Declared first and so destroyed last: members go in reverse order, which ends the archive,
  // then the conversation store, then the directory under them.
  t::TempDir dir_;
  std::unique_ptr<ConversationStore> conv_;
  std::unique_ptr<ArchiveStore> archive_;
};

// An archived entry in the file's form.
std::string entryJSON(const std::string& id, const std::string& title,
                      const std::vector<std::pair<std::string, std::vector<std::string>>>& msgs) {
  json::Json e = {{"id", id},
                  {"title", title},
                  {"created_at", "2024-05-01T09:00:00+02:00"},
                  {"updated_at", "2024-05-01T09:30:00.25+02:00"}};
  json::Json list = json::Json::array();
  int n = 0;
  for (const auto& [content, images] : msgs) {
    // A braced list is evaluated from left to right, so ++n in the id comes before n % 2 in the
    // role. The first message of "p1" is "p1-m1" from the user, the second "p1-m2" from the
    // assistant. Later tests rely on these ids.
    json::Json m = {{"id", id + "-m" + std::to_string(++n)},
                    {"role", n % 2 ? "user" : "assistant"},
                    {"content", content},
                    {"time", "2024-05-01T09:00:00+02:00"}};
    // Without images the key is absent, not an empty list, as in the store's own files.
    if (!images.empty()) m["images"] = images;
    list.push_back(m);
  }
  e["messages"] = list;
  return e.dump();
}

// Joins entries that are already JSON, without line breaks. The result is valid, but it is not the
// indented form that the store writes, so bytes can be compared with the store's encoding only
// after a change.
std::string archiveJSON(const std::vector<std::string>& entries) {
  std::string out = "{\"items\":[";
  for (std::size_t i = 0; i < entries.size(); ++i) out += (i ? "," : "") + entries[i];
  return out + "]}";
}

// The table separates what counts as empty from what counts as damaged. No file, null and an
// object without items are an empty archive. A wrong shape or one bad time condemns the whole
// file, which is then renamed and not overwritten. An absent time is accepted, while an empty
// string is not.
TEST_F(ArchiveTest, FileIsReadByTheseRules) {
  const std::string one = archiveJSON({entryJSON("a", "A", {{"x", {}}})});
  struct Case {
    std::string name;
    std::optional<std::string> file;  // nullopt: no file
    std::vector<std::string> ids;
    bool movedAside;
  } cases[] = {
      {"missing", std::nullopt, {}, false},
      {"one entry", one, {"a"}, false},
      {"key without regard to case, other keys ignored",
       R"({"other":1,"ITEMS":[{"id":"b","title":"B","created_at":"2024-01-01T00:00:00Z",)"
       R"("updated_at":"2024-01-01T00:00:00.5Z"}]})",
       {"b"},
       false},
      {"the first and the last years",
       R"({"items":[{"id":"z","created_at":"0001-01-01T00:00:00Z",)"
       R"("updated_at":"9999-12-31T23:59:59.999999999-01:00"}]})",
       {"z"},
       false},
      {"null", "null", {}, false},
      {"no items", "{}", {}, false},
      {"times absent", R"({"items":[{"id":"c"}]})", {"c"}, false},
      {"not JSON", "{\"items\": [", {}, true},
      {"items not a list", R"({"items":{}})", {}, true},
      {"a list", "[]", {}, true},
      {"a time that is not one", R"({"items":[{"id":"d","created_at":"yesterday"}]})", {}, true},
      {"an empty time", R"({"items":[{"id":"d","updated_at":""}]})", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts the case from an empty directory, so a file set aside by the previous case is not
    // counted again.
    sfs::remove_all(dir_.path());
    sfs::create_directories(dir_.path());
    if (c.file) t::WriteFile(archivePath(), *c.file);
    open();
    EXPECT_EQ(ids(), c.ids);
    auto aside = asideFiles();
    // An assertion, because aside[0] is read below and needs the vector to have an element.
    ASSERT_EQ(aside.size(), c.movedAside ? 1u : 0u);
    if (c.movedAside) {
      // The renamed file keeps its bytes, so nothing of the user's data is lost, and the normal
      // name is free for the next write.
      EXPECT_EQ(t::ReadFile(aside[0]), *c.file);
      EXPECT_FALSE(sfs::exists(archivePath()));
    }
  }
  // Absent times read as the zero time.
  sfs::remove_all(dir_.path());
  sfs::create_directories(dir_.path());
  t::WriteFile(archivePath(), R"({"items":[{"id":"c"}]})");
  open();
  auto list = archive_->List();
  ASSERT_TRUE(list && list->size() == 1);
  EXPECT_EQ((*list)[0].CreatedAt, kZeroTime);
  EXPECT_EQ((*list)[0].UpdatedAt, kZeroTime);
}

// A directory in the file's place exists but cannot be read. That says nothing about the content,
// so it is not treated as damage: nothing is set aside, changes are refused and the current
// conversation stays.
TEST_F(ArchiveTest, UnreadableFileIsAnErrorAndStaysWhereItIs) {
  sfs::create_directories(archivePath());
  t::WriteFile(archivePath() / "inside", "x");
  open();
  auto list = archive_->List();
  ASSERT_FALSE(list);
  EXPECT_NE(list.error().message().find("is a directory"), std::string::npos)
      << list.error().message();
  // The message is needed for the next check, since archiving an empty conversation is a success
  // that does nothing.
  conv_->Add("user", "bonjour");
  EXPECT_FALSE(archive_->ArchiveCurrent());
  EXPECT_EQ(conv_->Get().size(), 1u);
  EXPECT_FALSE(archive_->Delete("x"));
  EXPECT_TRUE(asideFiles().empty());
  EXPECT_TRUE(sfs::is_directory(archivePath()));
  // Once it reads again, the archive works.
  sfs::remove_all(archivePath());
  // The same object is used, without open(), so an earlier read error must not be remembered. The
  // file is now missing, which counts as an empty archive.
  EXPECT_TRUE(archive_->List());
}

// The written form is fixed byte by byte: two spaces per level, no line break at the end, and "<",
// ">" and "&" left as they are. The second message shows that images and summarized are left out
// when they are empty or false. Both entry times come from the conversation, not from the moment
// of archiving.
TEST_F(ArchiveTest, ArchivedFileHasItsExactBytesAndMode) {
  t::WriteFile(
      convPath(),
      R"({"messages":[)"
      R"({"id":"m1","role":"user","content":"Salut <b> & \"toi\"\nligne 2",)"
      R"("time":"2024-05-01T10:00:00+02:00","images":["1-1.png"],"summarized":true},)"
      R"({"id":"m2","role":"assistant","content":"ok","time":"2024-05-01T10:00:05+02:00"}],)"
      R"("summary":"résumé","created_at":"2024-05-01T09:59:00+02:00",)"
      R"("updated_at":"2024-05-01T10:00:05+02:00"})");
  open();
  auto made = archive_->ArchiveCurrent();
  ASSERT_TRUE(made) << made.error().message();
  // The answer has two layers: the outer one is an error or a success, the inner one is empty when
  // there was nothing to archive.
  ASSERT_TRUE(*made);
  // The id is made by the store, so it is taken from the answer and set into the expected texts.
  const std::string id = (*made)->ID;
  EXPECT_EQ((*made)->Title, "Salut <b> & \"toi\"");
  EXPECT_EQ(t::ReadFile(archivePath()),
            "{\n"
            "  \"items\": [\n"
            "    {\n"
            "      \"id\": \"" +
                id +
                "\",\n"
                "      \"title\": \"Salut <b> & \\\"toi\\\"\",\n"
                "      \"summary\": \"résumé\",\n"
                "      \"created_at\": \"2024-05-01T09:59:00+02:00\",\n"
                "      \"updated_at\": \"2024-05-01T10:00:05+02:00\",\n"
                "      \"messages\": [\n"
                "        {\n"
                "          \"id\": \"m1\",\n"
                "          \"role\": \"user\",\n"
                "          \"content\": \"Salut <b> & \\\"toi\\\"\\nligne 2\",\n"
                "          \"time\": \"2024-05-01T10:00:00+02:00\",\n"
                "          \"images\": [\n"
                "            \"1-1.png\"\n"
                "          ],\n"
                "          \"summarized\": true\n"
                "        },\n"
                "        {\n"
                "          \"id\": \"m2\",\n"
                "          \"role\": \"assistant\",\n"
                "          \"content\": \"ok\",\n"
                "          \"time\": \"2024-05-01T10:00:05+02:00\"\n"
                "        }\n"
                "      ]\n"
                "    }\n"
                "  ]\n"
                "}");
  struct stat st {};
  ASSERT_EQ(::stat(archivePath().c_str(), &st), 0);
  // The mask removes the file type bits. What remains must be read and write for the owner and
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The list answer's form is the compact one.
  auto list = archive_->EncodedList();
  ASSERT_TRUE(list);
  // The first star opens the result, the second follows the pointer to the text that the archive
  // keeps.
  EXPECT_EQ(**list, "[{\"id\":\"" + id +
                        "\",\"title\":\"Salut <b> & \\\"toi\\\"\",\"summary\":\"résumé\","
                        "\"created_at\":\"2024-05-01T09:59:00+02:00\",\"updated_at\":"
                        "\"2024-05-01T10:00:05+02:00\",\"messages\":[{\"id\":\"m1\",\"role\":"
                        "\"user\",\"content\":\"Salut <b> & \\\"toi\\\"\\nligne 2\",\"time\":"
                        "\"2024-05-01T10:00:00+02:00\",\"images\":[\"1-1.png\"],\"summarized\":"
                        "true},{\"id\":\"m2\",\"role\":\"assistant\",\"content\":\"ok\",\"time\":"
                        "\"2024-05-01T10:00:05+02:00\"}]}]");

  // Deleting the last entry leaves an empty list.
  ASSERT_TRUE(archive_->Delete(id));
  // The file stays, with an empty list, instead of being removed.
  EXPECT_EQ(t::ReadFile(archivePath()), "{\n  \"items\": []\n}");
  EXPECT_EQ(**archive_->EncodedList(), "[]");
}

// The encoder that keeps each entry's bytes writes what json::Marshal writes.
TEST(ArchiveEncoding, SameBytesAsTheJSONEncoder) {
  // Has nothing but an id, so the encoder must treat empty fields and an empty message list as the
  // JSON encoder does.
  SavedConversation bare;
  bare.ID = "1";
  // Brings together what is hard to encode: control characters, quotes and backslashes, invalid
  // UTF-8, letters outside ASCII and messages with no, one or two images.
  SavedConversation full{
      .ID = "2",
      .Title = "t\x01\x7f\xe2\x80\xa8",
      .Summary = "s\t\"\\/",
      .CreatedAt = "2024-05-01T09:00:00.123456789+02:00",
      .UpdatedAt = "2024-05-01T09:00:00Z",
      .Messages = {{"a", "user", "", "", {}, false},
                   {"b", "assistant", "bad \xff\xfe utf-8 \xc3", "x", {"1.png", "2.jpg"}, true},
                   {"c", "system", "日本語 é 🎉", "y", {"only.webp"}, false}},
  };
  for (const auto& c : {bare, full}) {
    std::string compact;
    // A negative level asks for the compact form. The 4 used below is the indentation of an entry
    // inside the archive file.
    appendSavedConversation(compact, c, -1);
    EXPECT_EQ(compact, json::Marshal(c, json::kCompact));
    std::string nested;
    appendSavedConversation(nested, c, 4);
    std::string want;
    // Marshal indents from the left edge, but an entry sits four spaces in. Four more go after
    // each line break: the id, at two spaces alone, ends up at six, as in the file. The first line
    // gets none, so whoever places the entry has to indent it.
    for (char ch : json::Marshal(c, json::kIndented)) {
      want.push_back(ch);
      if (ch == '\n') want += "    ";
    }
    EXPECT_EQ(nested, want);
  }
}

// Follows a conversation into the archive and back. It must return with its messages, summary and
// images, and the one it displaces must be archived in its turn.
TEST_F(ArchiveTest, NewConversationThenOpenKeepsBothIntact) {
  open();
  for (auto n : {"a.png", "b.jpg"}) writeImage(n);
  // The leading blank line and the spaces are there for the title, which must skip them and stop
  // at the next line break.
  conv_->Add("user", "\n  Comment configurer nginx ?\nsuite");
  conv_->AddWithImages("user", "regarde [a.png, b.jpg]", {"a.png", "b.jpg"});
  conv_->Add("assistant", "Voilà.");
  conv_->SetSummary("résumé du début");
  conv_->MarkSummarized(1);
  // Taken after the summary and the mark are set, so the comparisons after reopening include what
  // those calls changed in the messages.
  const auto before = conv_->Get();

  auto made = archive_->ArchiveCurrent();
  ASSERT_TRUE(made && *made) << (made ? "" : made.error().message());
  const std::string first = (*made)->ID;
  EXPECT_EQ((*made)->Title, "Comment configurer nginx ?");
  EXPECT_TRUE(conv_->Get().empty());
  EXPECT_EQ(conv_->GetSummary(), "");
  // Memory was checked above. The file must be emptied as well, or a restart would bring the
  // archived messages back.
  auto file = json::Parse(t::ReadFile(convPath()));
  ASSERT_TRUE(file);
  EXPECT_TRUE((*file)["messages"].empty());

  // A second conversation, then the first one opened again.
  conv_->Add("user", "autre sujet");
  // Open is an exchange: the current conversation enters the archive under ArchivedID, and the
  // opened entry leaves it. One entry goes in and one comes out, so the archive still holds a
  // single one.
  auto opened = archive_->Open(first);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->ID, first);
  ASSERT_FALSE(opened->ArchivedID.empty());
  EXPECT_EQ(conv_->Get(), before);
  EXPECT_EQ(conv_->GetSummary(), "résumé du début");
  EXPECT_EQ(ids(), std::vector<std::string>{opened->ArchivedID});
  auto list = archive_->List();
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)[0].Title, "autre sujet");
  ASSERT_EQ((*list)[0].Messages.size(), 1u);
  EXPECT_EQ((*list)[0].Messages[0].Content, "autre sujet");
  // The messages that name these images moved from one store to the other and back, and at no step
  // may the files be dropped.
  for (auto n : {"a.png", "b.jpg"}) EXPECT_TRUE(sfs::exists(image(n))) << n;

  // Both files say the same after a restart.
  open();
  EXPECT_EQ(conv_->Get(), before);
  EXPECT_EQ(conv_->GetSummary(), "résumé du début");
  EXPECT_EQ(ids(), std::vector<std::string>{opened->ArchivedID});

  // A conversation without messages is not archived and nothing changes.
  ASSERT_TRUE(archive_->Open(opened->ArchivedID));
  conv_->Clear();
  const std::string archived = t::ReadFile(archivePath());
  auto none = archive_->ArchiveCurrent();
  ASSERT_TRUE(none);
  // A success with nothing inside: an empty conversation is not an error. The archive holds an
  // entry at this point, so the comparison below would show a needless rewrite that changed it.
  EXPECT_FALSE(*none);
  EXPECT_EQ(t::ReadFile(archivePath()), archived);
}

// A conversation whose file had no times is archived with times the archive can read back.
TEST_F(ArchiveTest, ConversationWithoutTimesIsArchivedReadably) {
  // The message has a time, but the conversation has neither created_at nor updated_at.
  t::WriteFile(convPath(), R"({"messages":[{"id":"m","role":"user","content":"x",)"
                           R"("time":"2024-05-01T10:00:00+02:00"}]})");
  open();
  auto made = archive_->ArchiveCurrent();
  ASSERT_TRUE(made && *made);
  EXPECT_EQ((*made)->CreatedAt, "2024-05-01T10:00:00+02:00");
  // The second reading is the real test: an empty time in the file would make the archive count as
  // damaged and be set aside, entries included.
  open();
  auto list = archive_->List();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].CreatedAt, "2024-05-01T10:00:00+02:00");
  EXPECT_FALSE((*list)[0].UpdatedAt.empty());
  EXPECT_TRUE(asideFiles().empty());
}

// An image belongs to no single conversation. It may be deleted once neither the archive nor the
// current conversation names it, whichever of the two gives it up last.
TEST_F(ArchiveTest, ImagesLiveAsLongAsAMessageRefersToThem) {
  t::WriteFile(archivePath(),
               archiveJSON({entryJSON("e1", "E1", {{"x", {"e1.png", "shared.png", "cur.png"}}}),
                            entryJSON("e2", "E2", {{"y", {"shared.png"}}})}));
  for (auto n : {"e1.png", "shared.png", "cur.png", "mine.png", "gone.png"}) writeImage(n);
  open();
  conv_->AddWithImages("user", "z", {"cur.png"});

  // Deleting e1 drops only what nothing else refers to.
  ASSERT_TRUE(archive_->Delete("e1"));
  // Of the three images of e1, this one has no other user. "shared.png" is still named by e2, and
  // "cur.png" by the current conversation.
  EXPECT_FALSE(sfs::exists(image("e1.png")));
  EXPECT_TRUE(sfs::exists(image("shared.png")));
  EXPECT_TRUE(sfs::exists(image("cur.png")));

  // Clearing the current conversation keeps the images that the archive refers to.
  conv_->AddWithImages("user", "w", {"mine.png", "shared.png"});
  conv_->Clear();
  // The files may disappear after Clear has returned, so the test looks again every 10 ms, at most
  // 200 times, which is about two seconds. "cur.png" goes now, because its archived user was
  // deleted above.
  for (int i = 0; i < 200 && (sfs::exists(image("mine.png")) || sfs::exists(image("cur.png")));
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(sfs::exists(image("mine.png")));
  EXPECT_FALSE(sfs::exists(image("cur.png")));
  EXPECT_TRUE(sfs::exists(image("shared.png")));

  // An archive that was never read yet is read before the clear decides.
  conv_->AddWithImages("user", "v", {"shared.png", "gone.png"});
  open();
  // The archive was just rebuilt and nothing has been asked of it. Had the guard answered from an
  // empty memory, "shared.png" would be deleted although e2 still names it.
  conv_->Clear();
  for (int i = 0; i < 200 && sfs::exists(image("gone.png")); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(sfs::exists(image("gone.png")));
  EXPECT_TRUE(sfs::exists(image("shared.png")));
}

// Ids match exactly: a prefix, a trailing space or another case finds nothing. Open must look the
// id up before it archives the current conversation, otherwise a mistyped id would empty the
// screen.
TEST_F(ArchiveTest, UnknownIdsChangeNothing) {
  t::WriteFile(archivePath(), archiveJSON({entryJSON("e1", "E1", {{"x", {}}})}));
  open();
  conv_->Add("user", "courant");
  // Both files are on disk by now, the conversation having been saved by Add, so later writes
  // would show as a difference.
  const std::string archived = t::ReadFile(archivePath());
  const std::string current = t::ReadFile(convPath());
  for (auto id : {"nope", "e", "e1 ", "E1"}) {
    auto deleted = archive_->Delete(id);
    ASSERT_FALSE(deleted) << id;
    EXPECT_EQ(deleted.error().kind(), ErrorKind::kNotFound);
    EXPECT_EQ(deleted.error().message(), "conversation not found");
    auto opened = archive_->Open(id);
    ASSERT_FALSE(opened) << id;
    EXPECT_EQ(opened.error().kind(), ErrorKind::kNotFound);
    EXPECT_EQ(opened.error().message(), "conversation not found");
  }
  EXPECT_EQ(t::ReadFile(archivePath()), archived);
  EXPECT_EQ(t::ReadFile(convPath()), current);
  EXPECT_EQ(conv_->Get().size(), 1u);
}

// A write of the archive that fails (the file-size limit of this process) clears nothing.
TEST_F(ArchiveTest, NothingIsClearedWhenTheArchiveCannotBeWritten) {
  t::WriteFile(archivePath(), archiveJSON({entryJSON("e1", "E1", {{"x", {}}})}));
  open();
  // Larger by itself than the 4096 bytes allowed below, so an archive that contains this message
  // cannot be written.
  conv_->Add("user", std::string(8000, 'a'));
  const std::string archived = t::ReadFile(archivePath());
  const std::string current = t::ReadFile(convPath());
  ASSERT_EQ(ids(), std::vector<std::string>{"e1"});

  ::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  // Just the soft limit is lowered, because an unprivileged process could not raise the hard one
  // again. With SIGXFSZ ignored, a write past the limit returns an error instead of ending the
  // process.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto made = archive_->ArchiveCurrent();
  // Opening e1 would first have to archive the long message, so it meets the same limit.
  auto opened = archive_->Open("e1");
  // Restored before the results are checked: an assertion that returned earlier would leave the
  // limit in force for the tests that follow.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);

  ASSERT_FALSE(made);
  ASSERT_FALSE(opened);
  EXPECT_EQ(conv_->Get().size(), 1u);
  EXPECT_EQ(t::ReadFile(archivePath()), archived);
  EXPECT_EQ(t::ReadFile(convPath()), current);
  // The entry is still there in memory too, so a failed write does not leave the archive ahead of
  // its file.
  EXPECT_EQ(ids(), std::vector<std::string>{"e1"});
}

// When conversation.json cannot take the opened conversation, the archive is put back.
TEST_F(ArchiveTest, ArchiveIsPutBackWhenTheConversationCannotBeWritten) {
  t::WriteFile(archivePath(), archiveJSON({entryJSON("e1", "E1", {{"x", {}}})}));
  open();
  conv_->Add("user", "courant");
  const auto current = conv_->Get();
  ASSERT_EQ(ids(), std::vector<std::string>{"e1"});
  const std::string archived = t::ReadFile(archivePath());
  // A directory in the file's place: the rename over it fails.
  sfs::remove(convPath());
  t::WriteFile(convPath() / "keep", "x");

  // The exchange touches two files, and the failure comes at the second. By then the archive has
  // been changed, so it has to be undone: e1 must be back, and the current conversation must not
  // appear twice.
  auto opened = archive_->Open("e1");
  ASSERT_FALSE(opened);
  EXPECT_EQ(conv_->Get(), current);
  EXPECT_EQ(ids(), std::vector<std::string>{"e1"});
  auto back = json::Parse(t::ReadFile(archivePath()));
  ASSERT_TRUE(back);
  ASSERT_EQ((*back)["items"].size(), 1u);
  EXPECT_EQ((*back)["items"][0]["id"], "e1");
  // Compared as parsed values, since the starting file was written on one line and the store
  // writes an indented one.
  EXPECT_EQ(*json::Parse(archived), *back);
}

// Either order of the two opens is right. If x comes first, c1 is archived and x becomes current;
// then y takes its place and x returns to the archive. In both orders two entries remain and c1 is
// one of them.
TEST_F(ArchiveTest, ConcurrentOpensLoseNothing) {
  // How the threads interleave differs from run to run, so the race is repeated on fresh files.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    sfs::remove_all(dir_.path());
    sfs::create_directories(dir_.path());
    t::WriteFile(archivePath(), archiveJSON({entryJSON("x", "X", {{"x1", {}}, {"x2", {}}}),
                                             entryJSON("y", "Y", {{"y1", {}}})}));
    open();
    conv_->Add("user", "c1");
    // Holds both threads until the second one arrives, so that the two calls start as close
    // together as possible.
    std::barrier start(2);
    Status results[2];
    std::thread a([&] {
      start.arrive_and_wait();
      // Each thread writes its own element, and they are read after the joins, so no lock is
      // needed.
      results[0] = archive_->Open("x").has_value() ? Ok() : Status(Error("x"));
    });
    std::thread b([&] {
      start.arrive_and_wait();
      results[1] = archive_->Open("y").has_value() ? Ok() : Status(Error("y"));
    });
    a.join();
    b.join();
    EXPECT_TRUE(results[0]);
    EXPECT_TRUE(results[1]);

    // Every message is somewhere, once; the current one is one of the two opened.
    std::multiset<std::string> contents;
    // A multiset shows both kinds of error: a lost message is missing from it, and one stored
    // twice is counted twice.
    for (const auto& m : conv_->Get()) contents.insert(m.Content);
    auto list = archive_->List();
    ASSERT_TRUE(list);
    for (const auto& c : *list) {
      for (const auto& m : c.Messages) contents.insert(m.Content);
    }
    EXPECT_EQ(contents, (std::multiset<std::string>{"c1", "x1", "x2", "y1"}));
    EXPECT_EQ(list->size(), 2u);
    std::string first = conv_->Get().front().Content;
    EXPECT_TRUE(first == "x1" || first == "y1") << first;
    // What memory holds is what the files hold.
    auto kept = *list;
    auto current = conv_->Get();
    open();
    // Both stores were rebuilt, so this reads the files. It would fail if the last write to disk
    // came from the call that finished first in memory.
    EXPECT_EQ(*archive_->List(), kept);
    EXPECT_EQ(conv_->Get(), current);
  }
}

// The file and list texts are kept between changes and patched in place: after each change
// they are what encoding the whole archive again gives.
TEST_F(ArchiveTest, KeptTextsFollowEveryChange) {
  std::vector<std::string> entries;
  for (int i = 0; i < 4; ++i) {
    entries.push_back(entryJSON("e" + std::to_string(i), "T" + std::to_string(i),
                                {{"m" + std::to_string(i), {}}, {"r", {}}}));
  }
  t::WriteFile(archivePath(), archiveJSON(entries));
  open();
  // Compares the kept texts with a fresh encoding of the list. It must run after a change: the
  // starting file is on one line, and the indented form appears with the first write.
  auto check = [&](const std::string& step) {
    SCOPED_TRACE(step);
    auto list = archive_->List();
    ASSERT_TRUE(list);
    EXPECT_EQ(t::ReadFile(archivePath()),
              json::Marshal(SavedConversations{*list}, json::kIndented));
    EXPECT_EQ(**archive_->EncodedList(true), json::Marshal(*list, json::kCompact));
    // Builds the short list by hand: without messages it gives their number. Keys are added in the
    // order in which the text must have them.
    json::OJson headings = json::OJson::array();
    for (const auto& c : *list) {
      json::OJson h = json::OJson::object();
      h["id"] = c.ID;
      h["title"] = c.Title;
      // An empty summary is left out of the headings, as in the full form. The conversation
      // archived further down has one, so both cases occur.
      if (!c.Summary.empty()) h["summary"] = c.Summary;
      h["created_at"] = c.CreatedAt;
      h["updated_at"] = c.UpdatedAt;
      h["message_count"] = c.Messages.size();
      headings.push_back(h);
    }
    EXPECT_EQ(**archive_->EncodedList(false), json::Encode(headings, json::kCompact));
  };
  // Built before the first change, so that every change patches them.
  ASSERT_TRUE(archive_->EncodedList(true));
  ASSERT_TRUE(archive_->EncodedList(false));
  ASSERT_TRUE(archive_->Delete("e1"));
  check("a middle entry deleted");
  auto held = *archive_->EncodedList(true);
  // A copy of the text. held itself still points to what the archive handed out, so the two can be
  // compared after the next change.
  const std::string heldText = *held;
  // The first entry has no comma before it but one after it, so it is cut out differently from the
  // middle one.
  ASSERT_TRUE(archive_->Delete("e0"));
  check("the first entry deleted");
  EXPECT_EQ(*held, heldText);  // a text handed out does not change under its reader
  conv_->Add("user", "courant");
  conv_->SetSummary("un résumé");
  ASSERT_TRUE(archive_->ArchiveCurrent());
  check("the current conversation appended");
  // Archiving has just emptied the current conversation, so there are no messages to store in
  // exchange; this step takes an entry out.
  ASSERT_TRUE(archive_->Open("e3"));
  check("an entry opened");
  // ids() gives a copy, so the loop is not disturbed by the deletions it makes.
  for (const auto& id : ids()) ASSERT_TRUE(archive_->Delete(id));
  check("every entry deleted");
  // The messages of e3, opened above, are current now. With no entry before it, the new one must
  // not get a leading comma.
  ASSERT_TRUE(archive_->ArchiveCurrent());
  check("an entry appended to an empty archive");
}

// The file is replaced without open(), so the same archive object has to notice. The new file has
// two entries and therefore another size as well.
TEST_F(ArchiveTest, FileChangedOnDiskIsReadAgain) {
  t::WriteFile(archivePath(), archiveJSON({entryJSON("e1", "E1", {{"x", {}}})}));
  open();
  ASSERT_EQ(ids(), std::vector<std::string>{"e1"});
  t::WriteFile(archivePath(), archiveJSON({entryJSON("e2", "E2", {{"y", {}}}),
                                           entryJSON("e3", "E3", {{"z", {}}})}));
  EXPECT_EQ(ids(), (std::vector<std::string>{"e2", "e3"}));
  auto list = archive_->EncodedList();
  ASSERT_TRUE(list);
  // The list text is kept between calls and must not outlive the entries it was made from.
  EXPECT_NE((*list)->find("\"e3\""), std::string::npos);
  // A change has to start from the new content too: working from the old entries would lose e3
  // when the file is written.
  ASSERT_TRUE(archive_->Delete("e2"));
  EXPECT_EQ(ids(), std::vector<std::string>{"e3"});
}

// The title is the first line with text in the first user message that is not blank. Without one,
// the summary is used, less its heading marks, even if an assistant message exists. Next comes the
// readable content of an assistant message, taken out of its stored JSON, and finally the word
// "Conversation".
TEST(ConversationTitle, FirstLineOfTheFirstUserMessageElseTheSummary) {
  auto msg = [](std::string role, std::string content) {
    return FeedMessage{.Role = std::move(role), .Content = std::move(content)};
  };
  // A long title is cut to 79 characters plus the ellipsis, 80 in all.
  std::string longText(200, 'x');
  std::string accents;
  // Each "é" takes two bytes, so 79 characters are 158 bytes here. Counting bytes instead would
  // give a shorter title or split a letter.
  for (int i = 0; i < 100; ++i) accents += "é";
  struct Case {
    Conversation c;
    std::string title;
  } cases[] = {
      {{.Messages = {msg("assistant", "bonjour"), msg("user", "  \n  Installe Go\nvite ")}},
       "Installe Go"},
      {{.Messages = {msg("user", "   "), msg("user", "deuxième")}}, "deuxième"},
      {{.Messages = {msg("assistant", "réponse")}, .Summary = "## Résumé\nsuite"}, "Résumé"},
      {{.Messages = {msg("assistant", R"({"content":"fait","tool_calls":[],"tool_results":[]})")}},
       "fait"},
      {{.Messages = {msg("user", " ")}}, "Conversation"},
      {{.Messages = {msg("user", longText)}}, std::string(79, 'x') + "…"},
      {{.Messages = {msg("user", accents)}}, accents.substr(0, 79 * 2) + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(conversationTitle(c.c), c.title);
}

// The search compares folded text but has to report places in the original. The three tables check
// folding, then the mapping of a match back to the original, then the extract around it.
TEST(SearchText, FoldingAndExtracts) {
  struct Fold {
    std::string in, out;
  } folds[] = {
      {"ÉCOLE Été", "ecole ete"},
      {"Straße", "strasse"},
      {"Œuvre Æther", "oeuvre aether"},
      {"e\xCC\x81t\xC3\xA9", "ete"},  // a combining accent, then a composed one
      {"ĐŁÑ", "dln"},
      {"ΣΟΦΙΑ", "σοφια"},
      {"a\xFFz", "a\xEF\xBF\xBDz"},
      {"[a-z]+.*", "[a-z]+.*"},
  };
  for (const auto& f : folds) EXPECT_EQ(foldForSearch(f.in), f.out) << f.in;

  // The pair gives byte offsets in the original text, the end excluded. "Voilà " takes 7 bytes
  // because "à" has two, and "ÉCOLE" takes 6, hence 7 to 13. The letter "ß" folds to two letters
  // but is two bytes long at 11, so "ss" gives 11 to 13.
  struct Find {
    std::string text, query;
    std::optional<std::pair<std::size_t, std::size_t>> at;
  } finds[] = {
      {"Voilà ÉCOLE!", "ecole", {{7, 13}}}, {"la rue Straße", "strasse", {{7, 14}}},
      {"la rue Straße", "s", {{7, 8}}},  // inside "ß": the whole letter is the match
      {"la rue Straße", "ss", {{11, 13}}},  {"a.b*c", "a.*c", std::nullopt},
      {"a.b*c", "b*c", {{2, 5}}},
  };
  for (const auto& f : finds) {
    // The query is folded by the caller and the text by findFolded. An unfolded query such as
    // "ÉCOLE" could not match.
    EXPECT_EQ(findFolded(f.text, foldForSearch(f.query)), f.at) << f.text << " / " << f.query;
  }

  std::string before(100, 'b'), after(100, 'a');
  auto times = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // begin and end are byte offsets, while the context is 60 characters on each side. With 70
  // letters "é", the match starts at byte 140: ten letters are dropped and an ellipsis marks the
  // cut. With 50 they all fit and there is no mark. Runs of white space become one space.
  struct Snip {
    std::string text;
    std::size_t begin, end;
    std::string out;
  } snips[] = {
      {"court  texte\n\tici", 0, 5, "court texte ici"},
      {before + "MOT" + after, 100, 103,
       "…" + std::string(60, 'b') + "MOT" + std::string(60, 'a') + "…"},
      // Characters, not bytes, are counted; the text's start is not marked.
      {times("é", 70) + "X", 140, 141, "…" + times("é", 60) + "X"},
      {times("é", 50) + "X", 100, 101, times("é", 50) + "X"},
  };
  for (const auto& s : snips) EXPECT_EQ(snippetAround(s.text, s.begin, s.end), s.out);
}

TEST_F(ArchiveTest, SearchAcrossEverythingIsPlainText) {
  std::string tool =
      R"({"content":"Déploiement réussi","tool_calls":[{"args":"{}","name":"terminal","tool_call_id":"1"}],"tool_results":[]})";
  // The first entry has the message with tool calls in second place, so it gets the assistant
  // role, whose stored form is JSON.
  t::WriteFile(archivePath(), archiveJSON({entryJSON("p1", "Projet",
                                                     {{"Configurer NGINX (port 8080)", {}},
                                                      {tool, {}},
                                                      {"motif a.b*c et [x]", {}}}),
                                           entryJSON("p2", "Autre", {{"Über die Straße", {}}})}));
  open();
  conv_->Add("user", "Le café est prêt");
  conv_->Add("assistant", "Et le CAFE ?");
  // One hit per message is expected, the current conversation before the archive. The queries with
  // brackets, dots and stars would act differently as patterns; here they are plain characters,
  // and ten thousand open parentheses simply find nothing.
  struct Case {
    std::string query;
    std::vector<std::string> where;  // conversation id per hit ("" = current)
  } cases[] = {
      {"cafe", {"", ""}},
      {"CAFÉ", {"", ""}},
      {"nginx (port", {"p1"}},
      {"déploiement", {"p1"}},
      {"tool_calls", {}},  // the readable text is searched, not the stored form
      {"a.b*c", {"p1"}},
      {"a.*c", {}},
      {"[x]", {"p1"}},
      {"uber die strasse", {"p2"}},
      {std::string(10000, '('), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query.substr(0, 40));
    auto found = archive_->SearchAll(c.query);
    ASSERT_TRUE(found) << found.error().message();
    std::vector<std::string> where;
    for (const auto& h : found->Hits) where.push_back(h.ConversationID);
    EXPECT_EQ(where, c.where);
    // Below the limit, the count and the number of hits agree. The next test has them differ.
    EXPECT_EQ(found->Count, c.where.size());
    EXPECT_FALSE(found->Truncated);
  }

  auto hit = archive_->SearchAll("reussi");
  ASSERT_TRUE(hit);
  ASSERT_EQ(hit->Hits.size(), 1u);
  const SearchHit& h = hit->Hits[0];
  EXPECT_EQ(h.Title, "Projet");
  EXPECT_FALSE(h.Current);
  EXPECT_EQ(h.MessageID, "p1-m2");
  EXPECT_EQ(h.Role, "assistant");
  // Just the start is pinned: the extract begins with the readable sentence, not with the brace of
  // the stored JSON.
  EXPECT_EQ(h.Snippet.rfind("Déploiement réussi", 0), 0u) << h.Snippet;
  auto cur = archive_->SearchAll("prêt");
  ASSERT_TRUE(cur && cur->Hits.size() == 1);
  EXPECT_TRUE(cur->Hits[0].Current);
  EXPECT_EQ(cur->Hits[0].Snippet, "Le café est prêt");

  // The second query is a lone combining accent, which folding removes. Emptiness must therefore
  // be judged after folding, or the query would match everywhere.
  for (auto empty : {"", "\xCC\x81"}) {
    auto none = archive_->SearchAll(empty);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind(), ErrorKind::kInvalid);
    EXPECT_EQ(none.error().message(), "query parameter 'q' is required");
  }
}

TEST_F(ArchiveTest, SearchKeepsAtMostSoManyHitsButCountsThemAll) {
  std::vector<std::pair<std::string, std::vector<std::string>>> msgs;
  for (int i = 0; i < 300; ++i) msgs.push_back({"erreur " + std::to_string(i), {}});
  t::WriteFile(archivePath(), archiveJSON({entryJSON("big", "Big", msgs)}));
  open();
  auto found = archive_->SearchAll("ERREUR");
  ASSERT_TRUE(found);
  // The limit has to stay below the 300 messages written above, or nothing would be cut off here.
  EXPECT_EQ(found->Hits.size(), kMaxSearchHits);
  EXPECT_EQ(found->Count, 300u);
  EXPECT_TRUE(found->Truncated);
  // The hits kept are the first ones in message order. Numbering starts at 0, so the last one kept
  // bears the limit less one.
  EXPECT_EQ(found->Hits.back().Snippet, "erreur " + std::to_string(kMaxSearchHits - 1));
}

// Ten thousand entries, then a file of 50 MB: read, listed, changed and written back whole.
TEST_F(ArchiveTest, LargeArchivesAreReadAndWrittenWhole) {
  std::vector<std::string> many;
  for (int i = 0; i < 10000; ++i) {
    many.push_back(entryJSON("c" + std::to_string(i), "T" + std::to_string(i), {{"m", {}}}));
  }
  t::WriteFile(archivePath(), archiveJSON(many));
  open();
  auto list = archive_->List();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 10000u);
  ASSERT_TRUE(archive_->Delete("c5000"));
  open();
  list = archive_->List();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 9999u);
  // With c5000 gone, its successor moves up to index 5000: the order survives deletion and a new
  // reading.
  EXPECT_EQ((*list)[5000].ID, "c5001");

  std::vector<std::string> big;
  std::string chunk(1 << 20, 'x');
  for (int i = 0; i < 50; ++i)
    big.push_back(entryJSON("b" + std::to_string(i), "B", {{chunk, {}}}));
  t::WriteFile(archivePath(), archiveJSON(big));
  // Fifty messages of 1 MiB each are 52428800 bytes, and the JSON around them takes the file above
  // that.
  ASSERT_GT(sfs::file_size(archivePath()), 50u << 20);
  open();
  auto found = archive_->SearchAll("xxxx");
  ASSERT_TRUE(found);
  // The query occurs many times in each message, but a message counts once.
  EXPECT_EQ(found->Count, 50u);
  ASSERT_TRUE(archive_->Delete("b0"));
  open();
  list = archive_->List();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 49u);
  // The first entry is now b1. Comparing its whole text shows that a message of this size is
  // neither cut nor altered by the write and the reading after it.
  EXPECT_EQ((*list)[0].Messages[0].Content, chunk);
}

}  // namespace
}  // namespace orvex::chat
