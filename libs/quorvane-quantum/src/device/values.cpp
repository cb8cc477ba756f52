/*
 * Parses and prints the text forms of device settings: keys in hex or base64, port sets, padding
 * ranges, durations, modes, allowed IPs and the dial memory record. Parsers return std::expected
 * carrying a DeviceError kind, and value_error_text turns a kind into its message. Keys are
 * decoded straight into a caller's span, and base64 goes through a scratch buffer first. Dial
 * memory stores ports and an MTU against day numbers from unix_day_today. It clamps those days
 * when parsing and prunes them when printing.
 */
#include "quorvane-quantum/device/values.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>

#include <sodium.h>

#include "qorv-core/encoding.hpp"
#include "qorv-core/ip_prefix.hpp"
#include "qorv-core/text.hpp"
#include "quorvane-quantum/crypto/secret.hpp"
#include "key_text.hpp"

namespace qorv::quantum::device {

namespace {

std::unexpected<DeviceError> invalid(DeviceErrorKind kind) { return std::unexpected(DeviceError::value(kind)); }

}  // namespace

// PortSet errors carry their own text from validate_port_ranges. Any kind not listed yields an
// empty string.
std::string value_error_text(const DeviceError& error) {
  switch (error.kind) {
    case DeviceErrorKind::KeyCharacter: return "Illegal character in key";
    case DeviceErrorKind::KeySize: return "Illegal key size";
    case DeviceErrorKind::ReplyKeyHex: return "invalid hex key";
    case DeviceErrorKind::ReplyKeyBase64: return "invalid base64 key";
    case DeviceErrorKind::ReplyKeyLength: return "invalid key length";
    case DeviceErrorKind::PortRangeStart: return "invalid port range start";
    case DeviceErrorKind::PortRangeEnd: return "invalid port range end";
    case DeviceErrorKind::Port: return "invalid port";
    case DeviceErrorKind::PaddingEmpty: return "padding range cannot be empty";
    case DeviceErrorKind::PaddingMin: return "invalid padding min";
    case DeviceErrorKind::PaddingMax: return "invalid padding max";
    case DeviceErrorKind::PaddingSize: return "invalid padding size";
    case DeviceErrorKind::PaddingOrder: return "padding min must be less than or equal to max";
    case DeviceErrorKind::DurationEmpty: return "duration cannot be empty";
    case DeviceErrorKind::Duration: return "invalid duration";
    case DeviceErrorKind::DurationZero: return "duration must be greater than zero";
    case DeviceErrorKind::DurationTooLarge: return "duration is too large";
    case DeviceErrorKind::PqMode: return "invalid post-quantum mode";
    case DeviceErrorKind::ObfuscationMode: return "invalid obfuscation mode";
    case DeviceErrorKind::PortSet: return error.text;
    default: return {};
  }
}

IpNetwork IpNetwork::masked(const IpAddress& addr, std::uint8_t prefix) {
  IpNetwork n{addr, prefix};
  unsigned bits = addr.v6 ? 128 : 32;
  if (prefix > bits) n.prefix = static_cast<std::uint8_t>(prefix = static_cast<std::uint8_t>(bits));
  for (unsigned i = 0; i < bits / 8; ++i) {
    unsigned first = i * 8;
    if (first >= prefix) {
      n.addr.bytes[i] = 0;
    } else if (first + 8 > prefix) {
      n.addr.bytes[i] &= static_cast<std::uint8_t>(0xFF << (8 - (prefix - first)));
    }
  }
  // An IPv4 network uses only the first four bytes, so the rest are zeroed whatever the input
  // held.
  if (!addr.v6) std::fill(n.addr.bytes.begin() + 4, n.addr.bytes.end(), 0);
  return n;
}

std::string IpNetwork::to_string() const { return addr.to_string() + "/" + std::to_string(prefix); }

std::string PortSet::to_string() const {
  std::string out;
  for (const auto& [a, b] : intervals) {
    if (!out.empty()) out += ", ";
    out += std::to_string(a);
    if (b != a) out += "-" + std::to_string(b);
  }
  return out;
}

std::size_t PortSet::count() const {
  std::size_t n = 0;
  // Intervals are inclusive, so 80-80 counts 1. The cast happens before adding 1, so 0-65535
  // counts 65536.
  for (const auto& [a, b] : intervals) n += static_cast<std::size_t>(b - a) + 1;
  return n;
}

std::string Padding::to_string() const {
  return min == max ? std::to_string(min) : std::to_string(min) + "-" + std::to_string(max);
}

// Accepts an optional '+' and then decimal digits only. Empty input and values above max are
// rejected. Overflow check with max 255: for "256", v is 25 when d=6, and (255-6)/10 is 24, so
// 25>24 rejects it; "255" passes, since 25>25 is false.
std::optional<std::uint64_t> parse_unsigned(std::string_view s, std::uint64_t max) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned d = static_cast<unsigned>(c - '0');
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Only the exact lowercase words are accepted.
std::optional<bool> parse_bool(std::string_view s) {
  if (s == "true") return true;
  if (s == "false") return false;
  return std::nullopt;
}

static bool all_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

namespace {

// 64 hex digits (checked by the caller) straight into `out`.
void hex_key_into(std::string_view s, std::span<std::uint8_t, 32> out) {
  // (c | 0x20) lowercases a letter, so 'A' and 'a' both give 10. Any character that is not hex
  // would produce garbage, hence the caller's check.
  auto nibble = [](char c) { return static_cast<std::uint8_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10); };
  for (std::size_t i = 0; i < 32; ++i) out[i] = static_cast<std::uint8_t>(nibble(s[2 * i]) << 4 | nibble(s[2 * i + 1]));
}

enum class Base64Key : std::uint8_t { ok, bad_text, bad_length };

// Base64 of a key straight into `out`, through a scratch buffer one byte
// larger than a key (so that 33 bytes read as a wrong length) that is wiped
// whatever the outcome.
Base64Key base64_key_into(std::string_view s, int variant, std::span<std::uint8_t, 32> out) {
  // libsodium reads a byte from 0x80 up as the digit 63.
  if (std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
    return Base64Key::bad_text;
  crypto::Secret<33> scratch;
  std::size_t len = 0;
  const char* end = nullptr;
  // end must land on the last character, so trailing text fails. At most 33 decoded bytes fit the
  // scratch buffer.
  if (sodium_base642bin(scratch.data(), scratch.size(), s.data(), s.size(), nullptr, &len, &end, variant) != 0 ||
      end != s.data() + s.size())
    return Base64Key::bad_text;
  // A text that decodes cleanly to any size other than 32 is a length error.
  if (len != 32) return Base64Key::bad_length;
  std::copy_n(scratch.data(), 32, out.begin());
  return Base64Key::ok;
}

}  // namespace

// The length picks the format: 64 means hex, 43 means unpadded base64 and 44 means padded base64.
// Every base64 failure is reported as KeyCharacter, and any other length as KeySize. No trimming
// happens here.
std::expected<void, DeviceError> read_key32(std::string_view s, std::span<std::uint8_t, 32> out) {
  if (s.size() == 64) {
    if (!all_hex(s)) return invalid(DeviceErrorKind::KeyCharacter);
    hex_key_into(s, out);
    return {};
  }
  if (s.size() == 43 || s.size() == 44) {
    const int variant = s.size() == 43 ? sodium_base64_VARIANT_ORIGINAL_NO_PADDING : sodium_base64_VARIANT_ORIGINAL;
    if (base64_key_into(s, variant, out) != Base64Key::ok) return invalid(DeviceErrorKind::KeyCharacter);
    return {};
  }
  return invalid(DeviceErrorKind::KeySize);
}

std::expected<Key32, DeviceError> parse_key32(std::string_view s) {
  Key32 k{};
  if (auto r = read_key32(s, k); !r) return std::unexpected(std::move(r.error()));
  return k;
}

// Unlike read_key32, this trims first, uses the padded variant for both base64 lengths, and tells
// bad text apart from a bad decoded length.
std::expected<void, DeviceError> read_reply_key(std::string_view s, std::span<std::uint8_t, 32> out) {
  s = core::trim(s);
  if (s.size() == 64) {
    if (!all_hex(s)) return invalid(DeviceErrorKind::ReplyKeyHex);
    hex_key_into(s, out);
    return {};
  }
  if (s.size() == 43 || s.size() == 44) {
    switch (base64_key_into(s, sodium_base64_VARIANT_ORIGINAL, out)) {
      case Base64Key::ok: return {};
      case Base64Key::bad_text: return invalid(DeviceErrorKind::ReplyKeyBase64);
      case Base64Key::bad_length: return invalid(DeviceErrorKind::ReplyKeyLength);
    }
  }
  // Every other length is reported as a length error.
  return invalid(DeviceErrorKind::ReplyKeyLength);
}

std::expected<Key32, DeviceError> parse_reply_key(std::string_view s) {
  Key32 k{};
  if (auto r = read_reply_key(s, k); !r) return std::unexpected(std::move(r.error()));
  return k;
}

std::string key_hex(const Key32& key) { return core::hex_encode(key); }

// Comma-separated items, each a single port or a "lo-hi" range. Blank items are skipped, so "" and
// "," give an empty set. Example: "80, 443-445" gives (80,80) and (443,445). Order, overlap and
// empty-set rules are left to validate_port_ranges.
std::expected<PortSet, DeviceError> parse_port_set(std::string_view s) {
  PortSet set;
  while (true) {
    auto comma = s.find(',');
    std::string_view item = core::trim(s.substr(0, comma));
    if (!item.empty()) {
      std::uint16_t a, b;
      if (auto dash = item.find('-'); dash != std::string_view::npos) {
        auto lo = parse_u16(core::trim(item.substr(0, dash)));
        if (!lo) return invalid(DeviceErrorKind::PortRangeStart);
        auto hi = parse_u16(core::trim(item.substr(dash + 1)));
        if (!hi) return invalid(DeviceErrorKind::PortRangeEnd);
        a = *lo;
        b = *hi;
      } else {
        auto p = parse_u16(item);
        if (!p) return invalid(DeviceErrorKind::Port);
        a = b = *p;
      }
      set.intervals.emplace_back(a, b);
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  if (auto error = validate_port_ranges(set.intervals)) return std::unexpected(DeviceError::message(DeviceErrorKind::PortSet, std::string(*error)));
  return set;
}

// "64" gives 64-64 and "40-100" gives 40-100, while "100-40" fails with PaddingOrder.
std::expected<Padding, DeviceError> parse_padding(std::string_view s) {
  s = core::trim(s);
  if (s.empty()) return invalid(DeviceErrorKind::PaddingEmpty);
  Padding p;
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    auto lo = parse_u16(core::trim(s.substr(0, dash)));
    if (!lo) return invalid(DeviceErrorKind::PaddingMin);
    auto hi = parse_u16(core::trim(s.substr(dash + 1)));
    if (!hi) return invalid(DeviceErrorKind::PaddingMax);
    p = {*lo, *hi};
  } else {
    auto v = parse_u16(s);
    if (!v) return invalid(DeviceErrorKind::PaddingSize);
    p = {*v, *v};
  }
  if (p.min > p.max) return invalid(DeviceErrorKind::PaddingOrder);
  return p;
}

static std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Trimmed and lowercased. "off" and "auto" are kinds of their own; otherwise leading digits are
// followed by one unit, and a bare number means seconds. Example: "90m" gives 90 × 60000 =
// 5,400,000 ms. "1.5s" fails because its unit reads ".5s".
std::expected<DurationValue, DeviceError> parse_duration(std::string_view text) {
  std::string s = lower(core::trim(text));
  if (s.empty()) return invalid(DeviceErrorKind::DurationEmpty);
  if (s == "off") return DurationValue{DurationValue::Kind::Off, 0};
  if (s == "auto") return DurationValue{DurationValue::Kind::Auto, 0};
  std::size_t digits = 0;
  while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
  if (digits == 0) return invalid(DeviceErrorKind::Duration);
  std::string_view unit = std::string_view(s).substr(digits);
  std::uint64_t scale;
  if (unit.empty() || unit == "s") scale = 1000;
  else if (unit == "ms") scale = 1;
  else if (unit == "m") scale = 60'000;
  else if (unit == "h") scale = 3'600'000;
  else return invalid(DeviceErrorKind::Duration);
  auto n = parse_u64(std::string_view(s).substr(0, digits));
  // The digits are already checked, so a failure here is reported as too large.
  if (!n) return invalid(DeviceErrorKind::DurationTooLarge);
  if (*n == 0) return invalid(DeviceErrorKind::DurationZero);
  // Guards the multiplication: a count whose product with scale would exceed 64 bits is rejected.
  if (*n > ~std::uint64_t{0} / scale) return invalid(DeviceErrorKind::DurationTooLarge);
  return DurationValue{DurationValue::Kind::Millis, *n * scale};
}

std::expected<PqMode, DeviceError> parse_pq_mode(std::string_view s) {
  std::string v = lower(core::trim(s));
  if (v == "off") return PqMode::Off;
  if (v == "respond") return PqMode::Respond;
  if (v == "require") return PqMode::Require;
  return invalid(DeviceErrorKind::PqMode);
}

std::expected<ObfuscationMode, DeviceError> parse_obfuscation_mode(std::string_view s) {
  std::string v = lower(core::trim(s));
  if (v == "off") return ObfuscationMode::Off;
  if (v == "auto") return ObfuscationMode::Auto;
  // Three spellings map to Required.
  if (v == "required" || v == "force" || v == "on") return ObfuscationMode::Required;
  return invalid(DeviceErrorKind::ObfuscationMode);
}

std::string_view pq_mode_name(PqMode m) {
  switch (m) {
    case PqMode::Off: return "off";
    case PqMode::Respond: return "respond";
    case PqMode::Require: return "require";
  }
  // Reached only for a value outside the enumerators.
  return "off";
}

std::string_view obfuscation_mode_name(ObfuscationMode m) {
  switch (m) {
    case ObfuscationMode::Off: return "off";
    case ObfuscationMode::Auto: return "auto";
    case ObfuscationMode::Required: return "required";
  }
  return "off";
}

std::optional<std::pair<IpAddress, std::uint8_t>> parse_allowed_ip(std::string_view s) {
  auto prefix = core::parse_ip_prefix(s, core::PrefixLength::any_digits);
  if (!prefix) return std::nullopt;
  return std::make_pair(prefix->address, prefix->length);
}

// Whole days since the Unix epoch; a clock set before the epoch gives 0.
std::uint32_t unix_day_today() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return secs.count() < 0 ? 0 : static_cast<std::uint32_t>(secs.count() / 86400);
}

namespace {

// Items are "port@day" joined by '+', and an empty string is an empty list. One malformed item, or
// port 0, rejects the whole list.
std::optional<std::vector<DialMemory::Item>> parse_port_list(std::string_view s) {
  std::vector<DialMemory::Item> items;
  if (s.empty()) return items;
  while (true) {
    auto plus = s.find('+');
    std::string_view item = s.substr(0, plus);
    auto at = item.find('@');
    if (at == std::string_view::npos) return std::nullopt;
    auto port = parse_u16(item.substr(0, at));
    auto day = parse_u32(item.substr(at + 1));
    if (!port || *port == 0 || !day) return std::nullopt;
    items.push_back({*port, *day});
    if (plus == std::string_view::npos) break;
    s.remove_prefix(plus + 1);
  }
  return items;
}

std::string port_list(const std::vector<DialMemory::Item>& items) {
  std::string out;
  for (const auto& i : items) {
    if (!out.empty()) out += "+";
    out += std::to_string(i.port) + "@" + std::to_string(i.day);
  }
  return out;
}

// Reads "v1;good:L;bad:L;ho:N", or "v2" with a fifth field "mtu:V@D" that may be empty. Any
// malformed field rejects the record, and DialMemory::parse then falls back to an empty
// DialMemory.
std::optional<DialMemory> parse_dial_memory(std::string_view text, std::uint32_t today) {
  std::vector<std::string_view> fields;
  text = core::trim(text);
  while (true) {
    auto semi = text.find(';');
    fields.push_back(text.substr(0, semi));
    if (semi == std::string_view::npos) break;
    text.remove_prefix(semi + 1);
  }
  if (fields.empty()) return std::nullopt;
  bool v2 = fields[0] == "v2";
  if (!v2 && fields[0] != "v1") return std::nullopt;
  if (fields.size() != (v2 ? 5u : 4u)) return std::nullopt;
  if (!fields[1].starts_with("good:") || !fields[2].starts_with("bad:") || !fields[3].starts_with("ho:"))
    return std::nullopt;
  auto good = parse_port_list(fields[1].substr(5));
  auto bad = parse_port_list(fields[2].substr(4));
  auto ho = parse_u32(fields[3].substr(3));
  if (!good || !bad || !ho) return std::nullopt;
  DialMemory m;
  // Keeps the first two good ports; a day in the future is pulled back to today.
  for (const auto& g : *good) {
    if (m.good.size() == 2) break;
    m.good.push_back({g.port, std::min(g.day, today)});
  }
  // Keeps up to six bad ports whose day is not past, capped at a week ahead. Example: with
  // today=20000, day 20010 becomes 20007, and day 19999 is dropped.
  for (const auto& b : *bad) {
    if (m.bad.size() == 6) break;
    if (b.day >= today) m.bad.push_back({b.port, static_cast<std::uint32_t>(std::min<std::uint64_t>(b.day, std::uint64_t{today} + 7))});
  }
  // A hold day in the past is ignored, and a future one is capped three days ahead.
  if (*ho >= today) m.hold_day = static_cast<std::uint32_t>(std::min<std::uint64_t>(*ho, std::uint64_t{today} + 3));
  if (v2) {
    if (!fields[4].starts_with("mtu:")) return std::nullopt;
    std::string_view mtu = fields[4].substr(4);
    if (!mtu.empty()) {
      auto at = mtu.find('@');
      if (at == std::string_view::npos) return std::nullopt;
      auto value = parse_u16(mtu.substr(0, at));
      auto day = parse_u32(mtu.substr(at + 1));
      if (!value || !day) return std::nullopt;
      // The MTU is kept only if recorded within the last seven days and between 1280 and 1416. Its
      // day is capped at today.
      if (std::uint64_t{*day} + 7 >= today && *value >= 1280 && *value <= 1416)
        m.mtu = std::make_pair(*value, std::min(*day, today));
    }
  }
  return m;
}

}  // namespace

DialMemory DialMemory::parse(std::string_view text, std::uint32_t today) {
  return parse_dial_memory(text, today).value_or(DialMemory{});
}

// Always writes the v2 form. Good ports older than 30 days, past bad ports and an MTU older than
// seven days are left out. A past hold day is written as 0, which parse then ignores whenever
// today is above 0.
std::string DialMemory::to_string(std::uint32_t today) const {
  std::vector<Item> g, b;
  for (const auto& i : good)
    if (std::uint64_t{i.day} + 30 >= today) g.push_back(i);
  for (const auto& i : bad)
    if (i.day >= today) b.push_back(i);
  std::string out = "v2;good:" + port_list(g) + ";bad:" + port_list(b) + ";ho:" +
                    std::to_string(hold_day >= today ? hold_day : 0) + ";mtu:";
  if (mtu && std::uint64_t{mtu->second} + 7 >= today)
    out += std::to_string(mtu->first) + "@" + std::to_string(mtu->second);
  return out;
}

}  // namespace qorv::quantum::device
