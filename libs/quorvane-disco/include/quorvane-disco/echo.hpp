// The echo probe: a sealed request to a meet server's echo port, answered
// with the address and port the server saw it come from (this device's
// address outside its NAT), and the device's own such addresses.
#pragma once

#include <chrono>
#include <deque>
#include <optional>

#include "quorvane-disco/messages.hpp"

namespace qorv::disco {

struct EchoRequest {
  Bytes datagram;
  quantum::crypto::Secret32 key;  // opens the answer
  TxId txid{};
};

// None when the server key gives an all-zero shared secret.
std::optional<EchoRequest> build_echo_request(const Key32& server_key, const TxId& txid);
// The observed address of an answer to `request`, or none.
std::optional<SocketAddress> check_echo_response(const EchoRequest& request, std::span<const std::uint8_t> datagram);
// The server's half: the answer to a request that came from `observed`.
std::optional<Bytes> answer_echo_request(const quantum::crypto::Secret32& server_secret, const Key32& server_key,
                                         std::span<const std::uint8_t> request, const SocketAddress& observed);

// Sends a request from the UDP socket `fd` and waits up to `wait` for the
// answer, twice at most. A readable `cancel_fd` (an eventfd, say) ends the
// wait at once with none.
std::optional<SocketAddress> echo_probe_reflexive_addr(int fd, const SocketAddress& server, const Key32& server_key,
                                                       std::chrono::milliseconds wait = std::chrono::seconds(3),
                                                       int cancel_fd = -1);

// The device's own addresses as echo servers saw them: the newest two.
class ReflexiveAddrs {
 public:
  // True when `a` is new and usable (the caller then rebuilds its own
  // candidate list and sends a fresh note).
  bool note(const SocketAddress& a);
  const std::deque<SocketAddress>& list() const { return addrs_; }

 private:
  std::deque<SocketAddress> addrs_;
};

}  // namespace qorv::disco
