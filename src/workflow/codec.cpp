// The forms of a workflow: the entries of workflows.json, the compact API form, and the
// reading of the file.
#include <fmt/format.h>

#include "base/strings.h"
#include "workflow/workflow_internal.h"

namespace orvex::workflow {

std::string encodeFileEntry(const Workflow& wf) {
  return json::Nest(json::Encode(json::ToJson(wf), json::kIndented), "  ");
}

std::string encodeCompact(const Workflow& wf) {
  return json::Encode(json::ToJson(wf), json::kCompact);
}

std::string assembleFile(const std::vector<std::shared_ptr<const std::string>>& entries) {
  if (entries.empty()) return "[]";
  std::size_t size = 4;
  for (const auto& e : entries) size += e->size() + 4;
  std::string out;
  out.reserve(size);
  out += "[\n  ";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ",\n  ";
    out += *entries[i];
  }
  out += "\n]";
  return out;
}

namespace {

using json::OJson;

// A member by exact key, else by key without regard to case (as requests are read).
const OJson* member(const OJson& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (strings::EqualFold(i.key(), key)) return &i.value();
  }
  return nullptr;
}

std::string typeName(const OJson& j) {
  switch (j.type()) {
    case OJson::value_t::object: return "object";
    case OJson::value_t::array: return "array";
    case OJson::value_t::string: return "string";
    case OJson::value_t::boolean: return "bool";
    case OJson::value_t::number_integer:
    case OJson::value_t::number_unsigned:
    case OJson::value_t::number_float: return "number";
    default: return "null";
  }
}

Error mismatch(const OJson& j, std::string_view key, std::string_view want) {
  return Errorf("json: cannot unmarshal {} into field {} of type {}", typeName(j), key, want);
}

orvex::Status readString(const OJson& obj, std::string_view key, std::string& out) {
  const OJson* m = member(obj, key);
  if (m == nullptr || m->is_null()) return Ok();
  if (!m->is_string()) return mismatch(*m, key, "string");
  out = m->get_ref<const std::string&>();
  return Ok();
}

// The RFC 3339 form: YYYY-MM-DDThh:mm:ss[.frac](Z|±hh:mm), fields in range. Checked as
// text: the file's times are kept as written, and a year past 2262 is valid here although
// it does not fit a clock's nanoseconds.
bool isRFC3339(std::string_view s) {
  auto num = [&](std::size_t at, std::size_t n, int lo, int hi) {
    if (at + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    return v >= lo && v <= hi;
  };
  auto is = [&](std::size_t at, std::string_view set) {
    return at < s.size() && set.find(s[at]) != std::string_view::npos;
  };
  if (!num(0, 4, 0, 9999) || !is(4, "-") || !num(5, 2, 1, 12) || !is(7, "-") ||
      !num(8, 2, 1, 31) || !is(10, "Tt") || !num(11, 2, 0, 23) || !is(13, ":") ||
      !num(14, 2, 0, 59) || !is(16, ":") || !num(17, 2, 0, 60)) {
    return false;
  }
  std::size_t at = 19;
  if (is(at, ".")) {
    std::size_t from = ++at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    if (at == from) return false;
  }
  if (is(at, "Zz")) return at + 1 == s.size();
  return is(at, "+-") && num(at + 1, 2, 0, 23) && is(at + 3, ":") && num(at + 4, 2, 0, 59) &&
         at + 6 == s.size();
}

// A timestamp field: RFC 3339 text, kept as written.
orvex::Status readTime(const OJson& obj, std::string_view key, std::string& out) {
  ORVEX_CHECK(readString(obj, key, out));
  if (!out.empty() && !isRFC3339(out)) {
    return Errorf("parsing time {} as RFC 3339: cannot parse", Quote(out));
  }
  return Ok();
}

orvex::Status readStep(const OJson& j, Step& s) {
  if (!j.is_object()) return mismatch(j, "steps", "object");
  ORVEX_CHECK(readString(j, "id", s.ID));
  ORVEX_CHECK(readString(j, "name", s.Name));
  ORVEX_CHECK(readString(j, "type", s.Type));
  ORVEX_CHECK(readString(j, "tool", s.Tool));
  if (const OJson* args = member(j, "args"); args != nullptr && !args->is_null()) {
    s.Args.text = json::Encode(*args, json::kCompact);
  }
  ORVEX_CHECK(readString(j, "status", s.Status));
  ORVEX_CHECK(readString(j, "result", s.Result));
  ORVEX_CHECK(readString(j, "error", s.Error));
  ORVEX_CHECK(readString(j, "condition", s.Condition));
  if (const OJson* deps = member(j, "depends_on"); deps != nullptr && !deps->is_null()) {
    if (!deps->is_array()) return mismatch(*deps, "depends_on", "array");
    for (const auto& d : *deps) {
      if (!d.is_string()) return mismatch(d, "depends_on", "string");
      s.DependsOn.push_back(d.get<std::string>());
    }
  }
  ORVEX_CHECK(readString(j, "approve_role", s.ApproveRole));
  ORVEX_CHECK(readTime(j, "started_at", s.StartedAt));
  ORVEX_CHECK(readTime(j, "ended_at", s.EndedAt));
  return Ok();
}

// The zero time, as a record without the key is written back.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

orvex::Status readWorkflow(const OJson& j, Workflow& wf) {
  if (!j.is_object()) return mismatch(j, "value", "object");
  ORVEX_CHECK(readString(j, "id", wf.ID));
  ORVEX_CHECK(readString(j, "name", wf.Name));
  ORVEX_CHECK(readString(j, "description", wf.Description));
  ORVEX_CHECK(readString(j, "type", wf.Type));
  if (const OJson* steps = member(j, "steps"); steps != nullptr && !steps->is_null()) {
    if (!steps->is_array()) return mismatch(*steps, "steps", "array");
    wf.Steps.resize(steps->size());
    for (std::size_t i = 0; i < steps->size(); ++i) ORVEX_CHECK(readStep((*steps)[i], wf.Steps[i]));
  }
  ORVEX_CHECK(readString(j, "status", wf.Status));
  ORVEX_CHECK(readTime(j, "created_at", wf.CreatedAt));
  ORVEX_CHECK(readTime(j, "updated_at", wf.UpdatedAt));
  if (wf.CreatedAt.empty()) wf.CreatedAt = kZeroTime;
  if (wf.UpdatedAt.empty()) wf.UpdatedAt = kZeroTime;
  return Ok();
}

}  // namespace

Result<std::vector<Workflow>> decodeFile(std::string_view text) {
  ORVEX_TRY(OJson doc, json::ParseOrdered(text));
  std::vector<Workflow> out;
  if (doc.is_null()) return out;
  if (!doc.is_array()) return mismatch(doc, "value", "array");
  out.resize(doc.size());
  for (std::size_t i = 0; i < doc.size(); ++i) ORVEX_CHECK(readWorkflow(doc[i], out[i]));
  return out;
}

namespace {

// The steps list of an exchange form (obj is an object); absent or null: none.
orvex::Status readExportedSteps(const OJson& obj, std::vector<ExportedStep>& out) {
  const OJson* steps = member(obj, "steps");
  if (steps == nullptr || steps->is_null()) return Ok();
  if (!steps->is_array()) return mismatch(*steps, "steps", "array");
  // Counted before anything is built: the bound is what keeps a body cheap.
  if (steps->size() > kMaxSteps) {
    return Errorf(ErrorKind::kTooLarge, "workflow has {} steps (limit {})", steps->size(),
                  kMaxSteps);
  }
  out.reserve(steps->size());
  for (const auto& j : *steps) {
    Step s;
    ORVEX_CHECK(readStep(j, s));
    out.push_back({std::move(s.ID), std::move(s.Name), std::move(s.Type), std::move(s.Tool),
                   std::move(s.Args), std::move(s.Condition), std::move(s.DependsOn),
                   std::move(s.ApproveRole)});
  }
  return Ok();
}

// Errors of a body are the caller's: invalid unless they say otherwise (too large).
Error bodyError(const Error& e) {
  return e.kind() == ErrorKind::kInternal ? e.As(ErrorKind::kInvalid) : e;
}

}  // namespace

Result<ExportedWorkflow> ParseExport(std::string_view text) {
  auto doc = json::ParseOrdered(text);
  if (!doc) return doc.error().As(ErrorKind::kInvalid);
  ExportedWorkflow out;
  auto read = [&]() -> orvex::Status {
    if (!doc->is_object()) return mismatch(*doc, "value", "object");
    ORVEX_CHECK(readString(*doc, "name", out.Name));
    ORVEX_CHECK(readString(*doc, "description", out.Description));
    ORVEX_CHECK(readString(*doc, "type", out.Type));
    return readExportedSteps(*doc, out.Steps);
  };
  if (auto st = read(); !st) return bodyError(st.error());
  return out;
}

Result<std::vector<ExportedStep>> ParseStepsEdit(std::string_view text) {
  auto doc = json::ParseOrdered(text);
  if (!doc) return doc.error().As(ErrorKind::kInvalid);
  if (!doc->is_object()) return bodyError(mismatch(*doc, "value", "object"));
  const OJson* steps = member(*doc, "steps");
  if (steps == nullptr || steps->is_null()) return Invalid("steps is required");
  std::vector<ExportedStep> out;
  if (auto st = readExportedSteps(*doc, out); !st) return bodyError(st.error());
  return out;
}

std::string journalPut(std::string_view compact) {
  std::string line;
  line.reserve(compact.size() + 9);
  line += "{\"put\":";
  line += compact;
  line += "}\n";
  return line;
}

std::string journalDelete(std::string_view id) {
  std::string line = "{\"delete\":";
  json::AppendStringReplacing(line, id);
  line += "}\n";
  return line;
}

journalContents decodeJournal(std::string_view text) {
  journalContents out;
  std::size_t from = 0;
  for (std::size_t at; (at = text.find('\n', from)) != std::string_view::npos; from = at + 1) {
    out.kept = at + 1;
    std::string_view line = text.substr(from, at - from);
    auto doc = json::ParseOrdered(line);
    journalRecord rec;
    bool ok = doc && doc->is_object() && doc->size() == 1;
    if (ok) {
      if (auto put = doc->find("put"); put != doc->end()) {
        ok = readWorkflow(*put, rec.wf).has_value() && !rec.wf.ID.empty();
      } else if (auto del = doc->find("delete"); del != doc->end() && del->is_string()) {
        rec.deleted = del->get<std::string>();
        ok = !rec.deleted.empty();
      } else {
        ok = false;
      }
    }
    if (ok) {
      out.records.push_back(std::move(rec));
    } else {
      ++out.bad;
    }
  }
  out.torn = from < text.size();
  return out;
}

bool markInterrupted(Workflow& wf, const std::string& now) {
  bool cut = wf.Status == kRunning;
  for (auto& s : wf.Steps) {
    if (s.Status != kRunning) continue;
    s.Status = kFailed;
    s.Error = kInterruptedText;
    cut = true;
  }
  if (!cut) return false;
  wf.Status = kFailed;
  wf.UpdatedAt = now;
  return true;
}

}  // namespace orvex::workflow
