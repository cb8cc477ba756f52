/*
 * Describes the backend's hosts and endpoints. A table of numbered endpoints gives each one's host
 * role, method, path, timeout, cap, signing and retry class, while numbers 0 to 6 stand for whole
 * hosts. Incoming host, method and path triples are classified back into those numbers. Dotted
 * versions are turned into numeric codes and matched against platform version rules, and session
 * websocket paths are built here.
 */
#include "qorv-client/requests.hpp"

#include <charconv>

#include "qorv-client/http_text.hpp"
#include "qorv-core/build_config.hpp"

namespace qorv::client {
namespace {

namespace bc = qorv::build_config;

// Host names with port 443 appended, built once on first use; backend_hosts refers to these for
// the life of the program.
struct Authorities {
  std::string api, session, catalog, report, sync, route;
};
const Authorities& authorities() {
  static const Authorities a{std::string(bc::backend_host_api) + ":443", std::string(bc::backend_host_session) + ":443",
                             std::string(bc::backend_host_catalog) + ":443", std::string(bc::backend_host_report) + ":443",
                             std::string(bc::backend_host_sync) + ":443", std::string(bc::backend_host_route) + ":443"};
  return a;
}

// One endpoint. role is an index into backend_hosts (1 session, 2 catalogue, 3 report, 5 route, 0
// the rest), and retry is cast straight to RetryClass, so its values must follow that enum's
// order.
struct Row {
  ApiEndpoint no;
  std::string_view method;
  std::string_view path;
  std::uint8_t role;
  std::optional<std::uint32_t> timeout;
  std::uint32_t cap;
  bool signed_request;
  std::uint8_t retry;
};

constexpr std::uint32_t kDefaultCap = 65536;
constexpr Row kRows[] = {
    {7, "GET", "/healthz", 0, 6000, 64, false, 0},
    {8, "POST", "/v1/device/register", 0, 6000, kDefaultCap, true, 1},
    {9, "POST", "/v1/device/mint-key", 0, 6000, kDefaultCap, true, 1},
    {10, "POST", "/v1/tokens/issue", 0, 8000, kDefaultCap, true, 3},
    {11, "POST", "/v1/me", 0, 6000, kDefaultCap, true, 1},
    {12, "POST", "/v1/account/create", 0, 6000, kDefaultCap, true, 3},
    {13, "POST", "/v1/account/delete", 0, 6000, kDefaultCap, true, 3},
    {14, "POST", "/v1/account/link", 0, 6000, kDefaultCap, true, 3},
    {15, "POST", "/v1/account/merge", 0, 6000, kDefaultCap, true, 3},
    {16, "POST", "/v1/account/number/prepare", 0, 6000, kDefaultCap, true, 1},
    {17, "POST", "/v1/account/number/commit", 0, 6000, kDefaultCap, true, 1},
    {19, "POST", "/v1/account/signout", 0, 6000, kDefaultCap, true, 3},
    {20, "POST", "/v1/account/devices", 0, 6000, kDefaultCap, true, 1},
    {21, "POST", "/v1/account/devices/rename", 0, 6000, kDefaultCap, true, 3},
    {22, "POST", "/v1/account/devices/exit", 0, 6000, kDefaultCap, true, 3},
    {23, "POST", "/v1/account/devices/remove", 0, 6000, kDefaultCap, true, 3},
    {24, "POST", "/v1/device/pair", 0, 6000, kDefaultCap, true, 3},
    {25, "POST", "/v1/device/pair/claim", 0, 6000, kDefaultCap, true, 3},
    {26, "POST", "/v1/support/ticket", 0, 6000, kDefaultCap, true, 1},
    {27, "POST", "/v1/ask/turn", 0, 30000, 131072, true, 1},
    {28, "POST", "/v1/ask/confirm", 0, 6000, kDefaultCap, true, 3},
    {37, "GET", "/v1/access/edges", 0, 6000, kDefaultCap, true, 1},
    {38, "POST", "/v1/connect", 1, 8000, kDefaultCap, false, 2},
    {39, "GET", "/v1/session/:sid/ws", 1, 6000, 4096, false, 3},
    {40, "POST", "/v1/support/report", 3, std::nullopt, 4096, false, 1},
    {41, "POST", "/v1/route/batch", 5, std::nullopt, 4096, false, 1},
    {42, "GET", "/v3/catalog.json", 2, 6000, 1048576, false, 1},
    {43, "GET", "/v3/catalog.json.sig", 2, 6000, 4096, false, 1},
    {44, "GET", "/v1/tokens/epochs", 2, 6000, 1048576, false, 1},
    {45, "GET", "/v1/tokens/epochs.sig", 2, 6000, 4096, false, 1},
};

// Every endpoint number: the seven host numbers 0 to 6, then each row's number in table order. The
// size is fixed at 37, so a new row needs its number added here as well.
constexpr std::array<ApiEndpoint, 37> kNumbers = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                                                  13, 14, 15, 16, 17, 19, 20, 21, 22, 23, 24, 25, 26,
                                                  27, 28, 37, 38, 39, 40, 41, 42, 43, 44, 45};

bool is_session_ws_path(std::string_view path) {
  constexpr std::string_view head = "/v1/session/", tail = "/ws";
  // The path must be longer than head plus tail so that an id sits between them. For example,
  // /v1/session/abc/ws gives id abc, while /v1/session/a/b/ws is refused for its inner slash.
  if (path.size() <= head.size() + tail.size() || !path.starts_with(head) || !path.ends_with(tail)) return false;
  auto id = path.substr(head.size(), path.size() - head.size() - tail.size());
  return !id.empty() && id.find('/') == std::string_view::npos;
}

// Parses a u32 with one optional leading "+" and decimal digits only.
std::optional<std::uint32_t> parse_rule_number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so 4294967295 passes and 4294967296 fails. v is at most 0xffffffff
    // before each step, so the u64 never overflows.
    if (v > 0xffffffffULL) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

}  // namespace

const std::array<BackendHost, 7>& backend_hosts() {
  // Rows sit in BackendRole order, which backend_host relies on when it indexes by role. The
  // mirror row has an empty authority, which backend_authority_for_host passes on as is.
  static const std::array<BackendHost, 7> table = {{
      {authorities().api, bc::backend_host_api, BackendRole::api, 0, true},
      {authorities().session, bc::backend_host_session, BackendRole::session, 1, false},
      {authorities().catalog, bc::backend_host_catalog, BackendRole::catalogue, no_front_slot, false},
      {authorities().report, bc::backend_host_report, BackendRole::report, 2, true},
      {authorities().sync, bc::backend_host_sync, BackendRole::sync, 3, false},
      {authorities().route, bc::backend_host_route, BackendRole::route, 4, false},
      {std::string_view(), bc::backend_host_mirror, BackendRole::mirror, no_front_slot, false},  // no authority
  }};
  return table;
}

const BackendHost& backend_host(BackendRole role) { return backend_hosts()[static_cast<std::size_t>(role)]; }

RequestSpec build_api_request(ApiEndpoint endpoint) {
  // Numbers 0 to 6 index backend_hosts and give a host-wide spec: wildcard method and path, a 6000
  // timeout, the default cap and the fresh_route retry class.
  if (endpoint <= 6)
    return RequestSpec{6000, backend_hosts()[endpoint].host, "*", "*", kDefaultCap, false, RetryClass::fresh_route};
  for (const Row& r : kRows) {
    if (r.no == endpoint)
      return RequestSpec{r.timeout, backend_hosts()[r.role].host, r.method, r.path, r.cap, r.signed_request,
                         static_cast<RetryClass>(r.retry)};
  }
  // Not a number of the table: callers never pass one; answer as the API host.
  return build_api_request(0);
}

std::span<const ApiEndpoint> api_endpoints() { return kNumbers; }

bool sent_once(ApiEndpoint endpoint) {
  // Retry class 1 lets the engine queue these again after a failure, but
  // the backend acts on every copy that reaches it.
  if (endpoint == endpoint::device_register || endpoint == endpoint::ask_turn) return true;
  // Relies on RetryClass ordering: every class from once_per_route upward counts as sent once.
  return build_api_request(endpoint).retry_class >= RetryClass::once_per_route;
}

std::optional<ApiEndpoint> catalog_path_endpoint(std::string_view method, std::string_view path, bool strip_mirror_prefix) {
  if (method != "GET") return std::nullopt;
  if (strip_mirror_prefix) {
    // A mirror path must begin with mirror_path_prefix; for example, the prefix followed by
    // /v3/catalog.json maps to catalog.
    if (!path.starts_with(mirror_path_prefix)) return std::nullopt;
    path.remove_prefix(mirror_path_prefix.size());
  }
  if (path == "/v3/catalog.json") return endpoint::catalog;
  if (path == "/v3/catalog.json.sig") return endpoint::catalog_sig;
  if (path == "/v1/tokens/epochs") return endpoint::token_epochs;
  if (path == "/v1/tokens/epochs.sig") return endpoint::token_epochs_sig;
  return std::nullopt;
}

ApiEndpoint classify_api_request(std::string_view host, std::string_view method, std::string_view path) {
  const BackendHost* row = backend_host_lookup(host);
  if (!row) return not_backend;
  // Query strings are ignored, so /healthz?x=1 classifies as /healthz.
  if (auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
  switch (row->role) {
    case BackendRole::api:
      if (method == "GET" && path == "/healthz") return endpoint::health;
      if (method == "GET" && path == "/v1/access/edges") return endpoint::access_edges;
      if (method == "POST") {
        for (const Row& r : kRows)
          if (r.no >= 8 && r.no <= 28 && r.path == path) return r.no;
      }
      // An unmatched request on a known host takes that host's own number (0 for api, 1 for
      // session, and so on), while an unknown host gave not_backend above.
      return 0;
    case BackendRole::session:
      if (method == "GET" && path == "/healthz") return endpoint::health;
      if (method == "POST" && path == "/v1/connect") return endpoint::connect;
      if (method == "GET" && is_session_ws_path(path)) return endpoint::session_ws;
      return 1;
    case BackendRole::catalogue: return catalog_path_endpoint(method, path, false).value_or(2);
    case BackendRole::report: return method == "POST" && path == "/v1/support/report" ? endpoint::support_report : 3;
    case BackendRole::sync: return 4;
    case BackendRole::route: return method == "POST" && path == "/v1/route/batch" ? endpoint::route_batch : 5;
    case BackendRole::mirror: break;
  }
  // Only the mirror role reaches here: its catalogue paths are read after the mirror prefix, and
  // any other request gives 6.
  return catalog_path_endpoint(method, path, true).value_or(6);
}

const BackendHost* backend_host_lookup(std::string_view host) {
  for (const BackendHost& h : backend_hosts())
    if (h.host == host) return &h;
  return nullptr;
}

std::optional<std::string_view> backend_authority_for_host(std::string_view host) {
  const BackendHost* h = backend_host_lookup(host);
  if (!h) return std::nullopt;
  return h->authority;
}

// Major*10000 + minor*100 + patch from up to three dot-separated parts, so 1.2.3 gives 10203 and
// 2.10 gives 21000. A part that is empty or not all digits counts as 0, and anything after a third
// dot is ignored.
std::uint32_t version_code(std::string_view version) {
  std::uint32_t parts[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    auto dot = version.find('.');
    std::string_view part = version.substr(0, dot);
    std::uint32_t v = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    if (ec == std::errc() && p == part.data() + part.size() && !part.empty()) parts[i] = v;
    if (dot == std::string_view::npos) break;
    version.remove_prefix(dot + 1);
  }
  return parts[0] * 10000 + parts[1] * 100 + parts[2];
}

std::uint32_t client_version_code() { return version_code(bc::version); }

// Rules take the form desktop:<name>:<from>-<to> with both bounds inclusive, so
// desktop:linux:10200-10299 matches 10250. Rules for another platform or name, or with an
// unreadable range, are skipped without failing the list.
bool platform_version_rule_matches(std::span<const std::string> rules, std::string_view name, std::uint32_t version) {
  for (std::string_view rule : rules) {
    auto c1 = rule.find(':');
    if (c1 == std::string_view::npos || rule.substr(0, c1) != "desktop") continue;
    auto rest = rule.substr(c1 + 1);
    auto c2 = rest.find(':');
    if (c2 == std::string_view::npos || rest.substr(0, c2) != name) continue;
    auto range = rest.substr(c2 + 1);
    // The first dash splits the range, so a bound written with a minus sign does not parse and its
    // rule is skipped.
    auto dash = range.find('-');
    if (dash == std::string_view::npos) continue;
    auto from = parse_rule_number(range.substr(0, dash));
    auto to = parse_rule_number(range.substr(dash + 1));
    if (from && to && *from <= version && version <= *to) return true;
  }
  return false;
}

std::optional<std::string> session_ws_path(std::string_view session_id) {
  // The id is escaped as a single path segment; if encode_path_segment refuses it, no path is
  // produced.
  auto seg = encode_path_segment(session_id);
  if (!seg) return std::nullopt;
  return "/v1/session/" + *seg + "/ws";
}

}  // namespace qorv::client
