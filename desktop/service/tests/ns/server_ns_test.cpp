// The control-socket server against its real socket, inside the harness's
// namespaces: login-session records on tmpfs, a cgroup scope, and clients
// run under another uid with setpriv.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include "events/event_hub.hpp"
#include "ipc/polkit_confirmer.hpp"
#include "ipc/server.hpp"
#include "qorv-proto/wire.hpp"
#include "qorv-testkit/testkit.hpp"

namespace {

using namespace qorv::service::ipc;
namespace fs = std::filesystem;
namespace rq = qorv::proto::request;
namespace pe = qorv::proto::service_event;
using qorv::proto::Request;
using qorv::proto::Response;
using namespace std::chrono_literals;

const std::string kSock(kControlSocketPath);

int connect_socket() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, kSock.data(), kSock.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

std::string request_text(std::uint64_t id, const Request& r) { return qorv::proto::encode_request_envelope(id, r); }

// ---- the client mode of this binary ----------------------------------------
// With QORV_IPC_CLIENT set, the binary connects, writes each line of
// QORV_IPC_SEND as one frame, then prints every frame it receives on a line
// of its own until the service closes (or QORV_IPC_MAX frames came), and
// exits before any test runs. A reset connection prints "ERR".
[[maybe_unused]] const bool client_mode = [] {
  if (!std::getenv("QORV_IPC_CLIENT")) return false;
  int fd = connect_socket();
  if (fd < 0) {
    std::cout << "connect failed\n";
    std::_Exit(3);
  }
  std::string lines = std::getenv("QORV_IPC_SEND") ? std::getenv("QORV_IPC_SEND") : "";
  long max_frames = std::getenv("QORV_IPC_MAX") ? std::atol(std::getenv("QORV_IPC_MAX")) : -1;
  std::size_t start = 0;
  while (start < lines.size()) {
    auto end = lines.find('\n', start);
    if (end == std::string::npos) end = lines.size();
    (void)qorv::proto::write_frame(fd, lines.substr(start, end - start));
    start = end + 1;
  }
  for (long n = 0; n != max_frames; ++n) {
    auto f = qorv::proto::read_frame(fd);
    if (!f) {
      std::cout << (f.error().kind == qorv::proto::FrameErrorKind::unexpected_end ? "EOF" : "ERR") << "\n";
      break;
    }
    std::cout << *f << "\n";
  }
  std::cout.flush();
  std::_Exit(0);
}();

// ---- fixtures ---------------------------------------------------------------

struct FakeLocked : LockedDispatcher {
  std::atomic<int> calls{0};
  std::atomic<bool> throw_next{false};  // the next call throws, as a handler fault would
  Response dispatch_locked(const CallerIdentity&, const Request&) override {
    ++calls;
    if (throw_next.exchange(false)) throw std::runtime_error("handler fault");
    return qorv::proto::ok_response();
  }
};
struct FakeSessionless : SessionlessDispatcher {
  std::atomic<int> calls{0};
  Response dispatch_sessionless(const CallerIdentity&, const Request&) override {
    ++calls;
    return qorv::proto::ok_response();
  }
};

// A login-session world for uid 1000: logind records on tmpfs and a cgroup
// scope the client is started in.
struct LoginWorld {
  bool mounted = false;  // the cgroup2 hierarchy at cgroup_root is this world's
  std::string cgroup_root;
  std::string scope;
  std::string session_id;

  LoginWorld() {
    for (const char* d : {"/run/systemd"}) {
      fs::create_directories(d);
      if (::mount("tmpfs", d, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
        throw std::runtime_error("mount tmpfs on /run/systemd");
    }
    fs::create_directories("/run/systemd/sessions");
    fs::create_directories("/run/systemd/users");
    // The harness gives a fresh sysfs; the unified cgroup hierarchy is
    // mounted here for the test's own scopes.
    cgroup_root = "/sys/fs/cgroup";
    if (::mount("cgroup2", cgroup_root.c_str(), "cgroup2", 0, nullptr) == 0) {
      mounted = true;
    } else {
      cgroup_root = "/sys/fs/cgroup/unified";
      if (!fs::exists(cgroup_root + "/cgroup.procs")) throw std::runtime_error("no cgroup2 hierarchy");
    }
    // Every test case runs as the same pid in its own PID namespace, but the
    // cgroup hierarchy is shared by cases running in parallel: the scope's
    // name must be drawn at random, or one case removes another's scope.
    session_id = "t" + std::to_string(std::random_device{}() % 1000000000u);
    scope = cgroup_root + "/user.slice/user-1000.slice/session-" + session_id + ".scope";
    fs::create_directories(scope);
  }
  ~LoginWorld() {
    ::rmdir(scope.c_str());
    // The next case in this process mounts its own.
    if (mounted) ::umount2(cgroup_root.c_str(), MNT_DETACH);
    ::umount2("/run/systemd", MNT_DETACH);
  }
  void session(const std::string& text) {
    qorv::testkit::write_file("/run/systemd/sessions/" + session_id, text);
  }

  // Runs this binary's client mode as uid 1000 inside the scope.
  std::vector<std::string> run_client(const std::vector<std::string>& frames, int max_frames = -1) {
    std::string exe = fs::read_symlink("/proc/self/exe");
    std::string send;
    for (auto& f : frames) send += f + "\n";
    auto r = qorv::testkit::run(
        {"/bin/sh", "-c",
         "echo $$ > \"$1/cgroup.procs\" && exec setpriv --reuid=1000 --regid=1000 --clear-groups -- \"$2\"", "sh",
         scope, exe},
        {.input = {}, .env = {"QORV_IPC_CLIENT=1", "QORV_IPC_SEND=" + send, "QORV_IPC_MAX=" + std::to_string(max_frames)}, .timeout = 30000ms});
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < r.out.size()) {
      auto end = r.out.find('\n', start);
      lines.push_back(r.out.substr(start, end - start));
      start = end + 1;
    }
    if (r.exit_code != 0) lines.push_back("exit " + std::to_string(r.exit_code) + ": " + r.err);
    return lines;
  }
};

struct Server : ::testing::Test {
  std::mutex runner;
  std::atomic<bool> stop{false};
  FakeLocked locked;
  FakeSessionless sessionless;
  std::optional<std::string> owner;
  bool owner_unreadable = false;  // reading the owner throws
  std::mutex owner_mu;
  std::shared_ptr<IpcHandlers> handlers = std::make_shared<IpcHandlers>();
  std::shared_ptr<qorv::service::events::EventHub> hub = std::make_shared<qorv::service::events::EventHub>();
  std::unique_ptr<ControlServer> server;

  void SetUp() override {
    ASSERT_TRUE(qorv::testkit::namespaces_ready());
    handlers->read_owner_subject = [this] {
      std::lock_guard l(owner_mu);
      if (owner_unreadable) throw std::runtime_error("the owner record broke");
      return owner;
    };
    handlers->confirmer = std::make_shared<PolkitOwnerConfirmer>(5s);
    handlers->router = std::make_shared<RequestRouter>(runner, stop, locked, sessionless);
    handlers->event_hub = hub;
  }
  void start(ServerLimits limits = {}) {
    server = std::make_unique<ControlServer>(kSock, handlers, limits);
    auto b = server->bind();
    ASSERT_TRUE(b) << b.error().text();
    auto s = server->start();
    ASSERT_TRUE(s) << s.error().text();
  }
  void TearDown() override {
    if (server) server->stop();
  }
  // Waits up to 60 s: under a sanitizer on a loaded machine, starting 256
  // connection threads alone can take several seconds.
  void wait_for_connections(std::uint64_t n) {
    for (int i = 0; i < 6000 && server->open_connections() != n; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(server->open_connections(), n);
  }
};

std::string reply(std::uint64_t id, const Response& r) {
  return qorv::proto::to_text(qorv::proto::ResponseEnvelope{id, r});
}

// True when the service closed the connection without writing a byte.
bool closed_unanswered(int fd) {
  char c;
  return ::recv(fd, &c, 1, 0) == 0;
}

// The socket file lives as long as the server: a stale one is replaced at
// the start and ours goes at the stop, so that a client finds no socket
// rather than one that refuses it. A socket another server put in its
// place since is left alone.
TEST_F(Server, SocketIsWorldConnectableAStaleFileIsReplacedAndStopRemovesIt) {
  fs::create_directories("/run/qorv");
  qorv::testkit::write_file(kSock, "stale");
  start();
  struct stat st{};
  ASSERT_EQ(::stat(kSock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  ASSERT_EQ(::stat("/run/qorv", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  server->stop();
  EXPECT_NE(::lstat(kSock.c_str(), &st), 0) << "the stop left the socket file behind";

  start();
  ControlServer other(kSock, handlers);
  ASSERT_TRUE(other.bind());
  server->stop();
  EXPECT_EQ(::lstat(kSock.c_str(), &st), 0) << "the stop removed a socket that was not its own";
  other.stop();
  EXPECT_NE(::lstat(kSock.c_str(), &st), 0);
}

TEST_F(Server, PipelinedRequestsAreAnsweredInOrderAndTheStopFlagRefusesLockedOnes) {
  start();
  int fd = connect_socket();
  ASSERT_GE(fd, 0);
  std::string both;
  for (auto [id, r] : {std::pair{7ull, Request(rq::GetStatus{})}, std::pair{8ull, Request(rq::GetMe{})}}) {
    auto text = request_text(id, r);
    auto hdr = qorv::proto::frame_header(text.size()).value();
    both.append(reinterpret_cast<const char*>(hdr.data()), 4).append(text);
  }
  ASSERT_EQ(::send(fd, both.data(), both.size(), 0), ssize_t(both.size()));
  EXPECT_EQ(qorv::proto::read_frame(fd).value(), reply(7, qorv::proto::ok_response()));
  EXPECT_EQ(qorv::proto::read_frame(fd).value(), reply(8, qorv::proto::ok_response()));
  EXPECT_EQ(locked.calls.load(), 1);
  EXPECT_EQ(sessionless.calls.load(), 1);

  stop = true;
  ASSERT_TRUE(qorv::proto::write_frame(fd, request_text(9, Request(rq::GetStatus{}))));
  ASSERT_TRUE(qorv::proto::write_frame(fd, request_text(10, Request(rq::GetDevices{}))));
  EXPECT_EQ(qorv::proto::read_frame(fd).value(),
            reply(9, qorv::proto::error_response(qorv::proto::ReasonCode::NeServiceUnavailable)));
  EXPECT_EQ(qorv::proto::read_frame(fd).value(), reply(10, qorv::proto::ok_response()));
  EXPECT_EQ(locked.calls.load(), 1);

  // An undecodable body ends the connection without an answer; its thread
  // and its place go with it.
  ASSERT_TRUE(qorv::proto::write_frame(fd, "{\"id\":1}"));
  EXPECT_TRUE(closed_unanswered(fd));
  ::close(fd);
  wait_for_connections(0);
}

// A request whose handler throws fails alone: it is answered cp.internal,
// the same connection is served on, and the daemon lives.
TEST_F(Server, AThrowingHandlerFailsItsRequestAlone) {
  start();
  int fd = connect_socket();
  ASSERT_GE(fd, 0);
  locked.throw_next = true;
  ASSERT_TRUE(qorv::proto::write_frame(fd, request_text(1, Request(rq::GetStatus{}))));
  EXPECT_EQ(qorv::proto::read_frame(fd).value(),
            reply(1, qorv::proto::error_response(qorv::proto::ReasonCode::CpInternal)));
  ASSERT_TRUE(qorv::proto::write_frame(fd, request_text(2, Request(rq::GetStatus{}))));
  EXPECT_EQ(qorv::proto::read_frame(fd).value(), reply(2, qorv::proto::ok_response()));
  EXPECT_EQ(locked.calls.load(), 2);
  EXPECT_EQ(server->open_connections(), 1u);
  ::close(fd);
  wait_for_connections(0);
}

TEST_F(Server, ConnectionCapsPerUidAndInTotal) {
  LoginWorld world;
  start(ServerLimits{.per_uid = 16, .total = 17});
  std::vector<int> fds;
  for (int i = 0; i < 16; ++i) {
    fds.push_back(connect_socket());
    ASSERT_GE(fds.back(), 0);
  }
  wait_for_connections(16);
  int extra = connect_socket();
  EXPECT_TRUE(closed_unanswered(extra));  // the 17th of uid 0
  ::close(extra);
  // Another uid still gets in (and, without a session, its refusal).
  auto out = world.run_client({request_text(3, Request(rq::GetStatus{}))});
  ASSERT_GE(out.size(), 1u);
  EXPECT_EQ(out[0], reply(3, qorv::proto::error_response(qorv::proto::ReasonCode::NePermissionDenied)));
  // Closing one connection frees its place at once.
  ::close(fds.back());
  fds.pop_back();
  wait_for_connections(15);
  int again = connect_socket();
  ASSERT_TRUE(qorv::proto::write_frame(again, request_text(4, Request(rq::GetStatus{}))));
  EXPECT_EQ(qorv::proto::read_frame(again).value(), reply(4, qorv::proto::ok_response()));
  fds.push_back(again);
  for (int fd : fds) ::close(fd);
  wait_for_connections(0);
}

TEST_F(Server, TotalCapOf256) {
  start(ServerLimits{.per_uid = 1000});
  std::vector<int> fds;
  for (int i = 0; i < 256; ++i) {
    fds.push_back(connect_socket());
    ASSERT_GE(fds.back(), 0);
  }
  wait_for_connections(256);
  int extra = connect_socket();
  EXPECT_TRUE(closed_unanswered(extra));
  ::close(extra);
  // Every admitted connection is still served.
  ASSERT_TRUE(qorv::proto::write_frame(fds[255], request_text(1, Request(rq::GetStatus{}))));
  EXPECT_EQ(qorv::proto::read_frame(fds[255]).value(), reply(1, qorv::proto::ok_response()));
  for (int fd : fds) ::close(fd);
  wait_for_connections(0);
}

// The class of a uid-1000 client decides what it gets; the session record
// is the only thing that changes between the cases.
TEST_F(Server, LoginSessionOfTheCallerDecides) {
  LoginWorld world;
  start();
  const auto denied = reply(5, qorv::proto::error_response(qorv::proto::ReasonCode::NePermissionDenied));
  const auto ok = reply(5, qorv::proto::ok_response());
  struct Case {
    const char* record;  // nullptr: no session record
    bool allowed;
  } cases[] = {
      {nullptr, false},
      {"UID=1000\nREMOTE=0\nCLASS=user\nTYPE=tty\n", true},
      {"UID=1000\nREMOTE=1\nCLASS=user\nTYPE=tty\n", false},
      {"UID=1000\nREMOTE=1\nCLASS=user\nTYPE=wayland\n", true},
      {"UID=1000\nREMOTE=0\nCLASS=greeter\nTYPE=x11\n", false},
      {"UID=1001\nREMOTE=0\nCLASS=user\nTYPE=tty\n", false},
  };
  for (const auto& c : cases) {
    if (c.record) world.session(c.record);
    // Two requests: a refused caller gets one answer and is closed; an
    // allowed one is served on.
    auto out = world.run_client({request_text(5, Request(rq::GetStatus{})), request_text(5, Request(rq::DumpLog{}))},
                                c.allowed ? 2 : -1);
    ASSERT_EQ(out.size(), 2u) << (c.record ? c.record : "none");
    if (c.allowed) {
      EXPECT_EQ(out[0], ok) << c.record;
      EXPECT_EQ(out[1], reply(5, Response(qorv::proto::response::Log{""}))) << c.record;
    } else {
      EXPECT_EQ(out[0], denied) << (c.record ? c.record : "none");
      // Closed after the one answer (a reset, as the second request is left unread).
      EXPECT_TRUE(out[1] == "EOF" || out[1] == "ERR") << out[1];
    }
  }
  EXPECT_EQ(locked.calls.load(), 2);
  wait_for_connections(0);
}

TEST_F(Server, RefusedCallersSilentOrOversizedAreDroppedUnanswered) {
  LoginWorld world;
  start(ServerLimits{.refused_deadline = 500ms});
  // Silent: the client sends nothing; the service hangs up after the deadline.
  auto silent = world.run_client({});
  EXPECT_EQ(silent, std::vector<std::string>{"EOF"});
  // A frame announced over what a refused caller may send.
  std::string big(4, '\0');
  std::uint32_t len = 1048573;
  std::memcpy(big.data(), &len, 4);
  std::string body(4096, ' ');
  auto out = world.run_client({big + body});
  EXPECT_EQ(out, std::vector<std::string>{"EOF"});
  wait_for_connections(0);
  EXPECT_EQ(locked.calls.load() + sessionless.calls.load(), 0);
}

TEST_F(Server, SubscriberGetsReplayThenLiveEventsAndEndsWhenTheClientCloses) {
  start(ServerLimits{.stream_probe = 200ms});
  qorv::proto::mesh_event::Invite invite;
  invite.grant_id = "g";
  auto invite_ev = qorv::proto::ServiceEvent(pe::Mesh{qorv::proto::MeshEvent(invite)});
  auto connected = qorv::proto::ServiceEvent(pe::State{qorv::proto::SessionPhase::of(qorv::proto::SessionPhase::Kind::Connected)});
  auto catalog = qorv::proto::ServiceEvent(pe::CatalogChanged{});
  hub->publish(connected);
  hub->publish(catalog);

  {
    std::lock_guard l(owner_mu);
    owner = "uid:0";
  }
  int owner_fd = connect_socket();
  int other_fd = -1;
  ASSERT_TRUE(qorv::proto::write_frame(owner_fd, request_text(1, Request(rq::Subscribe{}))));
  EXPECT_EQ(qorv::proto::read_frame(owner_fd).value(), reply(1, qorv::proto::ok_response()));
  EXPECT_EQ(qorv::proto::read_frame(owner_fd).value(), qorv::proto::to_text(connected));
  EXPECT_EQ(qorv::proto::read_frame(owner_fd).value(), qorv::proto::to_text(catalog));
  for (int i = 0; i < 200 && hub->subscriber_count() < 1; ++i) std::this_thread::sleep_for(5ms);

  hub->publish(invite_ev);
  EXPECT_EQ(qorv::proto::read_frame(owner_fd).value(), qorv::proto::to_text(invite_ev));
  // Bytes sent while streaming are ignored.
  ASSERT_EQ(::send(owner_fd, "junk", 4, 0), 4);
  hub->publish(connected);
  EXPECT_EQ(qorv::proto::read_frame(owner_fd).value(), qorv::proto::to_text(connected));

  // With another owner recorded, invites reach nobody here.
  {
    std::lock_guard l(owner_mu);
    owner = "uid:1000";
  }
  other_fd = connect_socket();
  ASSERT_TRUE(qorv::proto::write_frame(other_fd, request_text(2, Request(rq::Subscribe{}))));
  EXPECT_EQ(qorv::proto::read_frame(other_fd).value(), reply(2, qorv::proto::ok_response()));
  EXPECT_EQ(qorv::proto::read_frame(other_fd).value(), qorv::proto::to_text(connected));
  EXPECT_EQ(qorv::proto::read_frame(other_fd).value(), qorv::proto::to_text(catalog));
  EXPECT_EQ(qorv::proto::read_frame(other_fd).value(), qorv::proto::to_text(connected));
  hub->publish(invite_ev);
  hub->publish(catalog);
  EXPECT_EQ(qorv::proto::read_frame(other_fd).value(), qorv::proto::to_text(catalog));
  EXPECT_EQ(qorv::proto::read_frame(owner_fd).value(), qorv::proto::to_text(catalog));

  // Closing the clients ends their threads without any event published.
  ::close(owner_fd);
  ::close(other_fd);
  wait_for_connections(0);
}

// A stream whose work throws outside any request (the invite's owner check
// here) ends that connection alone: it is closed and counted out, and the
// server answers the next caller and stops.
TEST_F(Server, AStreamThatThrowsEndsItsConnectionAlone) {
  start();
  {
    std::lock_guard l(owner_mu);
    owner_unreadable = true;
  }
  int fd = connect_socket();
  ASSERT_TRUE(qorv::proto::write_frame(fd, request_text(1, Request(rq::Subscribe{}))));
  EXPECT_EQ(qorv::proto::read_frame(fd).value(), reply(1, qorv::proto::ok_response()));
  for (int i = 0; i < 200 && hub->subscriber_count() < 1; ++i) std::this_thread::sleep_for(5ms);
  qorv::proto::mesh_event::Invite invite;
  invite.grant_id = "g";
  hub->publish(qorv::proto::ServiceEvent(pe::Mesh{qorv::proto::MeshEvent(invite)}));
  // Closed by the server (the patience only keeps a kept connection from
  // holding the test).
  qorv::proto::FrameReadBounds patience{std::chrono::steady_clock::now() + 60s, 1 << 16};
  const auto after = qorv::proto::read_frame(fd, patience);
  ASSERT_FALSE(after.has_value());
  EXPECT_NE(after.error().kind, qorv::proto::FrameErrorKind::timed_out) << "the connection was kept";
  ::close(fd);
  wait_for_connections(0);

  int next = connect_socket();
  ASSERT_TRUE(qorv::proto::write_frame(next, request_text(2, Request(rq::GetStatus{}))));
  EXPECT_EQ(qorv::proto::read_frame(next).value(), reply(2, qorv::proto::ok_response()));
  ::close(next);
  server->stop();
  EXPECT_EQ(server->open_connections(), 0u);
}

TEST_F(Server, StalledSubscriberIsDropped) {
  hub = std::make_shared<qorv::service::events::EventHub>(8);
  handlers->event_hub = hub;
  start(ServerLimits{.send_timeout = 300ms});
  int fd = connect_socket();
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(qorv::proto::write_frame(fd, request_text(1, Request(rq::Subscribe{}))));
  EXPECT_EQ(qorv::proto::read_frame(fd).value(), reply(1, qorv::proto::ok_response()));
  for (int i = 0; i < 200 && hub->subscriber_count() < 1; ++i) std::this_thread::sleep_for(5ms);
  // The client reads nothing more; the publisher never blocks, and the
  // connection is given up.
  qorv::proto::Allowance a;
  for (std::uint64_t i = 0; i < 20000 && server->open_connections() != 0; ++i) {
    a.bytes_remaining = i;
    hub->publish(qorv::proto::ServiceEvent(pe::Allowance{a}));
    if (i % 256 == 0) std::this_thread::sleep_for(5ms);
  }
  wait_for_connections(0);
  ::close(fd);
}

TEST_F(Server, OwnerConfirmationAsksPolkitForThePinnedProcess) {
  qorv::testkit::FakeTools tools;
  qorv::testkit::TempDir status_dir;
  const std::string status_file = status_dir / "status";
  qorv::testkit::write_file(status_file, "1");
  tools.add("pkcheck", "echo \"pkcheck $*\" >> " + tools.log() + "\nexit $(cat " + status_file + ")\n");
  tools.install();
  start();
  {
    std::lock_guard l(owner_mu);
    owner = "uid:0";
  }
  int fd = connect_socket();
  ASSERT_TRUE(qorv::proto::write_frame(fd, request_text(1, Request(rq::Unlink{}))));
  EXPECT_EQ(qorv::proto::read_frame(fd).value(),
            reply(1, qorv::proto::error_response(qorv::proto::ReasonCode::NeReauthRequired)));
  EXPECT_EQ(sessionless.calls.load(), 0);
  auto calls = tools.calls();
  ASSERT_EQ(calls.size(), 1u);
  auto start_time = read_start_time(::getpid()).value();
  EXPECT_EQ(calls[0], "pkcheck --action-id com.quorvane.desktop.manage-account --process " +
                          std::to_string(::getpid()) + "," + std::to_string(start_time) +
                          ",0 --allow-user-interaction");
  // polkit agrees: the request is dispatched.
  qorv::testkit::write_file(status_file, "0");
  ASSERT_TRUE(qorv::proto::write_frame(fd, request_text(2, Request(rq::Unlink{}))));
  EXPECT_EQ(qorv::proto::read_frame(fd).value(), reply(2, qorv::proto::ok_response()));
  EXPECT_EQ(sessionless.calls.load(), 1);
  ::close(fd);
}

TEST(PolkitConfirmer, AsksAboutTheProcessPinnedForThisCaller) {
  qorv::testkit::FakeTools tools;
  tools.add_recorder("pkcheck", 0);
  tools.install();
  const CallerIdentity first{"uid:1000", CallerClass::Allowed, PinnedProcess{77, 4242, 1000}};
  const CallerIdentity second{"uid:1001", CallerClass::Allowed, PinnedProcess{88, 4343, 1001}};
  // Each confirmation names its own caller's process, whichever thread asks.
  EXPECT_TRUE(confirm_owner(first));
  std::thread([&] { EXPECT_TRUE(confirm_owner(second)); }).join();
  EXPECT_TRUE(confirm_owner(first));
  // No pinned process, or one of another user: refused without asking.
  EXPECT_FALSE(confirm_owner(CallerIdentity{"uid:1000", CallerClass::Allowed, std::nullopt}));
  EXPECT_FALSE(confirm_owner(CallerIdentity{"uid:1000", CallerClass::Allowed, PinnedProcess{77, 4242, 1001}}));
  const std::string prefix = "pkcheck --action-id com.quorvane.desktop.manage-account --process ";
  EXPECT_EQ(tools.calls(), (std::vector<std::string>{prefix + "4242,77,1000 --allow-user-interaction",
                                                     prefix + "4343,88,1001 --allow-user-interaction",
                                                     prefix + "4242,77,1000 --allow-user-interaction"}));
}

TEST_F(Server, StopEndsEveryConnectionThread) {
  const auto before = qorv::testkit::thread_count_baseline();
  start();
  int idle = connect_socket();
  int streaming = connect_socket();
  ASSERT_TRUE(qorv::proto::write_frame(streaming, request_text(1, Request(rq::Subscribe{}))));
  EXPECT_EQ(qorv::proto::read_frame(streaming).value(), reply(1, qorv::proto::ok_response()));
  wait_for_connections(2);
  server->stop();
  EXPECT_EQ(server->open_connections(), 0u);
  // Joined, not only counted out: the accept thread and both connection
  // threads are gone when stop() returns.
  EXPECT_EQ(qorv::testkit::thread_count(), before);
  EXPECT_LT(connect_socket(), 0);
  ::close(idle);
  ::close(streaming);
}

}  // namespace
