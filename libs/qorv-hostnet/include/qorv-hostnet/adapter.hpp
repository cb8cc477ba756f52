// The tunnel interface qorvd0 as host state: its live index and the adapter
// record "/run/qorv/adapter" that lets a later run or qorvctl find and
// remove an interface the daemon left behind. The record's writer and its
// reader (recovery's adapter removal) share this module; opening the
// interface with the tunnel engine is the daemon's own.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include "qorv-core/run_dir.hpp"
#include "qorv-proto/reason_code.hpp"

namespace qorv::hostnet {

inline constexpr std::string_view kAdapterRecord = core::run_path<"adapter">;

// Why the adapter record could not be written or removed.
struct AdapterRecordError {
  enum class Step : std::uint8_t { write, remove };
  Step step;
  std::error_code io;
  // The system's text for `io`.
  std::string message() const { return io.message(); }
};

// The index of qorvd0; NeAdapterCreateFailed when it does not exist.
std::expected<std::uint32_t, proto::ReasonCode> read_tunnel_ifindex();
// "qorvd0 <index>\n", mode 0600.
std::expected<void, AdapterRecordError> write_adapter_record(std::uint32_t ifindex);
// A missing record is no error.
std::expected<void, AdapterRecordError> remove_adapter_record();

}  // namespace qorv::hostnet
