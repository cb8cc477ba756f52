// The account verbs against the signature-checking test backend
// (testing/backend/server.js with routes/accounts.js) in a namespace of its
// own: registration and the signed requests that follow it, the lifecycle
// from creation to deletion with what each step leaves on disk, and the
// account-verb lock as the backend sees it.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "access/access_stack.hpp"
#include "access/cp_request.hpp"
#include "access/machine_key.hpp"
#include "accounts/accounts.hpp"
#include "accounts/stores.hpp"
#include "qorv-core/build_config.hpp"
#include "qorv-core/json.hpp"
#include "qorv-core/text.hpp"
#include "qorv-testkit/testkit.hpp"
#include "support/tls_server.hpp"
#include "../support/test_backend.hpp"

namespace qorv::service::accounts {
namespace {

using namespace std::chrono_literals;
using namespace qorv::testkit;
namespace rs = proto::response;
namespace nc = proto::number_change;

// The backend's host name from the build config; the bind-mounted /etc/hosts in SetUp resolves it
// to kAccountsBackendIp, so the stack's TLS requests reach the test backend inside the namespace.
const std::string kAccountsApi(build_config::backend_host_api);
constexpr std::string_view kAccountsBackendIp = "10.78.0.2";

class AccountsBackend : public ::testing::Test {
 protected:
  // Order matters: the backend's certificate for kAccountsApi is written before the backend
  // starts, and the TLS context trusts the same test PKI's CA, so the stack accepts that
  // certificate.
  void SetUp() override {
    ASSERT_TRUE(namespaces_ready());
    link_ = host_.connect("10.78.0.1/24", "10.78.0.2/24");
    service::testing::write_backend_identity(pki_, files_, {kAccountsApi});
    auto backend = service::testing::backend_config(files_, std::string(kAccountsBackendIp), {"/v1/device/register"});
    // The backend starts knowing no accounts, so each test's create_account is the first to put
    // one there.
    backend["accounts"] = core::Json::array();
    // Each device listing is slowed, so that concurrent listings would overlap at the backend
    // unless the account-verb lock serializes them.
    backend["devices_delay_ms"] = 300;
    ASSERT_NO_FATAL_FAILURE(service::testing::start_test_backend(backend_, files_, backend, host_.name()));
    auto ctx = transport::TlsContext::create(transport::test::trust(pki_.ca_pem(), {"http/1.1"}));
    ASSERT_TRUE(ctx);
    access::AccessOptions options;
    options.state_dir = stack_dir_.path();  // its memory files stay out of the account's directory
    options.transport.direct.tls = *ctx;
    auto stack = access::AccessStack::build(std::move(options));
    ASSERT_TRUE(stack);
    stack_ = std::move(*stack);
    hosts_.emplace("/etc/hosts", std::string(kAccountsBackendIp) + " " + kAccountsApi + "\n");
    // Account verbs travel through the stack's sender; wipe_pending starts false so the lifecycle
    // test can see delete_account raise it.
    env_.send = stack_->sender();
    env_.state_dir = state_.path();
    env_.wipe_pending = std::make_shared<std::atomic<bool>>(false);
    ::unsetenv("HOSTNAME");
    ::unsetenv("HOST");
  }

  // backend.log holds one JSON object per line; requests() and the concurrency test read different
  // entries from it.
  std::vector<core::Json> log() { return service::testing::json_lines(files_ / "backend.log"); }
  // Paths and verdicts of the requests the backend saw, in order.
  std::vector<std::string> requests() {
    std::vector<std::string> out;
    // Entries without a verdict, such as the phase markers of device listings, are skipped.
    for (const auto& e : log())
      if (e.contains("verdict")) out.push_back(e["path"].get<std::string>() + " " + e["verdict"].get<std::string>());
    return out;
  }
  // Every file left in the state directory, recursively, with its mode.
  std::vector<std::string> files_left() {
    // %P gives the path relative to the state directory and %m the octal mode, sorted so the
    // comparison is stable, e.g. "account 700".
    const auto listing = sh_ok("cd " + state_.path() + " && find . -mindepth 1 -printf '%P %m\\n' | sort");
    std::vector<std::string> out;
    for (auto line : core::split_lines(listing)) out.emplace_back(line);
    return out;
  }

  TempDir state_;
  // Kept apart from state_ so the stack's own files never show up in files_left().
  TempDir stack_dir_;
  TempDir files_;
  TestHost host_{"accback"};
  Link link_;
  transport::test::TestPki pki_;
  Process backend_;
  // Holds the bind mount of /etc/hosts for the fixture's lifetime.
  std::optional<BindFile> hosts_;
  std::unique_ptr<access::AccessStack> stack_;
  AccountEnv env_;
};

TEST_F(AccountsBackend, LifecycleFromCreationToDeletion) {
  Accounts accounts(env_);
  // Create: the device registers (unsigned path, signature checked against
  // the key in the body), then signs its request with the registered key.
  auto created = accounts.create_account();
  ASSERT_TRUE(std::holds_alternative<rs::AccountNumber>(created.as_variant())) << proto::response_name(created);
  const std::string number = std::get<rs::AccountNumber>(created.as_variant()).value;
  // Exactly two requests: registration first, then the signed create.
  EXPECT_EQ(requests(), (std::vector<std::string>{"/v1/device/register accepted", "/v1/account/create accepted"}));
  EXPECT_EQ(accounts.reveal_account_number(), proto::Response(rs::AccountNumber{number}));

  // Link to the same account: already linked; owner recorded, device renamed.
  EXPECT_EQ(accounts.link_account(number, "uid:1000"), proto::ok_response());
  EXPECT_EQ(read_owner_subject(state_.path()), "uid:1000");
  // The owner is already recorded as uid:1000, so a different subject is refused with
  // NeReauthRequired.
  EXPECT_EQ(accounts.link_account(number, "uid:1001"), proto::error_response(proto::ReasonCode::NeReauthRequired));
  auto devices = accounts.list_devices();
  ASSERT_TRUE(std::holds_alternative<rs::Devices>(devices.as_variant())) << proto::response_name(devices);
  const auto& rows = std::get<rs::Devices>(devices.as_variant()).value;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].is_current);
  // HOSTNAME and HOST are unset in SetUp, so the device gets this name.
  EXPECT_EQ(rows[0].name, "Linux PC");

  // The number change, in its two confirmed steps.
  auto prepared = accounts.prepare_number_change();
  ASSERT_TRUE(std::holds_alternative<rs::NumberChange>(prepared.as_variant())) << proto::response_name(prepared);
  const auto& outcome = std::get<rs::NumberChange>(prepared.as_variant()).value;
  ASSERT_TRUE(std::holds_alternative<nc::Prepared>(outcome.as_variant()));
  const std::string fresh = std::get<nc::Prepared>(outcome.as_variant()).value.account_number;
  // While a change is prepared, account.bin begins with the old number, a newline and the fresh
  // number.
  EXPECT_EQ(read_file(state_ / "account/account.bin").substr(0, number.size() + 1 + fresh.size()), number + "\n" + fresh);
  auto changed = accounts.commit_number_change(fresh);
  EXPECT_EQ(changed, proto::Response(rs::NumberChange{proto::NumberChangeOutcome(nc::Changed{fresh.substr(28), 1})}));
  // After commit only the fresh number remains in the file.
  EXPECT_EQ(read_file(state_ / "account/account.bin"), fresh);
  auto me = accounts.get_me();
  ASSERT_TRUE(std::holds_alternative<rs::Me>(me.as_variant())) << proto::response_name(me);
  EXPECT_FALSE(std::get<rs::Me>(me.as_variant()).value.account.number_stale);

  // Delete: the backend forgets the account, the installation its number,
  // owner and mesh identity; nothing else is left behind.
  write_file(state_ / "mesh.keys", std::string(64, 'k'), 0600);
  write_file(state_ / "mesh.credential", std::string(172, 'c'), 0600);
  write_file(state_ / "dial-memory.json", R"({"value":"d"})", 0600);
  EXPECT_EQ(accounts.delete_account(), proto::ok_response());
  EXPECT_EQ(accounts.reveal_account_number(), proto::error_response(proto::ReasonCode::CpAccountUnknown));
  // Only the account directory, the registration marker, the reset mesh.json and the machine-key
  // seed remain.
  EXPECT_EQ(files_left(), (std::vector<std::string>{"account 700", "device.registered 600", "mesh.json 600",
                                                    "mk.seed 600"}));
  EXPECT_EQ(read_file(state_ / "mesh.json"), R"({"enabled":false,"selection":null,"offered":false})");
  // exchange both checks that delete raised the flag and lowers it again.
  EXPECT_TRUE(env_.wipe_pending->exchange(false));
  // Every request the backend saw, the signed ones after the number change included, passed its
  // signature check.
  for (const auto& r : requests()) EXPECT_TRUE(r.ends_with(" accepted")) << r;
}

TEST_F(AccountsBackend, UnlinkForgetsLocallyAndANewKeyRegistersAgain) {
  Accounts accounts(env_);
  ASSERT_TRUE(std::holds_alternative<rs::AccountNumber>(accounts.create_account().as_variant()));
  // The owner is written directly rather than through link_account.
  write_file(state_ / "owner.json", R"({"sid":"uid:1000"})", 0600);
  EXPECT_EQ(accounts.unlink_account(), proto::ok_response());
  EXPECT_FALSE(file_exists(state_ / "account/account.bin"));
  EXPECT_TRUE(file_exists(state_ / "owner.json")) << "unlink keeps the owner";
  // A second unlink with nothing linked still answers ok.
  EXPECT_EQ(accounts.unlink_account(), proto::ok_response());

  // A new machine key: the marker names the old one, so it registers anew.
  const std::string old_marker = read_file(state_ / "device.registered");
  ::unlink((state_ / "mk.seed").c_str());
  // With the seed gone the device has a new machine key, and the marker still names the old one.
  EXPECT_EQ(accounts.claim_pairing_code("none"), proto::error_response(proto::ReasonCode::CpAccountUnknown));
  auto me = accounts.get_me();
  ASSERT_TRUE(std::holds_alternative<rs::Me>(me.as_variant())) << proto::response_name(me);
  EXPECT_FALSE(std::get<rs::Me>(me.as_variant()).value.account.linked);
  EXPECT_NE(read_file(state_ / "device.registered"), old_marker);
  int registrations = 0;
  for (const auto& r : requests()) registrations += r == "/v1/device/register accepted";
  // One registration from create_account and one after the key was replaced.
  EXPECT_EQ(registrations, 2);
}

TEST_F(AccountsBackend, ConcurrentDeviceListsNeverOverlapAtTheBackend) {
  Accounts accounts(env_);
  ASSERT_TRUE(std::holds_alternative<rs::AccountNumber>(accounts.create_account().as_variant()));
  std::vector<std::thread> callers;
  std::atomic<int> listed{0};
  for (int i = 0; i < 3; ++i)
    callers.emplace_back([&, i] {
      // i of 0 and 2 take the paged listing and i of 1 the plain one, so both entry points compete
      // for the lock.
      auto r = i % 2 ? accounts.list_devices() : accounts.list_devices_page(proto::DevicesQuery{});
      // listed counts only calls that did not end in Error.
      if (proto::response_name(r) != "Error") ++listed;
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(listed.load(), 3);
  std::vector<std::string> phases;
  for (const auto& e : log()) {
    if (!e.contains("phase")) continue;
    // The backend flags a listing that began while another was still running.
    EXPECT_FALSE(e.value("overlap", false));
    phases.push_back(e["phase"].get<std::string>());
  }
  // Three strictly alternating begin/end pairs show the listings ran one at a time.
  EXPECT_EQ(phases, (std::vector<std::string>{"begin", "end", "begin", "end", "begin", "end"}));
}

}  // namespace
}  // namespace qorv::service::accounts
