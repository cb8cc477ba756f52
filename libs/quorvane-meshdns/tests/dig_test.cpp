// The service's answers read back by dig: a loopback UDP shim wraps each
// query dig sends into the IP packet the engine would hand over, lets the
// service answer it, and returns the answer's payload to dig.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "dns_util.hpp"
#include <atomic>
#include <functional>
#include "qorv-testkit/skip.hpp"
#include "qorv-testkit/testkit.hpp"

namespace qorv::meshdns {
namespace {

using test::ip;

// One service stack plus a loopback UDP socket that dig queries; hooks and dns share `shared`, so
// packets queued by the hooks are the ones answer_local_service_packets drains.
struct DigShim {
  std::shared_ptr<DnsShared> shared = std::make_shared<DnsShared>();
  std::shared_ptr<core::WakeSignal> wake = std::make_shared<core::WakeSignal>();
  core::SeededRandom random{3};
  MeshEngineHooks hooks{shared, wake};
  MeshDns dns{shared, random};
  test::RecordingDevice device;
  // The view's own mesh address equals this asker, so it counts as the host and is answered
  // through write_tun; other mesh-range askers are peers, answered through send_packet.
  HostView view = test::own_view(ip("100.80.0.2"));
  IpAddress asker = ip("100.80.0.2");
  int fd = -1;
  std::uint16_t port = 0;

  DigShim() {
    dns.update_tables({"mesh.example", {{"laptop.home.mesh.example", ip("100.81.0.5")}}, {}, false});
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    // The socket is bound to port 0 on loopback, so the kernel picked a free port, read back here
    // for dig's -p.
    port = ntohs(a.sin_port);
  }
  ~DigShim() { ::close(fd); }

  // Serves queries until dig ends.
  void serve_while(const std::function<bool()>& running) {
    std::uint8_t buf[4096];
    while (running()) {
      pollfd p{fd, POLLIN, 0};
      // A 50 ms poll timeout lets running() be rechecked, so the thread ends soon after dig exits.
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      // The service address follows the asker's family, since the IP header takes its family from
      // the source.
      const auto v6 = asker.v6;
      hooks.queue_local_packet(asker, build_ip_udp_packet(asker, ntohs(from.sin_port),
                                                          v6 ? service_address_v6() : service_address_v4(), 53,
                                                          std::span(buf, static_cast<std::size_t>(n))));
      dns.answer_local_service_packets(device, view, 0);
      // Host and peer answers land in different lists, so both are read; each is cleared so no
      // answer is returned twice.
      for (auto* out : {&device.tun, &device.sent}) {
        for (const auto& p : *out) {
          auto d = read_udp_packet(p);
          if (d) ::sendto(fd, d->payload.data(), d->payload.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
        out->clear();
      }
    }
  }

  testkit::CommandResult dig(const std::vector<std::string>& args) {
    std::atomic<bool> done = false;
    std::thread server([&] { serve_while([&] { return !done.load(); }); });
    // +tries=1 sends one query; +noall +comments +answer print just the header with status and
    // flags, plus any answer section.
    std::vector<std::string> argv = {"dig", "@127.0.0.1", "-p", std::to_string(port), "+tries=1", "+time=5",
                                     "+noall", "+comments", "+answer"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = testkit::run(argv);
    // Set only after dig has exited, ending the serve loop.
    done = true;
    server.join();
    return r;
  }
};

// Collapses runs of spaces and tabs so expected lines with single spaces match dig's aligned
// columns.
std::string squeeze(const std::string& s) { return std::regex_replace(s, std::regex("[ \t]+"), " "); }

TEST(DigReadsAnswers, EveryRecordAndCode) {
  // The test is skipped, not failed, where dig is missing.
  if (testkit::run({"sh", "-c", "command -v dig"}).exit_code != 0) QORV_SKIP() << "dig is not installed";
  DigShim shim;
  const struct Case {
    IpAddress asker;
    std::vector<std::string> args;
    std::string status;
    std::string flags;
    std::string answer;  // empty: none
  } cases[] = {
      {ip("100.80.0.2"), {"laptop.home.mesh.example", "A"}, "NOERROR", "qr aa rd", "laptop.home.mesh.example. 600 IN A 100.81.0.5"},
      {ip("100.80.0.2"), {"LAPTOP.home.mesh.example", "AAAA"}, "NOERROR", "qr aa rd",
       "laptop.home.mesh.example. 600 IN AAAA fd32:8e7a:a6e0::6451:5"},
      {ip("100.80.0.2"), {"-x", "100.81.0.5"}, "NOERROR", "qr aa rd",
       "5.0.81.100.in-addr.arpa. 600 IN PTR laptop.home.mesh.example."},
      {ip("100.80.0.2"), {"-x", "fd32:8e7a:a6e0::6451:5"}, "NOERROR", "qr aa rd",
       "5.0.0.0.1.5.4.6.0.0.0.0.0.0.0.0.0.0.0.0.0.e.6.a.a.7.e.8.2.3.d.f.ip6.arpa. 600 IN PTR laptop.home.mesh.example."},
      {ip("100.80.0.2"), {"nobody.home.mesh.example", "A"}, "NXDOMAIN", "qr aa rd", ""},
      {ip("100.80.0.2"), {"-x", "100.81.0.6"}, "NXDOMAIN", "qr aa rd", ""},
      {ip("100.81.0.9"), {"www.example.org", "A"}, "REFUSED", "qr rd", ""},
      {ip("fd32:8e7a:a6e0::6451:9"), {"www.example.org", "A"}, "REFUSED", "qr rd", ""},
      {ip("100.80.0.2"), {"laptop.home.mesh.example", "TXT"}, "NOERROR", "qr aa rd", ""},
  };
  for (const auto& c : cases) {
    // Set before each dig, since the server thread reads it for every query.
    shim.asker = c.asker;
    auto r = shim.dig(c.args);
    ASSERT_TRUE(r.ok()) << r.out << r.err;
    const std::string out = squeeze(r.out);
    EXPECT_NE(out.find("status: " + c.status), std::string::npos) << c.args[0] << "\n" << out;
    EXPECT_NE(out.find("flags: " + c.flags + ";"), std::string::npos) << c.args[0] << "\n" << out;
    if (!c.answer.empty()) {
      EXPECT_NE(out.find(c.answer), std::string::npos) << c.args[0] << "\n" << out;
    }
    // The answer section must appear exactly when an answer is expected; the TXT case is NOERROR
    // with none.
    EXPECT_EQ(out.find("ANSWER SECTION") != std::string::npos, !c.answer.empty()) << out;
  }
  // No member known yet: SERVFAIL without authority.
  shim.dns.update_tables({"mesh.example", {}, {}, false});
  shim.asker = ip("100.80.0.2");
  // This name lies under the zone, and the member table is now empty.
  auto r = shim.dig({"laptop.home.mesh.example", "A"});
  EXPECT_NE(squeeze(r.out).find("status: SERVFAIL"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace qorv::meshdns
