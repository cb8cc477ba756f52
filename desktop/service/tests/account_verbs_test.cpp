// The account verbs against a scripted control plane: for each verb, the
// store before and the backend's answers give the reply, the store after
// and the requests sent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <future>
#include <thread>
#include <map>
#include <stdexcept>

#include "accounts/accounts.hpp"
#include "accounts/devices.hpp"
#include "accounts/number_change.hpp"
#include "accounts/report.hpp"
#include "accounts/snapshot.hpp"
#include "accounts/stores.hpp"
#include "mesh/state.hpp"
#include "qorv-core/build_config.hpp"
#include "qorv-core/encoding.hpp"
#include "qorv-core/json.hpp"
#include "qorv-core/text.hpp"
#include "qorv-testkit/testkit.hpp"
#include "registration.hpp"
#include "support/patience.hpp"

namespace qorv::service::accounts {
namespace {

using access::CpKind;
using proto::ReasonCode;
using testkit::read_file;
using testkit::TempDir;
using testkit::write_file;
namespace rs = proto::response;
namespace nc = proto::number_change;

using Answer = std::expected<access::CpAnswer, ReasonCode>;

// Every scripted answer leaves CpAnswer's third field empty.
Answer http(std::uint16_t status, std::string body) { return access::CpAnswer{status, std::move(body), std::nullopt}; }
// Stands for a request that got no answer from the control plane.
Answer lost() { return std::unexpected(ReasonCode::CpUnreachable); }

// Answers each kind from its queue (registration: 201 unless scripted) and
// keeps what was sent, with the signed headers it was asked for.
struct FakeBackend {
  // One queue per request kind, consumed from the front.
  std::map<CpKind, std::deque<Answer>> script;
  // Every request in the order it was sent, registrations included, with its body.
  std::vector<std::pair<CpKind, std::string>> sent;

  // The lambda captures this, so the backend must outlive whatever holds the sender; the fixture
  // meets this by declaring backend_ before env_, so backend_ is destroyed after it.
  access::CpSend sender() {
    return [this](const access::CpRequest& r, transport::Deadline) -> Answer {
      // When a request carries a header builder, building the signed headers must succeed.
      if (r.headers) {
        EXPECT_TRUE(r.headers());
      }
      // The request is logged before its answer is chosen, so one answered with lost() still
      // appears in sent.
      sent.emplace_back(r.kind, std::string(r.body));
      auto& queue = script[r.kind];
      // An empty queue accepts registration with 201 and leaves any other kind unreachable, so an
      // unscripted verb fails instead of seeing an answer meant for another case.
      if (queue.empty()) return r.kind == CpKind::device_register ? http(201, "{}") : lost();
      Answer a = queue.front();
      queue.pop_front();
      return a;
    };
  }
  // Registration is left out by default because opening the account context can send
  // device_register ahead of the verb's own requests.
  std::vector<CpKind> kinds(bool with_registration = false) const {
    std::vector<CpKind> out;
    for (const auto& [k, b] : sent)
      if (with_registration || k != CpKind::device_register) out.push_back(k);
    return out;
  }
  // Returns the body of the first request of that kind, or "" if none was sent.
  std::string body_of(CpKind kind) const {
    for (const auto& [k, b] : sent)
      if (k == kind) return b;
    return "";
  }
};

bool exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

class AccountVerbs : public ::testing::Test {
 protected:
  // Each test gets a fresh wipe flag and carrier allowance cell, so a value raised in one test
  // cannot reach the next.
  void SetUp() override {
    env_.state_dir = state_.path();
    env_.send = backend_.sender();
    env_.clock = &clock_;
    env_.wipe_pending = std::make_shared<std::atomic<bool>>(false);
    env_.carrier_allowance = std::make_shared<CarrierAllowanceCell>();
  }
  std::string store_path() { return state_ / "account/account.bin"; }
  // nullopt when the file is absent, otherwise the file's text.
  std::optional<std::string> store() {
    return exists(store_path()) ? std::optional(read_file(store_path())) : std::nullopt;
  }
  // The directory is opened first so it exists with mode 0700; nullopt removes the store file.
  void set_store(std::optional<std::string_view> text) {
    ASSERT_TRUE(open_account_dir(state_.path()));
    if (text) write_file(store_path(), *text, 0600);
    else ::unlink(store_path().c_str());
  }
  // A new Accounts is built on every call, so a test that relies on state kept between verbs
  // (cached answers, limits) holds one instance.
  Accounts accounts() { return Accounts(env_); }
  // The device id of the machine key kept in the state directory.
  std::string own_id() { return access::load_machine_key(state_.path())->device_id(); }

  TempDir state_;
  FakeBackend backend_;
  // The clock starts at Unix time 1700000000, and the pending expiries in the tables are placed on
  // either side of it.
  core::ManualClock clock_{1'700'000'000};
  AccountEnv env_;
};

proto::Response nc_reply(proto::NumberChangeOutcome o) { return proto::Response(rs::NumberChange{std::move(o)}); }
proto::Response err(ReasonCode c) { return proto::error_response(c); }

// Both are 32 lowercase hex digits; kOld ends in "cdef" and kNew in "3210", the last four digits
// that backend answers are compared with.
const std::string kOld = "0123456789abcdef0123456789abcdef";
const std::string kNew = "fedcba9876543210fedcba9876543210";

TEST_F(AccountVerbs, CommitTable) {
  // The expiry 1800000000 lies after the clock's 1700000000, so this pending change is live.
  const std::string pending_store = kOld + "\n" + kNew + "\n1800000000";
  // A 409 merge refusal with reason "rotations" carries retry_at into the reply, while "suspended"
  // gives no retry time and an unknown reason becomes cp.merge_refused. The store stays pending in
  // all three cases.
  const std::string merge = R"({"error":"merge_refused","reason":"rotations","retry_at":99})";
  struct Case {
    std::string name;
    std::optional<std::string> before;
    std::string typed;
    std::vector<std::pair<CpKind, Answer>> answers;
    proto::Response want;
    std::optional<std::string> after;
    std::vector<CpKind> sent;
  };
  // The typed text is compared with the pending number after dashes and spaces are dropped and
  // case is ignored, and only a match sends number_commit. When the commit's outcome is unknown
  // (lost, 503, or 2xx without "changed"), the verb previews a link of the new number, then of the
  // old one. New known gives Changed and stores kNew; only old known gives Unchanged and keeps the
  // store; neither known gives ChangedElsewhere and keeps only kOld. With no old number, only one
  // preview is sent.
  const std::vector<Case> cases = {
      {"nothing prepared", kOld, kNew, {}, nc_reply(nc::Refused{proto::NumberChangeRefusal::expired, std::nullopt}), kOld, {}},
      {"typed differently but the same", pending_store, "FEDC-BA98 7654-3210 fedc ba98 7654 3210",
       {{CpKind::number_commit, http(200, R"({"changed":true,"account_id_last4":"3210","devices":3})")}},
       nc_reply(nc::Changed{"3210", 3}), kNew, {CpKind::number_commit}},
      {"one character off", pending_store, "fedcba9876543210fedcba9876543211", {}, nc_reply(nc::Mismatch{}), pending_store, {}},
      {"rotations keep the retry time", pending_store, kNew, {{CpKind::number_commit, http(409, merge)}},
       nc_reply(nc::Refused{proto::NumberChangeRefusal::rotations, 99}), pending_store, {CpKind::number_commit}},
      {"suspended drops it", pending_store, kNew,
       {{CpKind::number_commit, http(409, R"({"error":"merge_refused","reason":"suspended","retry_at":99})")}},
       nc_reply(nc::Refused{proto::NumberChangeRefusal::suspended, std::nullopt}), pending_store, {CpKind::number_commit}},
      {"unknown reason", pending_store, kNew,
       {{CpKind::number_commit, http(409, R"({"error":"merge_refused","reason":"moon"})")}}, err(ReasonCode::CpMergeRefused),
       pending_store, {CpKind::number_commit}},
      {"other refusal", pending_store, kNew, {{CpKind::number_commit, http(403, R"({"error":"suspended"})")}},
       err(ReasonCode::CpSuspended), pending_store, {CpKind::number_commit}},
      {"lost answer, backend knows the new number", pending_store, kNew,
       {{CpKind::number_commit, lost()}, {CpKind::account_link, http(200, R"({"outcome":"already_linked"})")}},
       nc_reply(nc::Changed{"3210", 0}), kNew, {CpKind::number_commit, CpKind::account_link}},
      {"503, old number still known", pending_store, kNew,
       {{CpKind::number_commit, http(503, "")},
        {CpKind::account_link, http(404, R"({"error":"account_unknown"})")},
        {CpKind::account_link, http(200, "{}")}},
       nc_reply(nc::Unchanged{}), pending_store, {CpKind::number_commit, CpKind::account_link, CpKind::account_link}},
      {"503, neither known", pending_store, kNew,
       {{CpKind::number_commit, http(503, "")},
        {CpKind::account_link, http(404, R"({"error":"account_unknown"})")},
        {CpKind::account_link, http(404, R"({"error":"account_unknown"})")}},
       nc_reply(nc::ChangedElsewhere{}), kOld, {CpKind::number_commit, CpKind::account_link, CpKind::account_link}},
      {"503, first preview fails", pending_store, kNew,
       {{CpKind::number_commit, http(503, "")}, {CpKind::account_link, lost()}}, nc_reply(nc::Undecided{}), pending_store,
       {CpKind::number_commit, CpKind::account_link}},
      {"2xx without changed, no old number", "\n" + kNew + "\n5", kNew,
       {{CpKind::number_commit, http(200, "{}")}, {CpKind::account_link, http(404, R"({"error":"account_unknown"})")}},
       nc_reply(nc::Unchanged{}), "\n" + kNew + "\n5", {CpKind::number_commit, CpKind::account_link}},
  };
  // Each case starts from its own store with an empty script and log, so answers one case leaves
  // unused cannot reach the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_store(c.before);
    backend_.script.clear();
    backend_.sent.clear();
    for (const auto& [k, a] : c.answers) backend_.script[k].push_back(a);
    EXPECT_EQ(accounts().commit_number_change(c.typed), c.want);
    EXPECT_EQ(store(), c.after);
    EXPECT_EQ(backend_.kinds(), c.sent);
  }
  // The commit names the pending number as stored, the preview asks to link nothing.
  set_store(pending_store);
  backend_.sent.clear();
  // Both answers are lost, so the commit and one preview are sent and their bodies can be checked.
  backend_.script[CpKind::number_commit].push_back(lost());
  backend_.script[CpKind::account_link].push_back(lost());
  accounts().commit_number_change(kNew);
  EXPECT_EQ(backend_.body_of(CpKind::number_commit), R"({"new_account_number":")" + kNew + "\"}");
  EXPECT_EQ(backend_.body_of(CpKind::account_link), R"({"account_number":")" + kNew + R"(","preview":true})");
}

TEST_F(AccountVerbs, PrepareAndSaveTable) {
  // A number_prepare answer with expiry 1800 and two devices.
  auto prepared = [](std::string number) {
    return http(200, R"({"account_number":")" + number + R"(","account_id_last4":"3210","expires_at":1800,"devices":2})");
  };
  set_store(kOld);
  backend_.script[CpKind::number_prepare] = {prepared(kNew)};
  EXPECT_EQ(accounts().prepare_number_change(),
            nc_reply(nc::Prepared{proto::NumberPrepared{kNew, "3210", 1800, 2}}));
  // The prepared change is stored as the second and third lines after the current number.
  EXPECT_EQ(store(), kOld + "\n" + kNew + "\n1800");

  // A proposed number that is one digit short, in capitals, or equal to the current number is
  // refused as cp.internal, and the store is left unchanged. The stored dashed, mixed-case text
  // normalises to kOld.
  for (std::string bad : {kNew.substr(1), std::string("FEDCBA9876543210FEDCBA9876543210"), kOld}) {
    set_store("0123-4567-89AB-CDEF-0123-4567-89ab-cdef");
    backend_.script[CpKind::number_prepare] = {prepared(bad)};
    EXPECT_EQ(accounts().prepare_number_change(), err(ReasonCode::CpInternal)) << bad;
    EXPECT_EQ(store(), "0123-4567-89AB-CDEF-0123-4567-89ab-cdef") << bad;
  }

  struct Save {
    std::string text;
    std::vector<Answer> previews;
    proto::Response want;
    std::optional<std::string> after;
  };
  // dashed is 67 characters: kOld in groups of four joined by dashes, then trailing dashes.
  const std::string dashed = "0123-4567-89ab-cdef-0123-4567-89ab-cdef----------------------------";
  // The 64-character limit applies to the raw text, dashes included: 64 characters go on to a
  // preview, while 65 are refused as cp.bad_request before sending, and so is "--". 31 digits give
  // Mismatch without a request. Only a preview answering "already_linked" saves, replacing the
  // whole store, pending change included, with the normalised number. "linkable" or
  // account_unknown give Mismatch, and a lost preview gives cp.unreachable.
  const std::vector<Save> saves = {
      {dashed.substr(0, 64), {http(200, R"({"outcome":"already_linked"})")}, nc_reply(nc::Saved{}), kOld},
      {dashed.substr(0, 65), {}, err(ReasonCode::CpBadRequest), "x\ny\n1"},
      {"--", {}, err(ReasonCode::CpBadRequest), "x\ny\n1"},
      {kOld.substr(1), {}, nc_reply(nc::Mismatch{}), "x\ny\n1"},
      {kOld, {http(200, R"({"outcome":"linkable"})")}, nc_reply(nc::Mismatch{}), "x\ny\n1"},
      {kOld, {http(404, R"({"error":"account_unknown"})")}, nc_reply(nc::Mismatch{}), "x\ny\n1"},
      {kOld, {lost()}, err(ReasonCode::CpUnreachable), "x\ny\n1"},
  };
  for (const auto& s : saves) {
    set_store("x\ny\n1");
    backend_.sent.clear();
    backend_.script[CpKind::account_link] = {s.previews.begin(), s.previews.end()};
    EXPECT_EQ(accounts().save_current_number(s.text), s.want) << s.text;
    EXPECT_EQ(store(), s.after) << s.text;
    // The count of requests sent equals the count of scripted previews, so each input answered
    // without a preview sent nothing.
    EXPECT_EQ(backend_.kinds().size(), s.previews.size()) << s.text;
  }
}

TEST_F(AccountVerbs, DeviceRowsPagesAndRemovals) {
  // This device's own id.
  const std::string own = own_id();
  std::string upper = own;
  // The same id in capitals, used for a second row that must not count as the current device.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string other(64, 'a');
  const std::string body = R"({"devices":[
      {"device_pk_hash":")" + own + R"(","platform":"ipados"},
      {"device_pk_hash":")" + upper + R"(","platform":"tvos","nickname":"","mesh":{"state":"gone"}},
      {"device_pk_hash":")" + other + R"(","platform":"toaster","nickname":"Kitchen","last_seen_day":3,
       "mesh":{"state":"admitted","name":"k","addr4":"100.64.0.2","extra":1}, "future":true}],
      "seats_used":2,"seats_max":5,"next_cursor":"c2","other":{}})";
  // A missing or empty nickname falls back to a name for the platform, and an unknown platform
  // becomes "Device". A mesh state of "gone" gives no mesh. Unknown keys on rows, inside mesh and
  // at the top level are ignored.
  auto page = read_devices_page(body, own);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->devices.size(), 3u);
  EXPECT_EQ(page->devices[0].name, "iPhone or iPad");
  EXPECT_TRUE(page->devices[0].is_current);
  EXPECT_EQ(page->devices[1].name, "Apple TV");
  EXPECT_FALSE(page->devices[1].is_current) << "compared byte for byte";
  EXPECT_EQ(page->devices[1].mesh, std::nullopt);
  EXPECT_EQ(page->devices[2].name, "Kitchen");
  EXPECT_EQ(device_display_name("toaster"), "Device");
  EXPECT_EQ(page->devices[2].mesh, (proto::DeviceMesh{proto::DeviceMeshState::Admitted, "k", "100.64.0.2", false}));
  EXPECT_EQ(page->next_cursor, "c2");
  EXPECT_EQ(page->seats_max, 5);
  // A row without device_pk_hash makes the whole page fail rather than being skipped.
  EXPECT_FALSE(read_devices_page(R"({"devices":[{"platform":"linux"}]})", own)) << "a row needs its id";

  // The limit is clamped into 1 to 100, and q is cut to 64 characters. Platform names with a dash
  // or a space, and empty ones, are dropped, and the rest are capped at eight, so "h" is lost. A
  // 512-character cursor is accepted, but 513 characters make the body fail.
  proto::DevicesQuery q;
  q.limit = 0;
  q.cursor = std::string(512, 'c');
  q.q = std::string(70, 'q');
  q.platforms = {"linux", "has-dash", "has space", "", "a", "b", "c", "d", "e", "f", "g", "h"};
  auto built = devices_page_body(q);
  ASSERT_TRUE(built);
  EXPECT_EQ((*built)["limit"], 1);
  EXPECT_EQ((*built)["q"].get<std::string>().size(), 64u);
  EXPECT_EQ((*built)["platforms"], (core::Json{"linux", "a", "b", "c", "d", "e", "f", "g"}));
  q.limit = 500;
  EXPECT_EQ((*devices_page_body(q))["limit"], 100);
  q.cursor = std::string(513, 'c');
  EXPECT_FALSE(devices_page_body(q));

  struct Removal {
    std::uint16_t status;
    std::string body;
    proto::Response want;
  };
  auto removal = [](proto::RemovalOutcome o, std::int64_t used, std::int64_t max) {
    return proto::Response(rs::DeviceRemoval{proto::DeviceRemoval{o, used, max}});
  };
  // A 200 needs both seat counts, or the reply is cp.internal. A 404 without an error code (empty
  // body, or only "detail") yields NotAvailable with zero seats, while a coded 404 or 409 maps to
  // its reason code.
  const Removal removals[] = {
      {200, R"({"seats_used":1,"seats_max":5})", removal(proto::RemovalOutcome::Removed, 1, 5)},
      {200, R"({"seats_used":1})", err(ReasonCode::CpInternal)},
      {404, "", removal(proto::RemovalOutcome::NotAvailable, 0, 0)},
      {404, R"({"detail":"x"})", removal(proto::RemovalOutcome::NotAvailable, 0, 0)},
      {404, R"({"error":"device_unknown"})", err(ReasonCode::CpDeviceUnknown)},
      {409, R"({"error":"seat_changes_limited"})", err(ReasonCode::CpSeatChangesLimited)},
  };
  for (const auto& r : removals) EXPECT_EQ(removal_reply(r.status, r.body), r.want) << r.status << r.body;

  // Refused before anything is sent.
  backend_.sent.clear();
  // A device id in capitals or of three characters is refused. So are nicknames over 40
  // characters, with a tab, or made only of spaces, and none of these sends a request.
  EXPECT_EQ(accounts().remove_device(upper, std::nullopt), err(ReasonCode::CpBadRequest));
  EXPECT_EQ(accounts().remove_device("abc", std::nullopt), err(ReasonCode::CpBadRequest));
  EXPECT_EQ(accounts().rename_device(other, std::string(41, 'n')), err(ReasonCode::CpBadRequest));
  EXPECT_EQ(accounts().rename_device(other, "tab\there"), err(ReasonCode::CpBadRequest));
  EXPECT_EQ(accounts().rename_device(other, "   "), err(ReasonCode::CpBadRequest));
  EXPECT_EQ(backend_.kinds(), std::vector<CpKind>{});

  backend_.script[CpKind::devices_rename] = {http(200, "")};
  // Nicknames are trimmed before the 40-character limit applies: 40 letters with surrounding
  // spaces pass, and the body carries the trimmed name.
  EXPECT_EQ(accounts().rename_device(other, "  " + std::string(40, 'n') + " "), proto::ok_response());
  EXPECT_EQ(backend_.body_of(CpKind::devices_rename),
            R"({"device":")" + other + R"(","nickname":")" + std::string(40, 'n') + "\"}");
  backend_.script[CpKind::devices_remove] = {http(200, R"({"seats_used":1,"seats_max":5})")};
  EXPECT_EQ(accounts().remove_device(other, std::string("num")), removal(proto::RemovalOutcome::Removed, 1, 5));
  // With an account number given, the remove body carries it next to the device id.
  EXPECT_EQ(backend_.body_of(CpKind::devices_remove), R"({"account_number":"num","device_pk_hash":")" + other + "\"}");
}

TEST_F(AccountVerbs, LifecycleTable) {
  const std::string owner = state_ / "owner.json";
  // CreateAccount with a stored number: that number, nothing sent.
  set_store("stored");
  EXPECT_EQ(accounts().create_account(), proto::Response(rs::AccountNumber{"stored"}));
  EXPECT_TRUE(backend_.sent.empty());
  set_store(std::nullopt);
  // Without a stored number, the number returned by account_create becomes the whole store.
  backend_.script[CpKind::account_create] = {http(201, R"({"account_number":"fresh"})")};
  EXPECT_EQ(accounts().create_account(), proto::Response(rs::AccountNumber{"fresh"}));
  EXPECT_EQ(store(), "fresh");

  // Link by another user than the owner: refused, nothing sent.
  write_file(owner, R"({"sid":"uid:1000"})", 0600);
  backend_.sent.clear();
  EXPECT_EQ(accounts().link_account("typed", "uid:1001"), err(ReasonCode::NeReauthRequired));
  EXPECT_TRUE(backend_.sent.empty());
  // Both flags false: cp.internal, nothing stored.
  ::unlink(owner.c_str());
  backend_.script[CpKind::account_link] = {http(200, R"({"linked":false})")};
  EXPECT_EQ(accounts().link_account("typed", "uid:1001"), err(ReasonCode::CpInternal));
  EXPECT_EQ(store(), "fresh");
  EXPECT_FALSE(exists(owner));
  // A link stores the number and the owner, then renames the device; a
  // refused rename still answers Ok.
  ::unsetenv("HOSTNAME");
  ::unsetenv("HOST");
  // With HOSTNAME and HOST unset, the rename sends the nickname "Linux PC".
  backend_.script[CpKind::account_link] = {http(200, R"({"already_linked":true})")};
  backend_.script[CpKind::devices_rename] = {http(500, "")};
  EXPECT_EQ(accounts().link_account("typed", "uid:1001"), proto::ok_response());
  EXPECT_EQ(store(), "typed");
  // The owner record names the user who linked.
  EXPECT_EQ(read_file(owner), R"({"sid":"uid:1001"})");
  EXPECT_EQ(backend_.body_of(CpKind::devices_rename), R"({"device":")" + own_id() + R"(","nickname":"Linux PC"})");

  // PairClaim without a number: nothing sent.
  set_store(std::nullopt);
  backend_.sent.clear();
  EXPECT_EQ(accounts().claim_pairing_code("c"), err(ReasonCode::CpAccountUnknown));
  EXPECT_TRUE(backend_.sent.empty());
  // Reveal: none, unreadable, stored.
  EXPECT_EQ(accounts().reveal_account_number(), err(ReasonCode::CpAccountUnknown));
  // A number that is not UTF-8 cannot be read, so reveal reports cp.internal rather than
  // cp.account_unknown.
  set_store("\xff");
  EXPECT_EQ(accounts().reveal_account_number(), err(ReasonCode::CpInternal));
  set_store("n1");
  EXPECT_EQ(accounts().reveal_account_number(), proto::Response(rs::AccountNumber{"n1"}));

  // Delete answered "deleted": false keeps every file.
  write_file(state_ / "mesh.keys", std::string(64, 'k'), 0600);
  backend_.script[CpKind::account_delete] = {http(200, R"({"deleted":false})")};
  EXPECT_EQ(accounts().delete_account(), err(ReasonCode::CpInternal));
  EXPECT_EQ(store(), "n1");
  EXPECT_TRUE(exists(owner));
  EXPECT_TRUE(exists(state_ / "mesh.keys"));
  // The delete body names the stored number.
  EXPECT_EQ(backend_.body_of(CpKind::account_delete), R"({"account_number":"n1"})");

  // Unlink twice: Ok both times; the owner stays, the mesh identity goes.
  write_file(state_ / "dial-memory.json", R"({"value":"x"})", 0600);
  EXPECT_EQ(accounts().unlink_account(), proto::ok_response());
  EXPECT_EQ(accounts().unlink_account(), proto::ok_response());
  EXPECT_EQ(store(), std::nullopt);
  EXPECT_TRUE(exists(owner));
  EXPECT_FALSE(exists(state_ / "mesh.keys"));
  EXPECT_FALSE(exists(state_ / "dial-memory.json"));
  EXPECT_EQ(read_file(state_ / "mesh.json"), R"({"enabled":false,"selection":null,"offered":false})");
  // exchange(false) reads and clears the wipe flag in one step; the second exchange finding it
  // false shows the two unlinks set one flag, not a count.
  EXPECT_TRUE(env_.wipe_pending->exchange(false));
  EXPECT_FALSE(env_.wipe_pending->exchange(false)) << "taken once however often it was raised";
}

TEST_F(AccountVerbs, OpeningTheContextMapsRegistrationAndKeyFailures) {
  // Unreached registration: cp.unreachable, or cp.access_blocked off-direct.
  backend_.script[CpKind::device_register] = {lost(), lost()};
  EXPECT_EQ(accounts().mint_pairing_code(), err(ReasonCode::CpUnreachable));
  // With off_direct true, the same lost registration becomes cp.access_blocked.
  env_.off_direct = [] { return true; };
  EXPECT_EQ(accounts().mint_pairing_code(), err(ReasonCode::CpAccessBlocked));
  EXPECT_FALSE(exists(state_ / "device.registered"));
  // A refusal is no obstacle; the marker stays unwritten.
  backend_.script[CpKind::device_register] = {http(400, R"({"error":"bad_request"})")};
  backend_.script[CpKind::device_pair] = {http(200, R"({"code":"p","expires_at":5})")};
  EXPECT_EQ(accounts().mint_pairing_code(), proto::Response(rs::PairCode{proto::PairCode{"p", 5}}));
  EXPECT_FALSE(exists(state_ / "device.registered"));

  // A damaged seed: ne.service_unavailable and nothing sent.
  write_file(state_ / "mk.seed", std::string(31, 's'), 0600);
  backend_.sent.clear();
  // The key failure is reported before registration, so not even device_register is sent.
  EXPECT_EQ(accounts().mint_pairing_code(), err(ReasonCode::NeServiceUnavailable));
  EXPECT_TRUE(backend_.sent.empty());
}

TEST_F(AccountVerbs, RegistrationMarkerTable) {
  // The key is loaded once, so every case compares the marker with the same device id.
  auto key = *access::load_machine_key(state_.path());
  const std::string marker = state_ / "device.registered";
  struct Case {
    std::optional<std::string> marker_before;
    std::optional<Answer> answer;  // none: nothing may be sent
    RegistrationOutcome::Kind want;
    bool marked;
  };
  using K = RegistrationOutcome::Kind;
  // A marker holding this device's id (a trailing newline is trimmed) skips registration entirely,
  // while a marker for another id registers again. 200 and 201 register, and a 409 with a JSON
  // body means already known and is marked too. A 409 that is not JSON, a 202 carrying an error,
  // or no answer leaves the marker unwritten.
  const Case cases[] = {
      {key.device_id() + "\n", std::nullopt, K::registered, true},
      {std::string(64, '0'), http(201, ""), K::registered, true},
      {std::nullopt, http(200, ""), K::registered, true},
      {std::nullopt, http(202, R"({"error":"rate_limited"})"), K::refused, false},
      {std::nullopt, http(409, "{}"), K::known, true},
      {std::nullopt, http(409, "<html>"), K::refused, false},
      {std::nullopt, lost(), K::unreached, false},
  };
  for (const auto& c : cases) {
    if (c.marker_before) write_file(marker, *c.marker_before, 0600);
    else ::unlink(marker.c_str());
    backend_.sent.clear();
    // A case without an answer leaves the queue empty, so any request would get the default 201,
    // and the sent-count check catches it.
    if (c.answer) backend_.script[CpKind::device_register] = {*c.answer};
    auto out = register_device(state_.path(), key, env_.send, 1'700'000'000, transport::Clock::now());
    EXPECT_EQ(out.kind, c.want) << c.marker_before.value_or("-");
    EXPECT_EQ(backend_.sent.size(), c.answer ? 1u : 0u);
    // The marker is trimmed because the first case writes it with a trailing newline.
    EXPECT_EQ(exists(marker) && core::trim(read_file(marker)) == key.device_id(), c.marked);
  }
  // The 409 body's "linked" and "account_id_last4" fill the returned DeviceExists; the unknown key
  // "x" is ignored.
  backend_.script[CpKind::device_register] = {http(409, R"({"linked":true,"account_id_last4":"ab12","x":1})")};
  ::unlink(marker.c_str());
  auto known = register_device(state_.path(), key, env_.send, 1'700'000'000, transport::Clock::now());
  EXPECT_EQ(known.kind, K::known);
  EXPECT_EQ(known.exists, (client::DeviceExists{true, false, "ab12"}));
  // The registration body carries the hex-encoded public key and the platform.
  EXPECT_EQ(backend_.body_of(CpKind::device_register),
            R"({"mk_pub":")" + core::hex_encode(key.public_key()) + R"(","platform":"linux"})");
}

// extra is spliced in before the closing brace, so it must begin with a comma.
std::string me_body(std::string extra = "") {
  return R"({"checked_at":1,"max_hops":2,"ticket_ttl":3,"tickets_per_day":4,"account":{"linked":true,"account_id_last4":"CDEF"},"quota":[],"session_bytes":0)" +
         extra + "}";
}

TEST_F(AccountVerbs, SnapshotReadingAndStaleNumber) {
  // An answer missing account_id_last4 and quota, which me_body carries, is refused.
  EXPECT_FALSE(read_me_answer(R"({"checked_at":1,"max_hops":2,"ticket_ttl":3,"tickets_per_day":4,"account":{"linked":true},"session_bytes":0})"));
  // Only a number_changed notice with an integer "at" sets number_changed_at: the string "x" is
  // skipped and 77 is taken over the top-level 5. A "mesh" object marks mesh as offered.
  auto read = read_me_answer(me_body(R"(,"number_changed_at":5,"notices":[{"code":"number_changed","at":"x"},{"code":"number_changed","at":77}],"mesh":{})"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->snapshot.number_changed_at, 77);
  EXPECT_TRUE(read->mesh_offered);
  // A top-level number_changed_at alone sets nothing, and "mesh": true is not an object, so mesh
  // is not offered.
  auto plain = read_me_answer(me_body(R"(,"number_changed_at":5,"mesh":true)"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->snapshot.number_changed_at, std::nullopt);
  EXPECT_FALSE(plain->mesh_offered);

  struct Case {
    std::optional<std::string> number;
    bool pending;
    std::optional<std::string> last4;
    bool stale;
  };
  // The number is stale only when its last four hex digits, read without dashes and case, differ
  // from the backend's last4 and no pending change is stored. An empty last4 or no stored number
  // is never stale. For example, "0123-4567-89ab-CD-EF" ends in "cdef" and matches.
  const Case cases[] = {
      {"0123-4567-89ab-CD-EF", false, "cdef", false}, {kOld, false, "CDEF", false}, {kOld, false, "cdee", true},
      {kOld, true, "cdee", false},                     {kOld, false, "", false},     {std::nullopt, false, "cdee", false},
  };
  for (const auto& c : cases) {
    AccountStore store{c.number, c.pending ? std::optional(PendingNumberChange{"p", 1}) : std::nullopt};
    proto::MeSnapshot snap;
    snap.account.account_id_last4 = c.last4;
    EXPECT_EQ(number_is_stale(&store, snap), c.stale) << c.number.value_or("-") << " " << c.last4.value_or("-");
  }
}

TEST_F(AccountVerbs, GetMePublishesOffersAndReconcilesOncePerMinute) {
  // The expiry 1600000000 is before the clock's 1700000000, so this pending change is already
  // expired at the first call.
  set_store(kOld + "\n" + kNew + "\n1600000000");
  auto accounts = this->accounts();
  backend_.script[CpKind::me] = {http(200, me_body(R"(,"carrier":{"state":"exhausted","resets_at":9},"mesh":{})")),
                                 http(200, me_body()), http(200, me_body())};
  // The backend does not know the expired pending number, and still knows the old one.
  backend_.script[CpKind::account_link] = {http(404, R"({"error":"account_unknown"})"), http(200, "{}")};
  auto first = accounts.get_me();
  ASSERT_TRUE(std::holds_alternative<rs::Me>(first.as_variant()));
  // The answer's carrier object is published into the shared allowance cell, and its mesh object
  // is saved as offered.
  EXPECT_EQ(env_.carrier_allowance->get(), (CarrierAllowance{"exhausted", 9}));
  EXPECT_TRUE(mesh::load_mesh_state(state_.path()).offered);
  // The backend does not know the expired pending number but knows the old one, so the pending
  // lines are dropped and kOld is kept.
  EXPECT_EQ(store(), kOld);
  // The backend's last4 "CDEF" matches the end of kOld, so the number is not stale.
  EXPECT_FALSE(std::get<rs::Me>(first.as_variant()).value.account.number_stale);

  // A new pending change 30 s later is left alone; after the minute it is settled.
  set_store(kOld + "\n" + kNew + "\n1600000000");
  clock_.advance(std::chrono::seconds(30));
  backend_.sent.clear();
  accounts.get_me();
  EXPECT_EQ(backend_.kinds(), std::vector<CpKind>{CpKind::me});
  // An answer without carrier or mesh clears the allowance cell and the offered flag.
  EXPECT_EQ(env_.carrier_allowance->get(), std::nullopt);
  EXPECT_FALSE(mesh::load_mesh_state(state_.path()).offered);
  // 61 s after the first reconcile, the next get_me reconciles again.
  clock_.advance(std::chrono::seconds(31));
  backend_.script[CpKind::account_link] = {http(200, "{}")};
  accounts.get_me();
  EXPECT_EQ(store(), kNew) << "the backend knows the pending number: committed";
}

// off_direct reads a local flag, so the test can switch paths between calls.
TEST_F(AccountVerbs, GetMeServesACopyWhileOffDirect) {
  bool off = true;
  env_.off_direct = [&] { return off; };
  auto accounts = this->accounts();
  backend_.script[CpKind::me] = {http(200, me_body()), http(200, me_body()), http(200, me_body()), http(200, me_body())};
  accounts.get_me();
  clock_.advance(std::chrono::seconds(30));
  // 30 s after a fetch, an off-direct call is served from the copy without a request.
  accounts.get_me();
  EXPECT_EQ(backend_.kinds(), std::vector<CpKind>{CpKind::me});
  clock_.advance(std::chrono::seconds(45));
  // At 75 s the copy is refreshed with a second me request.
  accounts.get_me();
  EXPECT_EQ(backend_.kinds().size(), 2u);
  off = false;
  // On a direct path every call asks the backend, using the third and fourth answers.
  accounts.get_me();
  accounts.get_me();
  EXPECT_EQ(backend_.kinds().size(), 4u);
  EXPECT_EQ(accounts.get_me(), err(ReasonCode::CpUnreachable)) << "nothing cached on a direct path";
}

TEST_F(AccountVerbs, SupportCodeLimitAndAssistantRelay) {
  auto accounts = this->accounts();
  // Two tickets are scripted; the second is for the call made after the wait.
  backend_.script[CpKind::support_ticket] = {http(201, R"({"code":"S1","expires_at":9})"),
                                             http(201, R"({"code":"S2","expires_at":9})")};
  EXPECT_EQ(accounts.support_code("uid:1"), proto::Response(rs::SupportCode{"S1", 9}));
  // Each ticket request carries a 32-character "idem" value.
  EXPECT_EQ(core::parse_strict(backend_.body_of(CpKind::support_ticket))->at("idem").get<std::string>().size(), 32u);
  clock_.advance(std::chrono::seconds(9));
  // Nine seconds after a code, the same caller is refused with cp.rate_limited; at ten seconds a
  // new code is minted.
  EXPECT_EQ(accounts.support_code("uid:1"), err(ReasonCode::CpRateLimited));
  clock_.advance(std::chrono::seconds(1));
  EXPECT_EQ(accounts.support_code("uid:1"), proto::Response(rs::SupportCode{"S2", 9}));

  MintLimiter limiter;
  const auto t = clock_.monotonic();
  EXPECT_TRUE(limiter.begin("uid:1", t));
  EXPECT_FALSE(limiter.begin("uid:2", t)) << "one mint at a time";
  // end frees the single slot for any caller.
  limiter.end();
  EXPECT_TRUE(limiter.begin("uid:2", t));

  backend_.sent.clear();
  // Text that is not JSON is refused as cp.bad_request.
  EXPECT_EQ(accounts.relay_assistant(false, "{not json"), err(ReasonCode::CpBadRequest));
  bool active = true;
  env_.session_active = [&] { return active; };
  // The lambda captures active by reference, so flipping it later changes what this instance sees.
  auto during = this->accounts();
  EXPECT_EQ(during.relay_assistant(false, "{}"), proto::Response(rs::AskRefusedConnected{}));
  EXPECT_TRUE(backend_.sent.empty());
  active = false;
  backend_.script[CpKind::ask_confirm] = {http(429, R"({"error":"ask_limit_reached"})")};
  // With the session gone, the relay sends the JSON re-serialised with sorted keys and passes the
  // backend's status and body through unchanged, even a 429.
  EXPECT_EQ(during.relay_assistant(true, R"({"b":1,"a":2})"),
            proto::Response(rs::Ask{429, R"({"error":"ask_limit_reached"})"}));
  EXPECT_EQ(backend_.body_of(CpKind::ask_confirm), R"({"a":2,"b":1})");
}

TEST(SupportReport, TargetsRetryableAnswersAndCompression) {
  // Uploads may go to the report host or the API host, over https only, on the default port or an
  // explicit 443, at exactly the report path. Any other URL is refused, including one with CR LF
  // appended.
  const std::string report(build_config::backend_host_report);
  const std::string api(build_config::backend_host_api);
  struct Case {
    std::string url;
    bool ok;
  };
  const Case cases[] = {
      {"https://" + report + "/v1/support/report", true},
      {"https://" + api + ":443/v1/support/report", true},
      {"http://" + report + "/v1/support/report", false},
      {"https://" + report + ":8443/v1/support/report", false},
      {"https://" + report, false},
      {"https://example.invalid/v1/support/report", false},
      {"https://" + report + "/v1/support/report\r\nX: y", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_report_target(c.url), c.ok) << c.url;
  // The header value is code, expiry and tag joined by dots; a CR LF in it makes the header fail,
  // and a negative expiry is kept as written.
  EXPECT_FALSE(report_header("code\r\nX-Evil: 1", 5, "tag"));
  EXPECT_EQ(report_header("c", -5, "t")->value.text(), "c.-5.t");

  // 503, 502 and 429 are retryable, even with a non-JSON body; the 403 is not.
  EXPECT_TRUE(is_retryable_http_status(503, R"({"error":"internal"})"));
  EXPECT_FALSE(is_retryable_http_status(403, R"({"error":"suspended"})"));
  EXPECT_TRUE(is_retryable_http_status(502, "<html>bad gateway</html>"));
  EXPECT_TRUE(is_retryable_http_status(429, R"({"error":"rate_limited"})"));

  TempDir dir;
  // 100000 equal bytes compress below 2000 bytes, and the system gzip tool must decompress the
  // result back to the same text.
  const std::string text(100000, 'r');
  auto gz = gzip_text(text);
  ASSERT_TRUE(gz);
  EXPECT_LT(gz->size(), 2000u);
  write_file(dir / "r.gz", *gz);
  EXPECT_EQ(testkit::sh_ok("gzip -dc " + dir / "r.gz"), text);
}

TEST(SupportReport, RetriesUntilDeliveredExpiredOrSuperseded) {
  // The sleep callback records each wait and moves the manual clock on by it, so the whole retry
  // schedule runs at once.
  core::ManualClock clock(1000);
  std::deque<ReportOutcome> answers;
  int sent = 0;
  std::vector<std::chrono::seconds> slept;
  ReportRetrier retrier(
      [&](const ReportRequest&, transport::Deadline) -> ReportOutcome {
        ++sent;
        if (answers.empty()) return ReasonCode::CpUnreachable;
        auto a = answers.front();
        answers.pop_front();
        return a;
      },
      clock, [&](std::chrono::seconds s) { slept.push_back(s); clock.advance(s); });
  // The record expires 50000 s after the start time of 1000.
  ReportRetryRecord record{{"https://" + std::string(build_config::backend_host_report) + "/v1/support/report", {}, "gz"},
                           1000 + 50000};
  struct Case {
    std::vector<ReportOutcome> answers;
    int attempts;
  };
  // Attempts continue after a 503, a thrown-away answer or no answer, and stop at a 201, a 400, a
  // 409 or status 0.
  const Case cases[] = {
      {{ReportAnswer{503, R"({"error":"internal"})"}, ReportAnswer{201, ""}}, 2},
      {{ReportAnswer{400, R"({"error":"bad_request"})"}}, 1},
      {{ReportAnswer{0, ""}}, 1},
      {{ReasonCode::CpUnreachable, ReportAnswer{409, ""}}, 2},
      // Fails on: 52560 s have passed before the 6th try, beyond the
      // record's expiry at +50000 s.
      {{}, 5},
  };
  for (const auto& c : cases) {
    // Each case restarts the clock, so expiry is measured from the same point.
    clock.set_unix_seconds(1000);
    answers.assign(c.answers.begin(), c.answers.end());
    sent = 0;
    // retry returns the number of attempts it made, which must match the sends counted; a new
    // generation per case keeps each retry current.
    EXPECT_EQ(retrier.retry(record, retrier.next_generation()), c.attempts);
    EXPECT_EQ(sent, c.attempts);
  }
  // A report queued since: the older one stops at its next wake-up.
  clock.set_unix_seconds(1000);
  sent = 0;
  // Taking a newer generation supersedes the older one, so a retry under it makes no attempt at
  // all.
  const auto old_generation = retrier.next_generation();
  retrier.next_generation();
  EXPECT_EQ(retrier.retry(record, old_generation), 0);
  EXPECT_EQ(sent, 0);
}

// An upload that throws counts as a failed attempt: the next one runs after
// its wait.
TEST(SupportReport, AnUploadThatThrowsIsAFailedAttempt) {
  core::ManualClock clock(1000);
  int sent = 0;
  ReportRetrier retrier(
      [&](const ReportRequest&, transport::Deadline) -> ReportOutcome {
        // The first upload throws; the retrier treats it as a failed attempt and tries again after
        // the wait.
        if (++sent == 1) throw std::runtime_error("the upload's stream failed");
        return ReportAnswer{201, ""};
      },
      clock, [&](std::chrono::seconds s) { clock.advance(s); });
  ReportRetryRecord record{{"https://" + std::string(build_config::backend_host_report) + "/v1/support/report", {}, "gz"},
                           1000 + 50000};
  EXPECT_EQ(retrier.retry(record, retrier.next_generation()), 2);
  EXPECT_EQ(sent, 2);
}

// A retry waiting for its next attempt ends with its retrier: the wait is
// called off, nothing is sent, and no thread is left behind.
TEST(SupportReport, ARetrierThatGoesEndsItsWaitingRetry) {
  // Thread count before the retrier starts.
  const auto before = testkit::thread_count_baseline();
  core::ManualClock clock(1000);
  std::atomic<int> sent{0};
  {
    // No sleep callback is given, so the retry waits in real time on its own thread.
    ReportRetrier retrier(
        [&](const ReportRequest&, transport::Deadline) -> ReportOutcome {
          ++sent;
          return ReasonCode::CpUnreachable;
        },
        clock);
    // queue starts the retry in the background and returns at once.
    retrier.queue({{"https://" + std::string(build_config::backend_host_report) + "/v1/support/report", {}, "gz"},
                   1000 + 50000});
    // The retry's thread waits the first minute before its first attempt.
    ASSERT_TRUE(testing::wait_until([&] { return testkit::thread_count() > before; }));
  }
  // Once the retrier is destroyed, no extra thread remains and no attempt has been made.
  EXPECT_EQ(testkit::thread_count(), before);
  EXPECT_EQ(sent.load(), 0);
}

TEST_F(AccountVerbs, SubmitReportMapsTheUploadsAnswer) {
  std::deque<ReportOutcome> uploads;
  std::vector<ReportRequest> seen;
  // Records each upload and answers it from the uploads queue.
  env_.report_send = [&](const ReportRequest& r, transport::Deadline) -> ReportOutcome {
    seen.push_back(r);
    auto a = uploads.front();
    uploads.pop_front();
    return a;
  };
  // Waits return at once.
  env_.report_sleep = [](std::chrono::seconds) {};
  const std::string url = "https://" + std::string(build_config::backend_host_report) + "/v1/support/report";
  // Expired tickets, so a queued retry ends at its first wake-up.
  const std::string ticket = R"({"code":"S","expires_at":5,"upload_tag":"T","upload_url":")" + url + "\"}";
  auto accounts = this->accounts();
  struct Case {
    std::uint16_t ticket_status;
    std::optional<ReportOutcome> upload;
    proto::Response want;
  };
  // A 409 upload gives the plain code. A 503, no answer or status 0 give a pending code with the
  // flag set, and a 400 gives one with it cleared. A ticket answered 200 instead of 201 is
  // cp.unreachable, and nothing is uploaded.
  const Case cases[] = {
      {201, ReportAnswer{409, ""}, proto::Response(rs::SupportCode{"S", 5})},
      {201, ReportAnswer{503, R"({"error":"internal"})"}, proto::Response(rs::SupportCodePending{"S", 5, true})},
      {201, ReportAnswer{400, R"({"error":"bad_request"})"}, proto::Response(rs::SupportCodePending{"S", 5, false})},
      {201, ReasonCode::CpUnreachable, proto::Response(rs::SupportCodePending{"S", 5, true})},
      {201, ReportAnswer{0, ""}, proto::Response(rs::SupportCodePending{"S", 5, true})},
      {200, std::nullopt, err(ReasonCode::CpUnreachable)},
  };
  int caller = 0;
  for (const auto& c : cases) {
    backend_.script[CpKind::support_ticket] = {http(c.ticket_status, ticket)};
    if (c.upload) uploads.push_back(*c.upload);
    // Each case submits under a new caller id.
    EXPECT_EQ(accounts.submit_report("uid:" + std::to_string(++caller), "report text"), c.want) << c.ticket_status;
  }
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].url, url);
  // The upload carries an X-QV-Report header built from the ticket's code, expiry and tag.
  EXPECT_EQ(seen[0].headers.at(0).name.text(), "X-QV-Report");
  EXPECT_EQ(seen[0].headers.at(0).value.text(), "S.5.T");

  // A ticket naming another host is minted but nothing is uploaded.
  backend_.script[CpKind::support_ticket] = {
      http(201, R"({"code":"S","expires_at":5,"upload_tag":"T","upload_url":"https://example.invalid/x"})")};
  seen.clear();
  EXPECT_EQ(accounts.submit_report("uid:99", "r"), proto::Response(rs::SupportCodePending{"S", 5, false}));
  EXPECT_TRUE(seen.empty());
}

TEST_F(AccountVerbs, ASecondReportWhileOneUploadsIsRefused) {
  std::promise<void> uploading;
  std::promise<void> release;
  // A shared_future, so the upload thread can wait on release while the test holds the promise.
  auto released = release.get_future().share();
  env_.report_send = [&](const ReportRequest&, transport::Deadline) -> ReportOutcome {
    // Tells the test the upload has started, then holds it until release.
    uploading.set_value();
    released.wait();
    return ReportAnswer{201, ""};
  };
  const std::string url = "https://" + std::string(build_config::backend_host_report) + "/v1/support/report";
  backend_.script[CpKind::support_ticket] = {
      http(201, R"({"code":"S","expires_at":5,"upload_tag":"T","upload_url":")" + url + "\"}")};
  auto accounts = this->accounts();
  std::thread first([&] { EXPECT_EQ(accounts.submit_report("uid:1", "a"), proto::Response(rs::SupportCode{"S", 5})); });
  uploading.get_future().wait();
  backend_.sent.clear();
  // While the first upload is held, a second report is refused before a ticket is even requested.
  EXPECT_EQ(accounts.submit_report("uid:2", "b"), err(ReasonCode::CpRateLimited));
  EXPECT_TRUE(backend_.sent.empty());
  // Releasing the upload lets the first call finish; the join happens before the promises go out
  // of scope.
  release.set_value();
  first.join();
}

}  // namespace
}  // namespace qorv::service::accounts
