/*
 * Implements the relay's half of the handshake for tests. on_client_hello decodes the ClientHello
 * frame, opens its box with the relay secret and the client's key, and reads the base64 ticket and
 * accept ids from the JSON. It answers with a ServerHello that seals fixed server info. It then
 * derives session keys from the same inputs as the client and installs them with the directions
 * swapped: it sends with s2c and receives with c2s.
 */
#include "support/relay_side.hpp"

#include "qorv-core/encoding.hpp"
#include "qorv-core/json.hpp"
#include "quorvane-quantum/crypto/primitives.hpp"

namespace qorv::meet::test {

RelaySide::RelaySide(const quantum::crypto::Secret32& secret) : pair_(nacl_public_key(secret)) {}

std::expected<RelaySide::Hello, std::string> RelaySide::on_client_hello(std::span<const std::uint8_t> message,
                                                                        std::optional<Nonce24> nonce) {
  auto f = decode_frame(message);
  if (!f) return std::unexpected(to_string(f.error()));
  auto* hello = std::get_if<frame::ClientHello>(&*f);
  if (hello == nullptr) return std::unexpected("not a client hello");
  auto box_key = nacl_box_key(pair_.secret, hello->key);
  if (!box_key) return std::unexpected("weak client key");
  auto plain = box_open(*box_key, hello->nonce, hello->data);
  if (!plain) return std::unexpected("client hello does not open");
  auto json = core::parse_strict({reinterpret_cast<const char*>(plain->data()), plain->size()});
  if (!json) return std::unexpected("client hello is not JSON");
  Hello out;
  auto ticket = core::base64_decode(json->value("ticket", ""));
  if (!ticket) return std::unexpected("ticket is not base64");
  out.ticket = *ticket;
  // A missing accept_from gives an empty list; each entry must decode to exactly 32 bytes.
  for (const auto& id : json->value("accept_from", core::Json::array())) {
    auto b = core::base64_decode_exact<32>(id.get<std::string>());
    if (!b) return std::unexpected("accept id is not 32 bytes");
    out.accept.push_back(*b);
  }
  Nonce24 server_nonce{};
  // A forced nonce lets a test act as a relay that reuses the client's nonce.
  if (nonce) {
    server_nonce = *nonce;
  } else {
    quantum::crypto::fill_random(server_nonce);
  }
  const std::string info = R"({"version":1,"token_bucket_bps":1000000})";
  out.reply = encode_frame(frame::ServerHello{server_nonce, box_seal(*box_key, server_nonce, core::as_bytes(info))});
  auto shared = quantum::crypto::x25519(pair_.secret, hello->key);
  if (!shared) return std::unexpected("weak shared secret");
  auto keys = session_keys(*shared, hello->key, pair_.public_key, hello->nonce, server_nonce);
  // Each hello installs fresh ciphers, so both counters restart.
  send_ = RecordCipher(keys.s2c);
  receive_ = RecordCipher(keys.c2s);
  return out;
}

}  // namespace qorv::meet::test
