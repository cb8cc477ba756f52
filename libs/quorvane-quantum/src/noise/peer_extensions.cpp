// A peer tunnel's handshake extensions: the blocks, padding and header mask
// its messages carry, and what the peer's messages said.
#include <algorithm>

#include "quorvane-log/log.hpp"
#include "quorvane-quantum/crypto/primitives.hpp"
#include "quorvane-quantum/noise/peer_tunnel.hpp"

namespace qorv::quantum {

namespace c = crypto;

namespace {
constexpr const char* kExtensionsTarget = "qorv::net::noise";

// Masking starts on only when forced, and forced masking also turns on v2 initiations; the port
// list is moved out of config.
ExtensionForms make_forms(PeerTunnelConfig& config) {
  ExtensionForms f;
  f.padding = config.padding;
  f.mask_forced = config.mask_forced;
  f.mask_on = config.mask_forced;
  f.obfuscation = config.obfuscation;
  f.init_v2 = config.trailer_v2 || config.mask_forced;
  f.own_ports = std::move(config.ports);
  return f;
}

}  // namespace

PeerExtensions::PeerExtensions(PeerTunnelConfig& config) : ext_(make_forms(config)) {}

std::uint32_t PeerExtensions::standing_bits() const {
  const PeerTunnel& t = tunnel();
  std::uint32_t bits =
      (ext_.obfuscation != ObfuscationMode::Off || t.pq_mode_ == PqMode::Require) ? capability::kInnerFrames : 0u;
  // A device ready for port rotation echoes probes: the peer may probe.
  if (t.frames_.probe_echo) bits |= capability::kRotationSignal;
  return bits | ext_.rotation_bits;
}

void PeerExtensions::set_extensions(ObfuscationMode mode, const PaddingSetting& padding) {
  ext_.obfuscation = mode;
  ext_.padding = padding;
}

// Example in Auto with no observed form: an unforced initiation carries the block; a forced retry
// without an explicit path then flips to plain, and the next one flips back.
bool PeerExtensions::initiation_carries_block(bool force, bool explicit_path) {
  PeerTunnel& t = tunnel();
  bool block = false;
  if (t.pq_mode_ == PqMode::Require) {
    block = true;
  } else {
    switch (ext_.obfuscation) {
      case ObfuscationMode::Off: block = false; break;
      case ObfuscationMode::Required: block = true; break;
      case ObfuscationMode::Auto:
        if (ext_.mask_forced || ext_.observed == ExtensionForms::Observed::Extended) block = true;
        else if (ext_.observed == ExtensionForms::Observed::Plain) block = false;
        // Until the peer answers, retries alternate between the two forms.
        else block = (force && !explicit_path) ? !ext_.last_init_block : true;
        break;
    }
  }
  ext_.last_init_block = block;
  return block;
}

std::span<std::uint8_t> PeerExtensions::finish_handshake_message(std::span<std::uint8_t> out, std::size_t base,
                                                                 bool send_block, std::uint32_t bits, bool initiation) {
  PeerTunnel& t = tunnel();
  std::span<std::uint8_t> mac2 = out.subspan(base - 16, 16);
  auto mac2_zero = [&] { return std::all_of(mac2.begin(), mac2.end(), [](std::uint8_t b) { return b == 0; }); };
  // With masking on, an all-zero mac2 is replaced by random bytes; a set mac2 is kept.
  if (ext_.mask_on && mac2_zero()) c::fill_random(mac2);
  std::size_t length = base;
  // A message meant to stay plain gets neither blocks nor padding.
  const bool active = send_block && t.handshake().keys().static_static &&
                      (ext_.obfuscation != ObfuscationMode::Off || t.pq_mode_ == PqMode::Require);
  if (active) {
    if (ext_.padding.enabled && ext_.padding.max > 0 && mac2_zero()) c::fill_random(mac2);
    const bool v2 = initiation ? ext_.init_v2 : ext_.resp_v2;
    const std::vector<PortRange>* ports = ext_.own_ports.empty() ? nullptr : &ext_.own_ports;
    std::size_t end =
        write_extension_blocks(out, base, *t.handshake().keys().static_static, v2, standing_bits() | bits, ports);
    if (initiation) {
      if (v2) apply_trailer(out, base, end, *t.handshake().keys().static_static);
      const std::uint32_t index = load_le32(out.data() + 4);
      // sent_forms records for the last two initiation indices whether they went out in v2; a
      // repeated index is updated in place, a new one pushes the older entry out. read_extensions
      // checks this record.
      if (ext_.sent_forms[0].used && ext_.sent_forms[0].index == index) {
        ext_.sent_forms[0].v2 = v2;
      } else if (ext_.sent_forms[1].used && ext_.sent_forms[1].index == index) {
        ext_.sent_forms[1].v2 = v2;
      } else {
        ext_.sent_forms[1] = ext_.sent_forms[0];
        ext_.sent_forms[0] = {index, v2, true};
      }
    } else if (peer_capability_bits == 0) {
      // A peer that sent no block gets nothing readable back.
      c::fill_random(out.subspan(base, end - base));
    } else if (v2) {
      apply_trailer(out, base, end, *t.handshake().keys().static_static);
    }
    length = end;
    std::size_t pad = draw_padding_length(ext_.padding);
    // Padding is added after the blocks only if the buffer holds it.
    if (pad > 0 && out.size() >= length + pad) {
      c::fill_random(out.subspan(length, pad));
      length += pad;
    }
  }
  // The first byte is recorded before finish_message masks it.
  ext_.last_type_sent = out[0];
  return finish_message(out, length);
}

void PeerExtensions::read_extensions(std::span<const std::uint8_t> msg, MessageType kind, bool extended,
                                     std::uint32_t receiver_index) {
  PeerTunnel& t = tunnel();
  // In Auto without PQ Require, each received message's form steers the next
  // initiation_carries_block.
  if (ext_.obfuscation == ObfuscationMode::Auto && t.pq_mode_ != PqMode::Require)
    ext_.observed = extended ? ExtensionForms::Observed::Extended : ExtensionForms::Observed::Plain;
  const std::size_t base = base_size(kind);
  ExtensionsRead r;
  // Without the static-static key or room for a capability block, r stays empty and the peer's
  // bits are cleared below.
  if (t.handshake().keys().static_static && msg.size() >= base + kCapabilityBlockSize)
    r = read_extension_blocks(msg, base, *t.handshake().keys().static_static);
  if (kind == MessageType::Initiation) {
    // A response mirrors the v2 form of the peer's initiation block.
    ext_.resp_v2 = r.block && r.v2;
  } else if (r.block && !r.v2) {
    for (const auto& f : ext_.sent_forms) {
      if (f.used && f.index == receiver_index && f.v2) {
        // Answered in the v1 form an initiation that went out in v2: not
        // taken.
        peer_capability_bits = 0;
        ext_.peer_ports.reset();
        return;
      }
    }
  }
  if (!r.block) {
    peer_capability_bits = 0;
    return;
  }
  peer_capability_bits = r.bits;
  ext_.peer_ports = std::move(r.ports);
  // Once the peer sends a v2 block, this side's initiations use v2 from then on.
  if (r.v2) ext_.init_v2 = true;
}

std::span<std::uint8_t> PeerExtensions::finish_message(std::span<std::uint8_t> out, std::size_t length) {
  PeerTunnel& t = tunnel();
  auto msg = out.first(length);
  if (ext_.mask_on) apply_mask(msg, t.handshake().keys().send_mask);
  return msg;
}

void PeerExtensions::set_header_form(bool masked) {
  PeerTunnel& t = tunnel();
  // A forced mask cannot be switched off, and an unchanged form returns early so only real changes
  // are logged.
  if (ext_.mask_forced || masked == ext_.mask_on) return;
  ext_.mask_on = masked;
  QORV_DEBUG(kExtensionsTarget, "Header form changed", {"peer", t.label_}, {"form", masked ? "Obfuscated" : "Plain"});
}

bool PeerExtensions::frames_agreed() const {
  // Inner frames count as agreed only when both this side and the peer advertise them.
  return (standing_bits() & capability::kInnerFrames) && (peer_capability_bits & capability::kInnerFrames);
}

}  // namespace qorv::quantum
