/*
 * Carries one qorvctl request to the service over its Unix socket and returns the reply. ipc_call
 * connects with retries until a deadline and checks that the socket directory and the peer belong
 * to root. ipc_exchange then sends one framed envelope and reads frames until a response envelope
 * arrives, declining any re-auth challenge on the way. Failures come back as a TransportError
 * message inside the result.
 */
#include "ipc.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "qorv-core/fd.hpp"
#include "qorv-proto/envelope.hpp"
#include "qorv-proto/frame.hpp"
#include "qorv-proto/wire.hpp"

namespace qorv::ctl {

namespace {

std::string errno_text(int e) { return std::strerror(e); }

TransportError fail(std::string message) { return TransportError{std::move(message)}; }

}  // namespace

// Connect has its own timeout, requests that proto marks as needing the owner get another, and all
// others get the default.
int reply_timeout_secs(const proto::Request& request) {
  if (std::holds_alternative<proto::request::Connect>(request)) return kConnectTimeoutSecs;
  return proto::request_needs_owner(request) ? kOwnerGatedTimeoutSecs : kReplyTimeoutSecs;
}

// SO_RCVTIMEO bounds each blocking receive, not the whole exchange, so a reply that comes after
// challenges can take longer than timeout_secs in total.
IpcResult ipc_exchange(int fd, const proto::Request& request, int timeout_secs) {
  timeval tv{};
  tv.tv_sec = timeout_secs;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
    return std::unexpected(fail("setting read timeout: " + errno_text(errno)));

  // The envelope id is always 0, and ipc_call opens a new connection for each request.
  std::string body = proto::encode_request_envelope(0, request);
  if (auto w = proto::write_frame(fd, body); !w) return std::unexpected(fail("writing request: " + w.error().message));

  for (;;) {
    auto frame = proto::read_frame(fd);
    if (!frame) {
      // timed_out is the receive timeout firing, reported to the user as the service not
      // answering.
      if (frame.error().kind == proto::FrameErrorKind::timed_out)
        return std::unexpected(fail("qorv-service did not answer in time"));
      return std::unexpected(fail("reading response: " + frame.error().message));
    }
    auto json = core::parse_strict(*frame);
    if (!json) return std::unexpected(fail("reading response: " + json.error().message));

    switch (proto::classify_reply_frame(*json)) {
      case proto::ReplyFrameShape::envelope: {
        auto reply = proto::from_json<proto::Envelope<proto::Response>>(*json);
        if (!reply) return std::unexpected(fail("malformed reply frame: " + reply.error().message));
        return std::move(reply->body);
      }
      case proto::ReplyFrameShape::challenge: {
        auto challenge = proto::from_json<proto::ReauthChallenge>(*json);
        if (!challenge) return std::unexpected(fail("malformed re-auth challenge: " + challenge.error().message));
        // The tool cannot prove it is the owner: it declines, and the
        // service answers the request as it sees fit.
        proto::ReauthEvidence decline{proto::ReauthEvidence::Kind::Declined, challenge->nonce, {}};
        // After declining, the loop reads again for the real reply to the original request.
        if (auto w = proto::write_frame(fd, proto::to_text(decline)); !w)
          return std::unexpected(fail("declining re-auth: " + w.error().message));
        continue;
      }
      case proto::ReplyFrameShape::unrecognized:
        return std::unexpected(fail("unrecognized frame shape from qorv-service"));
    }
  }
}

IpcResult ipc_call(const proto::Request& request) {
  const auto deadline = std::chrono::steady_clock::now() + kConnectDeadline;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, kSocketPath.data(), kSocketPath.size());

  core::UniqueFd sock;
  for (;;) {
    // A new socket on each attempt, because a socket whose connect failed is closed and not
    // reused.
    sock.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int err = 0;
    if (!sock) {
      err = errno;
    } else if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      break;
    } else {
      err = errno;
    }
    sock.reset();
    // ENOENT and ECONNREFUSED fail at once; any other error is retried every kConnectPause until
    // kConnectDeadline passes.
    if (err == ENOENT)
      return std::unexpected(fail(fmt::format("qorv-service is not running (no socket at {})", kSocketPath)));
    // A socket file nobody listens on is what a daemon that was killed
    // leaves behind: no use waiting for it.
    if (err == ECONNREFUSED)
      return std::unexpected(fail(fmt::format("qorv-service is not running (nothing listens at {})", kSocketPath)));
    if (std::chrono::steady_clock::now() >= deadline)
      return std::unexpected(fail("could not reach qorv-service: " + errno_text(err)));
    std::this_thread::sleep_for(kConnectPause);
  }

  // The peer must be the root-owned service, and its directory one that no
  // other user could have put a socket into.
  struct stat st {};
  std::string dir(kSocketDir);
  // lstat does not follow a symlink, so a link put in place of the directory fails the S_ISDIR
  // test.
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(fail(fmt::format("lstat({}): {}", dir, errno_text(errno))));
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(sock.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return std::unexpected(fail("getsockopt(SO_PEERCRED): " + errno_text(errno)));
  // All four must hold: a real directory, owned by root, not writable by group or others, and a
  // peer process running as uid 0.
  if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || cred.uid != 0)
    return std::unexpected(fail(fmt::format("the service at {} is not root-owned", dir)));

  // The reply timeout is picked from the request kind just before the exchange.
  return ipc_exchange(sock.get(), request, reply_timeout_secs(request));
}

}  // namespace qorv::ctl
