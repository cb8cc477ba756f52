/*
 * Builds, answers and checks the sealed echo exchange, and runs the client's probe over a UDP
 * socket. A request carries a fresh X25519 public key, a nonce and a sealed body that opens with
 * the transaction id. Both sides derive the same key through echo_key from the X25519 shared
 * secret, the ephemeral public key and the server key. The server seals the txid and the address
 * it observed, and the client opens that answer with the key kept in EchoRequest. ReflexiveAddrs
 * keeps the newest two distinct usable addresses reported this way.
 */
#include "quorvane-disco/echo.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>

#include "quorvane-quantum/crypto/aead.hpp"
#include "quorvane-quantum/crypto/primitives.hpp"

namespace qorv::disco {

namespace crypto = quantum::crypto;

namespace {

constexpr std::string_view kEchoLabel = "ydse rosr d9";
constexpr std::string_view kRequestAd = "qorv echo request";
constexpr std::string_view kResponseAd = "qorv echo response";
constexpr std::size_t kMinResponse = 40;
constexpr std::size_t kMaxResponse = 512;

// Two HMAC steps: the label keys an extract over the shared secret, then "key", the ephemeral
// public key and the server key bind the result to this exchange. Client and server call this with
// the same three inputs, so they reach the same key.
crypto::Secret32 echo_key(const crypto::Secret32& shared, const Key32& eph_public, const Key32& server_key) {
  auto prk = crypto::hmac_blake2s(crypto::as_span(kEchoLabel), {shared.span()});
  return crypto::hmac_blake2s(prk.span(), {crypto::as_span("key"), eph_public, server_key});
}

}  // namespace

std::optional<EchoRequest> build_echo_request(const Key32& server_key, const TxId& txid) {
  auto eph = crypto::x25519_generate();
  const Key32 eph_public = crypto::x25519_public(eph);
  auto shared = crypto::x25519(eph, server_key);
  if (!shared) return std::nullopt;
  EchoRequest r{{}, echo_key(*shared, eph_public, server_key), txid};
  std::uint8_t n = 0;
  crypto::fill_random(std::span(&n, 1));
  Bytes plain(txid.begin(), txid.end());
  // The plaintext is the 12-byte txid plus 28 to 92 random bytes, since n % 65 runs from 0 to 64.
  // For example, n = 200 gives 200 % 65 = 5, so the length is 12 + 5 + 28 = 45.
  plain.resize(12 + n % 65 + 28);
  crypto::fill_random(std::span(plain).subspan(12));
  // Layout: ephemeral public key in bytes 0 to 31, nonce in 32 to 55, then ciphertext and tag from
  // 56.
  r.datagram.resize(32 + 24 + plain.size() + crypto::kAeadTagSize);
  std::copy(eph_public.begin(), eph_public.end(), r.datagram.begin());
  auto nonce = std::span(r.datagram).subspan<32, 24>();
  crypto::fill_random(nonce);
  if (!crypto::xchacha_seal(r.key.span(), nonce, plain, crypto::as_span(kRequestAd), std::span(r.datagram).subspan(56))) {
    return std::nullopt;
  }
  return r;
}

std::optional<SocketAddress> check_echo_response(const EchoRequest& request, std::span<const std::uint8_t> datagram) {
  if (datagram.size() < kMinResponse) return std::nullopt;
  Bytes plain(datagram.size() - 24 - crypto::kAeadTagSize);
  if (!crypto::xchacha_open(request.key.span(), datagram.subspan<0, 24>(), datagram.subspan(24),
                            crypto::as_span(kResponseAd), plain)) {
    return std::nullopt;
  }
  // The plaintext must hold the txid and the 18-byte wire address. A txid that differs, as in an
  // answer to another request, is refused.
  if (plain.size() < 30 || !std::equal(request.txid.begin(), request.txid.end(), plain.begin())) return std::nullopt;
  return read_wire_address(std::span(plain).subspan<12, 18>());
}

std::optional<Bytes> answer_echo_request(const crypto::Secret32& server_secret, const Key32& server_key,
                                         std::span<const std::uint8_t> request, const SocketAddress& observed) {
  // This minimum leaves at least 12 plaintext bytes, so copying the txid below stays in range.
  if (request.size() < 32 + 24 + crypto::kAeadTagSize + 12) return std::nullopt;
  Key32 eph_public{};
  std::copy_n(request.begin(), 32, eph_public.begin());
  auto shared = crypto::x25519(server_secret, eph_public);
  if (!shared) return std::nullopt;
  const auto key = echo_key(*shared, eph_public, server_key);
  Bytes plain(request.size() - 56 - crypto::kAeadTagSize);
  if (!crypto::xchacha_open(key.span(), request.subspan<32, 24>(), request.subspan(56), crypto::as_span(kRequestAd),
                            plain)) {
    return std::nullopt;
  }
  // The answer repeats only the txid, dropping the padding, and appends the observed address in
  // wire form. Its layout is nonce, then ciphertext.
  Bytes answer_plain(plain.begin(), plain.begin() + 12);
  auto w = wire_address(observed);
  answer_plain.insert(answer_plain.end(), w.begin(), w.end());
  Bytes out(24 + answer_plain.size() + crypto::kAeadTagSize);
  auto nonce = std::span(out).subspan<0, 24>();
  crypto::fill_random(nonce);
  if (!crypto::xchacha_seal(key.span(), nonce, answer_plain, crypto::as_span(kResponseAd), std::span(out).subspan(24))) {
    return std::nullopt;
  }
  return out;
}

std::optional<SocketAddress> echo_probe_reflexive_addr(int fd, const SocketAddress& server, const Key32& server_key,
                                                       std::chrono::milliseconds wait, int cancel_fd) {
  TxId txid{};
  crypto::fill_random(txid);
  auto request = build_echo_request(server_key, txid);
  if (!request) return std::nullopt;
  sockaddr_storage to{};
  const socklen_t to_len = server.to_sockaddr(to);
  // A failed send, a timeout, a poll error, a foreign source or a bad answer each use up one of
  // the two attempts.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (sendto(fd, request->datagram.data(), request->datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), to_len) < 0) {
      continue;
    }
    std::array<pollfd, 2> p{pollfd{fd, POLLIN, 0}, pollfd{cancel_fd, POLLIN, 0}};
    if (poll(p.data(), cancel_fd < 0 ? 1 : 2, static_cast<int>(wait.count())) <= 0) continue;
    // Any event on cancel_fd ends the probe. It is checked before the socket, so a cancel wins
    // over a waiting answer.
    if (p[1].revents != 0) return std::nullopt;
    if ((p[0].revents & POLLIN) == 0) continue;
    // One byte over kMaxResponse, so an oversized datagram shows as n > kMaxResponse and is
    // skipped instead of read truncated.
    std::array<std::uint8_t, kMaxResponse + 1> buf{};
    sockaddr_storage from{};
    socklen_t from_len = sizeof(from);
    const ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n <= 0 || static_cast<std::size_t>(n) > kMaxResponse) continue;
    auto source = SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&from));
    // Both sides are normalized, so an IPv4-mapped form of the server's address still matches.
    if (!source || !(normalized(*source) == normalized(server))) continue;
    if (auto seen = check_echo_response(*request, std::span(buf).first(static_cast<std::size_t>(n)))) return seen;
  }
  return std::nullopt;
}

bool ReflexiveAddrs::note(const SocketAddress& raw) {
  const SocketAddress a = normalized(raw);
  // Only port 0 and the unusable class are refused here. Loopback and link-local addresses pass.
  if (a.port == 0 || address_class(a.ip) == AddressClass::unusable) return false;
  if (std::find(addrs_.begin(), addrs_.end(), a) != addrs_.end()) return false;
  // Holding A and B, noting C gives B, C. Noting B again returns false and leaves the order as it
  // is.
  if (addrs_.size() == 2) addrs_.pop_front();
  addrs_.push_back(a);
  return true;
}

}  // namespace qorv::disco
