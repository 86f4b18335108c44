/*
 * Carries data between YAML text and ordered JSON. Writing starts at Emit, which recurses through
 * emitValue, emitMap and emitSeq and quotes strings and keys that could read back as something
 * else. Reading starts at Parse, which goes over the text twice: once as events through
 * shapeCheck, which refuses cycles and oversized alias expansion, and then through YAML::Load to
 * build the tree. NodeToJson walks that tree and resolves plain scalars. The number parsers in
 * detail serve both directions, so the writer quotes any string the reader would take for a
 * number.
 */
#include "base/yaml.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <sstream>
#include <vector>

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/parser.h>

#include "base/strings.h"

namespace orvex::yaml {
namespace {

// Used below map keys and for lists inside lists; a map inside a list item is indented by 2
// instead, the width of "- ".
constexpr int kIndent = 4;

// Texts that a plain scalar would turn into another type (YAML 1.1 and 1.2 forms).
bool looksTyped(const std::string& s) {
  // Wider than what NodeToJson resolves: it reads "yes" and "off" as text, but ParseBool and YAML
  // 1.1 readers take them as booleans.
  static const char* const words[] = {"null", "~", "true", "false", "yes", "no", "on", "off",
                                      "y", "n", ".inf", "-.inf", "+.inf", ".nan"};
  std::string l = strings::ToLower(s);
  for (const char* w : words) {
    if (l == w) return true;
  }
  long long i;
  double d;
  // Using the reader's own tests gets "0x1F", "1_000" and "1e3" quoted when they are strings.
  if (detail::ParseInt(s, i) || detail::ParseFloat(s, d)) return true;
  // Sexagesimal numbers (1:20) and dates (2001-12-14) are typed by some parsers.
  bool sexagesimal = s.find(':') != std::string::npos;
  for (char c : s) {
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == ':')) sexagesimal = false;
  }
  // The length test comes first so that index 4 exists. Only the start is looked at, so
  // "2001-notes" is quoted too, which costs nothing but the quotes.
  bool date = s.size() >= 8 && std::isdigit(static_cast<unsigned char>(s[0])) &&
              std::isdigit(static_cast<unsigned char>(s[1])) &&
              std::isdigit(static_cast<unsigned char>(s[2])) &&
              std::isdigit(static_cast<unsigned char>(s[3])) && s[4] == '-';
  return sexagesimal || date;
}

}  // namespace

bool NeedsQuotes(const std::string& s) {
  if (s.empty()) return true;
  if (looksTyped(s)) return true;
  unsigned char first = static_cast<unsigned char>(s[0]);
  // Any leading indicator character forces quotes, even where YAML would allow a plain scalar, as
  // in "-x".
  if (std::string_view("-?:,[]{}#&*!|>'\"%@`").find(static_cast<char>(first)) !=
      std::string_view::npos)
    return true;
  // The string is not empty here, so front and back are valid. A trailing colon would read as a
  // map key, and outer spaces would be trimmed.
  if (s.front() == ' ' || s.back() == ' ' || s.back() == ':') return true;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // A colon or hash has meaning only next to a space, so "a:b" and "a#b" stay plain while "a: b"
    // and "a #b" are quoted.
    if (c == ':' && i + 1 < s.size() && s[i + 1] == ' ') return true;
    if (c == '#' && i > 0 && s[i - 1] == ' ') return true;
  }
  return false;
}

std::string QuoteScalar(const std::string& s) {
  std::string out = "\"";
  // The loop variable must be unsigned: as a signed char, UTF-8 bytes would be negative and fall
  // into the control-character branch. As it is they pass unchanged, while byte 0x1B becomes \x1B.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02X}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

namespace {

std::string scalar(const json::OJson& v) {
  switch (v.type()) {
    case json::OJson::value_t::null: return "null";
    case json::OJson::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case json::OJson::value_t::number_integer: return std::to_string(v.get<int64_t>());
    // Kept apart from the signed case so that values above the int64 range print intact.
    case json::OJson::value_t::number_unsigned: return std::to_string(v.get<uint64_t>());
    case json::OJson::value_t::number_float: {
      double d = v.get<double>();
      // JSON has no form for these and dump would write null, so the YAML spellings are given
      // here. Finite values use dump, which writes 1.0 rather than 1 and so keeps them floats on
      // reading.
      if (std::isnan(d)) return ".nan";
      if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
      return v.dump();
    }
    case json::OJson::value_t::string: {
      // Invalid UTF-8 is replaced the same way the JSON writer does it.
      std::string s = json::OJson(v).dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
      // Parsing the dump undoes its JSON escapes, so the quoting test sees the repaired text
      // itself.
      std::string text = json::OJson::parse(s).get<std::string>();
      return NeedsQuotes(text) ? QuoteScalar(text) : text;
    }
    default: return "";
  }
}

bool isCollection(const json::OJson& v) { return v.is_object() || v.is_array(); }
bool isEmptyCollection(const json::OJson& v) { return isCollection(v) && v.empty(); }

// Declared ahead because it and emitMap call each other.
void emitValue(std::string& out, const json::OJson& v, int indent);

// With firstInline the caller has already written "- ", so the first key follows on that line and
// the others are indented. At list indent 0, an item with a = 1 and b = 2 gives "- a: 1" and then
// "  b: 2".
void emitMap(std::string& out, const json::OJson& obj, int indent, bool firstInline) {
  bool first = true;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (!(first && firstInline)) out.append(static_cast<size_t>(indent), ' ');
    first = false;
    std::string key = it.key();
    out += NeedsQuotes(key) ? QuoteScalar(key) : key;
    out += ":";
    const auto& val = it.value();
    if (isCollection(val) && !val.empty()) {
      out += "\n";
      emitValue(out, val, indent + kIndent);
    } else {
      out += " ";
      // Block style has no way to show an empty collection, so it is written in flow form beside
      // the key.
      if (isEmptyCollection(val)) {
        out += val.is_array() ? "[]" : "{}";
      } else {
        out += scalar(val);
      }
      out += "\n";
    }
  }
}

void emitSeq(std::string& out, const json::OJson& arr, int indent) {
  for (const auto& e : arr) {
    out.append(static_cast<size_t>(indent), ' ');
    out += "- ";
    if (e.is_object() && !e.empty()) {
      emitMap(out, e, indent + 2, true);
    } else if (e.is_array() && !e.empty()) {
      out += "\n";
      emitSeq(out, e, indent + kIndent);
    } else if (isEmptyCollection(e)) {
      out += e.is_array() ? "[]\n" : "{}\n";
    } else {
      out += scalar(e) + "\n";
    }
  }
}

// emitMap passes only filled collections, so the last branch serves a top-level scalar or empty
// collection coming from Emit.
void emitValue(std::string& out, const json::OJson& v, int indent) {
  if (v.is_object() && !v.empty()) {
    emitMap(out, v, indent, false);
  } else if (v.is_array() && !v.empty()) {
    emitSeq(out, v, indent);
  } else {
    out.append(static_cast<size_t>(indent), ' ');
    if (isEmptyCollection(v)) {
      out += v.is_array() ? "[]" : "{}";
    } else {
      out += scalar(v);
    }
    out += "\n";
  }
}

}  // namespace

std::string Emit(const json::OJson& v) {
  std::string out;
  emitValue(out, v, 0);
  return out;
}

namespace {

// Checks the shape of a document from its parse events, before a tree is built: every walk
// of the tree (NodeToJson, the records, the settings tool) follows aliases as if they were
// copies, so an alias inside the node it names is a cycle walked for ever, and aliases of
// aliases multiply the document exponentially. (Depth needs no check here: the parser
// refuses nesting deeper than 500 levels, within what JSON allows.)
class shapeCheck : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& m, YAML::anchor_t anchor) override { leaf(m, anchor); }
  void OnScalar(const YAML::Mark& m, const std::string&, YAML::anchor_t anchor,
                const std::string&) override {
    leaf(m, anchor);
  }
  void OnAlias(const YAML::Mark& m, YAML::anchor_t anchor) override {
    mark_ = m;
    // A node stays in open_ until its end event, so finding the anchor there means the alias sits
    // inside the node it names.
    for (const auto& o : open_) {
      if (o.anchor == anchor) throw YAML::ParserException(m, "alias inside the node it names");
    }
    // Charges the full size of the finished node. With "&a [x, y]" counted as 3, a list holding *a
    // twice counts 1 + 3 + 3 = 7.
    add(nodes_[anchor]);
  }
  void OnSequenceStart(const YAML::Mark& m, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    start(m, anchor);
  }
  void OnSequenceEnd() override { end(); }
  void OnMapStart(const YAML::Mark& m, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    start(m, anchor);
  }
  void OnMapEnd() override { end(); }

 private:
  struct openNode {
    YAML::anchor_t anchor;
    std::uint64_t nodes;  // with aliases counted as copies
  };

  void leaf(const YAML::Mark& m, YAML::anchor_t anchor) {
    mark_ = m;
    if (anchor != YAML::NullAnchor) nodes_[anchor] = 1;
    add(1);
  }
  void start(const YAML::Mark& m, YAML::anchor_t anchor) {
    mark_ = m;
    // Starts at 1 for the collection itself; children are added as they finish.
    open_.push_back({anchor, 1});
  }
  void end() {
    // The entry is popped before add, so that its total goes to the parent, which is now the last
    // open node.
    openNode n = open_.back();
    open_.pop_back();
    if (n.anchor != YAML::NullAnchor) nodes_[n.anchor] = n.nodes;
    add(n.nodes);
  }
  void add(std::uint64_t n) {
    // The root has no parent to charge, and its own total was checked as it grew.
    if (open_.empty()) return;
    // Every count is at most kMaxNodes before an addition, so the sum cannot wrap.
    std::uint64_t& total = open_.back().nodes;
    total += n;
    if (total > kMaxNodes) {
      // End events carry no position, so the error reports the last one seen.
      throw YAML::ParserException(
          mark_, fmt::format("more than {} nodes once aliases are expanded", kMaxNodes));
    }
  }

  YAML::Mark mark_;  // of the last event that had one
  std::vector<openNode> open_;
  std::map<YAML::anchor_t, std::uint64_t> nodes_;  // finished anchored nodes
};

}  // namespace

Result<YAML::Node> Parse(std::string_view text) {
  try {
    std::string doc(text);
    {
      std::istringstream in(doc);
      YAML::Parser parser(in);
      shapeCheck check;
      // Must run before Load, so that no tree is built from a refused document. It handles the
      // first document only, which is also the one Load builds. Parser exceptions thrown by the
      // handler reach the catch clauses below.
      parser.HandleNextDocument(check);
    }
    return YAML::Load(doc);
  } catch (const YAML::DeepRecursion& e) {
    // DeepRecursion derives from ParserException, and that from Exception, so the clauses must go
    // from the narrowest to the widest. Marks count lines from 0, hence the + 1.
    return Error(fmt::format("yaml: line {}: nesting too deep", e.mark.line + 1));
  } catch (const YAML::ParserException& e) {
    return Error(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg));
  } catch (const YAML::Exception& e) {
    return Error(std::string("yaml: ") + e.what());
  }
}

json::OJson NodeToJson(const YAML::Node& n) {
  if (!n.IsDefined() || n.IsNull()) return nullptr;
  if (n.IsSequence()) {
    json::OJson arr = json::OJson::array();
    for (const auto& e : n) arr.push_back(NodeToJson(e));
    return arr;
  }
  if (n.IsMap()) {
    json::OJson obj = json::OJson::object();
    // Keys keep their text without type resolution, so the key 1 becomes "1". A repeated key keeps
    // its first place and takes the last value.
    for (const auto& kv : n) obj[detail::Text(kv.first.Scalar())] = NodeToJson(kv.second);
    return obj;
  }
  const std::string& s = n.Scalar();
  // Tested before any type, so that a quoted "123" or "null" stays text.
  if (detail::IsQuoted(n)) return detail::Text(s);
  if (detail::IsNullScalar(n)) return nullptr;
  bool b;
  long long i;
  double d;
  // Narrower than ParseBool on purpose of the core types: "yes", "on" and "tRUE" fall through and
  // stay text. The result of ParseBool can be ignored because it accepts all six spellings.
  if (s == "true" || s == "false" || s == "True" || s == "False" || s == "TRUE" || s == "FALSE") {
    detail::ParseBool(s, b);
    return b;
  }
  // Integers go first because "12" also passes ParseFloat. One too large for long long, such as
  // 9223372036854775808, fails here and becomes a float.
  if (detail::ParseInt(s, i)) return i;
  if (detail::ParseFloat(s, d)) return json::Number(d);
  return detail::Text(s);
}

namespace detail {

std::string Text(const std::string& scalar) {
  return strings::ValidUTF8(scalar) ? scalar : strings::ToValidUTF8(scalar);
}

// yaml-cpp tags a non-plain scalar that has no explicit tag with "!" and a plain one with "?", so
// the tag is how the quotes are still known in the tree.
bool IsQuoted(const YAML::Node& n) { return n.IsScalar() && n.Tag() == "!"; }

bool IsNullScalar(const YAML::Node& n) {
  if (!n.IsScalar() || IsQuoted(n)) return false;
  const std::string& s = n.Scalar();
  return s == "~" || s == "null" || s == "Null" || s == "NULL";
}

std::string KindTag(const YAML::Node& n) {
  if (n.IsMap()) return "!!map";
  if (n.IsSequence()) return "!!seq";
  if (n.IsNull() || IsNullScalar(n)) return "!!null";
  if (IsQuoted(n)) return "!!str";
  const std::string& s = n.Scalar();
  bool b;
  long long i;
  double d;
  if (ParseInt(s, i)) return "!!int";
  if (ParseFloat(s, d)) return "!!float";
  // ParseBool also takes "yes" or "off", so the words are checked again and those are named !!str.
  if (ParseBool(s, b) && (strings::ToLower(s) == "true" || strings::ToLower(s) == "false")) return "!!bool";
  return "!!str";
}

int Line(const YAML::Node& n) { return n.Mark().line + 1; }

Error Mismatch(const YAML::Node& n, std::string_view want) {
  std::string what = KindTag(n);
  if (n.IsScalar()) what += " `" + n.Scalar() + "`";
  return Error(fmt::format("yaml: line {}: cannot unmarshal {} into {}", Line(n), what, want));
}

bool ParseBool(const std::string& s, bool& out) {
  std::string l = strings::ToLower(s);
  if (l == "true" || l == "yes" || l == "on" || l == "y") {
    out = true;
    return true;
  }
  if (l == "false" || l == "no" || l == "off" || l == "n") {
    out = false;
    return true;
  }
  return false;
}

bool ParseInt(const std::string& in, long long& out) {
  std::string s;
  // Underscores are dropped wherever they stand, so "1_000" reads as 1000.
  for (char c : in) {
    if (c != '_') s.push_back(c);
  }
  if (s.empty()) return false;
  size_t pos = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    pos = 1;
  }
  int base = 10;
  // A prefix counts only with something after it: "0x" alone stays decimal and fails on the x. A
  // bare leading zero does not mean octal, so "017" is 17 and "0o17" is 15.
  if (s.size() > pos + 2 && s[pos] == '0' && (s[pos + 1] == 'x' || s[pos + 1] == 'X')) {
    base = 16;
    pos += 2;
  } else if (s.size() > pos + 2 && s[pos] == '0' && (s[pos + 1] == 'o' || s[pos + 1] == 'O')) {
    base = 8;
    pos += 2;
  } else if (s.size() > pos + 2 && s[pos] == '0' && (s[pos + 1] == 'b' || s[pos + 1] == 'B')) {
    base = 2;
    pos += 2;
  }
  if (pos >= s.size()) return false;
  for (size_t i = pos; i < s.size(); ++i) {
    // strtoull would itself accept spaces, a second sign or another 0x, so "+-5" and "0x0x1F" are
    // stopped here. Digits wrong for the base, as in "1f" read as decimal, are caught by the end
    // check below.
    if (!std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(s.c_str() + pos, &end, base);
  if (errno != 0 || end == nullptr || *end != '\0') return false;
  if (neg) {
    // The negative range reaches one further. Negating in unsigned arithmetic also covers the
    // minimum, whose magnitude does not fit a long long.
    if (v > 9223372036854775808ULL) return false;
    out = static_cast<long long>(0 - v);
  } else {
    if (v > 9223372036854775807ULL) return false;
    out = static_cast<long long>(v);
  }
  return true;
}

bool ParseFloat(const std::string& s, double& out) {
  std::string l = strings::ToLower(s);
  if (l == ".inf" || l == "+.inf") {
    out = INFINITY;
    return true;
  }
  if (l == "-.inf") {
    out = -INFINITY;
    return true;
  }
  if (l == ".nan") {
    out = NAN;
    return true;
  }
  if (s.empty()) return false;
  bool digit = false;
  // Keeps out what strtod accepts but YAML does not read as a number: "inf", "nan", hexadecimal
  // floats and leading spaces. A sign may stand only at the start or right after the exponent
  // letter.
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (std::isdigit(static_cast<unsigned char>(c))) {
      digit = true;
    } else if (!(c == '.' || c == 'e' || c == 'E' || ((c == '+' || c == '-') &&
                                                        (i == 0 || s[i - 1] == 'e' ||
                                                         s[i - 1] == 'E')))) {
      return false;
    }
  }
  // Without a digit, texts such as ".", "-" or "e" are words.
  if (!digit) return false;
  errno = 0;
  char* end = nullptr;
  out = std::strtod(s.c_str(), &end);
  // Out-of-range input such as "1e999" sets errno and is refused; "1.2.3" and "1e" leave
  // characters unread. The output may already have been written when this returns false.
  return errno == 0 && end != nullptr && *end == '\0';
}

}  // namespace detail
}  // namespace orvex::yaml
