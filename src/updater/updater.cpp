#include "updater/updater.h"

#include <re2/re2.h>

#include <thread>

#include "base/httpclient.h"
#include "base/process.h"
#include "base/strings.h"

namespace orvex::updater {
namespace {

struct Repo {
  std::string_view tool, repository;
};
constexpr Repo kGitHubRepos[] = {
    {"crush", "charmbracelet/crush"},
    {"gh", "cli/cli"},
    {"starship", "starship/starship"},
    {"docker", "moby/moby"},
};

struct LocalCommand {
  std::string_view tool;
  std::vector<std::string> argv;
};
// Built once on first use, also when several lookup threads arrive together.
const std::vector<LocalCommand>& localCommands() {
  static const std::vector<LocalCommand> rows = {
      {"node", {"node", "--version"}}, {"npm", {"npm", "--version"}},
      {"go", {"go", "version"}},       {"python3", {"python3", "--version"}},
      {"git", {"git", "--version"}},   {"claude", {"claude", "--version"}},
  };
  return rows;
}

Result<std::string> latestRelease(std::string_view repository, const Settings& s) {
  httpclient::Request req;
  req.url = s.GitHubAPI + "/repos/" + std::string(repository) + "/releases/latest";
  req.timeout = s.Timeout;
  req.max_body_bytes = s.MaxBody;
  auto resp = httpclient::Do(req);
  if (!resp) return Wrap(resp.error(), "github api").As(ErrorKind::kUnavailable);
  auto body = json::Parse(resp->body);
  if (!body) return Wrap(body.error(), "decode");
  std::string tag;
  if (body->is_object()) {
    auto it = body->find("tag_name");
    if (it != body->end() && it->is_string()) tag = it->get<std::string>();
  }
  if (strings::HasPrefix(tag, "v")) tag.erase(0, 1);
  return tag;
}

Result<std::string> localVersion(const std::vector<std::string>& argv) {
  process::Options o;
  o.argv = argv;
  o.capture = process::Capture::StdoutOnly;
  auto out = process::Run(o);
  if (!out) return out.error();
  if (auto err = process::ExitError(*out)) return *err;
  std::string v = ExtractVersion(out->out);
  // Output without a three-part number, such as tool 1.4, is passed on whole with its outer blanks
  // trimmed.
  return v.empty() ? strings::TrimSpace(out->out) : v;
}

std::vector<std::string> updateRecipe(std::string_view tool, const Settings& s) {
  // pipefail: a download that fails fails the update instead of feeding nothing to a shell.
  if (tool == "crush") {
    return {"bash", "-o", "pipefail", "-c", "curl -fsSL " + s.CrushInstallScript + " | bash"};
  }
  if (tool == "claude") return {"npm", "update", "-g", "@anthropic-ai/claude-code"};
  if (tool == "starship") {
    // -s makes sh read the script from the pipe, and -- hands -y to the script instead of to sh.
    return {"bash", "-o", "pipefail", "-c",
            "curl -sS " + s.StarshipInstallScript + " | sh -s -- -y"};
  }
  return {};
}

}  // namespace

std::string ExtractVersion(std::string_view text) {
  static const RE2 pattern(R"((\d+\.\d+\.\d+))");
  std::string match;
  if (RE2::PartialMatch(text, pattern, &match)) return match;
  return {};
}

Result<std::string> LatestVersion(std::string_view tool, const Settings& settings) {
  for (const Repo& r : kGitHubRepos) {
    if (r.tool == tool) return latestRelease(r.repository, settings);
  }
  for (const LocalCommand& c : localCommands()) {
    if (c.tool == tool) return localVersion(c.argv);
  }
  return Errorf(ErrorKind::kNotFound, "no update check for {}", tool);
}

std::vector<UpdateStatus> CheckUpdates(const scanner::ScanResult& scan, const Settings& settings) {
  std::vector<UpdateStatus> out;
  for (const auto& t : scan.Tools) {
    if (!t.Installed) continue;
    UpdateStatus st;
    st.Tool = t.Name;
    st.Current = ExtractVersion(t.Version);
    out.push_back(std::move(st));
  }
  {
    // The list is complete before a thread starts, because each thread holds a reference into it
    // and a later push_back could move the entries. Leaving this scope joins the threads, so all
    // results are in before out is returned.
    std::vector<std::jthread> lookups;
    for (auto& st : out) {
      lookups.emplace_back([&st, &settings] {
        auto latest = LatestVersion(st.Tool, settings);
        if (!latest) {
          st.Error = latest.error().message();
          return;
        }
        st.Latest = *latest;
        // Text inequality, not version order; an entry without a current version is not marked.
        st.NeedsUpdate = !st.Current.empty() && st.Current != st.Latest;
      });
    }
  }
  return out;
}

std::vector<UpdateStatus> RunAutoUpdate(const std::vector<UpdateStatus>& statuses,
                                        const Settings& settings) {
  std::vector<UpdateStatus> out;
  // Works on a copy, so the caller's entries stay as they were.
  for (UpdateStatus st : statuses) {
    if (st.NeedsUpdate && st.Error.empty()) {
      std::vector<std::string> argv = updateRecipe(st.Tool, settings);
      if (argv.empty()) {
        st.Error = "auto-update not supported";
      } else {
        process::Options o;
        o.argv = std::move(argv);
        o.capture = process::Capture::None;
        auto res = process::Run(o);
        std::optional<Error> failure;
        if (!res) {
          failure = res.error();
        } else {
          failure = process::ExitError(*res);
        }
        if (failure) {
          st.Error = failure->message();
        } else {
          // Current keeps the version from before the update.
          st.NeedsUpdate = false;
          st.Message = "updated";
        }
      }
    }
    out.push_back(std::move(st));
  }
  return out;
}

}  // namespace orvex::updater
