/*
 * Reads and writes carrier descriptor text: the "e2;" form is a list of semicolon-separated
 * "k:value" pieces, and the "e1;c:" form holds only a choice. Parsing never reports an error: text
 * that is over-long, malformed or has a repeated known field yields the empty CarrierDescriptor,
 * while pieces without a colon in second place and unknown keys are skipped. descriptor_print
 * writes the "e2" form and caps links at kMaxCarrierLinks, so its output parses back.
 * descriptor_seconds_left derives an expiry in seconds from the choice's day and the u field and
 * answers the time left before it.
 */
#include "qorv-strategy/descriptor.hpp"

#include <algorithm>
#include <limits>

#include "qorv-core/text.hpp"

namespace qorv::strategy {
namespace {

// Accepts "g@N" or "h@N", with N in first and 0 in second, or "b@N#M"; the decimal parser must
// take the whole remainder, so "g@" and "b@3" (no '#') give nullopt.
std::optional<CarrierChoice> choice(std::string_view s) {
  if (s.starts_with("g@") || s.starts_with("h@")) {
    auto day = core::parse_decimal_u32(s.substr(2));
    if (!day) return std::nullopt;
    return CarrierChoice{s[0] == 'g' ? ChoiceKind::g : ChoiceKind::h, *day, 0};
  }
  if (s.starts_with("b@")) {
    std::string_view rest = s.substr(2);
    auto hash = rest.find('#');
    if (hash == std::string_view::npos) return std::nullopt;
    auto n = core::parse_decimal_u32(rest.substr(0, hash));
    auto m = core::parse_decimal_u32(rest.substr(hash + 1));
    if (!n || !m) return std::nullopt;
    return CarrierChoice{ChoiceKind::b, *n, *m};
  }
  return std::nullopt;
}

// Empty entries are skipped, so "a@1,,b@2," gives two links. Each entry needs a non-empty name
// before its first '@' and a decimal day after it. A fifth link, or a name CarrierLink::make
// refuses, fails the whole list.
std::optional<std::vector<CarrierLink>> links(std::string_view s) {
  std::vector<CarrierLink> out;
  while (true) {
    auto comma = s.find(',');
    std::string_view entry = s.substr(0, comma);
    if (!entry.empty()) {
      auto at = entry.find('@');
      if (at == std::string_view::npos || at == 0) return std::nullopt;
      auto day = core::parse_decimal_u32(entry.substr(at + 1));
      if (!day || out.size() == kMaxCarrierLinks) return std::nullopt;
      auto link = CarrierLink::make(std::string(entry.substr(0, at)), *day);
      if (!link) return std::nullopt;
      out.push_back(std::move(*link));
    }
    // The last entry has already been handled above before this returns.
    if (comma == std::string_view::npos) return out;
    s.remove_prefix(comma + 1);
  }
}

std::optional<CarrierDescriptor> parse_v2(std::string_view rest) {
  CarrierDescriptor d;
  bool seen_c = false, seen_l = false;
  while (true) {
    auto semi = rest.find(';');
    std::string_view piece = rest.substr(0, semi);
    if (piece.size() >= 2 && piece[1] == ':') {
      std::string_view value = piece.substr(2);
      // Refuses a second occurrence as well as a bad number, so "u:1;u:1" fails even though both
      // values are valid.
      auto set_number = [&](std::optional<std::uint32_t>& field) {
        auto n = core::parse_decimal_u32(value);
        if (field || !n) return false;
        field = n;
        return true;
      };
      bool ok = true;
      switch (piece[0]) {
        case 'c': {
          auto c = choice(value);
          // A repeated c field fails the parse even when both choices are valid, because seen_c
          // stays set after the first.
          ok = !seen_c && c;
          if (ok) d.choice = *c;
          seen_c = true;
          break;
        }
        case 'l': {
          auto l = links(value);
          ok = !seen_l && l;
          if (ok) d.links = std::move(*l);
          seen_l = true;
          break;
        }
        case 'u': ok = set_number(d.u); break;
        case 'p': ok = set_number(d.p); break;
        case 'f': ok = set_number(d.f); break;
        default: break;  // fields of later writers are ignored
      }
      // One refused field discards everything read so far; the caller turns the nullopt into the
      // empty descriptor.
      if (!ok) return std::nullopt;
    }
    if (semi == std::string_view::npos) return d;
    rest.remove_prefix(semi + 1);
  }
}

void append_choice(std::string& out, const CarrierChoice& c) {
  switch (c.kind) {
    case ChoiceKind::g: out += "g@" + std::to_string(c.first); break;
    case ChoiceKind::h: out += "h@" + std::to_string(c.first); break;
    case ChoiceKind::b: out += "b@" + std::to_string(c.first) + "#" + std::to_string(c.second); break;
    case ChoiceKind::none: break;
  }
}

}  // namespace

std::optional<CarrierLink> CarrierLink::make(std::string name, std::uint32_t day) {
  if (name.empty() || name.find_first_of("@,;") != std::string::npos) return std::nullopt;
  return CarrierLink(std::move(name), day);
}

CarrierDescriptor descriptor_parse(std::string_view text) {
  if (text.size() > kMaxDescriptorText) return {};
  if (text.starts_with("e2;")) return parse_v2(text.substr(3)).value_or(CarrierDescriptor{});
  // The e1 form carries a choice only: any trailing piece such as ";u:9" becomes part of the
  // number, and the choice fails.
  if (text.starts_with("e1;c:")) {
    auto c = choice(text.substr(5));
    if (!c) return {};
    CarrierDescriptor d;
    d.choice = *c;
    return d;
  }
  return {};
}

std::string descriptor_print(const CarrierDescriptor& d) {
  // The empty descriptor prints as "", not "e2". Either text would parse back to empty.
  if (d == CarrierDescriptor{}) return {};
  std::string out = "e2";
  if (d.choice.kind != ChoiceKind::none) {
    out += ";c:";
    append_choice(out, d.choice);
  }
  if (!d.links.empty()) {
    out += ";l:";
    // The link cap means a fifth link is dropped here rather than written and then refused on
    // reading back.
    std::size_t n = std::min(d.links.size(), kMaxCarrierLinks);
    for (std::size_t i = 0; i < n; ++i) {
      if (i) out += ',';
      out += d.links[i].name() + "@" + std::to_string(d.links[i].day());
    }
  }
  if (d.u) out += ";u:" + std::to_string(*d.u);
  if (d.p) out += ";p:" + std::to_string(*d.p);
  if (d.f) out += ";f:" + std::to_string(*d.f);
  return out;
}

std::optional<std::uint64_t> descriptor_seconds_left(const CarrierDescriptor& d, std::uint64_t now) {
  std::optional<std::uint64_t> expiry;
  if (d.choice.kind == ChoiceKind::g || d.choice.kind == ChoiceKind::h) {
    std::uint32_t day = d.choice.first;
    // At the largest day, day + 1u would wrap to 0 in 32-bit arithmetic, so that day itself is
    // used. next is 64-bit, so next * 86400 cannot overflow.
    std::uint64_t next = day == std::numeric_limits<std::uint32_t>::max() ? day : day + 1u;
    // Example: g@5 with u 500000 gives max(6 * 86400 = 518400, 500000) = 518400. At now 518399 one
    // second is left; at 518400 nullopt is returned.
    expiry = std::max<std::uint64_t>(next * 86400, d.u.value_or(0));
  } else if (d.u) {
    expiry = *d.u;
  }
  if (!expiry || now >= *expiry) return std::nullopt;
  return *expiry - now;
}

}  // namespace qorv::strategy
