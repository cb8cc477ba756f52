// GetDevices, GetDevicesPage, RenameDevice, RemoveDevice.
#include "accounts/accounts.hpp"
#include "accounts/devices.hpp"
#include "accounts/verb_common.hpp"
#include "qorv-core/text.hpp"

namespace qorv::service::accounts {

using namespace detail;
using proto::ReasonCode;
namespace rs = proto::response;

namespace {

// Turns one row's mesh object into a DeviceMesh. A missing or unrecognised state, or any field
// that fails its read, yields none; read_row then leaves the device without mesh facts and the
// page still reads.
std::optional<proto::DeviceMesh> read_mesh(const core::Json& value) {
  auto r = core::FieldReader::of(value);
  if (!r) return std::nullopt;
  auto state = r->string("state");
  if (!state) return std::nullopt;
  proto::DeviceMesh mesh;
  // The state must match one of the three lowercase names exactly; "Admitted" with a capital falls
  // to the nullopt branch.
  if (*state == "admitted") mesh.state = proto::DeviceMeshState::Admitted;
  else if (*state == "pending") mesh.state = proto::DeviceMeshState::Pending;
  else if (*state == "off") mesh.state = proto::DeviceMeshState::Off;
  else return std::nullopt;
  auto name = r->opt_string("name");
  auto addr4 = r->opt_string("addr4");
  auto public_name = bool_or(*r, "public_name", false);
  // Each of the three reads must succeed for the mesh to be kept; bool_or is given false as
  // public_name's default.
  if (!name || !addr4 || !public_name) return std::nullopt;
  mesh.name = std::move(*name);
  mesh.addr4 = std::move(*addr4);
  mesh.public_name = *public_name;
  return mesh;
}

// Reads one device row. Any field that fails its read rejects the row, and read_devices_page then
// rejects the whole page. own_id marks the current device by exact byte comparison with
// device_pk_hash.
std::optional<proto::AccountDevice> read_row(const core::Json& value, std::string_view own_id) {
  auto r = core::FieldReader::of(value);
  if (!r) return std::nullopt;
  auto id = r->string("device_pk_hash");
  auto platform = r->string("platform");
  auto nickname = r->opt_string("nickname");
  auto last_seen = r->opt_i64("last_seen_day");
  auto created = r->opt_i64("created_at");
  auto linked = r->opt_i64("linked_at");
  auto mesh = r->opt_value("mesh");
  if (!id || !platform || !nickname || !last_seen || !created || !linked || !mesh) return std::nullopt;
  proto::AccountDevice device;
  device.is_current = *id == own_id;
  // An absent or empty nickname falls back to the platform's display name; platform "macos" with
  // nickname "" shows as "Mac". id and platform are read here and on the line above before the
  // moves below empty them.
  device.name = *nickname && !(*nickname)->empty() ? **nickname : std::string(device_display_name(*platform));
  device.id = std::move(*id);
  device.platform = std::move(*platform);
  device.last_seen_day = *last_seen;
  device.created_at = *created;
  device.linked_at = *linked;
  // A null mesh leaves device.mesh empty, and so does one that read_mesh cannot decode.
  if (*mesh && !(*mesh)->is_null()) device.mesh = read_mesh(**mesh);
  return device;
}

// Every platform text names ASCII letters and digits only.
bool is_platform_filter(std::string_view text) {
  // An empty filter is refused, so it is never sent.
  if (text.empty()) return false;
  for (char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// Returns true for malformed UTF-8 as well as for C0 controls (below 32) and for DEL and the C1
// controls (127 to 159). rename_device refuses the name in either case.
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto ch = core::decode_utf8_char(text, i);
    if (!ch) return true;
    if (ch->code_point < 32 || (ch->code_point >= 127 && ch->code_point <= 159)) return true;
    // Steps by the decoded length, so a multi-byte character is checked as one code point.
    i += ch->length;
  }
  return false;
}

// Counts code points by skipping continuation bytes (10xxxxxx); "é" stored as two bytes counts as
// 1.
std::size_t utf8_length(std::string_view text) {
  std::size_t n = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// The first `count` characters of a UTF-8 text.
std::string_view utf8_prefix(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Each non-continuation byte starts a character. Once `count` characters have been seen, the
    // cut falls just before the next start byte, so a multi-byte character is never split: "aéb"
    // with count 2 gives "aé".
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == count) return text.substr(0, i);
      ++seen;
    }
  }
  // Text of `count` characters or fewer comes back whole.
  return text;
}

}  // namespace

// Matching is case-sensitive, and any unlisted platform, including an empty one, reads as
// "Device".
std::string_view device_display_name(std::string_view platform) {
  if (platform == "ios" || platform == "ipados") return "iPhone or iPad";
  if (platform == "macos") return "Mac";
  if (platform == "tvos") return "Apple TV";
  if (platform == "android") return "Android device";
  if (platform == "androidtv") return "Android TV";
  if (platform == "windows") return "Windows PC";
  if (platform == "linux") return "Linux PC";
  if (platform == "routeros" || platform == "openwrt" || platform == "keenetic") return "Router";
  return "Device";
}

bool is_device_id(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// With "devices" absent, the page has no rows and is still valid. When present, it must be an
// array and every row must read, or the whole page is none.
std::optional<proto::DevicesPage> read_devices_page(std::string_view body, std::string_view own_id) {
  auto doc = decode_object(body);
  if (!doc) return std::nullopt;
  auto r = reader_of(*doc);
  proto::DevicesPage page;
  if (r.has("devices")) {
    auto rows = r.array("devices");
    if (!rows) return std::nullopt;
    for (const auto& row : **rows) {
      auto device = read_row(row, own_id);
      if (!device) return std::nullopt;
      page.devices.push_back(std::move(*device));
    }
  }
  auto total = r.opt_i64("total");
  auto cursor = r.opt_string("next_cursor");
  auto used = i64_or(r, "seats_used", 0);
  auto max = i64_or(r, "seats_max", 0);
  auto removable = bool_or(r, "removable", false);
  // If any of these five reads fails, the page is rejected, which both list verbs report as
  // CpInternal.
  if (!total || !cursor || !used || !max || !removable) return std::nullopt;
  // The reply record has no "unknown" total; an absent one reads as 0.
  page.total = total->value_or(0);
  page.next_cursor = std::move(*cursor);
  page.seats_used = *used;
  page.seats_max = *max;
  page.removable = *removable;
  return page;
}

std::optional<core::Json> devices_page_body(const proto::DevicesQuery& query) {
  // A cursor of 513 bytes or more is refused before any context or network work; list_devices_page
  // maps this to CpBadRequest.
  if (query.cursor && query.cursor->size() >= 513) return std::nullopt;
  core::Json body = core::Json::object();
  // A limit of 0 is sent as 1 and a limit of 250 as 100.
  body["limit"] = std::clamp<std::uint32_t>(query.limit, 1, 100);
  if (query.cursor && !query.cursor->empty()) body["cursor"] = *query.cursor;
  // The search text is cut to its first 64 characters, not bytes.
  if (query.q && !query.q->empty()) body["q"] = std::string(utf8_prefix(*query.q, 64));
  core::Json platforms = core::Json::array();
  for (const auto& p : query.platforms) {
    // At most eight filters are sent. Invalid ones are skipped without counting toward the eight,
    // so with two invalid and nine valid filters, the ninth valid one is dropped.
    if (platforms.size() == 8) break;
    if (is_platform_filter(p)) platforms.push_back(p);
  }
  if (!platforms.empty()) body["platforms"] = std::move(platforms);
  return body;
}

// Posts an empty object, so no limit, cursor or filter is sent. Only the rows are returned;
// totals, cursor and seat counts are dropped.
proto::Response Accounts::list_devices() {
  std::lock_guard lock(account_verb_lock());
  LazyContext ctx(env_, access::deadline_in(kVerbBudget));
  // The opened context supplies this device's id, which marks the current row.
  auto opened = ctx.get();
  if (!opened) return error(opened.error());
  auto answer = ok_answer(ctx.post(access::CpKind::devices, core::Json::object()));
  if (!answer) return answer.error();
  auto page = read_devices_page(answer->body, (*opened)->key.device_id());
  if (!page) return error(ReasonCode::CpInternal);
  return proto::Response(rs::Devices{std::move(page->devices)});
}

proto::Response Accounts::list_devices_page(const proto::DevicesQuery& query) {
  std::lock_guard lock(account_verb_lock());
  auto body = devices_page_body(query);
  // The body is built before the context opens, so a bad query costs no context or request.
  if (!body) return error(ReasonCode::CpBadRequest);
  LazyContext ctx(env_, access::deadline_in(kVerbBudget));
  auto opened = ctx.get();
  if (!opened) return error(opened.error());
  auto answer = ok_answer(ctx.post(access::CpKind::devices, *body));
  if (!answer) return answer.error();
  auto page = read_devices_page(answer->body, (*opened)->key.device_id());
  if (!page) return error(ReasonCode::CpInternal);
  return proto::Response(rs::DevicesPage{std::move(*page)});
}

proto::Response Accounts::rename_device(const std::string& id, const std::string& name) {
  std::lock_guard lock(account_verb_lock());
  const std::string_view trimmed = core::trim(name);
  // The name is trimmed first. It must then be 1 to 40 characters of valid UTF-8 with no control
  // characters; "  Laptop  " is sent as "Laptop".
  if (!is_device_id(id) || trimmed.empty() || utf8_length(trimmed) > 40 || has_control_character(trimmed))
    return error(ReasonCode::CpBadRequest);
  LazyContext ctx(env_, access::deadline_in(kVerbBudget));
  auto answer = ok_answer(
      ctx.post(access::CpKind::devices_rename, core::Json{{"device", id}, {"nickname", std::string(trimmed)}}));
  if (!answer) return answer.error();
  return proto::ok_response();
}

proto::Response Accounts::remove_device(const std::string& id, const std::optional<std::string>& account_number) {
  std::lock_guard lock(account_verb_lock());
  if (!is_device_id(id)) return error(ReasonCode::CpBadRequest);
  LazyContext ctx(env_, access::deadline_in(kVerbBudget));
  auto opened = ctx.get();
  if (!opened) return error(opened.error());
  // Refuses to remove this device itself. The id is lowercased by strip_to_alphanumerics before
  // the comparison, so an uppercase spelling of a lowercase own id is caught too.
  if (strip_to_alphanumerics(id) == (*opened)->key.device_id()) return error(ReasonCode::CpBadRequest);
  core::Json body{{"device_pk_hash", id}};
  if (account_number && !account_number->empty()) body["account_number"] = *account_number;
  // Uses a raw post rather than ok_answer, so removal_reply can read non-2xx statuses itself.
  auto got = ctx.post(access::CpKind::devices_remove, body);
  if (!got) return error(got.error());
  return removal_reply(got->status, got->body);
}

proto::Response removal_reply(std::uint16_t status, std::string_view body) {
  if (is_2xx(status)) {
    auto doc = decode_object(body);
    if (!doc) return error(ReasonCode::CpInternal);
    auto r = reader_of(*doc);
    auto used = r.i64("seats_used");
    auto max = r.i64("seats_max");
    // A 2xx must carry both seat counts, or it is reported as CpInternal.
    if (!used || !max) return error(ReasonCode::CpInternal);
    return proto::Response(rs::DeviceRemoval{proto::DeviceRemoval{proto::RemovalOutcome::Removed, *used, *max}});
  }
  if (status == 404) {
    auto doc = core::parse_strict(body);
    // A 404 whose body is not a JSON object with an "error" key becomes NotAvailable with zero
    // seats. A 404 that carries an error code falls through to that code.
    if (!doc || !doc->is_object() || !doc->contains("error"))
      return proto::Response(rs::DeviceRemoval{proto::DeviceRemoval{proto::RemovalOutcome::NotAvailable, 0, 0}});
  }
  return error(reason_from_api_error(body));
}

}  // namespace qorv::service::accounts
