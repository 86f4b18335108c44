#include "terminal/protocol.h"

#include <algorithm>

#include "base/json.h"
#include "base/strings.h"

namespace orvex::terminal {

// Frames

namespace {

Status uint16Field(const json::Json& obj, std::string_view key, uint16_t& out) {
  const json::Json* v = json::detail::FindMember(obj, key);
  if (v == nullptr || v->is_null()) return Ok();
  auto bad = [&] {
    return Errorf("json: cannot unmarshal {} into field {} of type uint16",
                  json::detail::TypeName(*v), key);
  };
  if (v->is_number_unsigned()) {
    auto n = v->get<uint64_t>();
    if (n > 0xFFFF) return bad();
    out = static_cast<uint16_t>(n);
    return Ok();
  }
  if (v->is_number_integer()) {
    auto n = v->get<int64_t>();
    if (n < 0 || n > 0xFFFF) return bad();
    out = static_cast<uint16_t>(n);
    return Ok();
  }
  return bad();
}

Status stringField(const json::Json& obj, std::string_view key, std::string& out) {
  const json::Json* v = json::detail::FindMember(obj, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_string()) {
    return Errorf("json: cannot unmarshal {} into field {} of type string",
                  json::detail::TypeName(*v), key);
  }
  out = v->get<std::string>();
  return Ok();
}

}  // namespace

Result<wsMessage> decodeWSMessage(std::string_view text) {
  ORVEX_TRY(json::Json j, json::Parse(text));
  wsMessage m;
  if (j.is_null()) return m;
  if (!j.is_object()) {
    return Errorf("json: cannot unmarshal {} into value of type object", json::detail::TypeName(j));
  }
  ORVEX_CHECK(stringField(j, "type", m.Type));
  ORVEX_CHECK(stringField(j, "data", m.Data));
  ORVEX_CHECK(uint16Field(j, "rows", m.Rows));
  ORVEX_CHECK(uint16Field(j, "cols", m.Cols));
  return m;
}

std::string encodeWSMessage(const wsMessage& m) {
  json::OJson o = json::OJson::object();
  o["type"] = strings::ToValidUTF8(m.Type);
  o["data"] = strings::ToValidUTF8(m.Data);
  if (m.Rows != 0) o["rows"] = m.Rows;
  if (m.Cols != 0) o["cols"] = m.Cols;
  return json::Encode(o);
}

std::string encodeOutputFrame(std::string_view bytes) {
  constexpr std::string_view kHead = R"({"type":"output","data":)";
  constexpr std::string_view kTail = "}\n";
  std::string out;
  out.reserve(kHead.size() + bytes.size() + bytes.size() / 8 + kTail.size() + 2);
  out.append(kHead);
  json::AppendStringReplacing(out, bytes);
  out.append(kTail);
  return out;
}

// Output text

namespace {

// How long the UTF-8 sequence started by lead is; 0 for a byte that cannot start one.
size_t sequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// True when tail (a lead byte and continuation bytes) can still grow into a valid character.
bool validPrefix(std::string_view tail) {
  auto lead = static_cast<unsigned char>(tail[0]);
  if (tail.size() < 2) return true;
  auto second = static_cast<unsigned char>(tail[1]);
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead == 0xE0) lo = 0xA0;
  if (lead == 0xED) hi = 0x9F;
  if (lead == 0xF0) lo = 0x90;
  if (lead == 0xF4) hi = 0x8F;
  return second >= lo && second <= hi;
}

}  // namespace

size_t utf8Carry::split(std::string_view buffer) {
  size_t cut = buffer.size();
  for (size_t k = 1; k <= 3 && k <= buffer.size(); ++k) {
    auto c = static_cast<unsigned char>(buffer[buffer.size() - k]);
    if ((c & 0xC0) == 0x80) continue;
    size_t need = sequenceLength(c);
    if (need > k && validPrefix(buffer.substr(buffer.size() - k))) cut = buffer.size() - k;
    break;
  }
  held_.assign(buffer.substr(cut));
  return cut;
}

std::string utf8Carry::feed(std::string_view bytes) {
  std::string data = std::move(held_);
  data.append(bytes);
  size_t cut = split(data);
  data.resize(cut);
  return strings::ToValidUTF8(data);
}

std::string utf8Carry::flush() {
  std::string rest = strings::ToValidUTF8(held_);
  held_.clear();
  return rest;
}

}  // namespace orvex::terminal
