// The real qorvctl program against a test server that speaks real frames on
// "/run/qorv/qorv.sock" (a fresh tmpfs per test case): argv -> stdout,
// stderr and exit code, what reached the server, and the socket checks.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "command.hpp"
#include "qorv-proto/wire.hpp"
#include "qorv-testkit/testkit.hpp"

namespace {

using namespace std::chrono_literals;
using qorv::proto::Response;
namespace rs = qorv::proto::response;
namespace rq = qorv::proto::request;

// The path qorvctl names in its own messages. qorvctl runs as a separate program, so the test
// server must bind exactly here.
constexpr const char* kSock = "/run/qorv/qorv.sock";

// Creates a Unix stream socket bound at path. Any old file there is unlinked first, since bind
// fails on an existing path. With start_listening false the socket stays bound but not listening,
// which the stale-socket and foreign-listener tests rely on. strncpy keeps the last byte of
// sun_path zero. Failures throw.
int listen_at(const char* path, bool start_listening = true) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path, sizeof a.sun_path - 1);
  ::unlink(path);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
  if (start_listening && ::listen(fd, 8) != 0) throw std::runtime_error("listen");
  return fd;
}

// Serialises a response as a reply envelope with id 0, the id qorvctl's requests carry, in the
// same compact JSON the golden rows expect.
std::string reply_text(const Response& r) {
  return qorv::core::dump_compact(qorv::proto::to_json(qorv::proto::Envelope<Response>{0, r}));
}

// What the server does on one connection, step by step.
struct Step {
  // Read takes one framed request from qorvctl. Write sends text as a framed body. WriteRaw sends
  // the bytes with no framing, so broken length prefixes can be sent. Close stops the script and
  // closes the connection.
  enum Kind { Read, Write, WriteRaw, Close } kind;
  std::string text;  // Write: frame body; WriteRaw: bytes as they are
};
Step reads() { return {Step::Read, {}}; }
Step writes(std::string body) { return {Step::Write, std::move(body)}; }
Step answers(const Response& r) { return {Step::Write, reply_text(r)}; }

// Serves connections one after another with the same script and keeps every
// frame it read.
class TestServer {
 public:
  // A single script serves every connection.
  explicit TestServer(std::vector<Step> script) : TestServer(std::vector<std::vector<Step>>{std::move(script)}) {}
  // Connection i follows scripts[i] (the last one for any later connection).
  explicit TestServer(std::vector<std::vector<Step>> scripts) : scripts_(std::move(scripts)) {
    // The socket is listening before the constructor returns, so a qorvctl started afterwards
    // always finds it; connections are served on a separate thread.
    fd_ = listen_at(kSock);
    thread_ = std::thread([this] { serve(); });
  }
  // shutdown on the listening socket makes the blocked accept4 fail, which ends serve and lets
  // join return. The descriptor is closed only after the thread has stopped using it.
  ~TestServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  // Returns a copy taken under the lock, because serve appends from its own thread.
  std::vector<std::string> received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  int connections() const { return connections_; }

 private:
  void serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      // Connection n follows scripts_[n], clamped to the last script. With two scripts, for
      // example, connections 0 and 1 take their own scripts and connection 2 reuses the second.
      // scripts_ must not be empty, or size() - 1 wraps around.
      std::size_t n = static_cast<std::size_t>(connections_++);
      const auto& script = scripts_[std::min(n, scripts_.size() - 1)];
      for (const auto& step : script) {
        if (step.kind == Step::Read) {
          auto body = qorv::proto::read_frame(c);
          // A failed read ends this connection's script; a step is never retried.
          if (!body) break;
          std::lock_guard lock(mu_);
          received_.push_back(*body);
        } else if (step.kind == Step::Write) {
          if (!qorv::proto::write_frame(c, step.text)) break;
        } else if (step.kind == Step::WriteRaw) {
          if (::send(c, step.text.data(), step.text.size(), MSG_NOSIGNAL) < 0) break;
        } else {
          // Close just leaves the loop. The connection is closed mid-exchange, so qorvctl hits end
          // of stream while reading a reply.
          break;
        }
      }
      ::close(c);
    }
  }

  std::vector<std::vector<Step>> scripts_;
  int fd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> received_;
  std::atomic<int> connections_{0};
};

struct Run {
  int code;
  std::string out, err;
};

// Runs the binary at QORVCTL_PATH with the given arguments and extra environment, and captures the
// exit code and both streams. The 60 s limit bounds a run that hangs.
Run qorvctl(std::vector<std::string> args, std::vector<std::string> env = {}) {
  args.insert(args.begin(), QORVCTL_PATH);
  qorv::testkit::RunOptions opt;
  opt.env = std::move(env);
  opt.timeout = 60s;
  auto r = qorv::testkit::run(args, opt);
  return {r.exit_code, r.out, r.err};
}

class QorvctlSocket : public ::testing::Test {
 protected:
  // Each test starts with /run/qorv owned by root with mode 0755, the state qorvctl accepts; tests
  // that spoil it restore it for every case.
  void SetUp() override {
    ASSERT_TRUE(qorv::testkit::namespaces_ready());
    // The daemon's runtime directory: root's, not writable by others.
    ASSERT_EQ(::chown("/run/qorv", 0, 0), 0);
    ASSERT_EQ(::chmod("/run/qorv", 0755), 0);
  }
};

// A degraded status with exit city, uptime and verdict. 61 s prints as "1m 1s" in the text rows.
std::string status_json() {
  qorv::proto::Status s;
  s.state = qorv::proto::SessionPhase::with_code(qorv::proto::SessionPhase::Kind::Degraded,
                                                 qorv::proto::ReasonCode::NetDegraded);
  s.exit_city = "Zurich";
  s.uptime_secs = 61;
  s.verdict = qorv::proto::ReasonCode::NetDegraded;
  return reply_text(Response(rs::Status{s}));
}

// Only region and one trusted network are set; everything else is default. It serves both as the
// settings reply and as the record set first reads.
std::string settings_reply() {
  qorv::proto::TunnelSettings s;
  s.region = "NL";
  s.trusted_networks = {"home"};
  return reply_text(Response(rs::Settings{s}));
}

// argv -> stdout, stderr, exit code, with the requests the server must have
// read (in wire form).
TEST_F(QorvctlSocket, GoldenTable) {
  struct Row {
    std::vector<std::string> args;
    std::vector<Step> script;
    std::vector<std::string> requests;
    std::string out, err;
    int code;
    std::vector<std::string> env = {};
  };
  // The expected detail is taken from the JSON parser itself, so the row does not hard-code that
  // parser's wording.
  const std::string not_json_error = qorv::core::parse_strict("{oops").error().message;
  // Exit codes these rows pin: 0 success, 1 a daemon error or an answer of the wrong kind, 2 a
  // usage error, 3 any transport failure. Transport failures include malformed frames and
  // challenges, oversized announcements and early close. In JSON mode, transport failures go to
  // stderr as an ne.service_unavailable object.
  const std::vector<Row> rows = {
      {{"status"},
       {reads(), writes(status_json())},
       {R"J({"id":0,"body":"GetStatus"})J"},
       "state: degraded (net.degraded)\nexit: Zurich\nuptime: 1m 1s\nverdict: net.degraded\n",
       "",
       0},
      {{"--json", "status"},
       {reads(), writes(status_json())},
       {R"J({"id":0,"body":"GetStatus"})J"},
       R"J({"exit_city":"Zurich","reason":"net.degraded","state":"degraded (net.degraded)","uptime_secs":61,)J"
       R"J("verdict":"net.degraded"})J"
       "\n",
       "",
       0},
      {{"connect", "de", "--hops", "2"},
       {reads(), answers(Response(rs::Ok{}))},
       {qorv::proto::encode_request_envelope(0, rq::Connect{.location = "de", .hops = qorv::proto::HopChoice::always})},
       "connecting\n",
       "",
       0},
      {{"disconnect", "--json"},
       {reads(), answers(Response(rs::Ok{}))},
       {R"J({"id":0,"body":"Disconnect"})J"},
       "{\"action\":\"disconnecting\",\"ok\":true}\n",
       "",
       0},
      {{"connect", "nowhere"},
       {reads(), answers(Response(rs::Error{qorv::proto::ReasonCode::CpNoCandidate}))},
       {qorv::proto::encode_request_envelope(0, rq::Connect{.location = "nowhere", .hops = qorv::proto::HopChoice::automatic})},
       "",
       "qorvctl: cp.no_candidate\n",
       1},
      {{"status"},
       {reads(), answers(Response(rs::Ok{}))},
       {R"J({"id":0,"body":"GetStatus"})J"},
       "",
       "qorvctl: unexpected response from qorv-service: Ok\n",
       1},
      {{"log", "dump"},
       {reads(), answers(Response(rs::Log{"a\nb"}))},
       {R"J({"id":0,"body":"DumpLog"})J"},
       "a\nb",
       "",
       0},
      {{"diag", "--json"},
       {reads(), answers(Response(rs::Diagnostics{"aGk="}))},
       {R"J({"id":0,"body":"GetDiagnostics"})J"},
       "{\"base64\":\"aGk=\",\"decoded\":\"hi\"}\n",
       "",
       0},
      {{"settings"},
       {reads(), writes(settings_reply())},
       {R"J({"id":0,"body":"GetSettings"})J"},
       "kill-switch: off\nallow-lan: on\nblock-ipv6: off\nport-rotation: on\nauto-connect: never\ndns: automatic\n"
       "trusted-networks: home\nstart-with-os: off\n",
       "",
       0},
      // A challenge before the reply is declined with its nonce.
      {{"status"},
       {reads(), writes(R"J({"nonce":"n-42","ttl_ms":5000,"credential_required":true})J"), reads(),
        writes(status_json())},
       {"{\"id\":0,\"body\":\"GetStatus\"}", "{\"Declined\":{\"nonce\":\"n-42\"}}"},
       "state: degraded (net.degraded)\nexit: Zurich\nuptime: 1m 1s\nverdict: net.degraded\n",
       "",
       0},
      {{"status"},
       {reads(), writes(R"J({"nonce":5,"ttl_ms":5000})J")},
       {R"J({"id":0,"body":"GetStatus"})J"},
       "",
       "qorvctl: malformed re-auth challenge: " +
           qorv::proto::from_text<qorv::proto::ReauthChallenge>(R"J({"nonce":5,"ttl_ms":5000})J").error().message +
           "\n",
       3},
      {{"status"},
       {reads(), writes(R"J({"id":0,"body":"Bogus"})J")},
       {R"J({"id":0,"body":"GetStatus"})J"},
       "",
       "qorvctl: malformed reply frame: " +
           qorv::proto::from_text<qorv::proto::Envelope<Response>>(R"J({"id":0,"body":"Bogus"})J").error().message +
           "\n",
       3},
      {{"status"},
       {reads(), writes(R"J({"hello":1})J")},
       {R"J({"id":0,"body":"GetStatus"})J"},
       "",
       "qorvctl: unrecognized frame shape from qorv-service\n",
       3},
      {{"status", "--json"},
       {reads(), writes("{oops")},
       {R"J({"id":0,"body":"GetStatus"})J"},
       "",
       qorv::core::dump_compact(qorv::core::Json{{"detail", "reading response: " + not_json_error},
                                                 {"error", "ne.service_unavailable"}}) +
           "\n",
       3},
      // A frame announcing one byte over the cap: refused before its body.
      {{"status"},
       {reads(), {Step::WriteRaw, std::string("\x01\x00\x00\x01", 4)}},
       {R"J({"id":0,"body":"GetStatus"})J"},
       "",
       "qorvctl: reading response: peer announced a 16777217-byte frame, over the 16777216-byte cap\n",
       3},
      {{"status"},
       {reads(), {Step::Close, {}}},
       {R"J({"id":0,"body":"GetStatus"})J"},
       "",
       "qorvctl: reading response: failed to fill whole buffer\n",
       3},
      // Usage errors never reach the server.
      {{"--json", "status", "now"},
       {},
       {},
       "",
       "qorvctl: unexpected trailing arguments after `status`\n\n" + std::string(qorv::ctl::USAGE),
       2},
      {{"connect"},
       {},
       {},
       "",
       "qorvctl: connect needs a location (see `qorvctl status` or the app's location list)\n",
       2},
      {{}, {}, {}, std::string(qorv::ctl::USAGE), "", 0},
  };
  // Each row gets its own server, destroyed at the end of the iteration before the next row binds
  // the same path.
  for (const auto& row : rows) {
    std::string line;
    for (const auto& a : row.args) line += a + " ";
    SCOPED_TRACE(line);
    TestServer server(row.script);
    auto r = qorvctl(row.args, row.env);
    EXPECT_EQ(r.out, row.out);
    EXPECT_EQ(r.err, row.err);
    EXPECT_EQ(r.code, row.code);
    // Comparing the requests in wire form checks their exact bytes, and an empty list proves the
    // row sent nothing.
    EXPECT_EQ(server.received(), row.requests);
  }
}

// set makes two exchanges on two connections: GetSettings, then SetSettings carrying the whole
// record with one field changed. LC_ALL=de_AT.UTF-8 makes the region AT, replacing the stored NL.
TEST_F(QorvctlSocket, SetReadsModifiesAndWritesTheWholeRecord) {
  TestServer server(std::vector<std::vector<Step>>{{reads(), writes(settings_reply())}, {reads(), answers(Response(rs::Ok{}))}});
  auto r = qorvctl({"set", "kill-switch", "on"}, {"LC_ALL=de_AT.UTF-8"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "settings updated\n");
  EXPECT_EQ(server.connections(), 2);  // one connection per request
  auto got = server.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], R"J({"id":0,"body":"GetSettings"})J");
  qorv::proto::TunnelSettings want;
  want.kill_switch = true;
  want.trusted_networks = {"home"};
  // Region comes from the locale, not from the record read back; allow-lan and the other fields
  // keep the values read.
  want.region = "AT";
  EXPECT_EQ(got[1], qorv::proto::encode_request_envelope(0, rq::SetSettings{want}));
}

// What the user reads when the daemon is not there, and from the verbs
// that clean the host: a missing socket and one a killed daemon left
// behind both mean "not running" (exit 3, at once: nothing is waited for);
// a recovery verb run without root, and the verb Linux has nothing for.
TEST_F(QorvctlSocket, MessagesWithoutADaemonAndFromTheRecoveryVerbs) {
  // The two absent-daemon messages differ only in the parenthesis: no file at the path versus a
  // file nothing accepts on.
  const std::string not_running = "qorv-service is not running (no socket at /run/qorv/qorv.sock)";
  const std::string stale = "qorv-service is not running (nothing listens at /run/qorv/qorv.sock)";
  auto json_err = [](const std::string& detail) {
    return R"J({"detail":")J" + detail + R"J(","error":"ne.service_unavailable"})J" "\n";
  };
  struct Row {
    const char* name;
    std::function<void()> setup;
    std::vector<std::string> args;
    bool as_nobody;
    int code;
    std::string err;
  };
  // Removing the socket file gives the no-socket case; the recovery rows also use it, since they
  // need no daemon.
  auto no_socket = [] { ::unlink(kSock); };
  // Bound and closed again: the file stays, and nothing listens on it.
  auto stale_socket = [] { ::close(listen_at(kSock, /*start_listening=*/false)); };
  // The daemon rows all exit 3, in text and JSON alike. The recovery rows show exit 4 for a verb
  // run without root and exit 1 for the verb that does nothing on Linux.
  const Row rows[] = {
      {"no socket", no_socket, {"status"}, false, 3, "qorvctl: " + not_running + "\n"},
      {"no socket, json", no_socket, {"status", "--json"}, false, 3, json_err(not_running)},
      {"stale socket", stale_socket, {"status"}, false, 3, "qorvctl: " + stale + "\n"},
      {"stale socket, json", stale_socket, {"--json", "disconnect"}, false, 3, json_err(stale)},
      {"recovery verb without root", no_socket, {"dns", "reset"}, true, 4,
       "qorvctl: this needs root — run it as root, for example with sudo\n"},
      {"release-boot-guard", no_socket, {"firewall", "release-boot-guard"}, false, 1,
       "qorvctl: firewall release-boot-guard has nothing to release on Linux (qorvctl firewall reset removes the "
       "boot guard)\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.setup();
    std::vector<std::string> args = row.args;
    // setpriv runs qorvctl as uid and gid 65534 with no supplementary groups. The path is
    // prepended by hand because qorvctl() would put it first, and stdout is not checked for this
    // row.
    if (row.as_nobody) {
      args.insert(args.begin(), QORVCTL_PATH);
      args.insert(args.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
      auto r = qorv::testkit::run(args);
      EXPECT_EQ(r.exit_code, row.code);
      EXPECT_EQ(r.err, row.err);
      continue;
    }
    // Every other row must leave stdout empty: all its output is the error on stderr.
    auto r = qorvctl(args);
    EXPECT_EQ(r.code, row.code);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, row.err);
  }
}

// The same message covers every ownership failure: directory mode, directory owner, symlink and
// peer credentials.
constexpr const char* kNotRootOwned = "qorvctl: the service at /run/qorv is not root-owned\n";

TEST_F(QorvctlSocket, DirectoryOthersCouldWriteIsRefusedBeforeSending) {
  struct Case {
    const char* what;
    std::function<void()> spoil;
  };
  // Each case spoils one property after the server is already listening: a group write bit, a
  // world write bit, or a non-root owner. qorvctl must then stop with exit 3 before sending
  // anything.
  const std::vector<Case> cases = {
      {"group-writable", [] { ::chmod("/run/qorv", 0775); }},
      {"world-writable", [] { ::chmod("/run/qorv", 01777); }},
      {"owned by another user", [] { ::chown("/run/qorv", 1000, 1000); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Reset before each case, because the previous case's spoiling persists on the shared
    // directory.
    ASSERT_EQ(::chown("/run/qorv", 0, 0), 0);
    ASSERT_EQ(::chmod("/run/qorv", 0755), 0);
    TestServer server({reads(), answers(Response(rs::Ok{}))});
    c.spoil();
    auto r = qorvctl({"disconnect"});
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kNotRootOwned);
    EXPECT_TRUE(server.received().empty());
  }
}

TEST_F(QorvctlSocket, SymlinkedDirectoryIsRefused) {
  // A fresh /run for this test case, where "qorv" is a link to a proper
  // root-owned directory.
  ASSERT_EQ(::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
  ASSERT_EQ(::mkdir("/run/real", 0755), 0);
  ASSERT_EQ(::symlink("/run/real", "/run/qorv"), 0);
  // The server binds through the link, so a working listener does exist at the path qorvctl uses.
  TestServer server({reads(), answers(Response(rs::Ok{}))});
  auto r = qorvctl({"disconnect"});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.err, kNotRootOwned);
  EXPECT_TRUE(server.received().empty());
}

TEST_F(QorvctlSocket, ListenerOfAnotherUserIsRefused) {
  // The pipe makes the parent start qorvctl only after the child is listening.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Bound as root in root's directory, but listening as nobody: the peer
    // credentials name nobody.
    int fd = listen_at(kSock, false);
    // The gid is dropped first, since after setresuid to 65534 the process could no longer change
    // its gid. Exit codes 10 and 11 mark setup failures, distinct from the 0 and 1 the check
    // reports.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(10);
    if (::listen(fd, 4) != 0) ::_exit(11);
    char ready = 'r';
    (void)!::write(report[1], &ready, 1);
    int c = ::accept(fd, nullptr, nullptr);
    // The 3 s receive time-out bounds the wait. recv returns 0 when qorvctl closes without sending
    // and -1 on time-out; both count as nothing sent.
    timeval tv{3, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char byte;
    ssize_t n = ::recv(c, &byte, 1, 0);
    ::_exit(n > 0 ? 1 : 0);  // 1: the tool sent something
  }
  ::close(report[1]);
  char ready = 0;
  ASSERT_EQ(::read(report[0], &ready, 1), 1);
  ::close(report[0]);
  auto r = qorvctl({"disconnect"});
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.err, kNotRootOwned);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the request reached a listener that is not root's";
}

}  // namespace
