// The carrier memory descriptor: what the daemon learnt, per network, about
// carrying its tunnel there. One line of the carrier memory file holds the
// network key, a tab and the descriptor's text form:
//
//   "e2" [";c:" choice] [";l:" link {"," link}] [";u:" u] [";p:" p] [";f:" f]
//   choice: "g@" day | "h@" day | "b@" n "#" m      link: name "@" number
//
// (older files: "e1;c:" choice). The empty descriptor is the empty text.
// Reading never fails: any text that is not exactly this form, or longer than
// 4096 bytes, reads as the empty descriptor, which behaves like a network
// never seen. Numbers are plain decimal digits that fit 32 bits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorv::strategy {

// What the choice letters mean is the session's business; this module only
// stores, expires and orders them.
enum class ChoiceKind : std::uint8_t { none = 0, g = 1, b = 2, h = 3 };

struct CarrierChoice {
  ChoiceKind kind = ChoiceKind::none;
  std::uint32_t first = 0;   // g, h: a day number (Unix time / 86400); b: n
  std::uint32_t second = 0;  // b: m; unused otherwise

  bool operator==(const CarrierChoice&) const = default;
};

// A location identifier with a day number. Made only through make(), which
// refuses names the text form could not hold (empty, or with '@', ',', ';').
class CarrierLink {
 public:
  static std::optional<CarrierLink> make(std::string name, std::uint32_t day);
  const std::string& name() const { return name_; }
  std::uint32_t day() const { return day_; }
  bool operator==(const CarrierLink&) const = default;

 private:
  CarrierLink(std::string name, std::uint32_t day) : name_(std::move(name)), day_(day) {}
  std::string name_;
  std::uint32_t day_ = 0;
};

inline constexpr std::size_t kMaxCarrierLinks = 4;
inline constexpr std::size_t kMaxDescriptorText = 4096;

struct CarrierDescriptor {
  CarrierChoice choice;               // kind none: no choice remembered
  std::vector<CarrierLink> links;     // at most kMaxCarrierLinks (print writes no more)
  std::optional<std::uint32_t> u;     // Unix seconds until which the memory holds
  std::optional<std::uint32_t> p;     // a later Unix time written with u
  std::optional<std::uint32_t> f;     // kept for the session

  bool operator==(const CarrierDescriptor&) const = default;
};

CarrierDescriptor descriptor_parse(std::string_view text);
// Writes at most kMaxCarrierLinks links, so the text always reads back.
std::string descriptor_print(const CarrierDescriptor& descriptor);
// Seconds until the descriptor expires at Unix time `now`; none when it has
// no expiry or has expired.
std::optional<std::uint64_t> descriptor_seconds_left(const CarrierDescriptor& descriptor, std::uint64_t now);

}  // namespace qorv::strategy
