// DNS control: resolvectl and nmcli are fakes laid over /usr/bin in the
// test's mount namespace; /etc is a private overlay with a bind-mounted
// resolv.conf on top and /run a tmpfs of this test, so the real files are rewritten and
// restored without touching the machine's own.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>

#include "private_etc.hpp"
#include "qorv-hostnet/dns.hpp"
#include "qorv-testkit/testkit.hpp"

namespace {

using namespace qorv::hostnet;
using qorv::testkit::FakeTools;
using qorv::testkit::read_file;
using qorv::testkit::TempDir;
using qorv::testkit::write_file;
namespace fs = std::filesystem;

// The state directory that apply writes into and restore empties: the snapshot (dns-linux.json)
// and, for StaticFile, the saved copy resolv.conf.saved. Each test checks these paths to see what
// was left behind.
const std::string kState = "/var/lib/qorv";
// Bytes a rewrite must not normalise: no final newline, a tab, a CR, a
// high byte.
const std::string kOriginal = "# host file\nnameserver 10.9.0.2\r\nsearch\tlan\n\xff options";

// The optional from parse is dereferenced without a check, so this is only called with literals
// that parse.
qorv::core::IpAddress dns_ip(const char* text) { return *qorv::core::IpAddress::parse(text); }
// One IPv4 and one IPv6 address from the documentation ranges, which are never refused. Both
// families therefore reach the resolvectl arguments, the drop-in and the rendered file, and they
// appear there in this order.
std::vector<qorv::core::IpAddress> servers() { return {dns_ip("192.0.2.53"), dns_ip("2001:db8::53")}; }

class Dns : public ::testing::Test {
 protected:
  // The tmpfs is mounted on /run only after namespaces_ready holds, so the mount stays inside the
  // test's own namespace. /run/qorv must exist because the vanished-link test drops its marker
  // file there. The private /etc starts out holding kOriginal, the bytes every restore must give
  // back.
  void SetUp() override {
    ASSERT_TRUE(qorv::testkit::namespaces_ready());
    ASSERT_EQ(::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"), 0);
    fs::create_directories("/run/qorv");
    etc.emplace(kOriginal);
  }
  // Destroying the PrivateEtc here, not in member destruction, ends the /etc overlay before the
  // next test sets up its own.
  void TearDown() override { etc.reset(); }
  // systemctl answers "active" for the units listed.
  void fake_systemctl(const std::string& active_units) {
    // Both sides of the list are padded with a space, and the second argument is matched as " $2
    // ", so only whole names match. With active_units "a b", the pattern tests " a b " and "b" is
    // active. With "", the text is "  ", which matches nothing, so every unit reports inactive.
    tools.add("systemctl", "case \" " + active_units + " \" in *\" $2 \"*) echo active;; *) echo inactive;; esac");
  }
  // The snapshot is read through kDnsSnapshotFile, while the existence checks spell out
  // dns-linux.json, so both must name the same file.
  static std::string snapshot_text() { return read_file(kState + "/" + std::string(kDnsSnapshotFile)); }
  // lstat does not follow links, so a symlink counts as present even when its target is gone.
  static bool exists(const std::string& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0;
  }
  FakeTools tools;
  // This is an optional so it can be built in SetUp after /run is mounted, and dropped in
  // TearDown.
  std::optional<hostnet_test::PrivateEtc> etc;
};

// The Resolved backend leaves resolv.conf alone, which is why the snapshot records resolv_conf as
// null. It sets six link properties on qorvd0 in a fixed order, and restore undoes them all with a
// single revert.
TEST_F(Dns, ResolvedSetsTheLinkAndRevertsIt) {
  tools.add_recorder("resolvectl");
  tools.install();
  auto r = apply_dns_with(DnsBackend::Resolved, servers(), kState);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, DnsBackend::Resolved);
  EXPECT_EQ(snapshot_text(),
            R"({"backend":"Resolved","ifname":"qorvd0","resolv_conf":null,"servers":["192.0.2.53","2001:db8::53"]})");
  EXPECT_EQ(tools.calls(), (std::vector<std::string>{
                               "resolvectl dns qorvd0 192.0.2.53 2001:db8::53",
                               "resolvectl domain qorvd0 ~.",
                               "resolvectl default-route qorvd0 yes",
                               "resolvectl dnsovertls qorvd0 no",
                               "resolvectl llmnr qorvd0 no",
                               "resolvectl mdns qorvd0 no",
                           }));
  // Even the CR, the tab, the high byte and the missing final newline are unchanged, because this
  // backend never writes the file.
  EXPECT_EQ(read_file(std::string(kResolvConf)), kOriginal);

  ASSERT_TRUE(restore_dns(kState));
  EXPECT_EQ(tools.calls().back(), "resolvectl revert qorvd0");
  EXPECT_FALSE(exists(kState + "/dns-linux.json"));
  ASSERT_TRUE(restore_dns(kState)) << "no snapshot: nothing to do";
  // Six calls from apply plus one revert make 7; the restore with no snapshot added no call.
  EXPECT_EQ(tools.calls().size(), 7u);
}

// Every fake subcommand except revert succeeds. Revert exits with status 1 either way, and only
// its stderr differs: "No such interface" once /run/qorv/gone exists, "access denied" before that.
// The restore that succeeds therefore tells a vanished link from other failures by that text, not
// by the status.
TEST_F(Dns, ResolvedRevertOfAVanishedLinkSucceedsOtherFailuresKeepTheSnapshot) {
  tools.add("resolvectl",
            "[ \"$1\" = revert ] || exit 0\n"
            "if [ -e /run/qorv/gone ]; then echo 'Failed to resolve interface \"qorvd0\": No such interface' >&2; "
            "exit 1; fi\necho 'Failed: access denied' >&2; exit 1");
  tools.install();
  ASSERT_TRUE(apply_dns_with(DnsBackend::Resolved, servers(), kState));
  auto failed = restore_dns(kState);
  ASSERT_FALSE(failed);
  // The error text carries only the exit status, not what the tool wrote to stderr.
  EXPECT_EQ(failed.error().text(), "dns: resolvectl revert: resolvectl: exited with status 1");
  EXPECT_TRUE(exists(kState + "/dns-linux.json")) << "a later restore can try again";
  write_file("/run/qorv/gone", "");
  EXPECT_TRUE(restore_dns(kState));
  EXPECT_FALSE(exists(kState + "/dns-linux.json"));
}

// With NetworkManager, the servers live in the drop-in, so the snapshot's servers list stays
// empty. Apply makes one reload call and restore makes one more, for 2 in all. resolv.conf is
// never written.
TEST_F(Dns, NetworkManagerDropinAndReload) {
  tools.add_recorder("nmcli");
  tools.install();
  auto r = apply_dns_with(DnsBackend::NetworkManager, servers(), kState);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, DnsBackend::NetworkManager);
  EXPECT_EQ(read_file(std::string(kNmDropin)),
            "# Managed by Quorvane while connected.\n[global-dns-domain-*]\nservers=192.0.2.53,2001:db8::53\n");
  struct stat st{};
  ASSERT_EQ(::stat(std::string(kNmDropin).c_str(), &st), 0);
  // The mask 07777 also covers the setuid, setgid and sticky bits, so the file must be exactly
  // 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(snapshot_text(), R"({"backend":"NetworkManager","ifname":"qorvd0","resolv_conf":null,"servers":[]})");
  EXPECT_EQ(tools.calls(), std::vector<std::string>{"nmcli general reload conf,dns-full"});

  ASSERT_TRUE(restore_dns(kState));
  EXPECT_FALSE(exists(std::string(kNmDropin)));
  EXPECT_EQ(tools.calls().size(), 2u);
  EXPECT_FALSE(exists(kState + "/dns-linux.json"));
  EXPECT_EQ(read_file(std::string(kResolvConf)), kOriginal);
}

// Here the nmcli recorder is given 1 and the reload counts as failed. apply_dns_with then removes
// the drop-in, writes resolv.conf itself and returns StaticFile rather than an error. The snapshot
// names the file and has an empty ifname.
TEST_F(Dns, NetworkManagerReloadFailureFallsBackToTheFile) {
  tools.add_recorder("nmcli", 1);
  tools.install();
  auto r = apply_dns_with(DnsBackend::NetworkManager, servers(), kState);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, DnsBackend::StaticFile);
  EXPECT_FALSE(exists(std::string(kNmDropin)));
  // The rendered file is a header line, then one nameserver line per server in the given order,
  // each ending in a newline.
  EXPECT_EQ(read_file(std::string(kResolvConf)),
            "# Managed by Quorvane while connected. Restored on disconnect.\nnameserver 192.0.2.53\n"
            "nameserver 2001:db8::53\n");
  EXPECT_EQ(snapshot_text(),
            R"({"backend":"StaticFile","ifname":"","resolv_conf":"/etc/resolv.conf","servers":["192.0.2.53","2001:db8::53"]})");
  ASSERT_TRUE(restore_dns(kState));
  EXPECT_EQ(read_file(std::string(kResolvConf)), kOriginal);
}

// systemctl reports no unit active, so apply_linux_dns detects the plain-file case and chooses
// StaticFile on its own.
TEST_F(Dns, StaticFileRewritesTheBindMountedFileAndRestoresItByteForByte) {
  fake_systemctl("");
  tools.install();
  auto r = apply_linux_dns(servers(), kState);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, DnsBackend::StaticFile);
  EXPECT_EQ(read_file(kState + "/resolv.conf.saved"), kOriginal);
  EXPECT_NE(read_file(std::string(kResolvConf)), kOriginal);

  // A second apply (the file already rewritten) keeps the original copy.
  ASSERT_TRUE(apply_linux_dns({dns_ip("198.51.100.53")}, kState));
  // The saved copy is still kOriginal, not the first rewrite, so restore goes back to the host's
  // file however many applies came before.
  EXPECT_EQ(read_file(kState + "/resolv.conf.saved"), kOriginal);
  EXPECT_NE(read_file(std::string(kResolvConf)).find("nameserver 198.51.100.53\n"), std::string::npos);

  ASSERT_TRUE(restore_dns(kState));
  EXPECT_EQ(read_file(std::string(kResolvConf)), kOriginal);
  EXPECT_FALSE(exists(kState + "/resolv.conf.saved"));
  EXPECT_FALSE(exists(kState + "/dns-linux.json"));
  // Writes go through a temporary file beside the target, and it must not outlive the restore.
  EXPECT_FALSE(exists("/etc/.resolv.conf.qorv-tmp"));
}

TEST_F(Dns, RepointingFollowsTheAppliedMethodAndTheSnapshot) {
  // With no snapshot, repoint does nothing and succeeds, leaving kOriginal in place.
  ASSERT_TRUE(repoint_dns({dns_ip("100.80.0.53")}, kState)) << "nothing applied: nothing to do";
  EXPECT_EQ(read_file(std::string(kResolvConf)), kOriginal);

  fake_systemctl("");
  tools.install();
  ASSERT_TRUE(apply_linux_dns(servers(), kState));
  ASSERT_TRUE(repoint_dns({dns_ip("100.80.0.53")}, kState));
  // Repointing rewrites the file exactly as render_resolv_conf would and records the new servers
  // in the snapshot.
  EXPECT_EQ(read_file(std::string(kResolvConf)), render_resolv_conf({dns_ip("100.80.0.53")}));
  EXPECT_NE(snapshot_text().find(R"("servers":["100.80.0.53"])"), std::string::npos) << snapshot_text();
  ASSERT_TRUE(repoint_dns(servers(), kState));
  EXPECT_EQ(read_file(std::string(kResolvConf)), render_resolv_conf(servers()));
  // A private-range server is refused with Kind::Refused, and the file keeps the previous
  // repoint's contents.
  auto refused = repoint_dns({dns_ip("192.168.1.1")}, kState);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, DnsError::Kind::Refused);
  EXPECT_EQ(read_file(std::string(kResolvConf)), render_resolv_conf(servers()));

  // Restore still brings back kOriginal, because repoint never touches the saved copy.
  ASSERT_TRUE(restore_dns(kState));
  EXPECT_EQ(read_file(std::string(kResolvConf)), kOriginal);
}

// The StaticFile apply is undone before the link is set: the file is written back and the saved
// copy removed.
TEST_F(Dns, AnApplyOfAnotherMethodUndoesTheFirstOne) {
  tools.add_recorder("resolvectl");
  tools.install();
  ASSERT_TRUE(apply_dns_with(DnsBackend::StaticFile, servers(), kState));
  ASSERT_TRUE(apply_dns_with(DnsBackend::Resolved, servers(), kState));
  EXPECT_EQ(read_file(std::string(kResolvConf)), kOriginal) << "the file is back before the link is set";
  EXPECT_FALSE(exists(kState + "/resolv.conf.saved"));
}

// With a directory in place of the saved copy, restore fails and keeps the snapshot, so the
// rewritten file stays until a later restore can read a real copy.
TEST_F(Dns, AnUnreadableSavedCopyIsAnErrorAndKeepsTheSnapshot) {
  auto applied = apply_dns_with(DnsBackend::StaticFile, servers(), kState);
  ASSERT_TRUE(applied) << applied.error().text();
  const std::string saved = kState + "/resolv.conf.saved";
  fs::remove(saved);
  fs::create_directory(saved);
  auto r = restore_dns(kState);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "dns: restore resolv.conf: io error: is a directory");
  EXPECT_TRUE(exists(kState + "/dns-linux.json"));
  EXPECT_NE(read_file(std::string(kResolvConf)), kOriginal);

  // A link in its place is not followed either.
  fs::remove(saved);
  // A symlink to another file is refused as well, rather than its target's bytes being written
  // into resolv.conf.
  fs::create_symlink("/etc/hostname", saved);
  EXPECT_FALSE(restore_dns(kState));
}

// A hand-written snapshot names another file as resolv_conf, next to a saved copy that holds
// "overwritten". Restore refuses it, and the victim keeps its bytes.
TEST_F(Dns, ASnapshotNamingAnotherFileIsRefused) {
  const std::string victim = kState + "/victim";
  write_file(victim, "keep");
  write_file(kState + "/resolv.conf.saved", "overwritten");
  write_file(kState + "/dns-linux.json",
             R"({"backend":"StaticFile","ifname":"","resolv_conf":")" + victim + R"(","servers":[]})");
  EXPECT_FALSE(restore_dns(kState));
  EXPECT_EQ(read_file(victim), "keep");
  // A Resolved snapshot naming eth0 rather than qorvd0 is refused too.
  write_file(kState + "/dns-linux.json", R"({"backend":"Resolved","ifname":"eth0"})");
  EXPECT_FALSE(restore_dns(kState));
}

TEST_F(Dns, RefusedServersChangeNothing) {
  // The list holds private IPv4 ranges, link-local, multicast, broadcast, link-local and multicast
  // IPv6, and a unique-local address. One such server next to an allowed one refuses the whole
  // list.
  for (const char* s : {"10.1.1.1", "172.16.0.1", "192.168.1.1", "169.254.1.1", "224.0.0.251", "255.255.255.255",
                        "fe80::1", "ff02::fb", "fd00::53"}) {
    auto r = apply_dns_with(DnsBackend::StaticFile, {dns_ip("192.0.2.53"), dns_ip(s)}, kState);
    ASSERT_FALSE(r) << s;
    EXPECT_EQ(r.error().text(), "dns: refused a private-range DNS server");
  }
  EXPECT_FALSE(dns_servers_refused({dns_ip("127.0.0.53"), dns_ip("172.32.0.1"), dns_ip("::1"), dns_ip("2001:db8::1")}));
  // A refused apply leaves no snapshot and an untouched file.
  EXPECT_FALSE(exists(kState + "/dns-linux.json"));
  EXPECT_EQ(read_file(std::string(kResolvConf)), kOriginal);
}

TEST(DnsFiles, ResolvConfLinksAndPlainFiles) {
  TempDir dir;
  fs::create_directories(dir / "etc");
  fs::create_directories(dir / "run/resolve");
  write_file(dir / "run/resolve/stub.conf", "old\n");
  // A relative link is taken against the link's own directory, not the
  // process's working directory.
  fs::create_symlink("../run/resolve/stub.conf", dir / "etc/resolv.conf");
  ASSERT_TRUE(write_resolv_conf(dir / "etc/resolv.conf", "new\n"));
  // The write replaces the link's target, not the link, and its temporary file is created beside
  // the target.
  EXPECT_TRUE(fs::is_symlink(dir / "etc/resolv.conf"));
  EXPECT_EQ(read_file(dir / "run/resolve/stub.conf"), "new\n");
  EXPECT_FALSE(fs::exists(dir / "run/resolve/.stub.conf.qorv-tmp"));

  write_file(dir / "plain", "x");
  ASSERT_TRUE(write_resolv_conf(dir / "plain", "y"));
  EXPECT_EQ(read_file(dir / "plain"), "y");
  // The rewritten plain file ends up with mode 0644.
  EXPECT_EQ(fs::status(dir / "plain").permissions(), fs::perms(0644));
  auto bad = write_resolv_conf(dir / "..", "z");
  ASSERT_FALSE(bad);
  // A path of ".." is rejected with std::errc::invalid_argument.
  EXPECT_EQ(bad.error(), std::errc::invalid_argument);
}

TEST(DnsFiles, ModeDetection) {
  // The fields are positional: the link target, the file's text, then four flags. Only
  // resolved_active and nm_active are changed by name below. The double slash and "./" still match
  // the resolved stub, so the target is normalised before it is compared.
  DnsEnvironment resolved{"/run/systemd//resolve/./stub-resolv.conf", "", true, true, false, false};
  EXPECT_EQ(detect_resolv_conf_mode(resolved), DnsBackend::Resolved);
  resolved.resolved_active = false;
  // Pointing at the stub is not enough on its own; resolved must also be active.
  EXPECT_EQ(detect_resolv_conf_mode(resolved), DnsBackend::StaticFile);
  // A target that climbs out of /etc with ".." normalises to the same stub path.
  DnsEnvironment from_etc{"/etc/../run/systemd/resolve/stub-resolv.conf", "", true, true, false, false};
  EXPECT_EQ(detect_resolv_conf_mode(from_etc), DnsBackend::Resolved);
  // NetworkManager is detected from the file's header line when there is no link, or from a link
  // into /run/NetworkManager. In both cases nm_active must be true.
  DnsEnvironment nm{std::nullopt, "# Generated by NetworkManager\n", false, false, true, true};
  EXPECT_EQ(detect_resolv_conf_mode(nm), DnsBackend::NetworkManager);
  nm.nm_active = false;
  EXPECT_EQ(detect_resolv_conf_mode(nm), DnsBackend::StaticFile);
  DnsEnvironment nm_link{"/run/NetworkManager/resolv.conf", "", false, false, true, true};
  EXPECT_EQ(detect_resolv_conf_mode(nm_link), DnsBackend::NetworkManager);

  using Texts = std::vector<std::string>;
  EXPECT_EQ(first_usable_dns_server(Texts{"junk", " fd00::1 ", " 192.0.2.1\n"}, false), dns_ip("192.0.2.1"));
  EXPECT_EQ(first_usable_dns_server(Texts{"junk", " fd00::1 "}, true), dns_ip("fd00::1"));
  // No usable entry gives an empty result.
  EXPECT_FALSE(first_usable_dns_server(Texts{"junk"}, true));
}

TEST(DnsFiles, SnapshotReading) {
  // Unknown keys are ignored. A missing resolv_conf reads as none, and missing servers read as an
  // empty list.
  auto s = parse_dns_snapshot(R"({"backend":"StaticFile","ifname":"","extra":1})");
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->resolv_conf);
  EXPECT_TRUE(s->servers.empty());
  // The positional array form is accepted too.
  EXPECT_TRUE(parse_dns_snapshot(R"(["Resolved","qorvd0",null,["192.0.2.1"]])"));
  // A missing backend, an unknown backend name, or broken JSON all fail.
  EXPECT_FALSE(parse_dns_snapshot(R"({"ifname":"qorvd0"})"));
  EXPECT_FALSE(parse_dns_snapshot(R"({"backend":"Other","ifname":""})"));
  EXPECT_FALSE(parse_dns_snapshot("{"));
}

}  // namespace
