// Systems without a socket-owner query: every lookup fails, so callers fall back to tokens.
#if !defined(__linux__)

#include "platform/peer.h"

namespace orvex::platform {

Result<uid_t> LoopbackPeerUid(std::string_view, std::string_view) {
  return Error("peer lookup: not supported on this system",
               std::make_error_code(std::errc::not_supported));
}

Status ProbeLoopbackPeerUid() { return LoopbackPeerUid({}, {}).error(); }

}  // namespace orvex::platform

#endif
