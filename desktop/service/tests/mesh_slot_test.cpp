// The mesh controller without a network: the key and credential files, the
// translation of commands into runtime inputs, the slot's start, refusal
// and stop, and its notice strikes.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <mutex>

#include "mesh/identity.hpp"
#include "mesh/slot.hpp"
#include "mesh/state.hpp"
#include "mesh/transport.hpp"
#include "qorv-core/json.hpp"
#include "qorv-core/state_file.hpp"
#include "qorv-testkit/testkit.hpp"
#include "support/mesh_issuer.hpp"
#include "vouchers/issuance.hpp"

namespace qorv::service::mesh {
namespace {

using testing::MeshIssuer;
namespace mc = proto::mesh_command;

// The first load creates the key file and the second reads it back, so both secrets must match
// across the two loads while still differing from each other.
TEST(MeshKeys, CreatedOnceWithMode0600AndReadBackTheSame) {
  qorv::testkit::TempDir dir;
  auto first = load_mesh_keys(dir.path());
  ASSERT_TRUE(first);
  struct stat st{};
  ASSERT_EQ(::stat((dir / "mesh.keys").c_str(), &st), 0);
  // The file holds both secrets back to back in 64 bytes, with no header.
  EXPECT_EQ(st.st_size, 64);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto second = load_mesh_keys(dir.path());
  ASSERT_TRUE(second);
  EXPECT_EQ(first->mesh_secret, second->mesh_secret);
  EXPECT_EQ(first->note_secret, second->note_secret);
  EXPECT_NE(first->mesh_secret, first->note_secret);
}

// Any other length, including an empty file, is refused with NeSettingsRejected instead of being
// treated as missing. The file is left byte for byte as it was, not replaced with new keys.
TEST(MeshKeys, AFileOfAnotherLengthIsRefusedAndKept) {
  for (std::size_t len : {63u, 65u, 0u}) {
    qorv::testkit::TempDir dir;
    const std::string content(len, 'k');
    qorv::testkit::write_file(dir / "mesh.keys", content, 0600);
    auto keys = load_mesh_keys(dir.path());
    ASSERT_FALSE(keys) << len;
    EXPECT_EQ(keys.error(), ReasonCode::NeSettingsRejected);
    EXPECT_EQ(qorv::testkit::read_file(dir / "mesh.keys"), content);
  }
}

// A credential counts only when the file is exactly 172 bytes and was issued for these keys: 171
// or 173 bytes are refused, as is a credential for other keys.
TEST(MeshCredentialFile, OnlyA172ByteCredentialForTheseKeysCounts) {
  qorv::testkit::TempDir dir;
  MeshIssuer issuer;
  auto secrets = load_mesh_keys(dir.path());
  ASSERT_TRUE(secrets);
  EXPECT_FALSE(read_matching_credential(dir.path(), *secrets));  // missing

  const auto good = issuer.issue(secrets->mesh_public(), secrets->note_public());
  const std::string bytes(good.bytes.begin(), good.bytes.end());
  qorv::testkit::write_file(dir / "mesh.credential", bytes.substr(0, 171));
  EXPECT_FALSE(read_matching_credential(dir.path(), *secrets));
  qorv::testkit::write_file(dir / "mesh.credential", bytes + "x");
  EXPECT_FALSE(read_matching_credential(dir.path(), *secrets));
  // Another device's keys.
  MeshSecrets other;
  // Any secrets other than the loaded ones will do here; they only make the issuer sign a
  // credential for different public keys.
  other.mesh_secret.fill(7);
  other.note_secret.fill(9);
  const auto foreign = issuer.issue(other.mesh_public(), other.note_public());
  qorv::testkit::write_file(dir / "mesh.credential", std::string(foreign.bytes.begin(), foreign.bytes.end()));
  EXPECT_FALSE(read_matching_credential(dir.path(), *secrets));

  qorv::testkit::write_file(dir / "mesh.credential", bytes);
  auto read = read_matching_credential(dir.path(), *secrets);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, good);

  // Removal deletes both the key file and the credential file; a nonzero `access` result means the
  // path is gone.
  remove_mesh_key_files(dir.path());
  EXPECT_NE(::access((dir / "mesh.keys").c_str(), F_OK), 0);
  EXPECT_NE(::access((dir / "mesh.credential").c_str(), F_OK), 0);
}

// The sync URL carries the 16-byte mesh id as lowercase hex in its query. `mesh_ms_of` turns
// seconds and nanoseconds into milliseconds: {1, 999999999} gives 1000 + 999 = 1999. A negative
// time and an overflowing one both give 0. The backoff of a 1 s base is 800 ms plus the jitter in
// milliseconds (0 gives 800, 399 gives 1199), and a negative jitter counts as 0.
TEST(MeshDerivedValues, SyncUrlClockAndBackoff) {
  std::array<std::uint8_t, 16> id{};
  for (std::uint8_t i = 0; i < 16; ++i) id[i] = i;
  EXPECT_EQ(mesh_sync_url("sync.example", id), "wss://sync.example/v1/socket?mesh=000102030405060708090a0b0c0d0e0f");
  EXPECT_EQ(mesh_ms_of({-5, 0}), 0);
  EXPECT_EQ(mesh_ms_of({1, 999999999}), 1999);
  EXPECT_EQ(mesh_ms_of({std::numeric_limits<time_t>::max(), 0}), 0);
  EXPECT_EQ(jittered_backoff(std::chrono::seconds(1), 0).count(), 800);
  EXPECT_EQ(jittered_backoff(std::chrono::seconds(1), 399).count(), 1199);
  EXPECT_EQ(jittered_backoff(std::chrono::seconds(1), -1).count(), 800);
}

// ---- commands ------------------------------------------------------------

const std::string kMember = "AQEBAQEBAQE";                 // 8 bytes, URL-safe base64
const std::string kGrant = "AgICAgICAgICAgICAgICAg";        // 16 bytes

// Each case is translated with the device's exit capability as the second argument, and either
// refused with the listed code or accepted.
TEST(MeshCommands, RefusalsAndTheInputsTheyBecome) {
  using qorv::mesh::in::SendLabeled;
  struct Case {
    proto::MeshCommand command;
    bool exit_capable;
    std::optional<ReasonCode> refused;
  };
  // Setting the third SetSelf field to true on a device that cannot be an exit is refused as a
  // settings error, while false or unset passes. SetEnabled, both InviteAccept forms and a grant
  // id that does not read are refused as bad requests.
  const Case cases[] = {
      {mc::SetEnabled{true}, true, ReasonCode::CpBadRequest},
      {mc::SetSelf{std::nullopt, std::nullopt, true}, false, ReasonCode::NeSettingsRejected},
      {mc::SetSelf{std::nullopt, std::nullopt, false}, false, std::nullopt},
      {mc::SetSelf{}, false, std::nullopt},
      {mc::InviteAccept{kGrant, "ABCD-EFGH", std::nullopt}, true, ReasonCode::CpBadRequest},
      {mc::InviteAccept{}, true, ReasonCode::CpBadRequest},
      {mc::SelectShared{"not an id"}, true, ReasonCode::CpBadRequest},
      {mc::SelectOwn{kMember}, true, std::nullopt},
      {mc::SelectShared{kGrant}, true, std::nullopt},
      {mc::UseFleet{}, true, std::nullopt},
      {mc::ApproveMember{kMember}, true, std::nullopt},
      {mc::GrantExtend{kGrant, std::nullopt, std::nullopt}, true, std::nullopt},
      {mc::InviteCreate{kMember, proto::GrantScope::exit, 7, 2, std::nullopt, 9}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    auto input = mesh_command_input(c.command, c.exit_capable);
    const std::string tag(proto::mesh_command_tag(c.command));
    if (c.refused) {
      ASSERT_FALSE(input) << tag;
      EXPECT_EQ(input.error(), *c.refused) << tag;
    } else {
      EXPECT_TRUE(input) << tag;
    }
  }

  // An empty SetSelf still becomes a labeled send carrying the client message with every field
  // unset.
  auto set_self = mesh_command_input(mc::SetSelf{}, false);
  ASSERT_TRUE(set_self);
  ASSERT_TRUE(std::holds_alternative<SendLabeled>(*set_self));
  EXPECT_EQ(std::get<SendLabeled>(*set_self).msg, qorv::mesh::ClientMsg(qorv::mesh::client::SetSelf{}));

  // Neither an end time nor a device cap given means both stay unset in the message sent, rather
  // than defaulting to some value.
  auto extend = mesh_command_input(mc::GrantExtend{kGrant, std::nullopt, std::nullopt}, true);
  const auto& ext = std::get<qorv::mesh::client::GrantExtend>(std::get<SendLabeled>(*extend).msg);
  EXPECT_FALSE(ext.ends_at);
  EXPECT_FALSE(ext.max_devices);

  // With no label given, the send has no label and the invitation carries no label boxes. The last
  // command field comes through as the send's `re`, here 9.
  auto invite = mesh_command_input(mc::InviteCreate{kMember, proto::GrantScope::exit, 7, 2, std::nullopt, 9}, true);
  const auto& sent = std::get<SendLabeled>(*invite);
  EXPECT_FALSE(sent.label);
  EXPECT_EQ(sent.re, 9u);
  EXPECT_TRUE(std::get<qorv::mesh::client::InviteCreate>(sent.msg).label_boxes.empty());

  // Exit choices change the runtime itself and need no sync socket.
  auto select = mesh_command_input(mc::SelectOwn{kMember}, true);
  // Exit choices become runtime inputs of their own kinds, while SetSelf is a sync input; this
  // split decides which commands the slot refuses while the socket is down.
  EXPECT_FALSE(is_sync_input(*select));
  EXPECT_TRUE(std::holds_alternative<qorv::mesh::Input>(*select));
  EXPECT_TRUE(std::holds_alternative<qorv::mesh::rtjson::UseFleet>(*mesh_command_input(mc::UseFleet{}, true)));
  EXPECT_TRUE(std::holds_alternative<qorv::mesh::rtjson::SelectShared>(*mesh_command_input(mc::SelectShared{kGrant}, true)));
  EXPECT_TRUE(is_sync_input(*set_self));
}

// ---- notices ---------------------------------------------------------------

// Each notice fills the fields that name what it is about: the exit of a
// failover or block, a share's exit and whom it was made for, a device's name.
TEST(MeshNotices, TheEventNamesTheExitTheShareOrTheDevice) {
  using Kind = proto::MeshNoticeKind;
  // The exit and backup ids are filled with different bytes so that each expected field can tell
  // which id it came from.
  qorv::mesh::MemberId exit, backup;
  exit.bytes.fill(1);
  backup.bytes.fill(2);
  const std::string exit_text = qorv::mesh::write::id(exit), backup_text = qorv::mesh::write::id(backup);
  struct Case {
    Kind kind;
    std::optional<std::string> label;
    std::optional<std::string> exit, exit_member, backup, person, device;
  };
  const std::optional<std::string> none;
  const Case cases[] = {
      {Kind::failed_over, none, exit_text, none, backup_text, none, none},
      {Kind::blocked, none, exit_text, none, none, none, none},
      {Kind::share_ended, none, exit_text, none, none, none, none},
      {Kind::guest_accepted, "Anna", none, exit_text, none, "Anna", none},
      {Kind::guest_added_device, "Anna", none, exit_text, none, "Anna", none},
      {Kind::share_ends_soon, "Anna", none, exit_text, none, "Anna", none},
      {Kind::exit_paused, none, none, none, none, none, none},
      {Kind::new_device, "Phone", none, none, none, none, "Phone"},
      {Kind::device_joined, "Phone", none, none, none, none, "Phone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    // The notice's member is always the exit id, and the label feeds `person` for guest and share
    // kinds and `device` for device kinds. The fourth argument is set only for guest_added_device,
    // and `needs_approve` must follow it.
    qorv::mesh::Notice n{c.kind, exit, c.label, c.kind == Kind::guest_added_device};
    // Only a failover has a backup, so only that kind should fill `backup` in the event.
    if (c.kind == Kind::failed_over) n.backup = backup;
    const auto e = mesh_notice_event(n);
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.member, exit_text);
    EXPECT_EQ(e.exit, c.exit);
    EXPECT_EQ(e.exit_member, c.exit_member);
    EXPECT_EQ(e.backup, c.backup);
    EXPECT_EQ(e.person, c.person);
    EXPECT_EQ(e.device, c.device);
    EXPECT_EQ(e.needs_approve, c.kind == Kind::guest_added_device);
  }
}

// ---- the slot --------------------------------------------------------------

struct SlotFixture : ::testing::Test {
  // `batches` counts the calls to the handler, so it stays 0 unless a worker thread was started.
  // `status` and `credential` are shared with the slot, so the test reads what the slot published.
  qorv::testkit::TempDir dir;
  MeshIssuer issuer;
  std::atomic<int> batches{0};
  std::shared_ptr<MeshStatusBlock> status = std::make_shared<MeshStatusBlock>();
  std::shared_ptr<vouchers::MeshCredentialState> credential = std::make_shared<vouchers::MeshCredentialState>();

  SlotOptions options() {
    SlotOptions o;
    o.state_dir = dir.path();
    o.status = status;
    o.credential = credential;
    o.issuer_key = issuer.public_key();
    // Nothing answers here: the sync socket stays down.
    o.sync_host = "127.0.0.1:9";
    o.dial.dial_map.emplace();
    return o;
  }
  std::unique_ptr<MeshSlot> make_slot() { return make_slot(options()); }
  std::unique_ptr<MeshSlot> make_slot(SlotOptions o) {
    auto slot = std::make_unique<MeshSlot>(std::move(o));
    // The factory's handler replaces the real batch handler with one that only counts calls and
    // asks for no deadline.
    slot->set_handler_factory([this] {
      return [this](std::uint64_t, std::vector<MeshWorkerMsg>) -> std::optional<std::int64_t> {
        ++batches;
        return std::nullopt;
      };
    });
    return slot;
  }
  // Writes an enabled mesh state to the state directory; a slot run before this finds the mesh
  // off.
  void switch_on() { ASSERT_TRUE(save_mesh_state(dir.path(), MeshState{true, std::nullopt, false})); }
};

// Although status was published as on beforehand, a run with the mesh off publishes off and starts
// nothing.
TEST_F(SlotFixture, OffOrWithoutCredentialTheSlotStaysEmpty) {
  auto slot = make_slot();
  status->publish({MeshStatusFlag::on, {}, {}});
  slot->run();
  EXPECT_FALSE(slot->running());
  EXPECT_EQ(status->read().flag, MeshStatusFlag::off);

  // Switched on but without a credential, the slot creates the keys and shows them in the status.
  // It also clears the stale expiry of 77 to 0, and still starts no worker.
  switch_on();
  credential->expiry.store(77);
  slot->run();
  EXPECT_FALSE(slot->running());
  const MeshStatus shown = status->read();
  EXPECT_EQ(shown.flag, MeshStatusFlag::on);
  auto keys = load_mesh_keys(dir.path());
  ASSERT_TRUE(keys);
  EXPECT_EQ(shown.mesh_public, keys->mesh_public());
  EXPECT_EQ(shown.note_public, keys->note_public());
  EXPECT_EQ(credential->expiry.load(), 0);
  EXPECT_EQ(batches.load(), 0);
}

// The stranger issuer shares the mesh id but signs with its own key, so the credential fails the
// issuer check. Status stays on, but no worker starts.
TEST_F(SlotFixture, ACredentialOfAnotherIssuerStartsNoThread) {
  switch_on();
  MeshIssuer stranger;
  stranger.mesh_id = issuer.mesh_id;
  stranger.enrol(dir.path());
  auto slot = make_slot();
  slot->run();
  EXPECT_FALSE(slot->running());
  EXPECT_EQ(status->read().flag, MeshStatusFlag::on);
  // No worker was started, so none ever calls the handler.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(batches.load(), 0);
}

TEST_F(SlotFixture, StartsRefusesSyncCommandsWhileTheSocketIsDownAndStops) {
  switch_on();
  issuer.enrol(dir.path());
  auto slot = make_slot();
  slot->run();
  ASSERT_TRUE(slot->running());
  EXPECT_EQ(status->read().flag, MeshStatusFlag::on);
  // The expiry published comes from the credential that `issuer.enrol` wrote.
  EXPECT_EQ(credential->expiry.load(), 4102444800);
  const auto generation = slot->generation();
  // A run on a running slot keeps the same generation, so no new worker replaced the old one.
  slot->run();  // a second start changes nothing
  EXPECT_EQ(slot->generation(), generation);

  proto::MeshView view = slot->view();
  EXPECT_EQ(view.phase, proto::MeshPhase::syncing);
  EXPECT_TRUE(view.enabled);
  EXPECT_TRUE(view.members.empty());

  // SetSelf needs the sync socket, which cannot connect to the fixture's host, so it is refused as
  // unavailable. UseFleet acts on the runtime alone and succeeds. SetEnabled is refused by the
  // translation before any of this.
  EXPECT_EQ(slot->apply_command(mc::SetSelf{"laptop", std::nullopt, std::nullopt}),
            std::unexpected(ReasonCode::NeServiceUnavailable));
  EXPECT_TRUE(slot->apply_command(mc::UseFleet{}));
  EXPECT_EQ(slot->apply_command(mc::SetEnabled{false}), std::unexpected(ReasonCode::CpBadRequest));

  // After a stop, the status and view both read off and every command is unavailable. A second
  // stop on the empty slot still returns true.
  EXPECT_TRUE(slot->stop(nullptr));
  EXPECT_FALSE(slot->running());
  EXPECT_EQ(status->read().flag, MeshStatusFlag::off);
  EXPECT_EQ(slot->view().phase, proto::MeshPhase::off);
  EXPECT_EQ(slot->apply_command(mc::UseFleet{}), std::unexpected(ReasonCode::NeServiceUnavailable));
  EXPECT_TRUE(slot->stop(nullptr));  // stopping an empty slot is harmless
  EXPECT_EQ(status->read().flag, MeshStatusFlag::off);
}

// The root pass on a host without a tunnel device.
struct NoDeviceHost : MeshHost {
  // Every host call succeeds without doing anything, and no tunnel device is offered.
  std::shared_ptr<quantum::device::DeviceHandle> mesh_device(bool) override { return nullptr; }
  std::expected<void, ReasonCode> os_apply(const HostSettings&) override { return {}; }
  std::expected<void, ReasonCode> exit_serving(const std::optional<ExitServePlan>&) override { return {}; }
  std::vector<IpAddr> local_addrs() override { return {}; }
};

// `mu` guards `notices` because both the publish callback and `taken` touch the list.
TEST_F(SlotFixture, NoticesAboutTwoSharesAreStruckApartAndTheStrikesOutliveARestart) {
  switch_on();
  issuer.enrol(dir.path());
  std::mutex mu;
  std::vector<proto::mesh_event::Notice> notices;
  SlotOptions o = options();
  o.publish = [&](proto::MeshEvent e) {
    std::lock_guard lock(mu);
    if (auto* n = std::get_if<proto::mesh_event::Notice>(&e)) notices.push_back(*n);
  };
  auto taken = [&] {
    std::lock_guard lock(mu);
    return std::exchange(notices, {});
  };

  qorv::mesh::MemberId me, exit;
  me.bytes.fill(1);
  exit.bytes.fill(2);
  std::array<qorv::mesh::GrantId, 3> shares;
  // The three share ids differ in their fill byte (0x61, 0x62, 0x63) and all belong to the same
  // exit.
  for (std::size_t i = 0; i < shares.size(); ++i) shares[i].bytes.fill(static_cast<std::uint8_t>(0x61 + i));
  auto q = [](const auto& id) { return "\"" + qorv::mesh::write::id(id) + "\""; };
  // The welcome's server time and each share's creation time are now, so all three shares fall in
  // the same recent window.
  const std::string secs = std::to_string(std::time(nullptr));
  std::string grants;
  for (const auto& g : shares) {
    grants += std::string(grants.empty() ? "" : ",") + R"({"grant_id":)" + q(g) + R"(,"exit_member":)" + q(exit) +
              R"(,"scope":"exit","state":"active","created_at":)" + secs + R"(,"max_devices":3,"devices":0})";
  }
  // Each call builds a fresh slot and feeds one batch directly: a welcome admitting `me`, a map
  // listing the three outgoing shares, then a `joined` frame per index given. It then stops the
  // slot, so each call acts like a service restart with the same state directory.
  auto run_with_joins = [&](std::initializer_list<std::size_t> joined) {
    auto slot = make_slot(o);
    slot->run();
    ASSERT_TRUE(slot->running());
    std::vector<MeshWorkerMsg> batch;
    batch.push_back(worker_msg::SocketFrame{R"({"t":"welcome","you":{"member_id":)" + q(me) +
                                            R"(,"state":"admitted"},"meet_candidates":[],"server_time":)" + secs + "}"});
    batch.push_back(worker_msg::SocketFrame{R"({"t":"map","generation":1,"members":[],"pending":[],"grants_out":[)" +
                                            grants + R"(],"grants_in":[],"order":[],"direct":true})"});
    for (std::size_t i : joined)
      batch.push_back(worker_msg::SocketFrame{R"({"t":"joined","grant_id":)" + q(shares[i]) + R"(,"kind":"accepted"})"});
    NoDeviceHost host;
    (void)slot->handle_batch(slot->generation(), std::move(batch), host);
    EXPECT_TRUE(slot->stop(&host));
  };
  auto accepted_count = [](const std::vector<proto::mesh_event::Notice>& ns) {
    return std::count_if(ns.begin(), ns.end(),
                         [](const auto& n) { return n.kind == proto::MeshNoticeKind::guest_accepted; });
  };

  // Two shares of one exit within the window: both notices.
  run_with_joins({0, 1, 0});
  EXPECT_EQ(accepted_count(taken()), 2);
  // The strikes file is keyed by the share id with an `e4:` prefix, so strikes are kept per share
  // and not per exit.
  auto file = core::read_file_in_dir_nofollow(dir.path(), kMeshStrikesFile);
  ASSERT_TRUE(file && *file);
  const auto strikes = core::Json::parse(**file, nullptr, false);
  EXPECT_TRUE(strikes.contains("e4:" + qorv::mesh::write::id(shares[0]))) << strikes.dump();
  EXPECT_TRUE(strikes.contains("e4:" + qorv::mesh::write::id(shares[1]))) << strikes.dump();

  // After a restart the runtime has forgotten; the strikes file still holds
  // the first share back, and a third share passes.
  run_with_joins({0, 2});
  EXPECT_EQ(accepted_count(taken()), 1);
}

}  // namespace
}  // namespace qorv::service::mesh
