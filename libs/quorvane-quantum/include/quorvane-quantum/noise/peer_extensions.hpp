// A peer tunnel's handshake extensions: the header form, the extension
// blocks and padding its handshakes carry, the capability bits and ports
// both sides publish, and what this side learnt of the peer's forms.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quorvane-quantum/noise/extensions.hpp"
#include "quorvane-quantum/noise/messages.hpp"

namespace qorv::quantum {

class PeerTunnel;
struct PeerTunnelConfig;

// How this side writes handshakes and what it learnt of the peer's forms:
// header mask, extension blocks, padding, the ports published both ways.
struct ExtensionForms {
  PaddingSetting padding;
  bool mask_forced = false;
  bool mask_on = false;
  ObfuscationMode obfuscation = ObfuscationMode::Off;
  bool init_v2 = false;
  bool resp_v2 = false;
  std::vector<PortRange> own_ports;
  std::optional<std::vector<PortRange>> peer_ports;
  struct SentForm {
    std::uint32_t index = 0;
    bool v2 = false;
    bool used = false;
  };
  std::array<SentForm, 2> sent_forms{};
  enum class Observed : std::uint8_t { Unknown, Plain, Extended } observed = Observed::Unknown;
  bool last_init_block = false;
  bool answering_extended = false;
  std::uint8_t last_type_sent = 0;
  // The port rotation bits (signal and moved) our handshakes carry besides
  // the standing ones.
  std::uint32_t rotation_bits = 0;
};

class PeerExtensions {
 public:
  ObfuscationMode obfuscation() const { return ext_.obfuscation; }
  const PaddingSetting& padding() const { return ext_.padding; }
  void set_extensions(ObfuscationMode mode, const PaddingSetting& padding);
  // Header form: whether outgoing messages are masked.
  bool mask_on() const { return ext_.mask_on; }
  void set_header_form(bool masked);
  // The ports published in the port-range block (empty: none).
  void set_ports(std::vector<PortRange> ports) { ext_.own_ports = std::move(ports); }
  // The port rotation bits (signal and moved) our handshakes carry besides
  // the standing ones.
  void set_rotation_bits(std::uint32_t bits) { ext_.rotation_bits = bits; }
  // Own capability bits 0, 2 and 3.
  std::uint32_t standing_bits() const;
  // Both sides offered inner frames: a new session frames its payloads.
  bool frames_agreed() const;
  const std::optional<std::vector<PortRange>>& peer_ports() const { return ext_.peer_ports; }
  bool initiations_v2() const { return ext_.init_v2; }
  std::uint8_t last_type_sent() const { return ext_.last_type_sent; }

  // The capability bits last received from the peer (0 when none).
  std::uint32_t peer_capability_bits = 0;

 protected:
  explicit PeerExtensions(PeerTunnelConfig& config);

 private:
  // The handshake records which form it answers and what a cookie reply
  // told of the peer; every sender finishes its messages here.
  friend class PeerTunnel;
  friend class PeerHandshake;
  friend class PeerSending;

  PeerTunnel& tunnel();
  const PeerTunnel& tunnel() const;
  // The header mask, when on, over a finished message.
  std::span<std::uint8_t> finish_message(std::span<std::uint8_t> out, std::size_t length);
  std::span<std::uint8_t> finish_handshake_message(std::span<std::uint8_t> out, std::size_t base, bool send_block,
                                                   std::uint32_t bits, bool initiation);
  void read_extensions(std::span<const std::uint8_t> msg, MessageType kind, bool extended,
                       std::uint32_t receiver_index);
  bool initiation_carries_block(bool force, bool explicit_path);

  ExtensionForms ext_;
};

}  // namespace qorv::quantum
