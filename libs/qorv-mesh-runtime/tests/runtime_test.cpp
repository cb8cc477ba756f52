/*
 * Drives the mesh runtime through whole scenarios and checks what it hands to its engine, its
 * discovery hook and its output queue. The Pair fixture joins two runtimes through a SyncHub that
 * relays their frames between them, so notes, peers and exits travel end to end. The One fixture
 * feeds a single runtime hand-built server frames through step, which also records the time of the
 * last step. Each test passes inputs to handle_input with a device time in milliseconds, then
 * reads state(), next_deadline(), the RecordingDevice's texts and the outputs drained from
 * pop_output. Server frames carry server seconds while steps carry device milliseconds, so many
 * expectations convert between the two.
 */
#include <gtest/gtest.h>

#include "quorvane-meshdns/packet.hpp"
#include "runtime/runtime_fixtures.hpp"

namespace qorv::mesh::test {
namespace {

// kT0 is a whole number of seconds, so kT0 / 1000 * 1000 equals kT0 and the second-based
// conversions below lose nothing.
constexpr std::int64_t kT0 = 1'760'000'000'000;  // ms, an ordinary day

// A map patch carrying one active exit share, "Gateway" at 100.x.3.3.
MapPatch one_share_patch(const GrantId& grant, const MemberId& exit_member, const Key& exit_key, const Key& exit_note) {
  // The first two fields are the patch's generation and the generation it builds on. 6 on 5 fits
  // the generation-5 map that the One fixture's welcome and the GuestNotes test install; a patch
  // whose base does not match is refused with a resync, as
  // PatchesThatDoNotFitResyncAndRemovalStops shows.
  return MapPatch{6, 5, {}, {}, std::nullopt, std::nullopt,
                  std::vector<GrantIn>{GrantIn{grant,
                                               GrantExit{exit_member, exit_key, exit_note, *Name::make("Gateway"),
                                                         mesh_addr(3, 3), MeshDeviceKind::router},
                                               GrantScope::exit, GrantState::active, std::nullopt}},
                  std::nullopt, std::nullopt};
}

// Two devices of one mesh, each with its own runtime, recording engine and discovery map. Members
// are built in declaration order, so issuer must come before the devices that take it, and seen_a
// and seen_b must come before ra and rb, which are handed pointers to them. b is given 1 and a is
// given 2 as the second constructor argument, and the allowed addresses below end in 1.1 for b and
// 1.2 for a accordingly.
struct Pair : ::testing::Test {
  TestIssuer issuer;
  TestDevice a{issuer, 2, "Laptop"};
  TestDevice b{issuer, 1, "Phone"};
  std::map<Key, std::vector<SocketAddr>> seen_a, seen_b;
  std::unique_ptr<MeshRuntime> ra = *MeshRuntime::create(a.config(issuer), std::make_unique<RecordingDiscovery>(&seen_a));
  std::unique_ptr<MeshRuntime> rb = *MeshRuntime::create(b.config(issuer), std::make_unique<RecordingDiscovery>(&seen_b));
  RecordingDevice ea, eb;
  SyncHub hub;

  // Each device joins the hub with its runtime and engine; the tests below treat hub.members[0] as
  // a and hub.members[1] as b.
  void SetUp() override {
    hub.join(a, *ra, &ea);
    hub.join(b, *rb, &eb);
  }
};

TEST_F(Pair, TwoRuntimesExchangeNotesAndConfigureEachOthersPeers) {
  hub.server_offset = 7200;  // the server's clock is two hours ahead
  ra->handle_input(rtjson::LocalAddrs{{*IpAddr::parse("192.168.7.20"), *IpAddr::parse("127.0.0.1")}}, kT0, &ea);
  rb->handle_input(rtjson::LocalAddrs{{*IpAddr::parse("10.1.2.3")}}, kT0, &eb);
  hub.connect_all(kT0);

  // Every client the hub connected must have passed the hello proof; the streamed text names the
  // device that failed.
  for (const auto& c : hub.clients) EXPECT_TRUE(c.hello_ok) << "hello proof of " << c.dev->name;
  EXPECT_TRUE(ra->state().sync.up);
  // The runtime's clock follows the server: kT0 / 1000 is 1'760'000'000 s, and the 7200 s offset
  // gives 1'760'007'200.
  EXPECT_EQ(ra->clock().server_seconds(), kT0 / 1000 + 7200);

  // Each engine got the other device as a mesh peer with its two addresses.
  EXPECT_TRUE(ea.saw("public_key=" + core::hex_encode(b.mesh_public.view()) + "\nidentity=mesh\n"
                     "allowed_ip=100.80.1.1/32\nallowed_ip=fd32:8e7a:a6e0::6450:101/128\nendpoint=\n"));
  EXPECT_TRUE(eb.saw("public_key=" + core::hex_encode(a.mesh_public.view()) + "\nidentity=mesh\n"
                     "allowed_ip=100.80.1.2/32\nallowed_ip=fd32:8e7a:a6e0::6450:102/128\nendpoint=\n"));
  // The engine must have been given the IPv4 address a was set up with.
  EXPECT_EQ(ea.addr4, a.addr4);

  // The notes were sealed, carried and opened: each side learnt the other's
  // LAN address on its mesh listen port (loopback is not a LAN address).
  ASSERT_EQ(seen_b.count(a.note_public), 1u);
  ASSERT_EQ(seen_b[a.note_public].size(), 1u);
  // The port is computed with the same mesh_listen_port helper from a's mesh public key, so the
  // expectation follows whatever port the key yields rather than a fixed number.
  EXPECT_EQ(seen_b[a.note_public][0].to_string(), "192.168.7.20:" + std::to_string(mesh_listen_port(a.mesh_public)));
  ASSERT_EQ(seen_a.count(b.note_public), 1u);
  EXPECT_EQ(seen_a[b.note_public][0].to_string(), "10.1.2.3:" + std::to_string(mesh_listen_port(b.mesh_public)));

  // A discovered endpoint reaches the engine in the peer's section.
  ea.texts.clear();
  // The endpoint is reported under b's note key, yet it must land in the engine section of b's
  // mesh key.
  ra->handle_input(Input(input::DiscoEndpoint{b.note_public, SocketAddr::parse("10.1.2.3:41000")}), kT0 + 1, &ea);
  EXPECT_TRUE(ea.saw("endpoint=10.1.2.3:41000\n"));

  // Nothing changed: a tick sends no note again.
  EXPECT_EQ(hub.pump(kT0 + 2), 0);
  ra->handle_input(Input(input::Tick{}), kT0 + 3, &ea);
  EXPECT_EQ(hub.pump(kT0 + 3), 0);
  // A new address is published once, with a larger sequence number.
  ra->handle_input(rtjson::LocalAddrs{{*IpAddr::parse("192.168.7.21")}}, kT0 + 4, &ea);
  // Replacing the address list is a change: exactly one message goes out, and b's discovery now
  // holds the new address in place of the old.
  EXPECT_EQ(hub.pump(kT0 + 4), 1);
  EXPECT_EQ(seen_b[a.note_public][0].ip.to_string(), "192.168.7.21");
}

TEST_F(Pair, TieBreakLetsExactlyOneSideRespond) {
  hub.connect_all(kT0);
  // lexicographical_compare(b, a) is true when b's key sorts before a's, i.e. when a holds the
  // greater key. The side with the greater key must answer the post-quantum exchange and the other
  // must require it.
  const bool a_greater = std::lexicographical_compare(b.mesh_public.bytes.begin(), b.mesh_public.bytes.end(),
                                                      a.mesh_public.bytes.begin(), a.mesh_public.bytes.end());
  const RecordingDevice& greater = a_greater ? ea : eb;
  const RecordingDevice& lesser = a_greater ? eb : ea;
  EXPECT_TRUE(greater.saw("pq_psk=respond\n"));
  EXPECT_FALSE(lesser.saw("pq_psk=respond\n"));
  // The lesser side still takes part: it asks for the exchange with pq_psk=require.
  EXPECT_TRUE(lesser.saw("pq_psk=require\n"));
}

TEST_F(Pair, ExitSelectionBeforeTheMapIsAppliedAfterItAndAnnouncedOnce) {
  hub.members[1] = b.as_member(true);  // b offers its exit
  // A tick before the selection produces a first view; draining it makes the later count concern
  // only the selection.
  ra->handle_input(Input(input::Tick{}), kT0, &ea);
  (void)outputs_of<out::ViewSnapshot>(*ra);
  // No map has arrived yet, so the selection is kept but the exit cannot be active.
  ra->handle_input(Input(input::SetActiveExit{b.id}), kT0, &ea);
  EXPECT_FALSE(ra->state().exits.active());
  // The default route is the mesh's from the selection on, and the view
  // says so before any map arrives.
  EXPECT_TRUE(ea.saw("mesh_default_route=true\n"));
  // Exactly one fresh view follows the selection.
  EXPECT_EQ(outputs_of<out::ViewSnapshot>(*ra).size(), 1u);
  ea.texts.clear();
  // Once the hub connects and the map lists b as an exit, the stored selection becomes active and
  // b's section gains the IPv4 and IPv6 default routes.
  hub.connect_all(kT0);
  EXPECT_EQ(ra->state().exits.active(), b.id);
  EXPECT_FALSE(ea.saw("mesh_default_route")) << "announced once, before the map";
  EXPECT_TRUE(ea.saw("allowed_ip=0.0.0.0/0\nallowed_ip=::/0\n"));
  ea.texts.clear();
  // Selecting the exit that is already active must write nothing about the default route.
  ra->handle_input(Input(input::SetActiveExit{b.id}), kT0 + 1, &ea);
  EXPECT_FALSE(ea.saw("mesh_default_route")) << "re-selecting the same exit repeats nothing";
  // UseFleet clears the exit and gives the default route back, announced with
  // mesh_default_route=false.
  ra->handle_input(rtjson::UseFleet{}, kT0 + 2, &ea);
  EXPECT_FALSE(ra->state().exits.active());
  EXPECT_TRUE(ea.saw("mesh_default_route=false\n"));
}

TEST_F(Pair, LiveNotesWaitThirtySecondsBetweenChanges) {
  // With hub.direct set and both devices marked online, live notes are exchanged in this test; the
  // first pump flushes what the connection queued, so later counts start from zero.
  hub.direct = true;
  hub.connect_all(kT0);
  hub.everyone_online(kT0);
  hub.pump(kT0);
  auto v6 = [](const char* ip) { return rtjson::LocalAddrs{{*IpAddr::parse(ip)}}; };
  // A change of addresses sends the own note again and a live note.
  ra->handle_input(v6("2a01:4f8::1"), kT0 + 40'000, &ea);
  EXPECT_EQ(hub.pump(kT0 + 40'000), 2);
  EXPECT_EQ(seen_b[a.note_public][0].ip.to_string(), "2a01:4f8::1");
  // Ten seconds later a second change sends only one message, and b's discovery still shows the
  // first address because the live note for the new one is held back.
  ra->handle_input(v6("2a01:4f8::2"), kT0 + 50'000, &ea);
  EXPECT_EQ(hub.pump(kT0 + 50'000), 1) << "the live note waits behind the last one";
  EXPECT_EQ(seen_b[a.note_public][0].ip.to_string(), "2a01:4f8::1");
  // The held live note is due 30 s after the last one: 40'000 + 30'000 = 70'000, and the runtime
  // reports that as its next deadline.
  ASSERT_EQ(ra->next_deadline(), kT0 + 70'000);
  // Stepping exactly at the deadline releases the held note, and b then sees the second address.
  ra->handle_input(Input(input::Tick{}), kT0 + 70'000, &ea);
  EXPECT_EQ(hub.pump(kT0 + 70'000), 1);
  EXPECT_EQ(seen_b[a.note_public][0].ip.to_string(), "2a01:4f8::2");
}

// Pings start where a live note arrives: while a peer in use has no direct
// path, the note goes out again every 30 s, so a path that opens later is
// found; once the path is there, the notes stop.
TEST_F(Pair, LiveNotesRepeatWhileAPeerInUseHasNoDirectPath) {
  hub.direct = true;
  hub.connect_all(kT0);
  hub.everyone_online(kT0);
  hub.pump(kT0);
  // No receive from b has been recorded, so b is not a peer in use and a tick at 40'000 sends
  // nothing.
  ra->handle_input(Input(input::Tick{}), kT0 + 40'000, &ea);
  EXPECT_EQ(hub.pump(kT0 + 40'000), 0) << "a peer not in use gets no note";
  // note_receive records traffic from b's mesh key at the given time, which puts b in use; with no
  // direct path to b yet, the next tick sends a live note.
  ra->peer_sync().note_receive(b.mesh_public, kT0 + 40'000);
  ra->handle_input(Input(input::Tick{}), kT0 + 40'000, &ea);
  EXPECT_EQ(hub.pump(kT0 + 40'000), 1);
  // A receive at 60'000 keeps b in use, but only 20 s have passed since the note at 40'000.
  ra->peer_sync().note_receive(b.mesh_public, kT0 + 60'000);
  ra->handle_input(Input(input::Tick{}), kT0 + 60'000, &ea);
  EXPECT_EQ(hub.pump(kT0 + 60'000), 0) << "the next one waits 30 s";
  // 40'000 + 30'000: the repeat is scheduled for 70'000.
  ASSERT_EQ(ra->next_deadline(), kT0 + 70'000);
  ra->handle_input(Input(input::Tick{}), kT0 + 70'000, &ea);
  EXPECT_EQ(hub.pump(kT0 + 70'000), 1);
  // A discovered endpoint gives b a direct path; from then on the repeats stop, although b stays
  // in use.
  ra->handle_input(Input(input::DiscoEndpoint{b.note_public, SocketAddr::parse("10.1.2.3:41000")}), kT0 + 71'000,
                   &ea);
  ra->peer_sync().note_receive(b.mesh_public, kT0 + 100'000);
  ra->handle_input(Input(input::Tick{}), kT0 + 100'000, &ea);
  EXPECT_EQ(hub.pump(kT0 + 100'000), 0) << "a peer with a direct path gets no note";
}

TEST_F(Pair, LabelsAreSealedForEveryMember) {
  hub.connect_all(kT0);
  // The label goes with an invite for b; 11 is the request id that the queued send must carry back
  // as re.
  ra->handle_input(in::SendLabeled{"Guest room",
                                   client::InviteCreate{b.id, GrantScope::exit, 7, 2, {}}, 11},
                   kT0, &ea);
  std::vector<out::Send> sent;
  // Only Send outputs are kept; all other outputs are drained and dropped.
  while (auto o = ra->pop_output())
    if (auto* s = std::get_if<out::Send>(&*o)) sent.push_back(std::move(*s));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].re, 11u);
  const auto& boxes = std::get<client::InviteCreate>(sent[0].msg).label_boxes;
  // One sealed label per mesh member, here a and b, each addressed by member id; the test does not
  // rely on their order and picks the one for b by its to field.
  ASSERT_EQ(boxes.size(), 2u);
  const auto& for_b = boxes[0].to == b.id ? boxes[0] : boxes[1];
  // Opening with b's note secret and a's note public key shows that the box was sealed from a to
  // b.
  auto label = mesh_open_label(b.note_secret, b.note_public, a.note_public, for_b.box.bytes());
  ASSERT_TRUE(label);
  EXPECT_EQ(label->str(), "Guest room");
}

TEST_F(Pair, OnlyADeviceServingAsExitReportsAndBeats) {
  // Only a is listed as offering its exit.
  hub.members[0] = a.as_member(true);
  hub.connect_all(kT0);
  // Drains a runtime's outputs and splits its sends into the Live reports and a count of Beat
  // messages; every other output is thrown away.
  auto live_and_beats = [](MeshRuntime& rt) {
    std::pair<std::vector<client::Live>, int> found{{}, 0};
    while (auto o = rt.pop_output()) {
      auto* s = std::get_if<out::Send>(&*o);
      if (!s) continue;
      if (auto* l = std::get_if<client::Live>(&s->msg)) found.first.push_back(*l);
      if (std::holds_alternative<client::Beat>(s->msg)) ++found.second;
    }
    return found;
  };
  // b serves no exit, so even a tick ten seconds in yields no report and no beat.
  rb->handle_input(Input(input::Tick{}), kT0 + 10'000, &eb);
  auto [b_live, b_beats] = live_and_beats(*rb);
  EXPECT_TRUE(b_live.empty());
  EXPECT_EQ(b_beats, 0);

  // ExitState{true, false} reports the exit running and not paused; a reports it at once and beats
  // at least once.
  ra->handle_input(rtjson::ExitState{true, false}, kT0 + 10'000, &ea);
  auto [live, beats] = live_and_beats(*ra);
  ASSERT_FALSE(live.empty());
  EXPECT_TRUE(live.back().exit.on);
  EXPECT_GE(beats, 1);
  // Two seconds later the exit reports a pause, but a report went out at 10'000, so the next
  // cannot leave before 20'000.
  ra->handle_input(rtjson::ExitState{true, true}, kT0 + 12'000, &ea);
  std::tie(live, beats) = live_and_beats(*ra);
  EXPECT_TRUE(live.empty()) << "reports are at least ten seconds apart";
  // The running exit still beats every five seconds until its pause is
  // reported.
  EXPECT_EQ(ra->next_deadline(), kT0 + 15'000);
  // At 20'000 the held pause report goes out with its reason code, and no beat goes with it.
  ra->handle_input(Input(input::Tick{}), kT0 + 20'000, &ea);
  std::tie(live, beats) = live_and_beats(*ra);
  ASSERT_EQ(live.size(), 1u);
  EXPECT_FALSE(live[0].exit.on);
  ASSERT_TRUE(live[0].exit.paused);
  EXPECT_EQ(live[0].exit.paused->str(), "ne.no_wired_or_wifi");
  EXPECT_EQ(beats, 0) << "a paused exit does not beat";
}

// ---------------------------------------------------------------------------
// One runtime against hand-made server messages

struct One : ::testing::Test {
  TestIssuer issuer;
  TestDevice self{issuer, 2, "Laptop"};
  TestDevice peer{issuer, 3, "Phone"};
  // Created without a discovery hook; tests that watch discovery or need a fresh runtime assign rt
  // again.
  std::unique_ptr<MeshRuntime> rt = *MeshRuntime::create(self.config(issuer));
  RecordingDevice engine;
  // Device time in ms of the latest step. step updates it, so a later use of now in a test means
  // the last step's time, not kT0.
  std::int64_t now = kT0;

  // Steps the runtime with the fixture's one recording engine and remembers the time.
  void step(MeshInput in, std::int64_t at) {
    now = at;
    rt->handle_input(std::move(in), at, &engine);
  }
  // Brings the runtime up: a Welcome admitting self, whose server time is the device's second plus
  // server_offset, then the generation-5 map holding self and peer. Patches sent afterwards must
  // therefore build on generation 5.
  void welcome(std::int64_t server_offset = 0) {
    step(frame(server::Welcome{You{self.id, AdmitState::admitted, self.addr4, std::nullopt, std::nullopt},
                               {},
                               std::nullopt,
                               now / 1000 + server_offset,
                               {}}),
         now);
    step(frame(map_of(5, {self.as_member(), peer.as_member()})), now);
  }
  AdmitEntry admission(const Key& key, const CredentialBytes& cred, MemberRole role, GrantScope scope,
                       std::int64_t lease_until, std::uint8_t host = 9) {
    return AdmitEntry{key, cred, role, scope, std::nullopt, lease_until, MemberId{}, mesh_addr(2, host), GrantId{}};
  }
};

TEST_F(One, AdmissionsAreCheckedAgainstTheirCredentials) {
  welcome();
  const std::int64_t server_now = now / 1000;
  auto [gs, guest_key] = x25519_pair();
  auto [gn, guest_note] = x25519_pair();
  auto [os, other_key] = x25519_pair();
  // A 16-byte value passed to issue that is not this mesh's own; the guest credentials below are
  // issued with it.
  std::array<std::uint8_t, 16> foreign{};
  foreign.fill(0x44);
  // good runs a day past the server's now, while expired ends exactly at it.
  const auto good = issuer.issue(guest_key, guest_note, server_now + 86400, foreign);
  const auto expired = issuer.issue(guest_key, guest_note, server_now, foreign);

  struct Case {
    const char* what;
    Key key;
    CredentialBytes cred;
    bool admitted;
  };
  // The admitted case comes last, so the two refusals are checked while the guest's key is still
  // absent.
  const Case cases[] = {
      {"key named beside another key's credential", other_key, good, false},
      {"guest credential at its expiry", guest_key, expired, false},
      {"guest credential in date, key matches", guest_key, good, true},
  };
  for (const auto& c : cases) {
    // modes is cleared for each case, so a key is found only if this case's admission set its
    // mode.
    engine.modes.clear();
    step(frame(server::Admit{{admission(c.key, c.cred, MemberRole::guest, GrantScope::exit, server_now + 3600)}, {}}),
         now);
    EXPECT_EQ(rt->state().peers.admitted.contains(c.key), c.admitted) << c.what;
    EXPECT_EQ(engine.modes.contains(c.key), c.admitted) << c.what;
  }
  // A guest from another account is configured as a cross-account peer; admitted with the exit
  // scope, its section serves the exit and answers the post-quantum exchange.
  EXPECT_EQ(engine.modes[guest_key], MeshScope::CrossAccount);
  EXPECT_TRUE(engine.saw("public_key=" + core::hex_encode(guest_key.view()) + "\nidentity=mesh\n"
                         "allowed_ip=100.80.2.9/32\nallowed_ip=fd32:8e7a:a6e0::6450:209/128\nendpoint=\n"
                         "exit_serve=true\npq_psk=respond\n"));

  // A guest's lease is 900 s at most, even when the server grants an hour;
  // the runtime asks to be stepped then, and the tick takes the guest out.
  EXPECT_EQ(rt->state().peers.admitted.at(guest_key).ends, server_now + 900);
  // welcome() used no offset, so the lease end server_now + 900 lies 900'000 ms after now on the
  // device clock; the deadline may come earlier but not later.
  const auto due = rt->next_deadline();
  ASSERT_TRUE(due);
  EXPECT_LE(*due, now + 900'000);
  engine.texts.clear();
  // Stepping at the lease end removes the guest from state and writes a remove section for its
  // key.
  step(Input(input::Tick{}), now + 900'000);
  EXPECT_FALSE(rt->state().peers.admitted.contains(guest_key));
  EXPECT_TRUE(engine.saw("public_key=" + core::hex_encode(guest_key.view()) + "\nidentity=mesh\nremove=true\n"));

  // An own-account admission must carry this mesh's credential.
  auto [ps, own_key] = x25519_pair();
  // Issued the same way as the guest's good credential, yet refused once the admission is for an
  // own-account member.
  const auto wrong_mesh = issuer.issue(own_key, guest_note, server_now + 86400, foreign);
  step(frame(server::Admit{{admission(own_key, wrong_mesh, MemberRole::own, GrantScope::device, server_now + 3600, 10)},
                           {}}),
       now);
  EXPECT_FALSE(rt->state().peers.admitted.contains(own_key));
}

// An own device admitted with scope exit is served like a guest: its
// section says so, and this side answers its post-quantum exchanges, whatever
// the order of the two keys; scope device serves nothing.
TEST_F(One, AnOwnDeviceAdmittedWithScopeExitIsServed) {
  welcome();
  const std::int64_t server_now = now / 1000;
  const std::string section = "public_key=" + core::hex_encode(peer.mesh_public.view()) + "\nidentity=mesh\n";
  struct Case {
    GrantScope scope;
    const char* served;
  };
  // Each scope is admitted in turn, and the engine texts are searched for one holding both the
  // peer's key lines and the expected serving lines.
  for (const auto& c : {Case{GrantScope::exit, "exit_serve=true\npq_psk=respond\n"},
                        Case{GrantScope::device, "exit_serve=false\n"}}) {
    engine.texts.clear();
    auto entry = admission(peer.mesh_public, peer.credential, MemberRole::own, c.scope, server_now + 3600);
    // The member id and address are the peer's own, so the admission names a device already in the
    // map.
    entry.member_id = peer.id;
    entry.addr4 = peer.addr4;
    step(frame(server::Admit{{entry}, {}}), now);
    ASSERT_TRUE(rt->state().peers.admitted.contains(peer.mesh_public));
    bool found = false;
    for (const auto& t : engine.texts)
      if (t.find(section) != std::string::npos && t.find(c.served) != std::string::npos) found = true;
    EXPECT_TRUE(found) << c.served;
  }
}

TEST_F(One, SharedExitOnlyWithACredentialThatProvesItsKey) {
  welcome();
  const std::int64_t server_now = now / 1000;
  auto [es, exit_key] = x25519_pair();
  auto [en, exit_note] = x25519_pair();
  GrantId grant;
  grant.bytes.fill(0x5a);
  // The patch alone names the share's exit key and note key, with an empty member id.
  step(frame(one_share_patch(grant, MemberId{}, exit_key, exit_note)), now);
  // No credential has proved the key yet, so the runtime builds no exit peer for the grant.
  EXPECT_FALSE(rt->peer_sync().exit_peer_text(grant)) << "the server's word for the exit key is not enough";

  std::array<std::uint8_t, 16> foreign{};
  foreign.fill(0x45);
  // Admitted under the share's grant id with the device scope; this proof is what yields the exit
  // peer.
  auto entry = admission(exit_key, issuer.issue(exit_key, exit_note, server_now + 86400, foreign), MemberRole::guest,
                         GrantScope::device, server_now + 600, 3);
  entry.grant_id = grant;
  step(frame(server::Admit{{entry}, {}}), now);
  auto exit = rt->peer_sync().exit_peer_text(grant);
  ASSERT_TRUE(exit);
  auto text = write_peer_section(*exit);
  ASSERT_TRUE(text);
  // The share's exit gets full IPv4 and IPv6 routes, requires the post-quantum exchange and is
  // kept alive every 25 seconds.
  EXPECT_EQ(*text, "public_key=" + core::hex_encode(exit_key.view()) +
                       "\nidentity=mesh\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\nendpoint=\npq_psk=require\n"
                       "persistent_keepalive_interval=25\n");
}

TEST_F(One, ASelectedSharedExitCarriesTheDefaultRouteUntilItsShareEnds) {
  welcome();
  const std::int64_t server_now = now / 1000;
  auto [es, exit_key] = x25519_pair();
  auto [en, exit_note] = x25519_pair();
  GrantId grant;
  grant.bytes.fill(0x5b);
  MemberId exit_member;
  exit_member.bytes.fill(0x77);
  // Builds a patch listing the given incoming grants at generation on base generation - 1; 6 fits
  // welcome's map and 7 follows it.
  auto grants = [&](std::vector<GrantIn> list, std::uint64_t generation) {
    return frame(MapPatch{generation, generation - 1, {}, {}, std::nullopt, std::nullopt, std::move(list), std::nullopt,
                          std::nullopt});
  };
  const GrantIn in{grant,
                   GrantExit{exit_member, exit_key, exit_note, *Name::make("Gateway"), mesh_addr(3, 3),
                             MeshDeviceKind::router},
                   GrantScope::exit, GrantState::active, std::nullopt};
  step(grants({in}, 6), now);
  std::array<std::uint8_t, 16> foreign{};
  foreign.fill(0x45);
  auto entry = admission(exit_key, issuer.issue(exit_key, exit_note, server_now + 86400, foreign), MemberRole::guest,
                         GrantScope::device, server_now + 600, 3);
  entry.grant_id = grant;
  step(frame(server::Admit{{entry}, {}}), now);
  (void)outputs_of<out::Send>(*rt);
  // Sends queued by the set-up were drained above, so the counts below cover only the selection.
  engine.texts.clear();

  // Selecting the share sends one UseGrant request, switches the host to the mesh exit mode and
  // gives the exit's section the default route.
  step(rtjson::SelectShared{grant}, now + 1);
  EXPECT_EQ(rt->state().grants.selected(), grant);
  int use_grant = 0;
  std::optional<out::HostMode> mode;
  // Every output is drained; the last HostSettings seen decides the mode.
  while (auto o = rt->pop_output()) {
    if (auto* send = std::get_if<out::Send>(&*o)) use_grant += std::holds_alternative<client::UseGrant>(send->msg);
    if (auto* hs = std::get_if<out::HostSettings>(&*o)) mode = hs->mode;
  }
  EXPECT_EQ(use_grant, 1);
  EXPECT_EQ(mode, out::HostMode::mesh_exit) << "the shared exit is the default route";
  EXPECT_EQ(engine.modes[exit_key], MeshScope::CrossAccount);
  EXPECT_TRUE(engine.saw("mesh_default_route=true"));
  EXPECT_TRUE(engine.saw("public_key=" + core::hex_encode(exit_key.view()) + "\nidentity=mesh\nallowed_ip=0.0.0.0/0"));

  // The share ends: the selection goes, with the exit's peer and the route.
  engine.texts.clear();
  // Generation 7 lists no incoming grants, which ends the share.
  step(grants({}, 7), now + 2);
  EXPECT_FALSE(rt->state().grants.selected());
  // A single share_ended notice names the exit's member.
  auto notices = outputs_of<out::NoticeOut>(*rt);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].notice.kind, NoticeKind::share_ended);
  EXPECT_EQ(notices[0].notice.member, exit_member);
  EXPECT_TRUE(engine.saw("public_key=" + core::hex_encode(exit_key.view()) + "\nidentity=mesh\nremove=true"));
  EXPECT_TRUE(engine.saw("mesh_default_route=false"));
}

// A revocation ends a share at once, before any map says so, on both
// sides: the share this device uses, and a guest it serves under another.
// A map that still lists the revoked share does not bring it back; the stop
// at the device's removal forgets the shares altogether.
TEST_F(One, ARevokedShareIsUnusableAtOnce) {
  welcome();
  const std::int64_t server_now = now / 1000;
  auto [es, exit_key] = x25519_pair();
  auto [en, exit_note] = x25519_pair();
  // used is the share this device selects, served a share under which it serves a guest, and other
  // stays listed so it can be selected at the end.
  GrantId used, served, other;
  used.bytes.fill(0x5b);
  served.bytes.fill(0x5c);
  other.bytes.fill(0x5e);
  MemberId exit_member;
  exit_member.bytes.fill(0x77);
  std::array<std::uint8_t, 16> foreign{};
  foreign.fill(0x45);
  std::uint64_t generation = 5;
  // generation is incremented before the patch is built, so the first call yields 6 on 5, each
  // later call follows the previous one, and generation ends at the last patch's number.
  auto listing = [&](std::vector<GrantId> grants) {
    std::vector<GrantIn> list;
    for (const auto& g : grants)
      list.push_back(GrantIn{g,
                             GrantExit{exit_member, exit_key, exit_note, *Name::make("Gateway"), mesh_addr(3, 3),
                                       MeshDeviceKind::router},
                             GrantScope::exit, GrantState::active, std::nullopt});
    ++generation;
    return frame(MapPatch{generation, generation - 1, {}, {}, std::nullopt, std::nullopt, std::move(list),
                          std::nullopt, std::nullopt});
  };
  // Listing used and other makes grants.size() 2; served is never listed, and the guest is
  // admitted under it below.
  step(listing({used, other}), now);
  auto exit_entry = admission(exit_key, issuer.issue(exit_key, exit_note, server_now + 86400, foreign),
                              MemberRole::guest, GrantScope::device, server_now + 600, 3);
  exit_entry.grant_id = used;
  auto [gs, guest_key] = x25519_pair();
  auto [gn, guest_note] = x25519_pair();
  auto guest_entry = admission(guest_key, issuer.issue(guest_key, guest_note, server_now + 86400, foreign),
                               MemberRole::guest, GrantScope::exit, server_now + 600, 9);
  guest_entry.grant_id = served;
  step(frame(server::Admit{{exit_entry, guest_entry}, {}}), now);
  step(rtjson::SelectShared{used}, now + 1);
  ASSERT_EQ(rt->state().grants.selected(), used);
  ASSERT_EQ(rt->state().grants.size(), 2u);
  (void)outputs_of<out::Send>(*rt);
  engine.texts.clear();

  // The revocation clears the selection, drops used from the grants and removes the exit admitted
  // under it, with no map involved.
  step(frame(server::Revoked{used}), now + 2);
  EXPECT_FALSE(rt->state().grants.selected());
  EXPECT_EQ(rt->state().grants.size(), 1u);
  EXPECT_FALSE(rt->state().peers.admitted.contains(exit_key)) << "the exit admitted under the share";
  EXPECT_TRUE(engine.saw("public_key=" + core::hex_encode(exit_key.view()) + "\nidentity=mesh\nremove=true"));
  EXPECT_TRUE(engine.saw("mesh_default_route=false"));
  auto notices = outputs_of<out::NoticeOut>(*rt);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].notice.kind, NoticeKind::share_ended);
  EXPECT_EQ(notices[0].notice.member, exit_member);

  // A map at the next generation lists used again; it stays out, and selecting it does nothing.
  step(listing({used, other}), now + 3);
  EXPECT_EQ(rt->state().grants.size(), 1u) << "a late map brought the revoked share back";
  step(rtjson::SelectShared{used}, now + 4);
  EXPECT_FALSE(rt->state().grants.selected());

  // This device as the exit of another share: its guest goes at once.
  engine.texts.clear();
  // Revoking served removes its guest from the engine, and a later admission under served is
  // refused.
  step(frame(server::Revoked{served}), now + 5);
  EXPECT_FALSE(rt->state().peers.admitted.contains(guest_key));
  EXPECT_TRUE(engine.saw("public_key=" + core::hex_encode(guest_key.view()) + "\nidentity=mesh\nremove=true"));
  step(frame(server::Admit{{guest_entry}, {}}), now + 6);
  EXPECT_FALSE(rt->state().peers.admitted.contains(guest_key)) << "an admission under a revoked share";

  // Removed from the mesh: the stop forgets the shares and the selection.
  step(rtjson::SelectShared{other}, now + 7);
  ASSERT_EQ(rt->state().grants.selected(), other);
  // The fourth field lists removed members; naming self stops the runtime, and the stop leaves no
  // grant and no selection.
  step(frame(MapPatch{generation + 1, generation, {}, {self.id}, std::nullopt, std::nullopt, std::nullopt,
                      std::nullopt, std::nullopt}),
       now + 8);
  EXPECT_TRUE(rt->stopped());
  EXPECT_EQ(rt->state().grants.size(), 0u);
  EXPECT_FALSE(rt->state().grants.selected());
}

// Leaving the mesh exit and switching the mesh off both take the shared
// exit and its route out of the engine; only switching off stops the
// runtime, and with it the shares, a note that waits for its share and the
// selection are forgotten.
TEST_F(One, SwitchingTheMeshOffStopsItAndForgetsSharesWaitingNotesAndTheSelection) {
  // The same set-up runs once ending with UseFleet and once with MeshOff; rt is recreated so the
  // runs share no state.
  for (const bool off : {false, true}) {
    SCOPED_TRACE(off ? "mesh_off" : "use_fleet");
    rt = *MeshRuntime::create(self.config(issuer));
    engine.texts.clear();
    welcome();
    auto [es, exit_key] = x25519_pair();
    auto [en, exit_note] = x25519_pair();
    GrantId grant;
    grant.bytes.fill(0x5b);
    MemberId exit_member, stranger;
    exit_member.bytes.fill(0x77);
    stranger.bytes.fill(0x78);
    // The share is selected before any admission proves its exit key.
    step(frame(one_share_patch(grant, exit_member, exit_key, exit_note)), now);
    step(rtjson::SelectShared{grant}, now + 1);
    // A note from a device that is no share's exit yet waits.
    auto [stranger_secret, stranger_note] = x25519_pair();
    // Sealed from a note key that no grant names, so the runtime holds it back and held_notes
    // counts it.
    auto box =
        seal_box(stranger_secret, stranger_note, self.note_public, kPurposeNote, core::as_bytes(std::string("{}")));
    ASSERT_TRUE(box);
    step(frame(server::NotesForYou{stranger, *SealedBox::make(*box), false}), now + 1);
    ASSERT_EQ(rt->state().grants.selected(), grant);
    ASSERT_EQ(rt->state().grants.held_notes(), 1u);
    (void)outputs_of<out::Send>(*rt);
    engine.texts.clear();

    // Both inputs drop the selection, remove the exit peer and give back the default route; only
    // MeshOff stops the runtime, outputs Stopped and forgets the grants and the held note.
    step(off ? MeshInput(rtjson::MeshOff{}) : MeshInput(rtjson::UseFleet{}), now + 2);
    EXPECT_FALSE(rt->state().grants.selected());
    EXPECT_TRUE(engine.saw("public_key=" + core::hex_encode(exit_key.view()) + "\nidentity=mesh\nremove=true"));
    EXPECT_TRUE(engine.saw("mesh_default_route=false"));
    EXPECT_EQ(rt->stopped(), off);
    EXPECT_EQ(outputs_of<out::Stopped>(*rt).size(), off ? 1u : 0u);
    EXPECT_EQ(rt->state().grants.size(), off ? 0u : 1u);
    EXPECT_EQ(rt->state().grants.held_notes(), off ? 0u : 1u);
  }
}

// Selections and a "use fleet" made between the welcome and the first map
// take effect when the map comes, in the order they were made: the last
// one holds, for the runtime, the engine and the published view.
TEST_F(One, ASelectionAndAClearBeforeTheFirstMapHoldInTheirOrder) {
  GrantId grant;
  grant.bytes.fill(0x5f);
  auto [es, exit_key] = x25519_pair();
  auto [en, exit_note] = x25519_pair();
  MemberId share_exit;
  share_exit.bytes.fill(0x7a);
  // The inputs are built once and copied into each case: own selects peer, which the map below
  // lists as offering its exit, and share selects the grant that map lists.
  const MeshInput own = Input(input::SetActiveExit{peer.id});
  const MeshInput share = rtjson::SelectShared{grant};
  const MeshInput clear = rtjson::UseFleet{};
  struct Case {
    const char* order;
    std::vector<MeshInput> before_map;
    std::optional<MemberId> active;
    bool share_selected;
    bool default_route;
  };
  // Each expectation follows the last input of its order: a clear last leaves no exit and no
  // route, own last activates peer, share last selects the grant; a share never sets
  // exits.active().
  const Case cases[] = {
      {"own, then clear", {own, clear}, std::nullopt, false, false},
      {"clear, then own", {clear, own}, peer.id, false, true},
      {"share, then clear", {share, clear}, std::nullopt, false, false},
      {"clear, then share", {clear, share}, std::nullopt, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.order);
    rt = *MeshRuntime::create(self.config(issuer));
    engine.texts.clear();
    step(frame(server::Welcome{You{self.id, AdmitState::admitted, self.addr4, std::nullopt, std::nullopt},
                               {}, std::nullopt, now / 1000, {}}),
         now);
    // All inputs arrive after the welcome but before any map, at now + 1.
    for (const auto& in : c.before_map) step(in, now + 1);
    MeshMap map = map_of(5, {self.as_member(), peer.as_member(true)});
    map.grants_in.push_back(GrantIn{grant,
                                    GrantExit{share_exit, exit_key, exit_note, *Name::make("Gateway"),
                                              mesh_addr(3, 3), MeshDeviceKind::router},
                                    GrantScope::exit, GrantState::active, std::nullopt});
    step(frame(std::move(map)), now + 2);

    EXPECT_EQ(rt->state().exits.active(), c.active);
    EXPECT_EQ(rt->state().grants.selected().has_value(), c.share_selected);
    // The engine keeps what it was told last.
    std::string told;
    // Scans every text for every mesh_default_route= line and keeps the last, which is the
    // engine's final state.
    for (const auto& t : engine.texts)
      for (auto at = t.find("mesh_default_route="); at != std::string::npos;
           at = t.find("mesh_default_route=", at + 1))
        told = t.substr(at, t.find('\n', at) - at);
    EXPECT_EQ(told, c.default_route ? "mesh_default_route=true" : "mesh_default_route=false");
    std::optional<out::ViewSnapshot> view;
    std::optional<out::HostMode> mode;
    std::vector<NoticeKind> notices;
    bool use_grant_sent = false;
    // Collects what the map step left: the last view, the last host mode, every notice and whether
    // a UseGrant went out.
    while (auto o = rt->pop_output()) {
      if (auto* v = std::get_if<out::ViewSnapshot>(&*o)) view = *v;
      if (auto* s = std::get_if<out::HostSettings>(&*o)) mode = s->mode;
      if (auto* n = std::get_if<out::NoticeOut>(&*o)) notices.push_back(n->notice.kind);
      if (auto* s = std::get_if<out::Send>(&*o)) use_grant_sent |= std::holds_alternative<client::UseGrant>(s->msg);
    }
    ASSERT_TRUE(view);
    EXPECT_EQ(view->active_exit, c.active);
    EXPECT_EQ(mode, c.default_route ? out::HostMode::mesh_exit : out::HostMode::mesh_only);
    EXPECT_TRUE(notices.empty()) << "no exit was asked for last: none is missed";
    EXPECT_EQ(use_grant_sent, c.share_selected) << "a share the clear dropped is never asked for";
  }
}

// The exit of a share in use is one peer to the engine, with the share's
// routes: the admission that proves its key (which the server may send
// before or after the selection) writes no section of its own over it.
TEST_F(One, AShareInUseKeepsItsExitSectionWhateverTheOrderOfAdmissionAndSelection) {
  // Runs with the admission before and after the selection, each time on a fresh runtime.
  for (const bool admitted_first : {true, false}) {
    SCOPED_TRACE(admitted_first ? "admitted first" : "selected first");
    rt = *MeshRuntime::create(self.config(issuer));
    engine.texts.clear();
    welcome();
    auto [es, exit_key] = x25519_pair();
    auto [en, exit_note] = x25519_pair();
    GrantId grant;
    grant.bytes.fill(0x5d);
    MemberId exit_member;
    exit_member.bytes.fill(0x79);
    step(frame(one_share_patch(grant, exit_member, exit_key, exit_note)), now);
    std::array<std::uint8_t, 16> foreign{};
    foreign.fill(0x46);
    auto entry = admission(exit_key, issuer.issue(exit_key, exit_note, now / 1000 + 86400, foreign),
                           MemberRole::guest, GrantScope::device, now / 1000 + 600, 3);
    entry.grant_id = grant;
    // Unlike the earlier share tests, the admission also names the exit's member id.
    entry.member_id = exit_member;
    if (admitted_first) step(frame(server::Admit{{entry}, {}}), now);
    step(rtjson::SelectShared{grant}, now + 1);
    if (!admitted_first) step(frame(server::Admit{{entry}, {}}), now + 1);
    // A tick at now + 2 lets the runtime rewrite sections after both inputs.
    step(Input(input::Tick{}), now + 2);
    // The last text that names the exit's key is the share's section.
    const std::string key_line = "public_key=" + core::hex_encode(exit_key.view());
    std::string last;
    // The last text naming the exit key is the one the engine acts on.
    for (const auto& t : engine.texts)
      if (t.find(key_line) != std::string::npos) last = t;
    EXPECT_NE(last.find("allowed_ip=0.0.0.0/0"), std::string::npos) << last;
    EXPECT_EQ(last.find("remove=true"), std::string::npos) << last;
  }
}

TEST(GuestNotes, ANoteOfASharedExitWaitsForItsGrantAndThenNamesItsAddresses) {
  TestIssuer issuer;
  TestDevice self{issuer, 2, "Laptop"};
  std::map<Key, std::vector<SocketAddr>> seen;
  // Only self is in the map; the exit belongs to another account and becomes known only through
  // the share.
  auto rt = *MeshRuntime::create(self.config(issuer), std::make_unique<RecordingDiscovery>(&seen));
  RecordingDevice engine;
  std::int64_t now = kT0;
  rt->handle_input(frame(server::Welcome{You{self.id, AdmitState::admitted, self.addr4, std::nullopt, std::nullopt},
                                         {}, std::nullopt, now / 1000, {}}),
                   now, &engine);
  rt->handle_input(frame(map_of(5, {self.as_member()})), now, &engine);

  auto [exit_secret, exit_key] = x25519_pair();
  auto [exit_note_secret, exit_note] = x25519_pair();
  MemberId exit_member;
  exit_member.bytes.fill(0x77);
  // Seals a note from the exit's note key to self with sequence seq and one LAN address, dated at
  // the device's second, which equals the server's since the welcome had no offset.
  auto note_from_exit = [&](std::uint64_t seq, const char* lan) {
    NotePlain plain;
    plain.seq = seq;
    plain.issued_at = now / 1000;
    plain.lan.push_back(*LanAddr::make(*SocketAddr::parse(lan)));
    const std::string text = write_note_plain(plain);
    auto box = seal_box(exit_note_secret, exit_note, self.note_public, kPurposeNote, core::as_bytes(text));
    return frame(server::NotesForYou{exit_member, *SealedBox::make(*box), false});
  };
  // Two notes before the share is known: only the later one is kept.
  rt->handle_input(note_from_exit(1, "192.168.50.1:41000"), now, &engine);
  rt->handle_input(note_from_exit(2, "192.168.50.2:41000"), now, &engine);
  // The sender is no known share exit yet, so discovery hears nothing.
  EXPECT_TRUE(seen.empty());

  GrantId grant;
  grant.bytes.fill(0x5c);
  // The share patch names exit_note; the held note with seq 2 is opened and its address reported,
  // having replaced the one with seq 1.
  rt->handle_input(frame(one_share_patch(grant, exit_member, exit_key, exit_note)), now + 1, &engine);
  ASSERT_EQ(seen.count(exit_note), 1u);
  ASSERT_EQ(seen[exit_note].size(), 1u);
  EXPECT_EQ(seen[exit_note][0].to_string(), "192.168.50.2:41000");
  // A replayed note is dropped.
  seen.clear();
  // Sequence 2 was already used, so a note with a new address but the same number is dropped.
  rt->handle_input(note_from_exit(2, "192.168.50.3:41000"), now + 2, &engine);
  EXPECT_TRUE(seen.empty());
}

TEST_F(One, LiveNotesAreJudgedByTheServerClock) {
  const std::int64_t offset = -50'000;  // the device's clock is far ahead of the server's
  // Server seconds are the device's seconds minus 50'000; the welcome uses the same offset so the
  // runtime's clock agrees.
  const std::int64_t server_now = now / 1000 + offset;
  std::map<Key, std::vector<SocketAddr>> seen;
  rt = *MeshRuntime::create(self.config(issuer), std::make_unique<RecordingDiscovery>(&seen));
  welcome(offset);

  std::uint64_t seq = 1;
  // Each call seals a fresh live note with the next sequence number and the given issue time, and
  // reports whether discovery got the peer's address.
  auto send_live = [&](std::int64_t issued_at) {
    LiveNotePlain note;
    note.seq = seq++;
    note.issued_at = issued_at;
    note.reflexive.push_back(*PublicAddr::make(*SocketAddr::parse("198.51.100.7:41001")));
    const std::string plain = write_live_note_plain(note);
    auto box = seal_box(peer.note_secret, peer.note_public, self.note_public, kPurposeLive, core::as_bytes(plain));
    seen.clear();
    step(frame(server::NotesForYou{peer.id, *SealedBox::make(*box), true}), now);
    return seen.contains(peer.note_public);
  };
  // A note is accepted up to 300 s either side of server time: -300 and +300 pass, -301 fails.
  EXPECT_TRUE(send_live(server_now - 300));
  EXPECT_FALSE(send_live(server_now - 301));
  EXPECT_TRUE(send_live(server_now + 300));
  // now / 1000 is 50'000 s ahead of server time, far outside the window.
  EXPECT_FALSE(send_live(now / 1000)) << "the device's own clock is not the server's";
  // Reset so the next note reuses sequence number 1, already seen.
  seq = 1;
  EXPECT_FALSE(send_live(server_now)) << "a replayed sequence number";
}

TEST_F(One, PatchesThatDoNotFitResyncAndRemovalStops) {
  welcome();
  const MeshMap before = rt->state().sync.map;
  // Generation 7 on base 4 does not fit the generation-5 map: the map is kept and one Resync is
  // output.
  step(frame(MapPatch{7, 4, {}, {}, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}), now);
  EXPECT_EQ(rt->state().sync.map, before);
  EXPECT_EQ(outputs_of<out::Resync>(*rt).size(), 1u);

  engine.texts.clear();
  // Base 1 does not fit either, yet the patch removes self: the runtime stops and writes an empty
  // mesh_private_key to the engine.
  step(frame(MapPatch{9, 1, {}, {self.id}, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}), now);
  EXPECT_TRUE(rt->stopped());
  EXPECT_TRUE(engine.saw("mesh_private_key=\n"));
  EXPECT_EQ(outputs_of<out::Stopped>(*rt).size(), 1u);
  // A stopped runtime queues nothing, even for an explicit send.
  step(in::Send{client::Beat{}}, now);
  EXPECT_FALSE(rt->pop_output());
}

TEST_F(One, DataCapMarkEndsAtTheNextMonthOnTheServerCalendar) {
  struct Case {
    std::int64_t server_time;
    std::int64_t mark;
  };
  // Each case pairs a server time with the first second of the next month that the mark must
  // equal.
  const Case cases[] = {
      {1767225599, 1767225600},  // 2025-12-31 23:59:59 -> 2026-01-01
      {1709164800, 1709251200},  // 2024-02-29 00:00:00 -> 2024-03-01
      {1709251199, 1709251200},  // 2024-02-29 23:59:59
  };
  for (const auto& c : cases) {
    // The welcome is stepped with the device an hour behind the server, so step sets now to
    // (server_time - 3600) * 1000 and the following steps reuse it.
    rt = *MeshRuntime::create(self.config(issuer));
    // The device's clock is an hour behind; the month is the server's.
    step(frame(server::Welcome{You{self.id, AdmitState::admitted, self.addr4, std::nullopt, std::nullopt},
                               {},
                               std::nullopt,
                               c.server_time,
                               {}}),
         (c.server_time - 3600) * 1000);
    // The error answers request 4; besides the mark, exactly one Reply with re 4 comes out.
    step(frame(server::Error{*Code::make("cp.data_cap_reached"), std::nullopt}, 4), now);
    EXPECT_EQ(rt->state().sync.data_cap_until, c.mark) << c.server_time;
    auto replies = outputs_of<out::Reply>(*rt);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].frame.re, 4u);
    // A Ticket from the server clears the data cap mark.
    step(frame(server::Ticket{MeetTicket{}}), now);
    EXPECT_FALSE(rt->state().sync.data_cap_until);
  }
}

// A step that leaves outputs wakes the controller's worker, wherever the
// step came from; a step that consumed the pending work and left nothing
// clears the signal, so the worker does not run again for nothing.
TEST_F(One, AStepThatLeavesOutputsWakesTheWorkerAndOneThatLeavesNoneSettles) {
  int wakes = 0;
  // The waker counts each wake the signal raises.
  rt->wake_signal()->set_waker([&] { ++wakes; });
  welcome();
  EXPECT_GE(wakes, 1);
  EXPECT_TRUE(rt->wake_signal()->pending());
  // Drains every output so the next step starts with an empty queue.
  while (rt->pop_output()) {
  }
  // A tick that leaves no output must clear the pending flag.
  step(Input(input::Tick{}), now + 1);
  EXPECT_FALSE(rt->wake_signal()->pending()) << "nothing left: the signal settles";
  const int settled = wakes;

  rt->wake_signal()->wake();  // an engine hook's work, taken by the next step
  EXPECT_EQ(wakes, settled + 1);
  // The next step takes that work and, leaving no outputs, clears the signal without waking again.
  step(Input(input::Tick{}), now + 1);
  EXPECT_FALSE(rt->wake_signal()->pending());
  EXPECT_EQ(wakes, settled + 1);
  // Approving a member queues one Send, so this step wakes the worker once more.
  step(Input(input::ApproveMember{peer.id}), now + 1);
  EXPECT_EQ(wakes, settled + 2) << "a message for the sync server waits";
  EXPECT_EQ(outputs_of<out::Send>(*rt).size(), 1u);
}

// A peer of another account that this device is to reach (here a guest
// admitted with the exit scope) is poked through the tunnel while the
// engine has no endpoint for it, at most once in 5 s; one the engine
// already reaches, and one admitted only to this host, are not.
TEST_F(One, APeerOfAnotherAccountIsPokedWhileTheEngineHasNoEndpointForIt) {
  welcome();
  TestDevice guest{issuer, 7, "Visitor"};
  const std::int64_t t0 = now;
  // Admits the guest at the given time with a ten-minute lease and returns how many packets the
  // engine was sent during that step.
  auto admit = [&](GrantScope scope, std::int64_t at) {
    engine.packets.clear();
    step(frame(server::Admit{{admission(guest.mesh_public, guest.credential, MemberRole::guest, scope, at / 1000 + 600)},
                             {}}),
         at);
    return engine.packets.size();
  };
  EXPECT_EQ(admit(GrantScope::device, t0), 0u) << "a device share waits for its guest";
  ASSERT_EQ(admit(GrantScope::exit, t0 + 1), 1u);
  // The poke is an empty UDP datagram from self's address to the guest's mesh address on port 9.
  auto udp = meshdns::read_udp_packet(engine.packets[0]);
  ASSERT_TRUE(udp);
  EXPECT_EQ(udp->src.to_string(), self.addr4.to_string());
  EXPECT_EQ(udp->dst.to_string(), "100.80.2.9");
  EXPECT_EQ(udp->dst_port, 9);
  EXPECT_TRUE(udp->payload.empty());
  // Only 3'999 ms after the first poke at t0 + 1.
  EXPECT_EQ(admit(GrantScope::exit, t0 + 4'000), 0u) << "once in 5 s";
  // listed makes the engine report an endpoint for the guest's key.
  engine.listed = {MeshPeerSeen{guest.mesh_public, 0, 0, SocketAddr::parse("192.0.2.7:41007")}};
  EXPECT_EQ(admit(GrantScope::exit, t0 + 6'000), 0u) << "the engine reaches it already";
  engine.listed.clear();
  // With the endpoint gone and 6'999 ms since the last poke, the guest is poked again.
  EXPECT_EQ(admit(GrantScope::exit, t0 + 7'000), 1u);
}

TEST_F(One, ClockNeverRunsBackAndTheDayBoundaryIsAlwaysADeadline) {
  welcome(3600);
  // A tick dated a minute before the welcome does not move the clock back; it stays at kT0.
  step(Input(input::Tick{}), kT0 - 60'000);
  EXPECT_EQ(rt->clock().ms, kT0);
  const std::int64_t server_secs = kT0 / 1000 + 3600;
  // Server seconds are kT0 / 1000 + 3600; the next server day boundary, minus the 3600 s offset
  // and times 1000, gives the deadline in device time.
  const std::int64_t next_day_server = (server_secs / 86400 + 1) * 86400;
  EXPECT_EQ(rt->next_deadline(), (next_day_server - 3600) * 1000);
}

TEST_F(One, NoticesAreRaisedOnceAndNamesCleaned) {
  welcome();
  // The name has leading and trailing spaces and a zero-width character between spaces; the label
  // must come out trimmed with a single space there.
  PendingMember p{MemberId{}, peer.credential, *Name::make("  Anna\u2019s \u200b Phone "), MeshDeviceKind::phone, 1};
  auto with_pending = [&](std::uint64_t gen, std::uint64_t base, std::vector<PendingMember> pending) {
    return MapPatch{gen, base, {}, {}, std::move(pending), std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  };
  // Generation 6 on welcome's 5 lists the pending device and raises one new_device notice.
  step(frame(with_pending(6, 5, {p})), now);
  auto notices = outputs_of<out::NoticeOut>(*rt);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].notice.kind, NoticeKind::new_device);
  EXPECT_EQ(notices[0].notice.label, "Anna\u2019s Phone");
  // The pending member leaves at kT0 + 1000 and, since step moves now, returns at kT0 + 61'000,
  // within 30 minutes of the first notice.
  step(frame(with_pending(7, 6, {})), now + 1000);
  step(frame(with_pending(8, 7, {p})), now + 60'000);
  EXPECT_TRUE(outputs_of<out::NoticeOut>(*rt).empty()) << "within 30 minutes the same notice stays quiet";
  step(frame(with_pending(9, 8, {})), now + 1000);
  // now is kT0 + 62'000 after the previous step, so this return is at kT0 + 1'862'000, more than
  // 1'800'000 ms after the first notice, and is announced again.
  step(frame(with_pending(10, 9, {p})), now + 1'800'000);
  EXPECT_EQ(outputs_of<out::NoticeOut>(*rt).size(), 1u);

  // A member that joins as "New device" is announced under its real name
  // once it has one, or under the default after a minute.
  TestDevice late{issuer, 7, "New device"};
  // late joins under the default name, so no notice is raised yet.
  step(frame(MapPatch{11, 10, {late.as_member()}, {}, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                      std::nullopt}),
       now);
  EXPECT_TRUE(outputs_of<out::NoticeOut>(*rt).empty());
  Member named = late.as_member();
  named.name = *Name::make("Tablet");
  // 20 s later the member has a real name, and device_joined is raised under it.
  step(frame(MapPatch{12, 11, {named}, {}, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}),
       now + 20'000);
  notices = outputs_of<out::NoticeOut>(*rt);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].notice.kind, NoticeKind::device_joined);
  EXPECT_EQ(notices[0].notice.label, "Tablet");
}

TEST_F(One, HostSettingsFollowTheFleetSessionAndTheExit) {
  welcome();
  // The welcome's settings use the mesh-only mode, the own IPv4 and IPv6 addresses and 18 routing
  // domains, of which two positions are pinned.
  auto settings = outputs_of<out::HostSettings>(*rt);
  ASSERT_EQ(settings.size(), 1u);
  EXPECT_EQ(settings[0].mode, out::HostMode::mesh_only);
  EXPECT_EQ(settings[0].addr4, self.addr4);
  EXPECT_EQ(settings[0].addr6->to_string(), "fd32:8e7a:a6e0::6450:102");
  ASSERT_EQ(settings[0].routing_domains.size(), 18u);
  EXPECT_EQ(settings[0].routing_domains[0], "mesh.test");
  EXPECT_EQ(settings[0].routing_domains[16], "95.100.in-addr.arpa");

  // A fleet session takes over the host: mode fleet_session with no mesh routing domains.
  step(rtjson::FleetSession{IpAddr::parse("10.64.0.2"), std::nullopt, {}}, now);
  settings = outputs_of<out::HostSettings>(*rt);
  ASSERT_EQ(settings.size(), 1u);
  EXPECT_EQ(settings[0].mode, out::HostMode::fleet_session);
  EXPECT_TRUE(settings[0].routing_domains.empty());
  step(Input(input::Tick{}), now + 1000);
  EXPECT_TRUE(outputs_of<out::HostSettings>(*rt).empty()) << "unchanged settings are not sent again";
}

TEST_F(One, PeersNeedACredentialOfThisMeshInDate) {
  std::array<std::uint8_t, 16> foreign{};
  foreign.fill(0x46);
  Member stranger = peer.as_member();
  // stranger keeps peer's keys but gets its own id and address and a credential issued with a
  // value that is not this mesh's, with a late expiry; only its mesh is wrong.
  stranger.member_id.bytes.fill(0x77);
  stranger.addr4 = mesh_addr(1, 77);
  stranger.credential = issuer.issue(peer.mesh_public, peer.note_public, 4102444800, foreign);
  // lapsing's credential ends 60 s after kT0 / 1000.
  TestDevice lapsing{issuer, 8, "Old", kT0 / 1000 + 60};
  step(frame(server::Welcome{You{self.id, AdmitState::admitted, self.addr4, std::nullopt, std::nullopt},
                             {},
                             std::nullopt,
                             now / 1000,
                             {}}),
       now);
  step(frame(map_of(5, {self.as_member(), stranger, lapsing.as_member()})), now);
  EXPECT_FALSE(rt->state().peers.entries.contains(peer.mesh_public)) << "a credential of another mesh";
  ASSERT_TRUE(rt->state().peers.entries.contains(lapsing.mesh_public));
  // kT0 is whole seconds, so the deadline is kT0 + 60'000, the credential's end.
  EXPECT_EQ(rt->next_deadline(), kT0 / 1000 * 1000 + 60'000);
  step(Input(input::Tick{}), kT0 / 1000 * 1000 + 60'000);
  EXPECT_FALSE(rt->state().peers.entries.contains(lapsing.mesh_public)) << "the credential has run out";
  EXPECT_TRUE(engine.saw("public_key=" + core::hex_encode(lapsing.mesh_public.view()) + "\nidentity=mesh\nremove=true\n"));
}

TEST_F(One, ChallengesAndMissingOwnMember) {
  Key small_order;  // all zero: no shared secret, so no hello
  step(frame(server::Challenge{ChallengeNonce{}, small_order}), now);
  EXPECT_TRUE(outputs_of<out::Send>(*rt).empty());

  // The day's meet key, drawn at start, rides in hello.
  auto eph = rt->meet_side().check_day_rollover();
  ASSERT_TRUE(eph);
  // The pair drawn at start is dated day kT0 / 1000 / 86400; a second check on the same day
  // returns nothing.
  EXPECT_EQ(eph->day, kT0 / 1000 / 86400);
  EXPECT_FALSE(rt->meet_side().check_day_rollover()) << "one pair per day";
  auto [ws, worker] = x25519_pair();
  // A usable worker key yields one Hello carrying that same meet_eph.
  step(frame(server::Challenge{ChallengeNonce{}, worker}), now);
  auto sent = outputs_of<out::Send>(*rt);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::get<client::Hello>(sent[0].msg).meet_eph, eph);

  // Welcomed as pending and absent from the map: redial in two seconds.
  step(frame(server::Welcome{You{self.id, AdmitState::pending, std::nullopt, std::nullopt, std::nullopt},
                             {},
                             std::nullopt,
                             now / 1000,
                             {}}),
       now);
  EXPECT_FALSE(rt->state().sync.up);
  // The map lacks self, so a redial is scheduled 2000 ms later.
  step(frame(map_of(5, {peer.as_member()})), now);
  EXPECT_EQ(rt->next_deadline(), now + 2000);
  // step moves now to kT0 + 1999 with no resync yet; the next step at now + 1 reaches kT0 + 2000
  // and one Resync is output.
  step(Input(input::Tick{}), now + 1999);
  EXPECT_TRUE(outputs_of<out::Resync>(*rt).empty());
  step(Input(input::Tick{}), now + 1);
  EXPECT_EQ(outputs_of<out::Resync>(*rt).size(), 1u);
}

TEST_F(One, ASharedExitIsRemindedOfOnceTwoDaysBeforeItEnds) {
  welcome();
  const std::int64_t server_now = now / 1000;
  GrantId grant;
  grant.bytes.fill(0x61);
  // The label is sealed for self alone, with self's note keys and the issuer's mesh id and public
  // key, so that the runtime can open it for the reminder.
  auto label = seal_label_boxes(std::vector<Member>{self.as_member()},
                                LabelBoxSealer::Context{self.id, qorv::quantum::crypto::Secret32(self.note_secret), self.note_public, issuer.mesh_id,
                                                        issuer.pk, server_now},
                                *Name::make("Cabin wifi"));
  ASSERT_EQ(label.size(), 1u);
  auto share = [&](std::int64_t ends_at) {
    // An outgoing exit share from self, ending at ends_at and carrying the sealed label.
    return GrantOut{grant, self.id, GrantScope::exit, GrantState::active, server_now - 864000, ends_at, 3, 1, label[0]};
  };
  const std::int64_t ends = server_now + 3 * 86400;
  step(frame(MapPatch{6, 5, {}, {}, std::nullopt, std::vector<GrantOut>{share(ends)}, std::nullopt, std::nullopt,
                      std::nullopt}),
       now);
  EXPECT_TRUE(outputs_of<out::NoticeOut>(*rt).empty());
  // 172800 s is two days; with the end three days out, the reminder falls at server_now + 86'401
  // s, converted to device ms since the welcome had no offset.
  const std::int64_t remind_ms = (ends - 172800 + 1) * 1000;
  // One second before the reminder nothing is raised, and the deadline points at the reminder.
  step(Input(input::Tick{}), remind_ms - 1000);
  EXPECT_TRUE(outputs_of<out::NoticeOut>(*rt).empty());
  EXPECT_EQ(rt->next_deadline(), remind_ms);
  step(Input(input::Tick{}), remind_ms);
  auto notices = outputs_of<out::NoticeOut>(*rt);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].notice.kind, NoticeKind::share_ends_soon);
  EXPECT_EQ(notices[0].notice.label, "Cabin wifi");
  // An hour later no second reminder is raised.
  step(Input(input::Tick{}), remind_ms + 3'600'000);
  EXPECT_TRUE(outputs_of<out::NoticeOut>(*rt).empty());
}

TEST_F(One, AFailingExitFailsOverToTheBackupAndAGoneOneIsHeldUntilItReturns) {
  TestDevice backup{issuer, 4, "Desk"};
  auto map_with = [&](bool peer_exit, bool backup_exit, std::uint64_t generation) {
    MeshMap m = map_of(generation, {self.as_member(), peer.as_member(peer_exit), backup.as_member(backup_exit)});
    // order lists peer first and backup second, which makes backup the failover target for peer.
    m.order = {peer.id, backup.id};
    return m;
  };
  welcome();
  step(frame(map_with(true, true, 6)), now);
  step(Input(input::SetActiveExit{peer.id}), now);
  ASSERT_EQ(rt->state().exits.active(), peer.id);
  (void)outputs_of<out::NoticeOut>(*rt);

  // A failing verdict on peer moves traffic to backup and raises one failed_over notice naming
  // both.
  step(in::ExitVerdict{false}, now + 1000);
  EXPECT_EQ(rt->state().exits.active(), backup.id);
  auto notices = outputs_of<out::NoticeOut>(*rt);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].notice.kind, NoticeKind::failed_over);
  EXPECT_EQ(notices[0].notice.member, peer.id);
  EXPECT_EQ(notices[0].notice.backup, backup.id);

  // The backup stops offering exit; the failed first exit is no backup:
  // the traffic is held for the backup, which then comes back.
  step(frame(map_with(true, false, 7)), now + 2000);
  // Backup no longer offers its exit and peer has failed, so nothing is active and backup is held.
  EXPECT_FALSE(rt->state().exits.active());
  EXPECT_EQ(rt->state().exits.failover().held_exit(), backup.id);
  notices = outputs_of<out::NoticeOut>(*rt);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].notice.kind, NoticeKind::blocked);
  // Backup offers its exit again; it becomes active and the hold ends.
  step(frame(map_with(true, true, 8)), now + 3000);
  EXPECT_EQ(rt->state().exits.active(), backup.id);
  EXPECT_FALSE(rt->state().exits.failover().held_exit());

  // Confirmed working, then silent while offline: a receive after the
  // silence began puts the verdict off until it is ten seconds old.
  const std::int64_t t0 = now;
  // The verdict confirms that backup works, and a receive is recorded at t0.
  step(in::ExitVerdict{true}, t0);
  rt->peer_sync().note_receive(backup.mesh_public, t0);
  step(frame(Presence{backup.id, false, std::nullopt, std::nullopt, false}), t0 + 1500);
  // After the offline presence at t0 + 1500, the recheck is due at t0 + 2500.
  EXPECT_EQ(rt->state().exits.failover().recheck_at(), t0 + 2500);
  // This receive comes after the silence began, so the recheck moves to ten seconds past it: t0 +
  // 12'200.
  rt->peer_sync().note_receive(backup.mesh_public, t0 + 2200);
  step(Input(input::Tick{}), t0 + 2500);
  EXPECT_EQ(rt->state().exits.active(), backup.id);
  EXPECT_EQ(rt->state().exits.failover().recheck_at(), t0 + 12'200);
  EXPECT_LE(rt->next_deadline(), t0 + 12'200);
  // Still active one millisecond before the recheck, and no longer active at it.
  step(Input(input::Tick{}), t0 + 12'199);
  EXPECT_EQ(rt->state().exits.active(), backup.id);
  step(Input(input::Tick{}), t0 + 12'200);
  EXPECT_FALSE(rt->state().exits.active());
}

TEST(MeshRuntimeCreate, TheBuildCarriesAnIssuerKey) { EXPECT_TRUE(built_in_issuer_key()); }

TEST(MeshRuntimeCreate, RefusesAnUnreadableOwnCredential) {
  TestIssuer issuer;
  TestDevice d{issuer, 2, "Laptop"};
  auto config = d.config(issuer);
  // Overwriting the first byte leaves a credential that cannot be read, and create returns
  // bad_credential instead of a runtime.
  config.credential.bytes[0] = 9;
  EXPECT_EQ(MeshRuntime::create(config).error(), MeshError::bad_credential);
}

}  // namespace
}  // namespace qorv::mesh::test

