// What a client remembers about Encrypted Client Hello between connections:
// per host name the configuration list a server last handed back (kept an
// hour), one configuration text known not to work, a time before which ECH
// is not tried at all, and the count of consecutive ECH failures.
//
// The cache never reads a clock: every time is the caller's current time in
// whole seconds. It is not synchronised; its owner guards it with its own
// mutex.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qorv::transport {

class HostCache {
 public:
  static constexpr std::int64_t kEntryLifetime = 3600;
  static constexpr std::int64_t kHoldAfterFailures = 1800;

  // The list remembered for `host` while `now` is before its expiry. Host
  // names are compared byte for byte (letter case counts).
  std::optional<std::vector<std::uint8_t>> lookup(std::string_view host, std::int64_t now) const;
  // Remembers `list` for `host` until now + one hour, replacing any older
  // entry of that name.
  void insert(std::string_view host, std::span<const std::uint8_t> list, std::int64_t now);
  // Makes `text` the one configuration text known not to work.
  void mark_name(std::string_view text);
  // Whether ECH may be tried with the configuration `text`: never with the
  // marked text, otherwise not while a hold lies ahead.
  bool should_resolve(std::string_view text, std::int64_t now) const;
  // Forgets everything: entries, hold, marked text and the failure count.
  void clear();

  // One ECH attempt's outcome: a failure raises the count (saturating) and,
  // from the second in a row, holds ECH off for half an hour; a success
  // resets the count.
  void record_failure(std::int64_t now);
  void record_success() { failures = 0; }

  std::optional<std::int64_t> hold;
  std::optional<std::string> marked;
  std::uint32_t failures = 0;

 private:
  struct Entry {
    std::vector<std::uint8_t> list;
    std::int64_t expires_at = 0;
  };
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace qorv::transport
