#include "terminal/protocol.h"

#include <algorithm>

#include "base/json.h"
#include "base/strings.h"

namespace orvex::terminal {

// Frames

// The frame's fields for the record decoder: keys matched without regard to case, null
// leaves a field as it was, rows and cols refused outside 0..65535.
constexpr auto OrvexFields(const wsMessage*) {
  using namespace orvex::rec;
  return std::make_tuple(field("type", &wsMessage::Type), field("data", &wsMessage::Data),
                         field("rows", &wsMessage::Rows), field("cols", &wsMessage::Cols),
                         field("session", &wsMessage::Session));
}

Result<wsMessage> decodeWSMessage(std::string_view text) { return json::Decode<wsMessage>(text); }

std::string encodeWSMessage(const wsMessage& m) {
  json::OJson o = json::OJson::object();
  o["type"] = strings::ToValidUTF8(m.Type);
  o["data"] = strings::ToValidUTF8(m.Data);
  if (m.Rows != 0) o["rows"] = m.Rows;
  if (m.Cols != 0) o["cols"] = m.Cols;
  if (!m.Session.empty()) o["session"] = strings::ToValidUTF8(m.Session);
  return json::Encode(o);
}

std::string encodeOutputFrame(std::string_view bytes) {
  constexpr std::string_view kHead = R"({"type":"output","data":)";
  constexpr std::string_view kTail = "}\n";
  std::string out;
  // One spare byte in eight is a guess for escapes; text that needs more makes the string grow.
  out.reserve(kHead.size() + bytes.size() + bytes.size() / 8 + kTail.size() + 2);
  out.append(kHead);
  json::AppendStringReplacing(out, bytes);
  out.append(kTail);
  return out;
}

// Output text

size_t utf8Carry::split(std::string_view buffer) {
  // For "a" and the first two bytes of a three-byte character, 3 - 2 gives cut 1 and two bytes are
  // held.
  size_t cut = buffer.size() - strings::IncompleteRuneSuffix(buffer);
  held_.assign(buffer.substr(cut));
  return cut;
}

std::string utf8Carry::feed(std::string_view bytes) {
  std::string data = std::move(held_);
  data.append(bytes);
  size_t cut = split(data);
  // split has already copied the tail into held_, so nothing is lost here.
  data.resize(cut);
  return strings::ToValidUTF8(data);
}

std::string utf8Carry::flush() {
  std::string rest = strings::ToValidUTF8(held_);
  held_.clear();
  return rest;
}

}  // namespace orvex::terminal
