// The peer's owner through the kernel's socket diagnostics (NETLINK_SOCK_DIAG, inet_diag):
// an exact 4-tuple lookup, so the answer is one socket, never a guess from a table dump.
#if defined(__linux__)

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/fd.h"
#include "platform/peer.h"

namespace orvex::platform {
namespace {

struct Endpoint {
  int family = AF_UNSPEC;
  unsigned char addr[16] = {};  // network order; 4 bytes used for AF_INET
  uint16_t port = 0;            // host order
};

// "127.0.0.1:8080" or "[::1]:8080"; an IPv4-mapped IPv6 address becomes IPv4, as the
// kernel files such connections under the IPv4 table.
Result<Endpoint> parseEndpoint(std::string_view text) {
  auto bad = [&] { return Error("peer lookup: bad address " + Quote(text)); };
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == text.size()) return bad();
  std::string_view host = text.substr(0, colon);
  std::string_view portText = text.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (ec != std::errc() || end != portText.data() + portText.size() || port > 65535) {
    return bad();
  }
  Endpoint e;
  e.port = static_cast<uint16_t>(port);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::string h(host.substr(1, host.size() - 2));
    in6_addr a6{};
    if (inet_pton(AF_INET6, h.c_str(), &a6) != 1) return bad();
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
      e.family = AF_INET;
      std::memcpy(e.addr, &a6.s6_addr[12], 4);
    } else {
      e.family = AF_INET6;
      std::memcpy(e.addr, &a6, 16);
    }
    return e;
  }
  std::string h(host);
  in_addr a4{};
  if (inet_pton(AF_INET, h.c_str(), &a4) != 1) return bad();
  e.family = AF_INET;
  std::memcpy(e.addr, &a4, 4);
  return e;
}

bool isLoopback(const Endpoint& e) {
  if (e.family == AF_INET) return e.addr[0] == 127;
  in6_addr a6{};
  std::memcpy(&a6, e.addr, 16);
  return IN6_IS_ADDR_LOOPBACK(&a6);
}

std::size_t addrSize(int family) { return family == AF_INET ? 4 : 16; }

// States in which the socket is a live end of a connection with its creator's uid. Sockets
// in TIME_WAIT or half-open request sockets have no owner (the kernel reports uid 0), and a
// listening socket is no peer.
constexpr uint32_t kPeerStates = (1u << TCP_ESTABLISHED) | (1u << TCP_FIN_WAIT1) |
                                 (1u << TCP_FIN_WAIT2) | (1u << TCP_CLOSE_WAIT) |
                                 (1u << TCP_LAST_ACK) | (1u << TCP_CLOSING);

std::atomic<uint32_t> nextSeq{1};

// Netlink sockets kept between lookups: opening and closing one costs more than the
// question itself. Any thread takes one, asks and gives it back.
class SocketPool {
 public:
  Result<process::Fd> take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        process::Fd fd = std::move(idle_.back());
        idle_.pop_back();
        return fd;
      }
    }
    process::Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!fd.valid()) return ErrnoError("peer lookup: netlink socket", errno);
    // The kernel answers during the send; the time-out only guards against a kernel that
    // never does.
    timeval tv{1, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
  }
  void give(process::Fd fd) {
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(fd));
  }

 private:
  static constexpr std::size_t kMaxIdle = 8;
  std::mutex mu_;
  std::vector<process::Fd> idle_;  // guarded by mu_
};

SocketPool& pool() {
  static SocketPool p;
  return p;
}

// One question on a netlink socket of the pool. answered: the kernel's reply to it was
// read, so nothing of this question is left on the socket and it can be used again.
Result<uid_t> ask(int fd, const Endpoint& local, const Endpoint& remote, bool& answered) {
  // The peer's socket: its own end is remote, its peer is local.
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  uint32_t seq = nextSeq.fetch_add(1, std::memory_order_relaxed);
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.nlh.nlmsg_seq = seq;
  msg.req.sdiag_family = static_cast<uint8_t>(local.family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = kPeerStates;
  msg.req.id.idiag_sport = htons(remote.port);
  msg.req.id.idiag_dport = htons(local.port);
  std::memcpy(msg.req.id.idiag_src, remote.addr, addrSize(remote.family));
  std::memcpy(msg.req.id.idiag_dst, local.addr, addrSize(local.family));
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent =
      ::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  if (sent != static_cast<ssize_t>(sizeof msg)) {
    return ErrnoError("peer lookup: netlink send", sent < 0 ? errno : EIO);
  }

  alignas(nlmsghdr) char buf[8192];
  for (;;) {
    sockaddr_nl from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("peer lookup: netlink receive", errno);
    }
    if (from.nl_pid != 0) continue;  // only the kernel answers
    int len = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_seq != seq) continue;
      answered = true;
      if (h->nlmsg_type == NLMSG_ERROR) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) {
          return Error("peer lookup: truncated netlink error");
        }
        int err = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
        if (err == ENOENT) {
          return Error("peer lookup: no such connection",
                       std::make_error_code(std::errc::no_such_file_or_directory));
        }
        return ErrnoError("peer lookup", err == 0 ? EIO : err);
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return Error("peer lookup: truncated answer");
      }
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // The answer must be the socket asked for, in a state that has an owner.
      bool same = m->idiag_family == local.family && m->id.idiag_sport == htons(remote.port) &&
                  m->id.idiag_dport == htons(local.port) &&
                  std::memcmp(m->id.idiag_src, remote.addr, addrSize(remote.family)) == 0 &&
                  std::memcmp(m->id.idiag_dst, local.addr, addrSize(local.family)) == 0;
      if (!same) return Error("peer lookup: the kernel answered for another socket");
      if (m->idiag_state >= 32 || (kPeerStates & (1u << m->idiag_state)) == 0) {
        return Errorf("peer lookup: socket in TCP state {} has no owner", m->idiag_state);
      }
      return static_cast<uid_t>(m->idiag_uid);
    }
  }
}

}  // namespace

Result<uid_t> LoopbackPeerUid(std::string_view local_addr, std::string_view remote_addr) {
  auto local = parseEndpoint(local_addr);
  if (!local) return local.error();
  auto remote = parseEndpoint(remote_addr);
  if (!remote) return remote.error();
  if (local->family != remote->family) {
    return Error("peer lookup: address families differ");
  }
  if (!isLoopback(*remote)) {
    return Error("peer lookup: " + std::string(remote_addr) + " is not a loopback address");
  }

  auto fd = pool().take();
  if (!fd) return fd.error();
  bool answered = false;
  auto uid = ask(fd->get(), *local, *remote, answered);
  if (answered) pool().give(std::move(*fd));
  return uid;
}

Status ProbeLoopbackPeerUid() {
  process::Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) return ErrnoError("peer probe: socket", errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listener.get(), 1) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return ErrnoError("peer probe: listen", errno);
  }
  // The kernel completes the handshake before any accept; the client's socket is then the
  // peer of the connection as the listener's side would see it.
  process::Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!client.valid()) return ErrnoError("peer probe: socket", errno);
  if (::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return ErrnoError("peer probe: connect", errno);
  }
  sockaddr_in mine{};
  len = sizeof mine;
  if (::getsockname(client.get(), reinterpret_cast<sockaddr*>(&mine), &len) != 0) {
    return ErrnoError("peer probe: getsockname", errno);
  }
  auto text = [](const sockaddr_in& a) {
    char host[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a.sin_port));
  };
  auto uid = LoopbackPeerUid(text(addr), text(mine));
  if (!uid) return uid.error();
  if (*uid != ::geteuid()) {
    return Errorf("peer probe: own socket reported as uid {}, not {}", *uid, ::geteuid());
  }
  return Ok();
}

}  // namespace orvex::platform

#endif
