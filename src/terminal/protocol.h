// The terminal's frame protocol: JSON text frames in both directions ({"type","data",
// "rows","cols"}), and the carry that keeps output frames on whole UTF-8 characters.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvex::terminal {

inline constexpr size_t kTerminalReadLimit = 1048576;
inline constexpr size_t kTerminalOutputFrame = 4096;
// The largest output frame of a session that outlives its socket (output batched while the
// socket is busy).
inline constexpr size_t kTerminalCoalescedFrame = 64 * 1024;
// Output waits (the shell is not read) while more than this is queued for the browser.
inline constexpr size_t kTerminalHighWater = 256 * 1024;
// Keystrokes the shell has not taken yet; beyond this the socket is not read.
inline constexpr size_t kTerminalInputLimit = 4u << 20;
// A keystroke backlog of at most this much keeps its buffer once written.
inline constexpr size_t kTerminalInputKeep = 64 * 1024;
inline constexpr std::string_view kTerminalEnv = "TERM=xterm-256color";
// The one-shot run ends at this limit.
inline constexpr std::chrono::seconds kTerminalRunLimit{300};

// One frame in either direction.
struct wsMessage {
  std::string Type;
  std::string Data;
  uint16_t Rows = 0;
  uint16_t Cols = 0;
  // On a first frame, "new" asks for a session that outlives the socket (left out when
  // empty).
  std::string Session;
};

// Frames of sessions that outlive their socket. A first frame with Session "new" starts one
// and gets kFrameSession with its id before any output; a first frame kFrameAttach with the
// id as data takes it over again and gets kFrameSession, kFrameCut when output was dropped,
// what the ring kept, then live output. An id of another form, unknown or expired gets
// kFrameGone and the socket closes; a connection whose session another one took over gets
// kFrameTaken and closes. kFrameClose (the tab was closed) ends the session at once.
inline constexpr std::string_view kFrameAttach = "attach";
inline constexpr std::string_view kFrameClose = "close";
inline constexpr std::string_view kFrameSession = "session";
inline constexpr std::string_view kFrameCut = "cut";
inline constexpr std::string_view kFrameGone = "gone";
inline constexpr std::string_view kFrameTaken = "taken";
inline constexpr std::string_view kSessionNew = "new";

// Reads a frame; an error when it is not JSON or a field has the wrong type or range.
Result<wsMessage> decodeWSMessage(std::string_view text);
// Writes a frame; rows and cols are left out when 0, invalid UTF-8 in data becomes U+FFFD.
std::string encodeWSMessage(const wsMessage& m);
// The "output" frame of bytes, as encodeWSMessage writes it, in one pass over the bytes.
std::string encodeOutputFrame(std::string_view bytes);

// Keeps a multi-byte UTF-8 character that a read split apart until its last bytes come, so
// that output frames carry whole characters. Bytes that are not UTF-8 become U+FFFD.
class utf8Carry {
 public:
  // The valid text of pending + bytes, less an incomplete character at the end (held).
  std::string feed(std::string_view bytes);
  // For a buffer that begins with the held bytes (copied there by the caller) and goes on
  // with new ones: holds an incomplete character at its end instead, and returns how many
  // bytes before it are to be sent (as they are; not yet made valid).
  size_t split(std::string_view buffer);
  // What is held, as text (the end of output).
  std::string flush();
  std::string_view held() const { return held_; }
  size_t pending() const { return held_.size(); }

 private:
  std::string held_;  // at most 3 bytes
};

}  // namespace orvex::terminal
