/*
 * Points the host's DNS at given servers in one of three ways, and later undoes it:
 * systemd-resolved settings on a link through resolvectl, a NetworkManager global-DNS drop-in, or
 * a rewritten resolv.conf. apply_linux_dns probes the host, detect_resolv_conf_mode picks the
 * method, and apply_dns_with records it in a JSON snapshot in the state directory. restore_dns
 * reads that snapshot to learn what to undo, and repoint_dns reads it to change the servers
 * without changing the method. For the file method, the host's own resolv.conf is saved once
 * beside the snapshot and written back on restore. Every entry point that applies servers first
 * refuses lists holding private, link-local or multicast addresses.
 */
#include "qorv-hostnet/dns.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "qorv-core/fd.hpp"
#include "qorv-core/json.hpp"
#include "qorv-core/state_file.hpp"
#include "qorv-core/text.hpp"
#include "qorv-hostnet/io_kind.hpp"
#include "qorv-hostnet/kill_switch.hpp"
#include "quorvane-log/log.hpp"

namespace qorv::hostnet {

namespace {

// Generic category, so callers can compare the code against std::errc values.
std::error_code errno_code(int err) { return std::error_code(err, std::generic_category()); }

constexpr std::string_view kDnsLogTarget = "qorv::hostnet::dns";

// The inverse of to_string. Any other spelling, including another letter case, gives nullopt, and
// parse_dns_snapshot then rejects the whole snapshot.
std::optional<DnsBackend> backend_from(std::string_view name) {
  if (name == "Resolved") return DnsBackend::Resolved;
  if (name == "NetworkManager") return DnsBackend::NetworkManager;
  if (name == "StaticFile") return DnsBackend::StaticFile;
  return std::nullopt;
}

// A path as its components, without empty and "." ones, so
// "/run/systemd//resolve/./stub-resolv.conf" equals its plain form.
std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  // A leading "/" is kept as its own component, so "/run/x" and "run/x" do not compare equal.
  if (!p.empty() && p.front() == '/') out.push_back("/");
  std::size_t pos = 0;
  // Trace of "/run//x": this gives "/", then the empty part before index 0 is dropped, then "run",
  // then the empty part between the slashes is dropped, then "x" at npos ends the loop: {"/",
  // "run", "x"}.
  while (pos <= p.size()) {
    auto next = p.find('/', pos);
    auto part = p.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
    if (!part.empty() && part != ".") out.push_back(part);
    if (next == std::string_view::npos) break;
    pos = next + 1;
  }
  return out;
}

// lexically_normal also folds ".." into the name before it, which components() alone does not do.
std::string normal(std::string_view p) { return std::filesystem::path(p).lexically_normal().string(); }

// Only a is normalised. b is compared as written, apart from its empty and "." parts. So
// "/run/systemd/resolve/../resolve/stub-resolv.conf" matches the plain stub path, but a ".."
// inside b would not be folded.
bool same_path(std::string_view a, std::string_view b) { return components(normal(a)) == components(b); }


// For a target that cannot be renamed over: the file is truncated and
// rewritten, so a reader may see it half written.
int write_in_place(const std::string& target, std::string_view content) {
  // There is no O_CREAT, so a missing target fails with ENOENT instead of being created.
  core::UniqueFd fd(::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (!fd) return errno;
  if (auto w = core::write_all(fd.get(), content); !w) return w.error().code.value();
  // fsync runs before success is reported, so the new content is on disk when the caller moves on.
  if (::fsync(fd.get()) != 0) return errno;
  // release() hands the descriptor over first, so UniqueFd does not close it a second time and the
  // close error can still be reported.
  if (::close(fd.release()) != 0) return errno;
  return 0;
}

std::expected<void, DnsError> write_state(const std::string& path, std::string_view content, std::string context) {
  // The context text becomes the prefix of DnsError::text().
  if (auto r = core::write_file_atomic(path, content); !r) return std::unexpected(DnsError::from_io(std::move(context), r.error().value()));
  return {};
}

// A record in the state directory (the snapshot, the saved resolv.conf).
std::expected<void, DnsError> write_dns_state_file(const std::string& state_dir, std::string_view name,
                                                   std::string_view content, std::string context) {
  if (auto r = core::write_state_file(state_dir, name, content); !r) {
    const int code = r.error().io ? r.error().io.value() : ELOOP;  // else a link at the directory
    return std::unexpected(DnsError::from_io(std::move(context), code));
  }
  return {};
}

// The text form stored in the snapshot; the integrity checks parse it back with
// core::IpAddress::parse.
std::vector<std::string> server_texts(const std::vector<core::IpAddress>& servers) {
  std::vector<std::string> out;
  out.reserve(servers.size());
  for (const auto& s : servers) out.push_back(s.to_string());
  return out;
}

bool exists_nofollow(const std::string& path) {
  // lstat, so a dangling link counts as present. Any lstat failure, not only ENOENT, reads as
  // absent.
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// Only the link and the file this code itself writes are ever acted on:
// a snapshot that names anything else was not written here.
bool trusted_snapshot(const DnsSnapshot& s) {
  switch (s.backend) {
    case DnsBackend::Resolved:
    case DnsBackend::NetworkManager:
      return s.ifname == kTunnelInterface;
    case DnsBackend::StaticFile:
      // A file snapshot with no path is accepted; restore_dns then only removes the snapshot.
      return !s.resolv_conf || *s.resolv_conf == kResolvConf;
  }
  // Reached only for a value outside the enumerators.
  return false;
}

}  // namespace

// Reads one level of link only, and does not check that the target exists. A path that is not a
// link makes readlink fail, which gives nullopt.
std::optional<std::string> link_target(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  if (n < 0) return std::nullopt;
  std::string target(buf, static_cast<std::size_t>(n));
  // A relative target is resolved against the link's directory: /etc/resolv.conf ->
  // ../run/systemd/resolve/stub-resolv.conf becomes /run/systemd/resolve/stub-resolv.conf.
  if (!target.empty() && target.front() != '/') {
    auto dir = std::filesystem::path(path).parent_path();
    target = (dir / target).lexically_normal().string();
  }
  return target;
}

// These names match backend_from, so a written snapshot parses back to the same backend.
std::string_view to_string(DnsBackend backend) {
  switch (backend) {
    case DnsBackend::Resolved: return "Resolved";
    case DnsBackend::NetworkManager: return "NetworkManager";
    case DnsBackend::StaticFile: return "StaticFile";
  }
  // Reached only for an out-of-range value.
  return "StaticFile";
}

DnsError DnsError::from_tool(std::string context, core::ToolError e) {
  return DnsError{Kind::Tool, std::move(context), std::move(e), 0};
}
DnsError DnsError::from_io(std::string context, int err) { return DnsError{Kind::Io, std::move(context), {}, err}; }
// No context is needed: text() prints a fixed message for Refused.
DnsError DnsError::refused() { return DnsError{Kind::Refused, {}, {}, 0}; }

std::string DnsError::text() const {
  switch (kind) {
    // A Tool error without tool details still reads as "tool failed".
    case Kind::Tool: return "dns: " + context + ": " + (tool ? tool->text() : std::string("tool failed"));
    case Kind::Refused: return "dns: refused a private-range DNS server";
    case Kind::Io: break;
  }
  return "dns: " + context + ": io error: " + io_kind_text(io_error);
}

// True when any server lies in a listed range; an empty list gives false. A range is compared only
// with addresses of its own family, and a range text that fails to parse is skipped.
bool dns_servers_refused(const std::vector<core::IpAddress>& servers) {
  static const char* kRanges[] = {"10.0.0.0/8",     "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16",
                                  "224.0.0.0/4",    "255.255.255.255/32", "fe80::/10",  "ff00::/8",
                                  "fc00::/7"};
  for (const auto& s : servers) {
    for (const char* r : kRanges) {
      auto range = parse_ip_prefix(r);
      if (!range || range->address.v6 != s.v6) continue;
      bool inside = true;
      for (unsigned bit = 0; bit < range->length && inside; ++bit) {
        unsigned byte = bit / 8, shift = 7 - bit % 8;
        inside = ((s.bytes[byte] >> shift) & 1) == ((range->address.bytes[byte] >> shift) & 1);
      }
      if (inside) return true;
    }
  }
  return false;
}

// Any tool failure, such as a missing systemctl or a timeout, counts as inactive. The trimmed
// output must be exactly "active", so "activating" is not.
bool unit_is_active(std::string_view unit) {
  auto r = core::run_host_tool("systemctl", {"is-active", std::string(unit)}, std::nullopt, core::kDefaultToolTimeout);
  if (!r) return false;
  return core::trim(r->stdout) == "active";
}

DnsEnvironment probe_dns_environment() {
  DnsEnvironment env;
  env.resolv_conf_link = link_target(std::string(kResolvConf));
  // Only the first 512 bytes are kept, which is enough for the NetworkManager header test. A
  // missing or unreadable file leaves resolv_conf_head empty.
  int fd = ::open(std::string(kResolvConf).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char buf[512];
    std::size_t got = 0;
    ssize_t n;
    while (got < sizeof buf && (n = ::read(fd, buf + got, sizeof buf - got)) > 0) got += static_cast<std::size_t>(n);
    ::close(fd);
    env.resolv_conf_head = std::string(buf, got);
  }
  env.has_resolvectl = core::find_tool("resolvectl").has_value();
  env.resolved_active = unit_is_active("systemd-resolved.service");
  env.has_nmcli = core::find_tool("nmcli").has_value();
  env.nm_active = unit_is_active("NetworkManager.service");
  return env;
}

// The checks run in order and the first match wins. Resolved needs the link to name one of four
// systemd files, resolvectl present and the unit active. NetworkManager needs its unit active and
// nmcli present, plus either its header in the file or a link under /run/NetworkManager. Anything
// else falls back to rewriting the file.
DnsBackend detect_resolv_conf_mode(const DnsEnvironment& env) {
  if (env.resolv_conf_link && env.has_resolvectl && env.resolved_active) {
    for (std::string_view stub : {"/run/systemd/resolve/stub-resolv.conf", "/run/systemd/resolve/resolv.conf",
                                  "/usr/lib/systemd/resolv.conf", "/lib/systemd/resolv.conf"})
      if (same_path(*env.resolv_conf_link, stub)) return DnsBackend::Resolved;
  }
  if (env.nm_active && env.has_nmcli) {
    bool generated = env.resolv_conf_head && env.resolv_conf_head->find("Generated by NetworkManager") != std::string::npos;
    bool under_nm = false;
    if (env.resolv_conf_link) {
      auto link = normal(*env.resolv_conf_link);
      auto parts = components(link);
      // More than three components means a file inside the directory:
      // /run/NetworkManager/resolv.conf gives {"/", "run", "NetworkManager", "resolv.conf"}, which
      // is four.
      under_nm = parts.size() > 3 && parts[0] == "/" && parts[1] == "run" && parts[2] == "NetworkManager";
    }
    if (generated || under_nm) return DnsBackend::NetworkManager;
  }
  return DnsBackend::StaticFile;
}

// The header, then one nameserver line per server in the given order; an empty list gives the
// header alone. inspect_dns compares the live file byte for byte with this output.
std::string render_resolv_conf(const std::vector<core::IpAddress>& servers) {
  std::string out(kResolvConfHeader);
  out += "\n";
  for (const auto& s : servers) out += "nameserver " + s.to_string() + "\n";
  return out;
}

std::string render_nm_dropin(const std::vector<core::IpAddress>& servers) {
  std::string out = "# Managed by Quorvane while connected.\n[global-dns-domain-*]\nservers=";
  for (std::size_t i = 0; i < servers.size(); ++i) out += (i ? "," : "") + servers[i].to_string();
  out += "\n";
  return out;
}

// Writes a four-key object; an absent resolv_conf is stored as JSON null. parse_dns_snapshot reads
// this form back.
std::expected<void, DnsError> write_dns_snapshot(const std::string& state_dir, DnsBackend backend,
                                                 std::string_view ifname, const std::optional<std::string>& resolv_conf,
                                                 const std::vector<core::IpAddress>& servers) {
  core::OrderedJson j;
  j["backend"] = std::string(to_string(backend));
  j["ifname"] = std::string(ifname);
  j["resolv_conf"] = resolv_conf ? core::OrderedJson(*resolv_conf) : core::OrderedJson(nullptr);
  j["servers"] = server_texts(servers);
  std::string text;
  try {
    text = j.dump();
  } catch (const std::exception&) {
    // An exception thrown while serialising becomes an Io error, so no partial snapshot is
    // written.
    return std::unexpected(DnsError::from_io("serialize dns snapshot", kInvalidData));
  }
  return write_dns_state_file(state_dir, kDnsSnapshotFile, text, "write dns snapshot");
}

// Accepts an object with named keys, or an array of 2 to 4 values in the order backend, ifname,
// resolv_conf, servers. Extra object keys are ignored. Any wrongly typed field rejects the whole
// snapshot. Servers stay as text here, and unparsable addresses are not caught.
std::optional<DnsSnapshot> parse_dns_snapshot(std::string_view text) {
  auto parsed = core::parse_strict(text);
  if (!parsed) return std::nullopt;
  const core::Json* backend = nullptr;
  const core::Json* ifname = nullptr;
  const core::Json* resolv = nullptr;
  const core::Json* servers = nullptr;
  if (parsed->is_object()) {
    auto get = [&](const char* k) -> const core::Json* {
      auto it = parsed->find(k);
      return it == parsed->end() ? nullptr : &*it;
    };
    backend = get("backend");
    ifname = get("ifname");
    resolv = get("resolv_conf");
    servers = get("servers");
  } else if (parsed->is_array() && parsed->size() >= 2 && parsed->size() <= 4) {
    backend = &(*parsed)[0];
    ifname = &(*parsed)[1];
    if (parsed->size() > 2) resolv = &(*parsed)[2];
    if (parsed->size() > 3) servers = &(*parsed)[3];
  } else {
    return std::nullopt;
  }
  if (!backend || !backend->is_string() || !ifname || !ifname->is_string()) return std::nullopt;
  DnsSnapshot s;
  auto b = backend_from(backend->get_ref<const std::string&>());
  if (!b) return std::nullopt;
  s.backend = *b;
  s.ifname = ifname->get<std::string>();
  // Absent and null both mean no file path.
  if (resolv && !resolv->is_null()) {
    if (!resolv->is_string()) return std::nullopt;
    s.resolv_conf = resolv->get<std::string>();
  }
  if (servers) {
    if (!servers->is_array()) return std::nullopt;
    for (const auto& v : *servers) {
      if (!v.is_string()) return std::nullopt;
      s.servers.push_back(v.get<std::string>());
    }
  }
  return s;
}

// With no snapshot there is nothing applied to repoint, so it succeeds without changes. After a
// change succeeds, the snapshot is rewritten with the new servers, so inspection and repair expect
// those servers.
std::expected<void, DnsError> repoint_dns(const std::vector<core::IpAddress>& servers, const std::string& state_dir) {
  if (dns_servers_refused(servers)) return std::unexpected(DnsError::refused());
  auto snap = read_dns_snapshot(state_dir);
  if (!snap) return {};
  switch (snap->backend) {
    case DnsBackend::Resolved:
      if (auto r = apply_resolvectl(snap->ifname, servers); !r) return r;
      break;
    case DnsBackend::NetworkManager:
      if (auto r = apply_nm_dropin(servers); !r) return r;
      break;
    case DnsBackend::StaticFile:
      // A file snapshot without a path changes nothing and leaves the snapshot as it was.
      if (!snap->resolv_conf) return {};
      if (auto r = write_resolv_conf(*snap->resolv_conf, render_resolv_conf(servers)); !r)
        return std::unexpected(DnsError::from_io("repoint resolv.conf", r.error().value()));
      break;
  }
  return write_dns_snapshot(state_dir, snap->backend, snap->ifname, snap->resolv_conf, servers);
}

// A missing file, a read error and text that fails to parse all give nullopt, which callers treat
// as nothing applied.
std::optional<DnsSnapshot> read_dns_snapshot(const std::string& state_dir) {
  auto text = core::read_file_in_dir_nofollow(state_dir, kDnsSnapshotFile);
  if (!text || !*text) return std::nullopt;
  return parse_dns_snapshot(**text);
}

// The outer error means a saved copy exists but could not be read. A value of nullopt means there
// is no saved copy. A link found where the file should be maps to ELOOP, and an error with no
// errno maps to EIO.
std::expected<std::optional<std::string>, std::error_code> read_saved_resolv_conf(const std::string& state_dir) {
  auto text = core::read_file_in_dir_nofollow(state_dir, kResolvConfSaved);
  if (!text) {
    if (text.error().kind == core::StateErrorKind::unexpected_reparse_point) return std::unexpected(errno_code(ELOOP));
    int e = text.error().io.value();
    return std::unexpected(errno_code(e ? e : EIO));
  }
  return std::move(*text);
}

std::expected<void, std::error_code> write_resolv_conf(const std::string& path, std::string_view content) {
  // One level of link is followed, so the file the link names is replaced while the link itself
  // stays.
  std::string target = link_target(path).value_or(path);
  std::filesystem::path p(target);
  auto name = p.filename().string();
  if (name.empty() || name == "." || name == "..") return std::unexpected(errno_code(EINVAL));
  // A mount point (a bind-mounted resolv.conf, as in containers) cannot be
  // renamed over: it is written in place without a temporary file beside
  // it, which would land in the directory under the mount.
  struct statx stx {};
  // Both bits are needed: the mask says the kernel reports the attribute, and the attribute says
  // this path is a mount root.
  if (::statx(AT_FDCWD, target.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &stx) == 0 &&
      (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT)) {
    if (int err = write_in_place(target, content); err != 0) return std::unexpected(errno_code(err));
    return {};
  }
  // Written as a new file at mode 0644, then renamed over the target.
  auto replaced = core::write_file_atomic(target, content, 0644);
  if (replaced) return {};
  // A kernel that does not mark mount roots still refuses the rename.
  if (replaced.error().value() != EBUSY) return std::unexpected(errno_code(replaced.error().value()));
  if (int err = write_in_place(target, content); err != 0) return std::unexpected(errno_code(err));
  return {};
}

// The result is ignored, so an already absent drop-in is not an error.
void remove_nm_dropin() { ::unlink(std::string(kNmDropin).c_str()); }

bool nm_dropin_exists() { return exists_nofollow(std::string(kNmDropin)); }

// Six resolvectl calls in a fixed order. The first failure stops the rest, leaving earlier
// settings applied. The "~." routing domain together with default-route yes makes this link the
// route for names no other link claims.
std::expected<void, DnsError> apply_resolvectl(std::string_view ifname, const std::vector<core::IpAddress>& servers) {
  const std::string link(ifname);
  std::vector<std::string> dns{"dns", link};
  for (const auto& s : servers) dns.push_back(s.to_string());
  const std::vector<std::pair<std::vector<std::string>, std::string>> steps = {
      {dns, "resolvectl dns"},
      {{"domain", link, "~."}, "resolvectl domain"},
      {{"default-route", link, "yes"}, "resolvectl default-route"},
      {{"dnsovertls", link, "no"}, "resolvectl dnsovertls"},
      {{"llmnr", link, "no"}, "resolvectl llmnr"},
      {{"mdns", link, "no"}, "resolvectl mdns"},
  };
  for (const auto& [args, context] : steps) {
    if (auto r = core::run_host_tool_checked("resolvectl", args); !r)
      return std::unexpected(DnsError::from_tool(context, r.error()));
  }
  return {};
}

std::expected<void, DnsError> apply_nm_dropin(const std::vector<core::IpAddress>& servers) {
  std::error_code ec;
  // ec is checked instead of an exception; an existing directory is not an error.
  std::filesystem::create_directories(std::string(kNmConfDir), ec);
  if (ec) return std::unexpected(DnsError::from_io("nm dropin directory", ec.value()));
  if (auto r = write_state(std::string(kNmDropin), render_nm_dropin(servers), "write nm dropin"); !r) return r;
  // The reload makes NetworkManager read the drop-in and rewrite its DNS. If it fails, the file
  // stays on disk; apply_dns_with removes it.
  if (auto r = core::run_host_tool_checked("nmcli", {"general", "reload", "conf,dns-full"}); !r)
    return std::unexpected(DnsError::from_tool("nmcli reload", r.error()));
  return {};
}

std::expected<void, DnsError> apply_static_resolv_conf(const std::vector<core::IpAddress>& servers, std::string_view path,
                                                       const std::string& state_dir) {
  // Checked again here because this function can also be called directly.
  if (dns_servers_refused(servers)) return std::unexpected(DnsError::refused());
  // The saved copy is the host's own file from before the first apply; a
  // later apply (the file already rewritten) must never replace it.
  if (!exists_nofollow(core::join_path(state_dir, kResolvConfSaved))) {
    // resolv.conf is often a link (or a chain of them): the file read is
    // the one the links end at. Missing or unreadable, it is saved empty.
    std::string current;
    if (auto text = core::read_file_through_links(std::string(path)); text && *text) current = std::move(**text);
    if (auto r = write_dns_state_file(state_dir, kResolvConfSaved, current, "save resolv.conf"); !r) return r;
  }
  // The snapshot is written before the file, so a failed write still leaves a record that
  // restore_dns can act on.
  if (auto r = write_dns_snapshot(state_dir, DnsBackend::StaticFile, "", std::string(path), servers); !r) return r;
  if (auto r = write_resolv_conf(std::string(path), render_resolv_conf(servers)); !r)
    return std::unexpected(DnsError::from_io("write resolv.conf", r.error().value()));
  return {};
}

// Returns the method actually in effect, which can differ from the one requested: a failed
// NetworkManager apply falls back to rewriting the file.
std::expected<DnsBackend, DnsError> apply_dns_with(DnsBackend backend, const std::vector<core::IpAddress>& servers,
                                                   const std::string& state_dir) {
  if (dns_servers_refused(servers)) return std::unexpected(DnsError::refused());
  // A change left by an earlier apply of another method is undone first,
  // so its snapshot is not lost under the new one.
  if (auto previous = read_dns_snapshot(state_dir); previous && previous->backend != backend) {
    // If undoing the earlier method fails, nothing new is applied.
    if (auto r = restore_dns(state_dir); !r) return std::unexpected(r.error());
  }
  switch (backend) {
    case DnsBackend::Resolved:
      // Snapshot first, so a resolvectl failure part way through can still be reverted.
      if (auto r = write_dns_snapshot(state_dir, backend, kTunnelInterface, std::nullopt, servers); !r)
        return std::unexpected(r.error());
      if (auto r = apply_resolvectl(kTunnelInterface, servers); !r) return std::unexpected(r.error());
      return DnsBackend::Resolved;
    case DnsBackend::NetworkManager:
      if (auto r = write_dns_snapshot(state_dir, backend, kTunnelInterface, std::nullopt, {}); !r)
        return std::unexpected(r.error());
      // On failure the error is dropped and the drop-in removed. The snapshot written above is
      // replaced by the file snapshot in apply_static_resolv_conf.
      if (apply_nm_dropin(servers)) return DnsBackend::NetworkManager;
      remove_nm_dropin();
      break;
    case DnsBackend::StaticFile:
      break;
  }
  if (auto r = apply_static_resolv_conf(servers, kResolvConf, state_dir); !r) return std::unexpected(r.error());
  return DnsBackend::StaticFile;
}

std::expected<DnsBackend, DnsError> apply_linux_dns(const std::vector<core::IpAddress>& servers, const std::string& state_dir) {
  // Checked before probing, so a refused list runs no tool.
  if (dns_servers_refused(servers)) return std::unexpected(DnsError::refused());
  return apply_dns_with(detect_resolv_conf_mode(probe_dns_environment()), servers, state_dir);
}

// No snapshot means success. Every error return happens before the snapshot is removed, so a later
// call can try again.
std::expected<void, DnsError> restore_dns(const std::string& state_dir) {
  auto snap = read_dns_snapshot(state_dir);
  if (!snap) return {};
  if (!trusted_snapshot(*snap)) {
    QORV_ERROR(kDnsLogTarget, "the dns snapshot names a link or file this service never changes; leaving it alone");
    return std::unexpected(DnsError::from_io(
        snap->backend == DnsBackend::StaticFile ? "restore resolv.conf" : "resolvectl revert", EINVAL));
  }
  switch (snap->backend) {
    case DnsBackend::Resolved: {
      auto r = core::run_host_tool("resolvectl", {"revert", snap->ifname}, std::nullopt, core::kDefaultToolTimeout);
      if (!r) return std::unexpected(DnsError::from_tool("resolvectl revert", r.error()));
      // A vanished interface took its settings with it, so that counts as reverted.
      bool gone = r->stderr.find("No such interface") != std::string::npos ||
                  r->stderr.find("No such device") != std::string::npos;
      if (r->code != 0 && !gone)
        return std::unexpected(DnsError::from_tool(
            "resolvectl revert", core::ToolError{core::ToolError::Kind::Exited, "resolvectl", 0, r->code}));
      break;
    }
    case DnsBackend::NetworkManager:
      remove_nm_dropin();
      if (auto r = core::run_host_tool_checked("nmcli", {"general", "reload", "conf,dns-full"}); !r)
        return std::unexpected(DnsError::from_tool("nmcli reload", r.error()));
      break;
    case DnsBackend::StaticFile:
      if (snap->resolv_conf) {
        // A saved copy that exists but cannot be read leaves the snapshot
        // in place: reporting success would lose the host's DNS for good.
        auto saved = read_saved_resolv_conf(state_dir);
        // A missing saved copy writes nothing, but the snapshot is still removed.
        if (!saved) return std::unexpected(DnsError::from_io("restore resolv.conf", saved.error().value()));
        if (*saved) {
          if (auto w = write_resolv_conf(*snap->resolv_conf, **saved); !w)
            return std::unexpected(DnsError::from_io("restore resolv.conf", w.error().value()));
        }
        (void)core::remove_state_file(state_dir, kResolvConfSaved);
      }
      break;
  }
  (void)core::remove_state_file(state_dir, kDnsSnapshotFile);
  return {};
}

// Returns the first entry that parses once trimmed, skipping IPv6 unless allowed; entries that
// fail to parse are skipped. No range refusal happens here.
std::optional<core::IpAddress> first_usable_dns_server(std::span<const std::string> servers, bool allow_ipv6) {
  for (const auto& text : servers) {
    auto a = core::IpAddress::parse(core::trim(text));
    if (!a) continue;
    if (!a->v6 || allow_ipv6) return a;
  }
  return std::nullopt;
}

}  // namespace qorv::hostnet
