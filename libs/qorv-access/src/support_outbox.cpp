/*
 * Holds at most one pending support report upload. accept checks a report's method, host role,
 * path, size, code and tag header, then replaces any older upload. poll sends it when due and ends
 * it on expiry. answer ends it on success or a final API error, or schedules a retry with backoff.
 * After each change persist saves the upload, or removes the slot once none remains, with expiry
 * stored as wall time. restore reloads it marked as restored, and such uploads end without result
 * notices.
 */
#include <algorithm>
#include <limits>

#include "qorv-client/reason.hpp"
#include "qorv-core/clock.hpp"
#include "qorv-core/encoding.hpp"
#include "qorv-core/json.hpp"
#include "qorv-core/text.hpp"
#include "qorv-access/outbox.hpp"

namespace qorv::access {

namespace {

using core::saturating_add;

constexpr std::string_view kSupportPath = "/v1/support/report";
constexpr std::int64_t kAttemptTimeoutMs = 20000;

// The result travels as the enum's decimal value, tagged with the report id.
void notify(OutboxHost& host, std::uint64_t report_id, SupportResult result) {
  host.queue(CoreNotice{kSupportResultNotice, {std::to_string(static_cast<unsigned>(result))}, report_id});
}

// Compares paths without their query string.
std::string_view path_part(std::string_view path) { return path.substr(0, path.find('?')); }

}  // namespace

// Keeps only three header names, matched case-insensitively and lowercased. Duplicates are kept.
std::vector<std::pair<std::string, std::string>> allowed_upload_headers(
    const std::vector<std::pair<std::string, std::string>>& headers) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, value] : headers) {
    auto lower = core::ascii_lower(name);
    if (lower == "content-type" || lower == "content-encoding" || lower == "x-qv-report")
      out.emplace_back(std::move(lower), value);
  }
  return out;
}

void SupportOutbox::accept(SupportReport r, std::int64_t now, HostBackoff& backoff, OutboxHost& host) {
  const std::int64_t deadline = saturating_add(now, r.lifetime_ms);
  const auto headers = allowed_upload_headers(r.request.headers);
  const auto* row = client::backend_host_lookup(r.host);
  const bool tagged = std::any_of(headers.begin(), headers.end(), [&](const auto& h) {
    // The report header must start with the code and a dot, e.g. code "ab" needs "ab.…".
    return h.first == "x-qv-report" && h.second.starts_with(r.code + ".");
  });
  const bool ok = r.request.method == "POST" && row && row->role == HostBackoff::kReportRole &&
                  path_part(r.request.path) == kSupportPath && deadline > now && r.request.body.size() <= kMaxBody &&
                  !r.code.empty() && tagged;
  // A rejected report is answered at once and leaves any current upload untouched.
  if (!ok) return notify(host, r.report_id, SupportResult::not_delivered);
  // A newer report replaces the old one: its request is cancelled, and its caller is told it was
  // not delivered unless it was restored.
  if (upload_) {
    const auto old = std::move(*upload_);
    upload_.reset();
    if (old.in_flight) host.cancel_own(old.request_id);
    if (!old.restored) notify(host, old.report_id, SupportResult::not_delivered);
  }
  Upload u;
  u.restored = false;
  u.report_id = r.report_id;
  u.code = std::move(r.code);
  u.path = std::move(r.request.path);
  u.headers = headers;
  u.body = std::move(r.request.body);
  // The upload lives until the earlier of the caller's deadline and kMaxLife from now. next_at =
  // now lets the next poll send it.
  u.expires_at = std::min(saturating_add(now, kMaxLife), deadline);
  u.next_at = now;
  upload_ = std::move(u);
  notify(host, upload_->report_id, SupportResult::accepted);
  persist(host);
  backoff.clear(HostBackoff::kReportRole);
}

// Requires an upload to be present. Saving afterwards with none removes the slot.
void SupportOutbox::end(SupportResult result, OutboxHost& host) {
  const auto old = std::move(*upload_);
  upload_.reset();
  if (!old.restored) notify(host, old.report_id, result);
  persist(host);
}

void SupportOutbox::poll(std::int64_t now, std::int64_t report_due, OutboxHost& host) {
  if (!upload_) return;
  auto& u = *upload_;
  if (now >= u.expires_at) {
    if (u.in_flight) host.cancel_own(u.request_id);
    return end(SupportResult::not_delivered, host);
  }
  if (u.in_flight) {
    // Memory switched off mid-send: the request is cancelled and marked not in flight so a later
    // poll resends it.
    if (!host.memory_on()) {
      u.in_flight = false;
      host.cancel_own(u.request_id);
    }
    return;
  }
  // Sending needs a network, unless no network state has been applied yet.
  const bool network_ok = host.network() || !host.network_applied();
  if (now < u.next_at || now < report_due || !host.memory_on() || !network_ok) return;
  EngineRequest request{"POST", u.path, u.headers, u.body, client::endpoint::support_report};
  u.in_flight = true;
  u.sent_at = now;
  // The flag goes up before the send: a refusal comes back as an answer at once.
  u.request_id = host.send_own(std::move(request), std::min(kAttemptTimeoutMs, u.expires_at - now));
}

void SupportOutbox::answer(const AnswerNotice& answer, std::int64_t now, HostBackoff& backoff, CoreRandom& random,
                           OutboxHost& host) {
  // Only the answer to the current request counts.
  if (!upload_ || !upload_->in_flight || upload_->request_id != answer.id) return;
  auto& u = *upload_;
  u.in_flight = false;
  std::int64_t retry_after = 0;
  if (const auto* http = std::get_if<HttpAnswer>(&answer.result)) {
    const auto status = http->status;
    if ((status >= 200 && status <= 299) || status == 409) {
      backoff.clear(HostBackoff::kReportRole);
      return end(SupportResult::delivered, host);
    }
    // A non-429 client error with an API error body is final. Everything else, including non-HTTP
    // failures, is retried.
    if (status != 429 && status < 500 && client::is_api_error_body(status, http->body)) {
      backoff.clear(HostBackoff::kReportRole);
      return end(SupportResult::not_delivered, host);
    }
    retry_after = retry_after_ms(http->headers);
  }
  const std::uint32_t n = u.attempts;
  if (u.attempts != std::numeric_limits<std::uint32_t>::max()) ++u.attempts;
  // The retry waits for whichever is longer, backoff or Retry-After. The attempt count saturates.
  u.next_at = saturating_add(now, std::max(backoff_delay(kBackoffReport, n, random), retry_after));
  backoff.schedule(HostBackoff::kReportRole, now, random);
  persist(host);
}

// Needs exactly seven keys and version 1. The stored expiry is wall time, and now + wall_offset
// converts the clock: with now 5,000 and offset 1,000,000, stored 1,100,000 becomes expires_at
// 100,000, capped at kMaxLife ahead.
bool SupportOutbox::restore(std::string_view text, std::int64_t now, std::int64_t wall_offset) {
  const auto json = core::parse_strict(text);
  if (!json || !json->is_object() || json->size() != 7) return false;
  const auto& j = *json;
  for (const char* key : {"v", "code", "expires_at", "path", "body", "attempts", "headers"})
    if (!j.contains(key)) return false;
  if (!j["v"].is_number_integer() || j["v"].get<std::int64_t>() != 1) return false;
  if (!j["code"].is_string() || !j["path"].is_string() || !j["body"].is_string() || !j["headers"].is_array() ||
      !j["expires_at"].is_number_integer() || !j["attempts"].is_number_integer())
    return false;
  Upload u;
  u.restored = true;
  u.code = j["code"].get<std::string>();
  u.path = j["path"].get<std::string>();
  const auto expires_unix = j["expires_at"].get<std::int64_t>();
  const auto now_unix = core::saturating_add(now, wall_offset);
  const auto attempts = j["attempts"].get<std::int64_t>();
  if (u.code.empty() || path_part(u.path) != kSupportPath || expires_unix <= now_unix || attempts < 0 ||
      attempts > std::numeric_limits<std::uint32_t>::max())
    return false;
  const auto& b64 = j["body"].get_ref<const std::string&>();
  const auto body = core::base64_decode(b64);
  // The body must re-encode to the identical text, so only canonical base64 within kMaxBody is
  // accepted.
  if (!body || body->size() > kMaxBody || core::base64_encode(*body) != b64) return false;
  bool tagged = false;
  for (const auto& h : j["headers"]) {
    if (!h.is_array() || h.size() < 2 || !h[0].is_string() || !h[1].is_string()) return false;
    auto name = h[0].get<std::string>();
    auto value = h[1].get<std::string>();
    // Stored names must already be one of the three lowercase names. Any other name rejects the
    // whole upload.
    if (name != "content-type" && name != "content-encoding" && name != "x-qv-report") return false;
    if (name == "x-qv-report" && value.starts_with(u.code + ".")) tagged = true;
    u.headers.emplace_back(std::move(name), std::move(value));
  }
  if (!tagged) return false;
  u.body.assign(body->begin(), body->end());
  u.attempts = static_cast<std::uint32_t>(attempts);
  u.expires_at = core::saturating_sub(std::min(expires_unix, core::saturating_add(now_unix, kMaxLife)), wall_offset);
  u.next_at = now;
  upload_ = std::move(u);
  return true;
}

void SupportOutbox::hurry(std::int64_t now) {
  // Pulls a waiting retry forward to now. A send in flight is left alone.
  if (upload_ && !upload_->in_flight && upload_->next_at > now) upload_->next_at = now;
}

std::optional<std::int64_t> SupportOutbox::next_due(std::int64_t report_due) const {
  if (!upload_) return std::nullopt;
  // While in flight, only expiry can end the wait. Otherwise the upload is due at the later of its
  // retry time and report_due, but never after expiry.
  if (upload_->in_flight) return upload_->expires_at;
  return std::min(upload_->expires_at, std::max(upload_->next_at, report_due));
}

void SupportOutbox::persist(OutboxHost& host) const {
  if (!upload_) {
    host.queue(PersistAction{kSupportOutboxSlot, true, std::nullopt});
    return;
  }
  const auto& u = *upload_;
  core::Json out = core::Json::object();
  out["v"] = 1;
  out["code"] = u.code;
  // Expiry is saved as wall time so restore can map it back onto its own clock.
  out["expires_at"] = saturating_add(u.expires_at, host.wall_offset());
  out["path"] = u.path;
  core::Json headers = core::Json::array();
  for (const auto& [name, value] : u.headers) headers.push_back(core::Json::array({name, value}));
  out["headers"] = std::move(headers);
  out["body"] = core::base64_encode(core::as_bytes(u.body));
  out["attempts"] = u.attempts;
  host.queue(PersistAction{kSupportOutboxSlot, true, core::dump_compact(out)});
}

}  // namespace qorv::access
