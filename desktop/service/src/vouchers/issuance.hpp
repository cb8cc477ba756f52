// Minting a connect voucher: a fresh session key pair and nonce, bound to
// the newest ticket-key epoch valid now, blinded under the epoch's RSA key
// (RFC 9474, RSABSSA-SHA384-PSS-Deterministic) and sent to the backend, which
// signs it blindly; the signature unblinded here is the voucher's. The
// backend can't link the voucher it later sees in a connect to this
// request.
//
// The issue request carries two riders: the mesh keys while the mesh status
// shows them (the answer then brings a mesh credential), and blinded report
// tokens the backend engine has waiting.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "access/cp_request.hpp"
#include "access/machine_key.hpp"
#include "qorv-client/catalog.hpp"
#include "qorv-client/reason.hpp"
#include "qorv-client/tickets.hpp"
#include "qorv-core/random.hpp"
#include "vouchers/ring.hpp"

namespace qorv::service::vouchers {

inline constexpr std::string_view kMeshCredentialFile = "mesh.credential";

// The two public keys the mesh status shows while the mesh holds keys.
struct MeshKeys {
  std::array<std::uint8_t, 32> mesh_pk{};
  std::array<std::uint8_t, 32> note_pk{};
};

// The state of the mesh credential that issuance refreshes: the host's,
// shared by issuance, the session pass and the mesh slot.
struct MeshCredentialState {
  std::atomic<std::int64_t> expiry{0};  // wall-clock seconds; 0: unknown
  std::atomic<bool> refresh_failed{false};
  std::atomic<bool> changed{false};
};

// The backend engine's side of the report-token rider.
class ReportTokenRider {
 public:
  virtual ~ReportTokenRider() = default;
  // The engine runs and reporting is not held.
  virtual bool ready() const = 0;
  // The blinded tokens of the waiting request when one has not expired at
  // `now`; empty otherwise. Read under the engine's own lock.
  virtual std::vector<std::string> waiting(std::int64_t now) = 0;
  // Hands over what the answer signed and clears the waiting request.
  virtual void deliver(std::optional<std::string> report_key, std::vector<std::string> report_sigs) = 0;
};

inline constexpr std::size_t kMaxReportTokens = 7;

// Device registration: success, or the code of the failure when one is
// known.
using RegisterDevice =
    std::function<std::expected<void, std::optional<client::ClientReasonCode>>(transport::Deadline)>;

// What issuance needs from the daemon.
struct Issuer {
  std::string state_dir;
  access::CpSend send;
  std::shared_ptr<const access::MachineKey> key;  // signs the issue request
  RegisterDevice register_device;                 // null: registration is not built
  std::function<bool()> access_off_direct;        // null: direct
  std::function<std::optional<MeshKeys>()> mesh_keys;  // null: no mesh keys
  // What a mesh credential in the answer updates; an issuer made without
  // one keeps its own.
  std::shared_ptr<MeshCredentialState> mesh_credential = std::make_shared<MeshCredentialState>();
  std::shared_ptr<ReportTokenRider> reports;           // null: no backend engine
  core::Random* random = &core::Random::system();
};

// The epoch that signs now: started at or before now and not yet expired,
// the latest started (the later in the list among equals).
const client::Epoch* signing_epoch(std::span<const client::Epoch> epochs, std::int64_t now);

// The issue body before the report-token rider: epoch id, the blinded
// message and the nonce's SHA-256, then the mesh keys when given.
std::string issue_body(std::string_view epoch_id, std::span<const std::uint8_t> blinded,
                       std::span<const std::uint8_t, 16> nonce, const std::optional<MeshKeys>& mesh);

// Mints one voucher stamped Never. A refusal fills `allowance` from the
// answer; a transport failure leaves it alone.
std::expected<Voucher, client::ClientReasonCode> issue_voucher(const Issuer& issuer,
                                                               std::span<const client::Epoch> epochs,
                                                               std::int64_t now, transport::Deadline deadline,
                                                               client::Allowance& allowance);

}  // namespace qorv::service::vouchers
