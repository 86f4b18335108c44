// Who is at the other end of a local TCP connection.
#pragma once

#include <sys/types.h>

#include <string_view>

#include "base/error.h"

namespace orvex::platform {

// The user id that owns the peer socket of a TCP connection over the loopback interface,
// asked of the kernel. local_addr and remote_addr are this side's ends as
// "127.0.0.1:8080" / "[::1]:54321"; the peer is the socket whose own address is
// remote_addr and whose peer is local_addr. Errors: a remote address that is not loopback,
// no such connection (or one in a state that has no owner, such as a listening or
// closing socket), a kernel that refuses the question, and std::errc::not_supported on
// systems without the facility. Each call is one round trip to the kernel.
Result<uid_t> LoopbackPeerUid(std::string_view local_addr, std::string_view remote_addr);

// Asks LoopbackPeerUid about a loopback connection of this process's own: an error says
// why lookups cannot be relied on here (no facility, or a kernel or sandbox that refuses).
Status ProbeLoopbackPeerUid();

}  // namespace orvex::platform
