/*
 * Reads the tunnel interface's index from sysfs and keeps an adapter record in the run directory:
 * one line, "<interface> <index>", written atomically and removed without error when already gone.
 */
#include "qorv-hostnet/adapter.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "qorv-core/state_file.hpp"
#include "qorv-hostnet/kill_switch.hpp"
#include "qorv-hostnet/underlay.hpp"

namespace qorv::hostnet {

std::expected<std::uint32_t, proto::ReasonCode> read_tunnel_ifindex() {
  auto index = read_sys_ifindex(kTunnelInterface);
  // A missing index, or one too large for 32 bits, is reported as an adapter-creation failure
  // rather than truncated.
  if (!index || *index > UINT32_MAX) return std::unexpected(proto::ReasonCode::NeAdapterCreateFailed);
  return static_cast<std::uint32_t>(*index);
}

std::expected<void, AdapterRecordError> write_adapter_record(std::uint32_t ifindex) {
  ::mkdir(std::string(core::kRunDir).c_str(), 0755);
  auto r = core::write_file_atomic(std::string(kAdapterRecord),
                                   std::string(kTunnelInterface) + " " + std::to_string(ifindex) + "\n");
  if (!r) return std::unexpected(AdapterRecordError{AdapterRecordError::Step::write, r.error()});
  return {};
}

std::expected<void, AdapterRecordError> remove_adapter_record() {
  // A record that does not exist counts as removed; only other unlink errors are reported.
  if (::unlink(std::string(kAdapterRecord).c_str()) != 0 && errno != ENOENT)
    return std::unexpected(
        AdapterRecordError{AdapterRecordError::Step::remove, std::error_code(errno, std::generic_category())});
  return {};
}

}  // namespace qorv::hostnet
