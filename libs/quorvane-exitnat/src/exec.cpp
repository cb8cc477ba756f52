/*
 * Manages an exit NAT on the host through the nft, ip and iptables tools. exitnat_run_tool wraps
 * core::run_host_tool and maps its failures to ExitNatError. render_exitnat_table turns an
 * ExitNatConfig into one nftables table of address sets and four chains. exitnat_apply_ruleset
 * runs its steps in a fixed order: check the config, load the table, replace the policy routing
 * rules, then add the iptables accept rules. exitnat_clear undoes the steps. The forwarding
 * functions save the old ip_forward value to a file, then switch forwarding on, and later write
 * the old value back.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "qorv-core/fd.hpp"
#include "qorv-core/state_file.hpp"
#include "qorv-core/text.hpp"
#include "qorv-core/tool_runner.hpp"
#include "qorv-hostnet/names.hpp"
#include "qorv-hostnet/policy_routing.hpp"
#include "quorvane-exitnat/exitnat.hpp"

namespace qorv::exitnat {

// The TimedOut text hard-codes 5 s, which matches kToolTimeout. Failed lists the full command line
// and the trimmed stderr.
std::string ExitNatError::text() const {
  switch (kind) {
    case Kind::NotFound: return "exit NAT: " + tool + ": not found";
    case Kind::Spawn: return "exit NAT: " + tool + ": " + std::strerror(error);
    case Kind::TimedOut: return "exit NAT: " + tool + ": timed out after 5 s";
    case Kind::Failed: {
      std::string out = "exit NAT: " + tool;
      for (const auto& a : args) out += " " + a;
      return out + ": exited with " + std::to_string(code) + ": " + std::string(core::trim(stderr_text));
    }
    case Kind::Invalid: return "exit NAT: " + detail;
  }
  return "exit NAT";
}

// The tool's standard output is returned only on exit code 0. A NotFound or TimedOut launch keeps
// its kind. Any other launch failure becomes Spawn with its errno. A non-zero exit becomes Failed
// with the args and stderr. An exit with no code, as from a signal, is recorded as -1.
std::expected<std::string, ExitNatError> exitnat_run_tool(std::string_view tool, std::span<const std::string> args,
                                                          std::optional<std::string_view> input) {
  ExitNatError e;
  e.tool = std::string(tool);
  auto r = core::run_host_tool(tool, args, input, kToolTimeout);
  if (!r) {
    switch (r.error().kind) {
      case core::ToolError::Kind::NotFound: e.kind = ExitNatError::Kind::NotFound; break;
      case core::ToolError::Kind::TimedOut: e.kind = ExitNatError::Kind::TimedOut; break;
      default:
        e.kind = ExitNatError::Kind::Spawn;
        e.error = r.error().error;
    }
    return std::unexpected(std::move(e));
  }
  if (r->code == 0) return std::move(r->stdout);
  e.kind = ExitNatError::Kind::Failed;
  e.args.assign(args.begin(), args.end());
  e.code = r->code.value_or(-1);
  e.stderr_text = std::move(r->stderr);
  return std::unexpected(std::move(e));
}

namespace {

using Args = std::vector<std::string>;

std::expected<std::string, ExitNatError> run(std::string_view tool, const Args& args,
                                             std::optional<std::string_view> input = std::nullopt) {
  return exitnat_run_tool(tool, args, input);
}

// True only when the tool ran and exited non-zero. Callers take this as "no such chain or rule"
// and go on, while a missing tool, a timeout or a spawn failure stops them.
bool failed(const std::expected<std::string, ExitNatError>& r) {
  return !r && r.error().kind == ExitNatError::Kind::Failed;
}

// An address as nft writes it: bare for a host, with its length otherwise.
std::string element(const IpPrefix& p) {
  const std::uint8_t full = !p.address.v6 ? 32 : 128;
  return p.length >= full ? p.address.to_string() : hostnet::to_string(p);
}

std::string join_addresses(const std::vector<core::IpAddress>& list) {
  std::vector<std::string> parts;
  for (const auto& a : list) parts.push_back(a.to_string());
  return core::join(parts, ", ");
}

std::string join_prefixes(const std::vector<IpPrefix>& list) {
  std::vector<std::string> parts;
  for (const auto& p : list) parts.push_back(element(p));
  return core::join(parts, ", ");
}

// With no elements, the set is declared empty, because an empty elements clause is left out
// altogether.
std::string interval_set(std::string_view name, std::string_view type, const std::string& elements) {
  std::string out = "    set " + std::string(name) + " { type " + std::string(type) + "; flags interval; auto-merge;";
  if (!elements.empty()) out += " elements = { " + elements + " };";
  return out + " }\n";
}

std::vector<IpPrefix> quarantine(const std::vector<std::string_view>& builtin, const std::vector<IpPrefix>& extra,
                                 const std::optional<core::IpAddress>& single) {
  std::vector<IpPrefix> out;
  // The builtin texts are dereferenced without a check, so each must parse. The order is builtin
  // prefixes, then configured prefixes, then the single address as a host prefix.
  for (auto text : builtin) out.push_back(*hostnet::parse_ip_prefix(text));
  out.insert(out.end(), extra.begin(), extra.end());
  if (single) out.push_back(hostnet::host_prefix(*single));
  return out;
}

void chain(std::string& out, std::string_view name, std::string_view hook, const std::vector<std::string>& rules) {
  // Every chain has policy accept. Any drop must come from an explicit rule, as the final "drop"
  // in the forward chain does.
  out += "\n    chain " + std::string(name) + " {\n        type " + std::string(hook) + "; policy accept;\n";
  for (const auto& r : rules) out += "        " + r + "\n";
  out += "    }\n";
}

std::string join_ports(const std::vector<std::uint16_t>& ports) {
  std::vector<std::string> parts;
  for (auto p : ports) parts.push_back(std::to_string(p));
  return core::join(parts, ", ");
}

// Interface names go into the nft script inside double quotes. validate only lets plain interface
// names through.
std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// Names reach nft and ip as arguments and script text: only plain
// interface names are accepted.
std::expected<void, ExitNatError> validate(const ExitNatConfig& c) {
  // Both names are checked before any tool runs, so a bad config leaves the host untouched.
  for (const auto* name : {&c.tunnel_if, &c.uplink_if}) {
    if (!hostnet::is_valid_interface_name(*name)) {
      ExitNatError e;
      e.kind = ExitNatError::Kind::Invalid;
      e.detail = "not an interface name: \"" + *name + "\"";
      return std::unexpected(std::move(e));
    }
  }
  if (c.guest_rate_limit == 0) {
    // nft refuses a burst of 0 packets; better said before the host changes.
    ExitNatError e;
    e.kind = ExitNatError::Kind::Invalid;
    e.detail = "the guest rate limit must be at least 1 packet per second";
    return std::unexpected(std::move(e));
  }
  return {};
}

// The two rules of one iptables tool.
std::pair<Args, Args> iptables_rules(const ExitNatConfig& c, std::string_view mesh) {
  // Rule a accepts traffic from the tunnel to the uplink out of the mesh range. Rule b accepts
  // only related and established replies coming back. Both carry the comment word that
  // iptables_cleanup searches for.
  const std::string comment(kIptablesComment);
  Args a = {"-i", c.tunnel_if, "-o", c.uplink_if, "-s", std::string(mesh), "-m", "comment", "--comment", comment,
            "-j", "ACCEPT"};
  Args b = {"-i", c.uplink_if, "-o", c.tunnel_if, "-d", std::string(mesh), "-m", "conntrack", "--ctstate",
            "RELATED,ESTABLISHED", "-m", "comment", "--comment", comment, "-j", "ACCEPT"};
  return {a, b};
}

Args iptables_args(std::initializer_list<std::string> head, const Args& tail = {}) {
  // The "-w 3" lets iptables wait up to 3 seconds for the xtables lock.
  Args out = {"-w", "3"};
  out.insert(out.end(), head);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// Deletes the rules of ours (comment word "qorv_exitnat") from the parent
// chains; an absent tool or chain is nothing to do.
std::expected<void, ExitNatError> iptables_cleanup(std::string_view tool) {
  // A missing tool returns at once, skipping the other chain too. A chain the tool cannot list,
  // such as an absent DOCKER-USER, is skipped.
  for (std::string chain : {"DOCKER-USER", "FORWARD"}) {
    auto listing = run(tool, iptables_args({"-S", chain}));
    if (!listing) {
      if (listing.error().kind == ExitNatError::Kind::NotFound) return {};
      if (listing.error().kind == ExitNatError::Kind::Failed) continue;
      return std::unexpected(listing.error());
    }
    // Each "-A CHAIN ..." line with our comment word is deleted by replaying its words after "-A"
    // behind "-D". Any failure to delete stops the cleanup.
    for (auto line : core::split_lines(*listing)) {
      if (line.ends_with('\r')) line.remove_suffix(1);
      auto words = core::split_whitespace(line);
      if (words.size() < 2 || words[0] != "-A" || words[1] != chain) continue;
      if (std::find(words.begin(), words.end(), std::string_view(kIptablesComment)) == words.end()) continue;
      Args del = {"-w", "3", "-D"};
      for (std::size_t i = 1; i < words.size(); ++i) del.emplace_back(words[i]);
      if (auto r = run(tool, del); !r) return std::unexpected(r.error());
    }
  }
  return {};
}

// The rules go into DOCKER-USER when that chain exists. Otherwise they go into FORWARD, but only
// when its policy is DROP. A missing tool means there is nothing to do.
std::expected<void, ExitNatError> iptables_apply(const ExitNatConfig& c, std::string_view tool, std::string_view mesh) {
  std::string parent;
  auto docker = run(tool, iptables_args({"-S", "DOCKER-USER"}));
  if (docker) {
    parent = "DOCKER-USER";
  } else if (docker.error().kind == ExitNatError::Kind::NotFound) {
    return {};
  } else if (docker.error().kind != ExitNatError::Kind::Failed) {
    return std::unexpected(docker.error());
  } else {
    auto forward = run(tool, iptables_args({"-S", "FORWARD"}));
    // When FORWARD cannot be listed because the tool exited non-zero, drops stays false and
    // nothing is added.
    if (!forward && !failed(forward)) return std::unexpected(forward.error());
    bool drops = false;
    if (forward)
      for (auto line : core::split_lines(*forward)) drops = drops || core::trim(line) == "-P FORWARD DROP";
    // A FORWARD chain that accepts lets exit traffic through by itself.
    if (!drops) return {};
    parent = "FORWARD";
  }
  auto [a, b] = iptables_rules(c, mesh);
  // The "-C" check exits non-zero when a rule is absent. When both rules are present already, a
  // re-apply changes nothing.
  bool present = run(tool, iptables_args({"-C", parent}, a)).has_value() &&
                 run(tool, iptables_args({"-C", parent}, b)).has_value();
  if (present) return {};
  // Old copies of the rules are removed first, so that they are not stacked up.
  if (auto r = iptables_cleanup(tool); !r) return r;
  // Each rule is inserted at position 1, b first, so a ends up ahead of b at the top of the chain.
  for (const Args* rule : {&b, &a})
    if (auto r = run(tool, iptables_args({"-I", parent, "1"}, *rule)); !r) return std::unexpected(r.error());
  return {};
}

std::string table_reset() {
  // Adding the table first makes the following delete succeed even when no table exists. Sent in
  // the same nft -f script as the new table, the swap is applied as one transaction.
  return "add table inet " + std::string(kTable) + "\ndelete table inet " + std::string(kTable) + "\n";
}

std::expected<void, ExitNatError> delete_rules(bool ipv6) {
  for (std::string family : {"-4", "-6"}) {
    if (family == "-6" && !ipv6) continue;
    // One rule at our priority is removed per family. "No such rule" comes back as Failed and is
    // tolerated.
    auto r = run("ip", {family, "rule", "del", "pref", std::to_string(kRulePriority)});
    if (!r && !failed(r)) return std::unexpected(r.error());
  }
  return {};
}

std::optional<std::string> read_small_file(std::string_view path) {
  auto text = core::read_file_nofollow(std::string(path));
  // A read error and an absent file both give nullopt.
  if (!text || !*text) return std::nullopt;
  return std::move(**text);
}

std::expected<void, ExitNatError> write_proc(std::string_view path, std::string_view value) {
  // The error is tagged Invalid and reports errno from whichever of the open or the write failed.
  core::UniqueFd fd(::open(std::string(path).c_str(), O_WRONLY | O_CLOEXEC));
  ExitNatError e;
  e.kind = ExitNatError::Kind::Invalid;
  if (fd.get() < 0 || !core::write_all(fd.get(), value)) {
    e.detail = "writing " + std::string(path) + ": " + std::strerror(errno);
    return std::unexpected(std::move(e));
  }
  return {};
}

}  // namespace

std::string render_exitnat_table(const ExitNatConfig& c) {
  // The builtin quarantine lists are reserved, private and special ranges. Guests may never reach
  // them.
  static const std::vector<std::string_view> builtin_v4 = {
      "10.0.0.0/8",     "172.16.0.0/12",  "192.168.0.0/16", "127.0.0.0/8",  "0.0.0.0/8",     "169.254.0.0/16",
      "100.64.0.0/10",  "224.0.0.0/4",    "255.255.255.255", "192.0.0.0/24", "198.18.0.0/15", "240.0.0.0/4"};
  static const std::vector<std::string_view> builtin_v6 = {"::1",           "fc00::/7",     "fe80::/10",
                                                           "ff00::/8",      "::ffff:0.0.0.0/96", "64:ff9b::/96",
                                                           "64:ff9b:1::/48", "2002::/16"};
  const std::string T = quoted(c.tunnel_if), U = quoted(c.uplink_if);
  const std::string R = std::to_string(c.guest_rate_limit), C = std::to_string(c.guest_conn_limit);
  std::string out = "table inet " + std::string(kTable) + " {\n";
  out += interval_set("admitted_own_v4", "ipv4_addr", join_addresses(c.own_v4));
  out += interval_set("admitted_own_v6", "ipv6_addr", join_addresses(c.own_v6));
  out += interval_set("admitted_guest_v4", "ipv4_addr", join_addresses(c.guest_v4));
  out += interval_set("admitted_guest_v6", "ipv6_addr", join_addresses(c.guest_v6));
  out += interval_set("admitted_device_v4", "ipv4_addr", join_addresses(c.device_v4));
  out += interval_set("admitted_device_v6", "ipv6_addr", join_addresses(c.device_v6));
  out += interval_set("quarantine_v4", "ipv4_addr",
                      join_prefixes(quarantine(builtin_v4, c.quarantine_v4, c.quarantine_addr_v4)));
  out += interval_set("quarantine_v6", "ipv6_addr",
                      join_prefixes(quarantine(builtin_v6, c.quarantine_v6, c.quarantine_addr_v6)));
  // The dynamic sets hold the per-source state that the guest_caps meters fill in, up to 65536
  // sources each.
  out += "    set guest_ct_v4 { type ipv4_addr; flags dynamic; size 65536; }\n";
  out += "    set guest_ct_v6 { type ipv6_addr; flags dynamic; size 65536; }\n";
  out += "    set guest_rate_v4 { type ipv4_addr; flags dynamic; size 65536; }\n";
  out += "    set guest_rate_v6 { type ipv6_addr; flags dynamic; size 65536; }\n";

  std::vector<std::string> caps = {"iifname != " + T + " accept"};
  for (std::string g : {"admitted_guest", "admitted_device"}) {
    // R is used as both the rate and the burst. With R = 100, a source above 100 packets per
    // second, after a burst of 100, has its packets dropped. The limits apply to device members as
    // well as guests.
    caps.push_back("ip saddr @" + g + "_v4 update @guest_rate_v4 { ip saddr limit rate over " + R + "/second burst " +
                   R + " packets } drop");
    caps.push_back("ip6 saddr @" + g + "_v6 update @guest_rate_v6 { ip6 saddr limit rate over " + R +
                   "/second burst " + R + " packets } drop");
    // The connection limit counts only new connections, tracked per source in guest_ct.
    caps.push_back("ip saddr @" + g + "_v4 ct state new update @guest_ct_v4 { ip saddr ct count over " + C +
                   " } drop");
    caps.push_back("ip6 saddr @" + g + "_v6 ct state new update @guest_ct_v6 { ip6 saddr ct count over " + C +
                   " } drop");
  }
  chain(out, "guest_caps", "filter hook prerouting priority filter", caps);

  // On input from the tunnel, device members may reach only this device's mesh address. Device
  // members and guests are dropped for anything else. Own devices and other traffic fall through
  // to the accept policy.
  std::vector<std::string> input = {"iifname != " + T + " accept"};
  if (c.mesh_v4) input.push_back("ip saddr @admitted_device_v4 ip daddr " + c.mesh_v4->to_string() + " accept");
  if (c.mesh_v6) input.push_back("ip6 saddr @admitted_device_v6 ip6 daddr " + c.mesh_v6->to_string() + " accept");
  for (std::string g : {"admitted_device", "admitted_guest"}) {
    input.push_back("ip saddr @" + g + "_v4 drop");
    input.push_back("ip6 saddr @" + g + "_v6 drop");
  }
  chain(out, "input", "filter hook input priority filter", input);

  // Forwarded traffic to the mesh ranges that does not leave through the tunnel is dropped before
  // any per-member rule.
  std::vector<std::string> forward = {"iifname != " + T + " accept",
                                      "ip daddr " + std::string(kMeshV4) + " oifname != " + T + " drop",
                                      "ip6 daddr " + std::string(kMeshV6) + " oifname != " + T + " drop"};
  for (auto [proto, ports] : {std::pair{"tcp", &c.blocked_tcp_ports}, std::pair{"udp", &c.blocked_udp_ports}}) {
    if (ports->empty()) continue;
    const std::string P = join_ports(*ports);
    forward.push_back("ip saddr @admitted_guest_v4 " + std::string(proto) + " dport { " + P + " } drop");
    forward.push_back("ip6 saddr @admitted_guest_v6 " + std::string(proto) + " dport { " + P + " } drop");
  }
  // A device member may only be forwarded to the mesh address. Without one, it may not be
  // forwarded at all.
  if (c.mesh_v4) {
    forward.push_back("ip saddr @admitted_device_v4 ip daddr != " + c.mesh_v4->to_string() + " drop");
    forward.push_back("ip saddr @admitted_device_v4 accept");
  } else {
    forward.push_back("ip saddr @admitted_device_v4 drop");
  }
  if (c.mesh_v6) {
    forward.push_back("ip6 saddr @admitted_device_v6 ip6 daddr != " + c.mesh_v6->to_string() + " drop");
    forward.push_back("ip6 saddr @admitted_device_v6 accept");
  } else {
    forward.push_back("ip6 saddr @admitted_device_v6 drop");
  }
  // The order matters. The guest quarantine drop must come before the guest accept. The final drop
  // catches every tunnel source that is in no set.
  for (const char* rule :
       {"ip saddr @admitted_guest_v4 ip daddr @quarantine_v4 drop", "ip6 saddr @admitted_guest_v6 ip6 daddr @quarantine_v6 drop",
        "ip saddr @admitted_guest_v4 accept", "ip6 saddr @admitted_guest_v6 accept", "ip saddr @admitted_own_v4 accept",
        "ip6 saddr @admitted_own_v6 accept", "drop"})
    forward.emplace_back(rule);
  chain(out, "forward", "filter hook forward priority filter", forward);

  // Only own and guest sources leaving through the uplink are masqueraded. Device members are not.
  chain(out, "postrouting", "nat hook postrouting priority srcnat",
        {"oifname != " + U + " accept", "ip saddr @admitted_own_v4 masquerade", "ip saddr @admitted_guest_v4 masquerade",
         "ip6 saddr @admitted_own_v6 masquerade", "ip6 saddr @admitted_guest_v6 masquerade"});
  return out + "}\n";
}

std::expected<void, ExitNatError> exitnat_apply_ruleset(const ExitNatConfig& c, bool ipv6) {
  // Checks run first. If a later step fails, the steps already done stay on the host.
  if (auto v = validate(c); !v) return v;
  if (auto r = run("nft", {"-f", "-"}, table_reset() + render_exitnat_table(c)); !r) return std::unexpected(r.error());
  // The old policy rules are deleted before the new ones are added, so a repeated apply leaves one
  // rule per family.
  if (auto r = delete_rules(ipv6); !r) return r;
  const std::string table = std::to_string(c.route_table), pref = std::to_string(kRulePriority);
  // Traffic that arrives on the tunnel from the mesh range is looked up in the configured route
  // table.
  if (auto r = run("ip", {"-4", "rule", "add", "pref", pref, "iif", c.tunnel_if, "from", std::string(kMeshV4), "lookup",
                          table});
      !r)
    return std::unexpected(r.error());
  if (ipv6) {
    if (auto r = run("ip", {"-6", "rule", "add", "pref", pref, "iif", c.tunnel_if, "from", std::string(kMeshV6),
                            "lookup", table});
        !r)
      return std::unexpected(r.error());
  }
  // The iptables rules come last, each with its own mesh range: IPv4 for iptables, IPv6 for
  // ip6tables.
  if (auto r = iptables_apply(c, "iptables", kMeshV4); !r) return r;
  if (ipv6)
    if (auto r = iptables_apply(c, "ip6tables", kMeshV6); !r) return r;
  return {};
}

std::expected<void, ExitNatError> exitnat_apply_ruleset(const ExitNatConfig& config) {
  // Whether IPv6 is used follows what hostnet::ipv6_present reports.
  return exitnat_apply_ruleset(config, hostnet::ipv6_present());
}

std::expected<void, ExitNatError> exitnat_clear() {
  if (auto r = iptables_cleanup("iptables"); !r) return r;
  if (auto r = iptables_cleanup("ip6tables"); !r) return r;
  // Both families are cleared regardless of IPv6, since an absent rule is tolerated.
  if (auto r = delete_rules(true); !r) return r;
  // The reset script alone removes the table, whether or not it exists.
  if (auto r = run("nft", {"-f", "-"}, table_reset()); !r) return std::unexpected(r.error());
  return {};
}

IpPrefix ipv4_net_truncate(const core::IpAddress& address, std::uint8_t prefix) {
  if (prefix > 32) prefix = 32;
  IpPrefix out{address, prefix};
  for (int i = 0; i < 4; ++i) {
    const int keep = std::clamp(static_cast<int>(prefix) - 8 * i, 0, 8);
    out.address.bytes[i] &= static_cast<std::uint8_t>(0xff00 >> keep);
  }
  return out;
}

std::expected<void, ExitNatError> exitnat_enable_forwarding(std::string_view saved_path, std::string_view proc_path) {
  // Reading the current value must succeed first, so that something can be saved.
  auto current = read_small_file(proc_path);
  if (!current) {
    ExitNatError e;
    e.kind = ExitNatError::Kind::Invalid;
    e.detail = "reading " + std::string(proc_path) + " failed";
    return std::unexpected(std::move(e));
  }
  // An existing saved file is never overwritten, so a second start keeps the value from before the
  // first. A failing mkdir, for instance because the directory already exists, is ignored. A real
  // problem then shows up when the write fails.
  if (!read_small_file(saved_path)) {
    auto dir = std::string(saved_path.substr(0, saved_path.rfind('/')));
    if (!dir.empty()) ::mkdir(dir.c_str(), 0755);
    if (auto w = core::write_file_atomic(std::string(saved_path), std::string(core::trim(*current)) + "\n"); !w) {
      ExitNatError e;
      e.kind = ExitNatError::Kind::Invalid;
      e.detail = "saving ip_forward: " + w.error().message();
      return std::unexpected(std::move(e));
    }
  }
  // Forwarding is switched on only after the old value has been saved.
  return write_proc(proc_path, "1");
}

std::expected<void, ExitNatError> exitnat_restore_forwarding(std::string_view saved_path, std::string_view proc_path) {
  auto saved = read_small_file(saved_path);
  if (!saved) return {};
  // Only a value of 1 to 3 digits, other than "1", is written back. Any other saved text is
  // dropped without touching the proc file.
  auto value = core::trim(*saved);
  // "1" means forwarding was on before serving, and it stays on.
  if (value != "1" && !value.empty() && value.size() <= 3 &&
      std::all_of(value.begin(), value.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
    // If the write back fails, the function returns before the unlink, so the saved file stays and
    // a later restore can try again.
    if (auto r = write_proc(proc_path, value); !r) return r;
  }
  ::unlink(std::string(saved_path).c_str());
  return {};
}

}  // namespace qorv::exitnat
