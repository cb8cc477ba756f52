// Choosing an ECHConfig from an ECHConfigList (the TLS ECH draft 13 layout,
// version 0xfe0d).
#include <algorithm>

#include "qorv-core/encoding.hpp"
#include "qorv-transport/ech.hpp"

namespace qorv::transport {
namespace {

constexpr std::uint16_t kVersion = 0xfe0d;
constexpr std::uint16_t kKemX25519 = 0x0020;
constexpr std::uint16_t kKdfSha256 = 0x0001;
constexpr std::uint16_t kAeadAes128Gcm = 0x0001;
constexpr std::uint16_t kAeadAes256Gcm = 0x0002;
constexpr std::uint16_t kAeadChaCha20 = 0x0003;
constexpr std::uint16_t kMandatoryBit = 0x8000;

// A cursor over bytes; every read fails once the bytes run out.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}
  bool empty() const { return data_.empty(); }
  std::optional<std::uint8_t> u8() {
    if (data_.empty()) return std::nullopt;
    auto v = data_[0];
    data_ = data_.subspan(1);
    return v;
  }
  std::optional<std::uint16_t> u16() {
    if (data_.size() < 2) return std::nullopt;
    auto v = static_cast<std::uint16_t>(data_[0] << 8 | data_[1]);
    data_ = data_.subspan(2);
    return v;
  }
  std::optional<std::span<const std::uint8_t>> bytes(std::size_t n) {
    if (data_.size() < n) return std::nullopt;
    auto v = data_.first(n);
    data_ = data_.subspan(n);
    return v;
  }
  // A vector with a one- or two-byte length in front.
  std::optional<std::span<const std::uint8_t>> vec8() {
    auto n = u8();
    return n ? bytes(*n) : std::nullopt;
  }
  std::optional<std::span<const std::uint8_t>> vec16() {
    auto n = u16();
    return n ? bytes(*n) : std::nullopt;
  }

 private:
  std::span<const std::uint8_t> data_;
};

struct Suite {
  std::uint16_t kdf;
  std::uint16_t aead;
};

struct Contents {
  std::uint16_t kem = 0;
  std::vector<Suite> suites;
  std::vector<std::uint16_t> extension_types;
};

// The contents of a 0xfe0d entry; none when they do not parse.
std::optional<Contents> parse_contents(std::span<const std::uint8_t> data) {
  Reader r(data);
  Contents out;
  auto config_id = r.u8();
  auto kem = r.u16();
  auto public_key = r.vec16();
  auto suites = r.vec16();
  if (!config_id || !kem || !public_key || public_key->empty() || !suites || suites->empty() || suites->size() % 4 != 0)
    return std::nullopt;
  out.kem = *kem;
  for (Reader s(*suites); !s.empty();) out.suites.push_back({*s.u16(), *s.u16()});
  auto max_name_length = r.u8();
  auto public_name = r.vec8();
  auto extensions = r.vec16();
  if (!max_name_length || !public_name || public_name->empty() || !extensions || !r.empty()) return std::nullopt;
  for (Reader e(*extensions); !e.empty();) {
    auto type = e.u16();
    if (!type || !e.vec16()) return std::nullopt;
    out.extension_types.push_back(*type);
  }
  return out;
}

bool extensions_usable(std::vector<std::uint16_t> types) {
  // No extension of ECHConfig is known to this client, so any mandatory one
  // rules the entry out.
  if (std::any_of(types.begin(), types.end(), [](std::uint16_t t) { return (t & kMandatoryBit) != 0; })) return false;
  std::sort(types.begin(), types.end());
  return std::adjacent_find(types.begin(), types.end()) == types.end();
}

std::optional<EchProvider> provider_for(std::uint16_t kem, Suite suite) {
  // AEADs the TLS client does not know (and the export-only 0xffff) are
  // passed over before the suite is compared.
  if (suite.aead != kAeadAes128Gcm && suite.aead != kAeadAes256Gcm && suite.aead != kAeadChaCha20) return std::nullopt;
  if (kem != kKemX25519 || suite.kdf != kKdfSha256) return std::nullopt;
  if (suite.aead == kAeadAes128Gcm) return EchProvider::aes128gcm;
  if (suite.aead == kAeadChaCha20) return EchProvider::chacha20poly1305;
  return std::nullopt;
}

}  // namespace

std::vector<std::uint8_t> EchConfig::as_list() const {
  std::vector<std::uint8_t> out;
  out.reserve(entry.size() + 2);
  out.push_back(static_cast<std::uint8_t>(entry.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(entry.size()));
  out.insert(out.end(), entry.begin(), entry.end());
  return out;
}

std::optional<EchConfig> ech_config_from_bytes(std::span<const std::uint8_t> list) {
  Reader outer(list);
  auto entries = outer.vec16();
  if (!entries || !outer.empty()) return std::nullopt;

  // The whole list is read before choosing: a malformed entry anywhere
  // makes the list unreadable.
  std::optional<EchConfig> chosen;
  for (Reader r(*entries); !r.empty();) {
    auto start = r;
    auto version = r.u16();
    auto contents = r.vec16();
    if (!version || !contents) return std::nullopt;
    if (*version != kVersion) continue;
    auto parsed = parse_contents(*contents);
    if (!parsed) return std::nullopt;
    if (chosen || !extensions_usable(parsed->extension_types)) continue;
    for (const auto& suite : parsed->suites) {
      if (auto provider = provider_for(parsed->kem, suite)) {
        auto whole = *start.bytes(4 + contents->size());
        chosen = EchConfig{{whole.begin(), whole.end()}, *provider};
        break;
      }
    }
  }
  return chosen;
}

std::optional<EchConfig> ech_config_from_base64(std::string_view text) {
  auto bytes = core::base64_decode(text);
  if (!bytes) return std::nullopt;
  return ech_config_from_bytes(*bytes);
}

}  // namespace qorv::transport
