// Account, device and address records carried by replies, and the account
// snapshot of the Me reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qorv-proto/codec.hpp"

namespace qorv::proto {

// A pairing code for PairClaim on another device. The code lets a device
// join the account, so debug text leaves it out.
struct PairCode {
  std::string code;
  std::int64_t expires_at_unix = 0;

  // Defaulted equality compares code and expiry member by member.
  bool operator==(const PairCode&) const = default;
};

enum class DeviceMeshState : std::uint8_t { Admitted, Pending, Off };

struct DeviceMesh {
  // A default record is in state Off, with no name or address.
  DeviceMeshState state = DeviceMeshState::Off;
  std::optional<std::string> name;
  std::optional<std::string> addr4;
  bool public_name = false;

  bool operator==(const DeviceMesh&) const = default;
};

struct AccountDevice {
  std::string id;
  std::string name;
  std::string platform;
  std::optional<std::int64_t> last_seen_day;
  bool is_current = false;
  std::optional<std::int64_t> created_at;
  std::optional<std::int64_t> linked_at;
  // mesh is optional, so a device can carry no mesh block at all, which differs from carrying one
  // in state Off.
  std::optional<DeviceMesh> mesh;

  bool operator==(const AccountDevice&) const = default;
};

struct DevicesPage {
  std::vector<AccountDevice> devices;
  std::int64_t total = 0;
  std::optional<std::string> next_cursor;
  std::int64_t seats_used = 0;
  std::int64_t seats_max = 0;
  // total is a field of its own, so it need not match the size of devices.
  bool removable = false;

  bool operator==(const DevicesPage&) const = default;
};

enum class RemovalOutcome : std::uint8_t { Removed, NotAvailable };

struct DeviceRemoval {
  // A default removal record reads Removed with zero seats.
  RemovalOutcome outcome = RemovalOutcome::Removed;
  std::int64_t seats_used = 0;
  std::int64_t seats_max = 0;

  bool operator==(const DeviceRemoval&) const = default;
};

// A prepared account-number change. Holds the new account number: its debug
// text is the fixed "NumberPrepared(REDACTED)"; only the JSON carries it.
struct NumberPrepared {
  std::string account_number;
  std::string account_id_last4;
  std::int64_t expires_at = 0;
  std::int64_t devices = 0;

  bool operator==(const NumberPrepared&) const = default;
};

// Unknown texts read as Other, so a writer that knows more kinds does not
// break a reader.
enum class NetworkKind : std::uint8_t { Wifi, Cellular, Ethernet, None, Other };

// Only meaningful when a PublicProbe is in state None.
enum class ProbeNoneReason : std::uint8_t { NoAddress, TunnelHasNone };

// The public address of one family: internally tagged by "state".
struct PublicProbe {
  enum class State : std::uint8_t { Checking, None, Found, Failed };
  // A default-built probe is Checking, which is exactly what checking() returns.
  State state = State::Checking;
  ProbeNoneReason why = ProbeNoneReason::NoAddress;  // None only
  std::string ip;                                    // Found only

  static PublicProbe checking() { return {}; }
  // Each factory leaves the fields its state does not use at their defaults.
  static PublicProbe none(ProbeNoneReason why) { return PublicProbe{State::None, why, {}}; }
  static PublicProbe found(std::string ip) { return PublicProbe{State::Found, ProbeNoneReason::NoAddress, std::move(ip)}; }
  static PublicProbe failed() { return PublicProbe{State::Failed, ProbeNoneReason::NoAddress, {}}; }
  // Compares why only in state None and ip only in state Found. So none(NoAddress) differs from
  // none(TunnelHasNone), while a Checking probe equals checking() whatever leftover why or ip it
  // holds.
  bool operator==(const PublicProbe& o) const {
    return state == o.state && (state != State::None || why == o.why) && (state != State::Found || ip == o.ip);
  }
};

struct DeviceAddresses {
  // Defaults are network None and both public probes Checking.
  NetworkKind network = NetworkKind::None;
  std::vector<std::string> local_v4;
  std::vector<std::string> local_v6;
  std::optional<std::string> tunnel_v4;
  std::optional<std::string> tunnel_v6;
  PublicProbe public_v4;
  PublicProbe public_v6;
  std::optional<std::uint64_t> checked_at;
  std::optional<std::string> device_id;
  std::optional<std::string> session_public_key;

  // Defaulted equality uses PublicProbe's own operator==, so fields a probe ignores do not make
  // two address records differ.
  bool operator==(const DeviceAddresses&) const = default;
};

// ---- Account snapshot (reply Me) -----------------------------------------

struct AccountLink {
  bool linked = false;
  std::optional<std::string> account_id_last4;
  bool number_change = false;
  bool number_stale = false;

  bool operator==(const AccountLink&) const = default;
};

struct QuotaWindow {
  std::string window;
  std::int64_t cap_bytes = 0;
  std::int64_t used_bytes = 0;
  std::int64_t held_bytes = 0;
  std::int64_t remaining_bytes = 0;

  bool operator==(const QuotaWindow&) const = default;
};

struct BackupRoute {
  std::string state;
  // These byte counts are unsigned, unlike the signed ones of QuotaWindow.
  std::uint64_t allowance_bytes = 0;
  std::uint64_t used_bytes = 0;
  std::int64_t resets_at = 0;
  bool metered = false;

  bool operator==(const BackupRoute&) const = default;
};

struct MeSnapshot {
  std::int64_t checked_at = 0;
  // A single byte, so it reads and writes through Codec<std::uint8_t>.
  std::uint8_t max_hops = 0;
  std::int64_t ticket_ttl = 0;
  std::int64_t tickets_per_day = 0;
  std::optional<std::int64_t> tickets_held;
  std::optional<std::int64_t> next_ticket_at;
  AccountLink account;
  std::vector<QuotaWindow> quota;
  std::optional<std::int64_t> quota_resets_at;
  std::int64_t session_bytes = 0;
  std::optional<std::string> blocked;
  std::optional<BackupRoute> carrier;
  std::optional<std::int64_t> number_changed_at;

  bool operator==(const MeSnapshot&) const = default;
};

// Each line expands to a Codec specialisation declaring read, write and debug for the type; the
// definitions are in the library sources. The enumerations get codecs of their own here, alongside
// the records that hold them.
QORV_PROTO_DECLARE_CODEC(PairCode);
QORV_PROTO_DECLARE_CODEC(DeviceMeshState);
QORV_PROTO_DECLARE_CODEC(DeviceMesh);
QORV_PROTO_DECLARE_CODEC(AccountDevice);
QORV_PROTO_DECLARE_CODEC(DevicesPage);
QORV_PROTO_DECLARE_CODEC(RemovalOutcome);
QORV_PROTO_DECLARE_CODEC(DeviceRemoval);
QORV_PROTO_DECLARE_CODEC(NumberPrepared);
QORV_PROTO_DECLARE_CODEC(NetworkKind);
QORV_PROTO_DECLARE_CODEC(ProbeNoneReason);
QORV_PROTO_DECLARE_CODEC(PublicProbe);
QORV_PROTO_DECLARE_CODEC(DeviceAddresses);
QORV_PROTO_DECLARE_CODEC(AccountLink);
QORV_PROTO_DECLARE_CODEC(QuotaWindow);
QORV_PROTO_DECLARE_CODEC(BackupRoute);
QORV_PROTO_DECLARE_CODEC(MeSnapshot);

}  // namespace qorv::proto
