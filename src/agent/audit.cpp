/*
 * Masks the arguments of tool runs and keeps each recorded run in memory and, when a path is set,
 * as a JSON line queued for a rotating file. MaskArguments walks parsed JSON with maskValue, which
 * hands each string it keeps to maskText; text that does not parse goes to maskText whole. Record
 * stores an entry as given, so its Args must go through MaskArguments first. The mutex guards only
 * the deque that Record fills and Recent copies.
 */
#include "agent/audit.h"

#include <re2/re2.h>

#include <cctype>

#include "base/strings.h"
#include "base/timeutil.h"

namespace orvex::agent {
namespace {

constexpr std::string_view kMask = "***";

// A member name that says its value is a secret ("api_key", "sudoPassword", "X-Auth-Token").
bool secretName(std::string_view name) {
  std::string n = strings::ToLower(name);
  // "API-Key", "api_key" and "apiKey" all become "apikey" here, so the list below needs one
  // spelling of each.
  std::erase_if(n, [](char c) { return c == '_' || c == '-'; });
  // Compared whole: searched for as parts, they would also hit "keyboard" or "compass".
  if (n == "key" || n == "pass" || n == "pwd") return true;
  // Must come before the search below, since "maxtokens" contains "token".
  if (strings::HasSuffix(n, "tokens")) return false;  // counts: max_tokens
  for (std::string_view part :
       {"password", "passwd", "secret", "token", "apikey", "authorization", "credential",
        "privatekey", "cookie"}) {
    if (n.find(part) != std::string::npos) return true;
  }
  return false;
}

bool tokenChar(unsigned char c) {
  return std::isalnum(c) != 0 || c == '_' || c == '-' || c == '+';
}

// A long run of letters and digits mixed (hex or Base64 keys, UUID-like tokens); file names
// and words rarely hold four digits among 32 characters.
void maskLongTokens(std::string& s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (!tokenChar(static_cast<unsigned char>(s[i]))) {
      out += s[i++];
      continue;
    }
    size_t j = i;
    int digits = 0, letters = 0;
    while (j < s.size() && tokenChar(static_cast<unsigned char>(s[j]))) {
      digits += std::isdigit(static_cast<unsigned char>(s[j])) != 0;
      letters += std::isalpha(static_cast<unsigned char>(s[j])) != 0;
      ++j;
    }
    // A UUID with its hyphens is one run of 36 and is masked if its digits and letters reach four
    // each; a 40-digit number has no letters and is copied unchanged.
    if (j - i >= 32 && digits >= 4 && letters >= 4) {
      out += kMask;
    } else {
      out.append(s, i, j - i);
    }
    i = j;
  }
  s = std::move(out);
}

// Keys and passwords wherever they stand in a text (a command line, a URL, a header).
void maskText(std::string& s) {
  // "Bearer sk-..." wherever it stands, and a whole Authorization value ("Basic ...").
  static const RE2 scheme(R"((?i)\b(bearer)(\s+)[A-Za-z0-9._~+/=-]{8,})");
  static const RE2 authorization(R"re((?i)(authorization["']?\s*[=:]\s*["']?)[^"'\r\n]+)re");
  // password=..., api_key: ..., "token":"..." inside a text.
  static const RE2 assigned(
      R"re((?i)((?:api[_-]?key|password|passwd|secret|token|pwd)["']?\s*[=:]\s*["']?)[^\s"'&;,]+)re");
  // --password ..., --api-key ...
  static const RE2 option(
      R"re((?i)(--?(?:api[_-]?key|password|passwd|secret|token)\s+["']?)[^\s"'&;]+)re");
  // Keys by their well-known prefixes.
  static const RE2 prefixed(
      R"(\b(?:(?:sk|pk|rk)-|(?:ghp|gho|ghu|ghs|ghr|glpat|xox[abprs])[-_]|github_pat_)[A-Za-z0-9_-]{6,}|\bAKIA[0-9A-Z]{16}\b)");
  // user:password@ in an address.
  static const RE2 userinfo(R"((://[^/\s:@]+:)[^/\s@]+@)");
  // Group \1 puts the label back, so "--password hunter2" becomes "--password ***".
  RE2::GlobalReplace(&s, authorization, R"(\1***)");
  RE2::GlobalReplace(&s, scheme, R"(\1\2***)");
  RE2::GlobalReplace(&s, assigned, R"(\1***)");
  RE2::GlobalReplace(&s, option, R"(\1***)");
  RE2::GlobalReplace(&s, prefixed, "***");
  RE2::GlobalReplace(&s, userinfo, R"(\1***@)");
  // A '*' is no token character, so masks already set never count towards a run.
  maskLongTokens(s);
}

void maskValue(json::OJson& v) {
  if (v.is_string()) {
    std::string s = v.get<std::string>();
    maskText(s);
    v = std::move(s);
  } else if (v.is_array()) {
    for (auto& e : v) maskValue(e);
  } else if (v.is_object()) {
    for (auto& [key, e] : v.items()) {
      bool empty = e.is_null() || (e.is_string() && e.get<std::string>().empty());
      if (secretName(key) && !empty) {
        // Replaces the value whatever its type: {"token":{"a":1}} becomes {"token":"***"}.
        e = std::string(kMask);
      } else {
        maskValue(e);
      }
    }
  }
}

std::string line(const AuditEntry& e) { return json::Marshal(e, json::kAnswer); }

// The recent limit is not passed on, as it bounds only the deque. The notice of dropped runs goes
// through line() too, so it has the shape of any other entry, but it does not show up in Recent().
logfile::RotatingLogOptions fileOptions(const AuditLogOptions& o) {
  return {.path = o.path,
          .rotate_bytes = o.rotate_bytes,
          .keep = o.keep,
          .backlog = o.backlog,
          .dropped_line = [](std::uint64_t dropped) {
            AuditEntry note;
            note.Time = timeutil::NowRFC3339();
            note.Outcome = "error";
            note.Args = std::to_string(dropped) + " runs not logged: the disk did not keep up";
            return line(note);
          }};
}

}  // namespace

std::string MaskArguments(std::string_view args) {
  std::string out;
  if (auto parsed = json::ParseOrdered(args)) {
    maskValue(*parsed);
    out = json::Encode(*parsed, json::kCompact);
  } else {
    out = strings::ToValidUTF8(args);
    maskText(out);
  }
  // Cut only after masking: a 40-character key cut to 20 would no longer count as a long run.
  if (out.size() > kAuditArgsBytes) {
    out.resize(kAuditArgsBytes);
    // A three-byte character that starts at offset 198 leaves two bytes after the cut; dropping
    // them gives 198 bytes.
    out.resize(out.size() - strings::IncompleteRuneSuffix(out));
  }
  return out;
}

// options_ is declared before file_ and so is ready when fileOptions reads it; keep that order in
// the class.
AuditLog::AuditLog(AuditLogOptions options)
    : options_(std::move(options)), file_(fileOptions(options_)) {}

void AuditLog::Record(AuditEntry entry) {
  // Built before the entry is moved away, and outside the lock.
  std::string text = options_.path.empty() ? std::string() : line(entry);
  {
    std::lock_guard lock(mu_);
    recent_.push_front(std::move(entry));
    while (recent_.size() > options_.recent) recent_.pop_back();
  }
  // Appended after the lock is released, so lines of concurrent calls may stand in the file in
  // another order than in recent_.
  if (!text.empty()) file_.Append(std::move(text));
}

std::vector<AuditEntry> AuditLog::Recent() const {
  std::lock_guard lock(mu_);
  return {recent_.begin(), recent_.end()};
}

}  // namespace orvex::agent
