// The relay's half of a meet session, for tests and the test relay: names
// its key, opens the client's hello, answers with its own and then seals and
// opens records with the directions swapped.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "quorvane-meet/session.hpp"

namespace qorv::meet::test {

class RelaySide {
 public:
  explicit RelaySide(const quantum::crypto::Secret32& secret);
  const Key32& public_key() const { return pair_.public_key; }

  Bytes server_key_frame() const { return encode_frame(frame::ServerKey{pair_.public_key}); }

  struct Hello {
    Bytes ticket;
    std::vector<Key32> accept;
    Bytes reply;  // the ServerHello frame
  };
  // Opens the client hello and derives the keys. `nonce` forces the server
  // hello's nonce (a misbehaving relay).
  std::expected<Hello, std::string> on_client_hello(std::span<const std::uint8_t> message,
                                                    std::optional<Nonce24> nonce = std::nullopt);

  RecordCipher& send() { return send_; }
  RecordCipher& receive() { return receive_; }

 private:
  BoxKeyPair pair_;
  RecordCipher send_;
  RecordCipher receive_;
};

}  // namespace qorv::meet::test
