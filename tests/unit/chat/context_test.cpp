/*
 * Checks what the chat sends to its models: the window of earlier messages, the lines describing
 * the system, the fixed prompts and the files pulled in by @ mentions. buildContextMessages walks
 * the stored messages from the newest back until it meets a summarized one or runs out of tokens,
 * then puts the summary first if something was left out and the current text last. The mention
 * tests build a temporary home and a directory outside it, because the answer depends on where a
 * path leads. The expected French texts are compared exactly, as users and models see them.
 */
#include "chat/context.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "chat/assistant.h"
#include "chat/engine.h"
#include "chat/images.h"
#include "support/temp_home.h"

namespace orvex::chat {
namespace {

namespace t = orvex::testing;
namespace stdfs = std::filesystem;

// A message's text content as the model receives it.
std::string text(const orchestrator::Message& m) {
  // Content holds JSON text. A JSON string is decoded to its value, and anything else is returned
  // raw, so the tests can compare plain text.
  auto j = json::Parse(m.Content.text);
  return j && j->is_string() ? j->get<std::string>() : m.Content.text;
}

FeedMessage msg(std::string role, std::string content, bool summarized = false) {
  return FeedMessage{
      .ID = "id", .Role = std::move(role), .Content = std::move(content), .Summarized = summarized};
}

// The stored system message is dropped and does not count as left out, so the old summary is not
// sent. The current text is added as a message of its own, even after a stored user message with
// similar wording.
TEST(ContextWindow, AllFittingMessagesGoWithoutSummary) {
  std::vector<FeedMessage> stored = {msg("user", "bonjour"), msg("system", "ignored"),
                                     msg("assistant", "salut"), msg("user", "ça va ?")};
  auto out = buildContextMessages(stored, "an old summary", "[]", "ça va ? (expanded)");
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].Role, "user");
  EXPECT_EQ(text(out[0]), "bonjour");
  EXPECT_EQ(out[1].Role, "assistant");
  EXPECT_EQ(text(out[2]), "ça va ?");
  EXPECT_EQ(out[3].Role, "user");
  EXPECT_EQ(text(out[3]), "ça va ? (expanded)");
}

TEST(ContextWindow, SummarizedMessagesStopTheWalkAndBringTheSummary) {
  std::vector<FeedMessage> stored = {msg("user", "a", true), msg("assistant", "b", true),
                                     msg("user", "c"), msg("assistant", "d")};
  // The walk takes "d" and "c", then stops at "b", which is summarized. With the summary in front
  // and "e" at the end that makes four messages.
  auto out = buildContextMessages(stored, "résumé", "[]", "e");
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].Role, "system");
  EXPECT_EQ(text(out[0]), "Résumé de la conversation précédente:\nrésumé");
  EXPECT_EQ(text(out[1]), "c");
  EXPECT_EQ(text(out[2]), "d");

  // Left-out messages without a summary: no summary message.
  auto bare = buildContextMessages(stored, "", "[]", "e");
  ASSERT_EQ(bare.size(), 3u);
  EXPECT_EQ(bare[0].Role, "user");
}

TEST(ContextWindow, BudgetDropsTheOldestMessages) {
  // Each message costs 40000 tokens; the budget (145950 less the prompt and text) takes
  // the newest three only.
  std::string big(160000, 'x');
  std::vector<FeedMessage> stored = {msg("user", "old " + big), msg("assistant", big),
                                     msg("user", big), msg("assistant", big)};
  auto out = buildContextMessages(stored, "sum", "[]", "now");
  // The summary, three stored messages and the current text. The oldest message begins with "old",
  // so the loop below can tell that it is the one missing.
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0].Role, "system");
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(text(out[i]).rfind("old", 0), std::string::npos);

  // A huge current text shrinks the window to the floor of 1000 tokens.
  std::vector<FeedMessage> small = {msg("user", std::string(3000, 'a')),
                                    msg("assistant", std::string(3000, 'b'))};
  // The current text alone costs 175000 tokens, more than the whole budget, yet some history still
  // goes along. Two messages of 750 tokens would need 1500, so one fits.
  auto floor = buildContextMessages(small, "", "[]", std::string(700000, 'q'));
  ASSERT_EQ(floor.size(), 2u);  // only the newest 750-token message fits in 1000
  EXPECT_EQ(text(floor[0]), std::string(3000, 'b'));
}

// A stored answer packs the reply with its tool calls and their results. The model gets them as
// lines of text instead: the reply, then the call with its arguments, then the result under the
// same tool name.
TEST(ContextWindow, ToolAnswersAreShownReadable) {
  std::string stored =
      storedToolAnswer("ok", {{"c1", "terminal", "{}"}}, {{"c1", "terminal", "{}", "x", false}});
  auto out = buildContextMessages({msg("assistant", stored)}, "", "[]", "next");
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(text(out[0]), "ok\n[terminal] {}\n[result:terminal] x");
}

TEST(SystemLines, DateHostAndPrivilege) {
  // Day and month differ and the numbers have one digit, so the test catches both a swapped order
  // and missing zeros.
  auto when = t::LocalTime(2026, 3, 4, 9, 5, 7);
  // The last argument drives both the Root line and the notice on sudo: false announces sudo
  // without a password, true announces a session without it.
  std::string withSudo = systemLines(when, "Debian GNU/Linux 12", false);
  EXPECT_EQ(withSudo.rfind("\nDate: 04/03/2026\nHeure: 09:05:07\nSystème: Debian GNU/Linux 12\n"
                           "Root: false\n⚠️ Session avec privilèges sudo sans mot de passe",
                           0),
            0u)
      << withSudo;
  std::string noSudo = systemLines(when, "x", true);
  EXPECT_NE(noSudo.find("Root: true\n⚠️ Session sans sudo sans mot de passe"),
            std::string::npos);
  EXPECT_EQ(noSudo.back(), '\n');
}

// The sections must appear in this order. Every search starts at the beginning of the prompt, so a
// heading quoted before its own section would also fail the test.
TEST(AssistantPrompt, HoldsEverySection) {
  std::string_view p = assistantPrompt();
  EXPECT_EQ(p.rfind("Tu es l'assistant IA de **Orvex Studio**, le centre de commandement de "
                    "l'environnement de développement de l'utilisateur",
                    0),
            0u);
  const char* sections[] = {"## Méthode BMAD — principes appliqués à chaque réponse",
                            "## Format d'un prompt BMAD délégué",
                            "<critical_rules>",
                            "## Environnement",
                            "## Outils disponibles",
                            "<browser_test_strategy>",
                            "Règle d'or — économise les appels d'outils",
                            "<tool_strategy>",
                            "<decision_making>",
                            "<error_recovery>",
                            "## Format des réponses",
                            "## Diagrammes Mermaid"};
  std::size_t last = 0;
  for (const char* s : sections) {
    std::size_t at = p.find(s);
    ASSERT_NE(at, std::string_view::npos) << s;
    EXPECT_GT(at, last) << s;
    last = at;
  }
}

// Gives the tests the temporary home as a string, the form in which resolveFileMentions takes it.
class Mentions : public ::testing::Test {
 protected:
  std::string home() const { return t::TempHome().string(); }
};

TEST_F(Mentions, ExpandsReadableFilesAndMarksTheRest) {
  t::WriteFile(t::TempHome() / "notes.txt", "hello");
  t::WriteFile(t::TempHome() / "src" / "main.go", "package main");
  t::WriteFile(t::TempHome() / "big.log", std::string(60000, 'z'));
  // The length is given because the text holds a zero byte, which would otherwise end the string
  // after "ab". That byte is what makes the file count as binary.
  t::WriteFile(t::TempHome() / "blob.bin", std::string("ab\0cd", 5));
  stdfs::create_directories(t::TempHome() / "dir.d");
  t::TempDir outside;
  t::WriteFile(outside.path() / "secret.txt", "s3cret");
  // The link lies in home but its target does not. It has to be refused, so the check must look at
  // where the path really ends.
  stdfs::create_symlink(outside.path() / "secret.txt", t::TempHome() / "link.txt");
  // Builds a relative path that climbs from home to the outside file. Home is resolved first,
  // since ".." is followed from the real directory and a link in the path would make the count of
  // steps wrong.
  std::string escape =
      (outside.path() / "secret.txt").lexically_relative(stdfs::canonical(t::TempHome())).string();
  ASSERT_EQ(escape.rfind("..", 0), 0u) << escape;

  struct Case {
    std::string message;
    std::string want;
  } cases[] = {
      {"lis @notes.txt, merci",
       "lis [Fichier: notes.txt]\nhello\n[Fin du fichier: notes.txt], merci"},
      {"@~/src/main.go", "[Fichier: main.go]\npackage main\n[Fin du fichier: main.go]"},
      {"@missing.md", "@missing.md (erreur: fichier non trouve)"},
      {"mail a@b.com", "mail a@b.com (erreur: fichier non trouve)"},
      {"@dir.d", "@dir.d (erreur: c'est un dossier)"},
      {"@blob.bin", "@blob.bin (erreur: fichier binaire)"},
      // A path the user typed whole is read wherever it is.
      {"@" + (outside.path() / "secret.txt").string(),
       "[Fichier: secret.txt]\ns3cret\n[Fin du fichier: secret.txt]"},
      {"@" + outside.str() + "/nothing.txt",
       "@" + outside.str() + "/nothing.txt (erreur: fichier non trouve)"},
      {"@" + (t::TempHome() / "dir.d").string(),
       "@" + (t::TempHome() / "dir.d").string() + " (erreur: c'est un dossier)"},
      // A relative path is taken from home and may not climb out of it.
      {"@" + escape, "@" + escape + " (erreur: chemin hors du dossier personnel)"},
      {"@../../../../etc/os-release.x",
       "@../../../../etc/os-release.x (erreur: fichier non trouve)"},
      {"@link.txt", "@link.txt (erreur: chemin hors du dossier personnel)"},
      {"no mention @ here", "no mention @ here"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolveFileMentions(c.message, home()), c.want) << c.message;

  // Only the typed text is scanned: a mention inside a file stays as written.
  t::WriteFile(t::TempHome() / "plan.md", "voir @notes.txt");
  EXPECT_EQ(resolveFileMentions("@plan.md", home()),
            "[Fichier: plan.md]\nvoir @notes.txt\n[Fin du fichier: plan.md]");

  // The file has 60000 bytes; the first 50000 are kept, and the notice stands inside the closing
  // marker so the model knows the text is cut.
  std::string cut = resolveFileMentions("@big.log", home());
  EXPECT_EQ(cut, "[Fichier: big.log]\n" + std::string(50000, 'z') +
                     "\n... (tronque a 50Ko)\n[Fin du fichier: big.log]");
}

// The prompts are files of their own: a stray line feed at the end would change what the
// models receive.
TEST(Prompts, TextsAreWhole) {
  struct Case {
    const char* name;
    std::string_view text, prefix, suffix;
  } cases[] = {
      {"summary", summaryPrompt(), "Résume cette conversation de manière ultra-concise",
       "Max 500 mots. Pas de méta-commentaire."},
      {"reflection", reflectionPrompt(), "Tu es un analyste. Pour la question ci-dessous",
       "Pas de code, pas d'action — uniquement de l'analyse."},
      {"vision", visionPrompt(), "Describe this image in detail.",
       "Be thorough and specific."},
  };
  for (const auto& c : cases) {
    // Comparing both ends catches a stray byte before or after the text; the middle of a prompt
    // can be edited without touching this test.
    EXPECT_TRUE(c.text.starts_with(c.prefix)) << c.name;
    EXPECT_TRUE(c.text.ends_with(c.suffix)) << c.name;
  }
}

}  // namespace
}  // namespace orvex::chat
