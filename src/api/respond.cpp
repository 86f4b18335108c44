#include "api/respond.h"

namespace orvex::api {

void writeJSON(http::ResponseWriter& w, const json::Json& value, int status) {
  w.SetHeader("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(json::Encode(value));
}

void writeJSON(http::ResponseWriter& w, const json::OJson& value, int status) {
  w.SetHeader("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(json::Encode(value));
}

void writeJSON(http::ResponseWriter& w, const Fields& fields, int status) {
  writeJSON(w, json::ToJson(fields), status);
}

void writeError(http::ResponseWriter& w, std::string_view message, int status) {
  writeJSON(w, json::Json{{"error", std::string(message)}}, status);
}

void SetupSSEHeaders(http::ResponseWriter& w) {
  w.SetHeader("Content-Type", "text/event-stream");
  w.SetHeader("Cache-Control", "no-cache");
  w.SetHeader("Connection", "keep-alive");
  w.WriteHeader(200);
}

void SSEWriter::Write(const json::Json& event) {
  std::string frame = "data: " + json::Encode(event, json::kCompact) + "\n\n";
  if (!w_->Write(frame)) return;
  if (flusher_) w_->Flush();
}

}  // namespace orvex::api
