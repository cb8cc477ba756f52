/*
 * Mints one voucher through the backend's blind signer. issue_voucher requires device registration
 * and picks the epoch with signing_epoch. It draws a session key pair and a nonce, binds them to
 * the epoch and blinds the binding. The body comes from issue_body and with_report_tokens and is
 * sent signed by the machine key. From the answer it hands report signatures to the rider and
 * refreshes the mesh credential, then unblinds the first signature and verifies it before
 * returning the voucher; any failing step returns a client reason code instead.
 */
#include "vouchers/issuance.hpp"

#include <openssl/sha.h>

#include <algorithm>

#include "qorv-client/blind_rsa.hpp"
#include "qorv-client/signing.hpp"
#include "qorv-core/crypto.hpp"
#include "qorv-core/encoding.hpp"
#include "qorv-core/json.hpp"
#include "qorv-core/state_file.hpp"
#include "qorv-core/text.hpp"
#include "qorv-mesh-runtime/messages/sealed.hpp"
#include "quorvane-log/log.hpp"
#include "quorvane-quantum/crypto/primitives.hpp"
#include "not_built.hpp"

namespace qorv::service::vouchers {

namespace {
constexpr std::string_view kIssuanceTarget = "qorv_service::vouchers::issuance";

using client::ClientReasonCode;
namespace blind_rsa = client::blind_rsa;

std::unexpected<ClientReasonCode> fail(ClientReasonCode code) { return std::unexpected(code); }

// The body with the waiting report tokens added, members in name order; the
// body unchanged when it is not a JSON object.
std::string with_report_tokens(const std::string& body, std::span<const std::string> tokens) {
  auto doc = core::parse_strict(body);
  // Returning the body unchanged lets the caller detect, by comparison, that no tokens were
  // attached.
  if (!doc || !doc->is_object()) return body;
  core::Json list = core::Json::array();
  // At most kMaxReportTokens are sent: with ten waiting, the first seven go out.
  for (std::size_t i = 0; i < tokens.size() && i < kMaxReportTokens; ++i) list.push_back(tokens[i]);
  (*doc)["report_blinded"] = std::move(list);
  return core::dump_compact(*doc);  // Json keeps its members sorted by name
}

void deliver_report_tokens(ReportTokenRider& rider, std::string_view body) {
  std::size_t delivered = 0;
  // Nothing is delivered while the rider is not ready, and the log then reports zero.
  if (rider.ready()) {
    std::optional<std::string> key;
    std::vector<std::string> sigs;
    // A repeated member keeps its last value; a missing or non-string key is delivered as nullopt,
    // and non-string signatures are dropped.
    auto doc = core::parse_strict(body, {.duplicate_keys = core::DuplicateKeys::last_wins});
    if (doc && doc->is_object()) {
      if (auto it = doc->find("report_key"); it != doc->end() && it->is_string()) key = it->get<std::string>();
      if (auto it = doc->find("report_sigs"); it != doc->end() && it->is_array())
        for (const auto& s : *it)
          if (s.is_string()) sigs.push_back(s.get<std::string>());
    }
    delivered = sigs.size();
    rider.deliver(std::move(key), std::move(sigs));
  }
  QORV_INFO(kIssuanceTarget, "report tokens", {"report_sigs", delivered});
}

void refresh_mesh_credential(const Issuer& issuer, std::string_view body) {
  MeshCredentialState& state = *issuer.mesh_credential;
  // Set first so every early return leaves the refresh failed and expiry unchanged. Only a
  // credential of exactly kCredentialLen bytes that parses and is written to the state file clears
  // it.
  state.refresh_failed = true;
  auto doc = core::parse_strict(body);
  if (!doc || !doc->is_object()) return;
  auto it = doc->find("mesh_credential");
  if (it == doc->end() || !it->is_string()) return;
  auto bytes = core::base64_decode(it->get_ref<const std::string&>());
  if (!bytes || bytes->size() != qorv::mesh::kCredentialLen) return;
  auto credential = qorv::mesh::parse_mesh_credential(*bytes);
  if (!credential) return;
  auto w = core::write_state_file(issuer.state_dir, kMeshCredentialFile, *bytes);
  if (!w) {
    QORV_WARN(kIssuanceTarget, "storing the mesh credential failed", {"error", w.error().message()});
    return;
  }
  // A negative signed expiry is clamped to 0, and changed is raised for the other holders of the
  // shared state.
  state.expiry = std::max<std::int64_t>(credential->expiry_signed(), 0);
  state.refresh_failed = false;
  state.changed = true;
}
}  // namespace

const client::Epoch* signing_epoch(std::span<const client::Epoch> epochs, std::int64_t now) {
  const client::Epoch* best = nullptr;
  for (const client::Epoch& e : epochs) {
    // The window is half-open, so an epoch expiring exactly at now is skipped. Because of >=, of
    // two epochs both started at 100 and valid at 150, the later in the list wins.
    if (e.started_at > now || now >= e.expires_at) continue;
    if (!best || e.started_at >= best->started_at) best = &e;
  }
  return best;
}

std::string issue_body(std::string_view epoch_id, std::span<const std::uint8_t> blinded,
                       std::span<const std::uint8_t, 16> nonce, const std::optional<MeshKeys>& mesh) {
  std::array<std::uint8_t, 32> nonce_hash{};
  SHA256(nonce.data(), nonce.size(), nonce_hash.data());
  // Hand-built JSON in this fixed member order; only the nonce's SHA-256 is sent, never the nonce.
  std::string body = "{\"epoch_id\":\"" + std::string(epoch_id) + "\",\"blinded\":[\"" +
                     client::hex_encode_lower(blinded) + "\"],\"nonce_hash\":[\"" +
                     client::hex_encode_lower(nonce_hash) + "\"]}";
  if (mesh) {
    // Drops the closing brace so the mesh object can be appended and the object closed again.
    body.pop_back();
    body += ",\"mesh\":{\"mesh_pk\":\"" + core::base64_encode(mesh->mesh_pk) + "\",\"note_pk\":\"" +
            core::base64_encode(mesh->note_pk) + "\"}}";
  }
  return body;
}

std::expected<Voucher, ClientReasonCode> issue_voucher(const Issuer& issuer, std::span<const client::Epoch> epochs,
                                                       std::int64_t now, transport::Deadline deadline,
                                                       client::Allowance& allowance) {
  // 1. The backend signs only for a device it knows.
  std::expected<void, std::optional<ClientReasonCode>> registered = std::unexpected(std::nullopt);
  if (issuer.register_device) registered = issuer.register_device(deadline);
  else note_not_built("device registration");
  if (!registered) {
    if (registered.error()) return fail(*registered.error());
    const bool off_direct = issuer.access_off_direct && issuer.access_off_direct();
    // A failure without a code becomes CpAccessBlocked when access is off the direct path,
    // otherwise CpUnreachable.
    return fail(off_direct ? ClientReasonCode::CpAccessBlocked : ClientReasonCode::CpUnreachable);
  }

  // 2-3. The epoch and its key.
  const client::Epoch* epoch = signing_epoch(epochs, now);
  if (!epoch) return fail(ClientReasonCode::CpEpochUnknown);
  auto spki = core::base64_decode(epoch->spki);
  if (!spki) return fail(ClientReasonCode::CpEpochUnknown);

  // 4-5. Session key pair and nonce.
  if (!core::start_crypto()) return fail(ClientReasonCode::CpInternal);
  Voucher v;  // its private key wipes itself wherever the voucher goes
  issuer.random->fill(v.secret.span());
  v.key = quantum::crypto::x25519_public(v.secret);
  issuer.random->fill(v.id);

  // 6-8. Bind, then blind.
  auto key = blind_rsa::PublicKey::from_spki(*spki);
  if (!key) return fail(ClientReasonCode::CpEpochUnknown);
  // Ties epoch id, public key and nonce together; the same input is rebuilt after unblinding to
  // verify the signature.
  auto binding = client::ticket_binding_input(epoch->id, v.key, v.id);
  if (!binding) return fail(ClientReasonCode::CpBadRequest);
  auto blinded = blind_rsa::blind(*key, *binding);
  if (!blinded) return fail(ClientReasonCode::CpInternal);

  // 9-10. The body and its riders.
  const std::optional<MeshKeys> mesh = issuer.mesh_keys ? issuer.mesh_keys() : std::nullopt;
  std::string body = issue_body(epoch->id, blinded->blinded_message, v.id, mesh);
  bool tokens_attached = false;
  if (issuer.reports && issuer.reports->ready()) {
    auto tokens = issuer.reports->waiting(now);
    if (!tokens.empty()) {
      std::string with = with_report_tokens(body, tokens);
      // Tokens count as attached only when the body changed, and only then are the answer's
      // signatures handed back.
      tokens_attached = with != body;
      body = std::move(with);
    }
  }

  // 11. The request, signed by the machine key.
  const std::string path(access::cp_kind_info(access::CpKind::tokens_issue).path);
  access::HeaderSource headers = [&]() -> std::expected<std::vector<transport::Header>, ClientReasonCode> {
    if (!issuer.key) return std::unexpected(ClientReasonCode::CpInternal);
    return access::sign_request(*issuer.key, "POST", path, body, now, true, *issuer.random);
  };
  auto answer = issuer.send(access::CpRequest(access::CpKind::tokens_issue, body, headers), deadline);
  if (!answer) return fail(access::api_code_from_reason(answer.error()));
  const std::string text = core::utf8_lossy(answer->body);

  // 12. Report tokens go back to the engine whatever the status in 2xx.
  if (tokens_attached && answer->status >= 200 && answer->status <= 299) deliver_report_tokens(*issuer.reports, text);

  // 13-14. Refusals and unreadable answers.
  if (answer->status != 200) {
    allowance = client::parse_allowance(text);
    return fail(client::api_error_reason(text));
  }
  auto issued = client::read_issue_response(text);
  if (!issued) {
    allowance = client::parse_allowance(text);
    return fail(ClientReasonCode::CpBadRequest);
  }

  // 15. The mesh credential rides along; its failure does not fail the mint.
  if (mesh) refresh_mesh_credential(issuer, text);

  // 16. Mint: unblind the first signature and check it.
  if (issued->sigs.empty()) return fail(ClientReasonCode::CpBadRequest);
  bool tagged = false;
  // The tag comes only from the first entry and only when it decodes to exactly the tag's length;
  // an untagged voucher gets budget 0, and a negative budget is clamped to 0.
  if (!issued->tags.empty()) {
    auto tag = client::hex_decode(issued->tags.front());
    if (tag && tag->size() == v.tag.size()) {
      std::copy(tag->begin(), tag->end(), v.tag.begin());
      tagged = true;
    }
  }
  v.budget_bytes = tagged ? static_cast<std::uint64_t>(std::max<std::int64_t>(issued->ticket_budget_bytes, 0)) : 0;
  auto blind_sig = client::hex_decode(issued->sigs.front());
  if (!blind_sig) return fail(ClientReasonCode::CpBadRequest);
  auto again = blind_rsa::PublicKey::from_spki(*spki);
  if (!again) return fail(ClientReasonCode::CpEpochUnknown);
  // A failure here or in the verification below is reported as CpTicketInvalid.
  auto sig = blind_rsa::finalize(*again, *binding, *blind_sig, std::move(blinded->state));
  if (!sig) return fail(ClientReasonCode::CpTicketInvalid);
  auto check = client::ticket_binding_input(epoch->id, v.key, v.id);
  if (!check || !blind_rsa::verify(*again, *check, *sig)) return fail(ClientReasonCode::CpTicketInvalid);

  // 17. The voucher, never presented.
  v.epoch_id = epoch->id;
  v.sig.assign(sig->begin(), sig->end());
  v.minted_at = now;
  v.ttl_secs = issued->ticket_ttl;
  // General lets the fresh voucher be offered at any location until a connect stamps it.
  v.binding = Stamp::General;
  return v;
}

}  // namespace qorv::service::vouchers
