/*
 * Turns a request target and header fields into values that handlers can look up. A Request keeps
 * the raw target, splits it into a decoded path and a raw query, and parses that query once in its
 * constructor, so the query lookups just scan the stored pairs. Headers is a flat list of name and
 * value pairs that keeps insertion order and repeated names. Lookups ignore case, and Add brings
 * each stored name to one canonical spelling.
 */
#include <algorithm>
#include <cctype>

#include "base/strings.h"
#include "http/conn_writer.h"
#include "http/http.h"

namespace orvex::http {
namespace {

bool equalFold(std::string_view a, std::string_view b) { return strings::EqualFold(a, b); }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; in query mode "+" is a space. False on a bad escape.
bool unescape(std::string_view in, bool query, std::string& out) {
  // On failure out keeps whatever was decoded before the bad escape, so a caller must check the
  // result before using it.
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Two characters must follow the percent sign: for "%4" i + 2 equals the size and the escape
      // is refused, while "%41" passes and gives "A".
      if (i + 2 >= in.size()) return false;
      int hi = hexValue(in[i + 1]);
      int lo = hexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Skips the two digits; the loop adds one more. Decoded output is not scanned again, so
      // "%2541" becomes "%41" and not "A".
      i += 2;
    } else if (c == '+' && query) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

// Keeps pairs in order, with repeats. A bad pair is dropped without failing the rest:
// "a=1&b&c=%zz" gives a with "1" and b with an empty value.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!q.empty()) {
    std::size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::size_t eq = pair.find('=');
    std::string key, value;
    // Without "=" eq is npos, so substr takes the whole pair as the key and the value stays empty.
    if (!unescape(pair.substr(0, eq), true, key)) continue;
    if (eq != std::string_view::npos && !unescape(pair.substr(eq + 1), true, value)) continue;
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  for (char c : out) {
    // Names with characters outside the token set are left as they are.
    if (c == ' ' || c == ':' || static_cast<unsigned char>(c) < 0x21 ||
        static_cast<unsigned char>(c) > 0x7e)
      return out;
  }
  // Upper case at the start and after each hyphen, lower case elsewhere: "content-type" becomes
  // "Content-Type" and "ETag" becomes "Etag".
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

// The first match in insertion order wins. A missing header and an empty one both give an empty
// string; Has tells them apart.
std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : entries_)
    if (equalFold(k, name)) return v;
  return {};
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : entries_)
    if (equalFold(k, name)) out.push_back(v);
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return equalFold(e.first, name); });
}

// Replaces all values of the name, whatever their case, with one entry at the end of the list.
void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  entries_.emplace_back(CanonicalHeaderKey(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return equalFold(e.first, name); });
}

// Looks through comma-separated lists in all headers of that name, ignoring case: "keep-alive,
// Upgrade" holds the token "upgrade".
bool Headers::HasToken(std::string_view name, std::string_view token) const {
  for (const auto& [k, v] : entries_) {
    if (!equalFold(k, name)) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      std::size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      // Parameters (";q=0.5") do not belong to the token.
      item = trimSpace(item.substr(0, item.find(';')));
      if (equalFold(item, token)) return true;
    }
  }
  return false;
}

namespace detail {

// "/a%20b?x=1" gives the path "/a b" and the raw query "x=1". The query stays encoded because
// parseQuery must split at "&" and "=" before decoding. It is stored before the path is decoded,
// so it is filled in even when a bad escape in the path makes the result false.
bool splitTarget(std::string_view target, std::string& path, std::string& raw_query) {
  if (target.empty() || target.front() != '/') return false;
  std::size_t q = target.find('?');
  raw_query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  std::string_view raw_path = target.substr(0, q);
  std::size_t hash = raw_path.find('#');
  if (hash != std::string_view::npos) raw_path = raw_path.substr(0, hash);
  return unescape(raw_path, false, path);
}

}  // namespace detail

Request::Request(std::string method, std::string target, std::string body)
    : method_(std::move(method)), target_(std::move(target)), body_(std::move(body)) {
  // A target that cannot be split still gives a usable path: the undecoded text before "?". For
  // "/a%zz?x=1" that is "/a%zz", and the query is parsed as usual. The members are read here
  // because the parameters have been moved from.
  if (!detail::splitTarget(target_, path_, raw_query_)) {
    path_ = target_.substr(0, target_.find('?'));
  }
  query_ = parseQuery(raw_query_);
}

std::string Request::Query(std::string_view key) const {
  for (const auto& [k, v] : query_)
    if (k == key) return v;
  return {};
}

std::vector<std::string> Request::QueryValues(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : query_)
    if (k == key) out.push_back(v);
  return out;
}

bool Request::HasQuery(std::string_view key) const {
  return std::any_of(query_.begin(), query_.end(), [&](const auto& kv) { return kv.first == key; });
}

}  // namespace orvex::http
