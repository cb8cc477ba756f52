// Sealed formats, cross-checked against vectors made with libsodium-wrappers,
// @noble/curves and @noble/hashes (tests/vectors/generate.mjs).
#include <gtest/gtest.h>

#include "qorv-mesh-runtime/messages/sealed.hpp"
#include "test_util.hpp"

namespace qorv::mesh {
namespace {
using test::arr;
using test::fixed;
using test::J;
using test::unhex;

const Json& vectors() {
  // Loads the vector file once per process on first use; every test below reads from this one
  // shared copy.
  static const Json v = test::load_vectors();
  return v;
}

// Lowercase-free comparisons are not attempted; results are compared as the hex strings the vector
// file stores.
std::string hex(ByteView b) { return core::hex_encode(b); }
template <std::size_t N>
std::string hex(const std::array<std::uint8_t, N>& a) {
  return core::hex_encode({a.data(), N});
}

struct KeyPair {
  Bytes32 sk;
  Key pk;
};
// Builds a deterministic key pair for tests that need no vectors: every secret byte equals `seed`,
// so keypair(1) and keypair(2) always give the same two parties.
KeyPair keypair(std::uint8_t seed) {
  KeyPair kp{};
  kp.sk.fill(seed);
  // X25519 public key from the secret: the shared secret with the base point 9.
  Key base;
  base.bytes[0] = 9;
  // Dereferenced without a check because the base point is never rejected, unlike the small-order
  // keys tested below.
  kp.pk.bytes = *box_shared_secret(kp.sk, base);
  return kp;
}

TEST(MeshSealedVectors, HmacBlake2s) {
  ASSERT_FALSE(vectors()["hmac_blake2s"].empty());
  // Each vector gives a key, a message and the expected MAC; the MAC function takes a list of
  // message segments.
  for (const auto& v : vectors()["hmac_blake2s"]) {
    auto key = unhex(v["key"].get<std::string>());
    auto msg = unhex(v["msg"].get<std::string>());
    EXPECT_EQ(hex(detail::hmac_blake2s(key, {msg})), v["mac"].get<std::string>());
    // Split messages give the same MAC.
    if (msg.size() > 3) {
      ByteView all(msg);
      // Splitting after byte 3 checks that segments are hashed as if concatenated, so callers can
      // pass pieces without copying them together.
      EXPECT_EQ(hex(detail::hmac_blake2s(key, {all.subspan(0, 3), all.subspan(3)})), v["mac"].get<std::string>());
    }
  }
}

TEST(MeshSealedVectors, BoxesSealAndOpenLikeTheReference) {
  // An exact count keeps a shrunken or empty vector file from letting the loop pass by doing
  // nothing.
  ASSERT_EQ(vectors()["boxes"].size(), 5u);
  for (const auto& v : vectors()["boxes"]) {
    auto a_sk = arr<32>(v["sender_sk"].get<std::string>());
    auto b_sk = arr<32>(v["recipient_sk"].get<std::string>());
    auto a_pk = fixed<Key>(v["sender_pk"].get<std::string>());
    auto b_pk = fixed<Key>(v["recipient_pk"].get<std::string>());
    auto purpose = v["purpose"].get<std::string>();
    auto plain = unhex(v["plaintext"].get<std::string>());
    auto want = v["box"].get<std::string>();

    // The raw X25519 secret must match the reference before the box bytes are compared.
    EXPECT_EQ(hex(*box_shared_secret(a_sk, b_pk)), v["shared"].get<std::string>());
    // The nonce from the vector is passed in so the sealed bytes can be compared byte for byte
    // with the reference.
    auto sealed = detail::seal_box_with_nonce(a_sk, a_pk, b_pk, purpose, plain, arr<24>(v["nonce"].get<std::string>()));
    ASSERT_TRUE(sealed);
    EXPECT_EQ(hex(*sealed), want);

    auto opened = open_box(b_sk, b_pk, a_pk, purpose, unhex(want));
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, plain);
    // The sender's key must be named as the sender: B's own key in that place fails.
    EXPECT_FALSE(open_box(b_sk, b_pk, b_pk, purpose, unhex(want)));
    // Another purpose word does not open.
    EXPECT_FALSE(open_box(b_sk, b_pk, a_pk, purpose == "note" ? "live" : "note", unhex(want)));
    // A flipped ciphertext bit does not open.
    auto tampered = unhex(want);
    // Flips the low bit of the last byte, which the tag check must catch.
    tampered.back() ^= 1;
    EXPECT_FALSE(open_box(b_sk, b_pk, a_pk, purpose, tampered));
  }
}

TEST(MeshSealed, RandomNonceRoundTripAndSizes) {
  auto a = keypair(1), b = keypair(2);
  auto box1 = seal_box(a.sk, a.pk, b.pk, kPurposeNote, core::as_bytes("hi"));
  auto box2 = seal_box(a.sk, a.pk, b.pk, kPurposeNote, core::as_bytes("hi"));
  ASSERT_TRUE(box1 && box2);
  EXPECT_NE(*box1, *box2);  // fresh nonce each time
  // Every box made by seal_box starts with the byte 1.
  EXPECT_EQ((*box1)[0], 1);
  EXPECT_EQ(*open_box(b.sk, b.pk, a.pk, kPurposeNote, *box1), core::Bytes({'h', 'i'}));

  auto empty = seal_box(a.sk, a.pk, b.pk, kPurposeLabel, {});
  ASSERT_TRUE(empty);
  // An empty plaintext still yields 41 bytes, so 41 is the fixed overhead of a box.
  EXPECT_EQ(empty->size(), 41u);
  EXPECT_EQ(open_box(b.sk, b.pk, a.pk, kPurposeLabel, *empty)->size(), 0u);

  core::Bytes big(1024, 'x');
  auto max = seal_box(a.sk, a.pk, b.pk, kPurposeNote, big);
  ASSERT_TRUE(max);
  // 1024 bytes of plaintext plus the 41-byte overhead gives 1065; 1024 is the largest plaintext
  // accepted.
  EXPECT_EQ(max->size(), 1065u);
  big.push_back('x');
  // One byte over, 1025, is refused with too_large rather than sealed.
  EXPECT_EQ(seal_box(a.sk, a.pk, b.pk, kPurposeNote, big).error(), SealError::too_large);

  // Both inputs are shorter than the 41-byte minimum box, so neither can open.
  EXPECT_FALSE(open_box(b.sk, b.pk, a.pk, kPurposeNote, core::Bytes(24, 1)));
  EXPECT_FALSE(open_box(b.sk, b.pk, a.pk, kPurposeNote, core::Bytes(40, 1)));
}

TEST(MeshSealed, SmallOrderPeerKeysFailToSeal) {
  auto a = keypair(1);
  Key zero{};
  Key one{};
  one.bytes[0] = 1;  // order 1 on the Montgomery curve
  // The all-zero peer key makes the shared secret itself fail.
  EXPECT_FALSE(box_shared_secret(a.sk, zero));
  // seal_box reports a failed shared secret as zero_shared for both small-order keys.
  EXPECT_EQ(seal_box(a.sk, a.pk, zero, kPurposeNote, core::as_bytes("x")).error(), SealError::zero_shared);
  EXPECT_EQ(seal_box(a.sk, a.pk, one, kPurposeNote, core::as_bytes("x")).error(), SealError::zero_shared);
}

TEST(MeshSealedVectors, MeetKeys) {
  for (const auto& v : vectors()["meet_keys"]) {
    // The day is read as a 32-bit unsigned number and the key as 32 bytes.
    auto out = derive_meet_key(v["day"].get<std::uint32_t>(), arr<32>(v["key"].get<std::string>()));
    EXPECT_EQ(hex(out), v["out"].get<std::string>()) << v["day"];
  }
  // Day 0: the label, four zero bytes and the key.
  Bytes32 key{};
  key.fill(0x42);
  std::string label = "amxq tdgl e6";
  core::Bytes msg(label.begin(), label.end());
  // Four zero bytes stand for day 0 between the label and the key.
  msg.insert(msg.end(), 4, 0);
  msg.insert(msg.end(), key.begin(), key.end());
  // So derive_meet_key is BLAKE2s-256 over label, day bytes and key, hashed as one segment.
  EXPECT_EQ(derive_meet_key(0, key), detail::blake2s256({msg}));
}

TEST(MeshSealedVectors, HelloProof) {
  for (const auto& v : vectors()["proofs"]) {
    // The proof is computed from the note secret, the worker's public key, a challenge nonce and
    // the credential bytes, and must match the reference hex.
    auto proof = mesh_proof(arr<32>(v["note_sk"].get<std::string>()), fixed<Key>(v["worker_pk"].get<std::string>()),
                            fixed<ChallengeNonce>(v["nonce"].get<std::string>()),
                            fixed<CredentialBytes>(v["credential"].get<std::string>()));
    ASSERT_TRUE(proof);
    EXPECT_EQ(hex(*proof), v["proof"].get<std::string>());
  }
  EXPECT_FALSE(mesh_proof(keypair(3).sk, Key{}, ChallengeNonce{}, CredentialBytes{}));
}

// ---------------------------------------------------------------------------
// Credentials

const Json& creds() { return vectors()["credentials"]; }
// Public key of the issuer that signed every credential vector.
Bytes32 issuer() { return arr<32>(creds()["issuer_pk"].get<std::string>()); }
std::array<std::uint8_t, 16> mesh_id() { return arr<16>(creds()["mesh_id"].get<std::string>()); }
// Finds a signed credential by its vector name; a missing name records a non-fatal failure and
// returns empty bytes so the test keeps running.
core::Bytes cred_named(std::string_view name) {
  for (const auto& c : creds()["signed"])
    if (c["name"] == name) return unhex(c["credential"].get<std::string>());
  ADD_FAILURE() << "no credential " << name;
  return {};
}

TEST(MeshCredentialVectors, StrictVerificationMatchesTheReference) {
  // At least ten signed cases must exist so the loop cannot pass vacuously.
  ASSERT_GE(creds()["signed"].size(), 10u);
  for (const auto& c : creds()["signed"]) {
    auto bytes = unhex(c["credential"].get<std::string>());
    auto pk = arr<32>(c["issuer_pk"].get<std::string>());
    bool want = c["strict_valid"].get<bool>();
    // Only whether verification succeeds is compared with the reference's strict verdict; the name
    // is printed when they differ.
    EXPECT_EQ(verify_mesh_credential(bytes, pk).has_value(), want) << c["name"];
  }
}

TEST(MeshCredentialVectors, StrictRulesRefuseWhatLaxVerifiersAccept) {
  // The reference's RFC 8032 check accepts a signature whose R is the
  // identity; the strict rule must not.
  bool found = false;
  for (const auto& c : creds()["signed"]) {
    if (c["name"] != "small_order_r") continue;
    found = true;
    // Confirms the reference really accepted it, so this case truly separates lax from strict
    // checking.
    EXPECT_TRUE(c["noble_rfc8032_valid"].get<bool>());
    EXPECT_FALSE(verify_mesh_credential(unhex(c["credential"].get<std::string>()), issuer()));
  }
  EXPECT_TRUE(found);
  // Both named cases must be refused by the strict rule.
  EXPECT_FALSE(verify_mesh_credential(cred_named("s_plus_l"), issuer()));
  EXPECT_FALSE(verify_mesh_credential(cred_named("non_canonical_r"), issuer()));
}

TEST(MeshCredentialVectors, ParsedFieldsAndBody) {
  auto bytes = cred_named("valid");
  auto c = verify_mesh_credential(bytes, issuer());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->mesh_id, mesh_id());
  EXPECT_EQ(hex(c->mesh_pk.view()), creds()["mesh_pk"].get<std::string>());
  EXPECT_EQ(hex(c->note_pk.view()), creds()["note_pk"].get<std::string>());
  // Parsed fields must match what the generator wrote into the valid credential.
  EXPECT_EQ(c->own_exit_max, 3);
  EXPECT_TRUE(c->share_ok);
  EXPECT_EQ(c->expiry_signed(), creds()["expiry"].get<std::int64_t>());
  auto body = c->body();
  // The body compares equal to the leading bytes of the full credential, so body() is a prefix
  // view of it.
  EXPECT_TRUE(std::equal(body.begin(), body.end(), bytes.begin()));

  auto odd = verify_mesh_credential(cred_named("valid_reserved_and_limits"), issuer());
  ASSERT_TRUE(odd);
  // A nonzero reserved byte still verifies and is kept as read.
  EXPECT_EQ(odd->reserved, 0xab);
  EXPECT_EQ(odd->own_exit_max, 10);
  EXPECT_FALSE(odd->share_ok);
}

TEST(MeshCredentialVectors, ParseRules) {
  for (const auto& p : creds()["parse"])
    EXPECT_EQ(parse_mesh_credential(unhex(p["body"].get<std::string>())).has_value(), p["parses"].get<bool>())
        << p["name"];
  // A body byte that breaks parsing also fails verification, before the signature.
  auto bytes = cred_named("valid");
  // Setting byte 99 to 2 makes the body unparsable, so verification fails.
  bytes[99] = 2;
  EXPECT_FALSE(verify_mesh_credential(bytes, issuer()));
  // Truncated or lengthened credentials do not verify.
  auto good = cred_named("valid");
  // Dropping one byte fails and so does appending one, so the length must match exactly.
  EXPECT_FALSE(verify_mesh_credential(ByteView(good).first(171), issuer()));
  good.push_back(0);
  EXPECT_FALSE(verify_mesh_credential(good, issuer()));
}

TEST(MeshCredentialVectors, ExpiryBoundaryAndMesh) {
  auto bytes = cred_named("valid");
  std::int64_t expiry = creds()["expiry"].get<std::int64_t>();
  // Expiry is exclusive: one second before it passes, the expiry second itself fails.
  EXPECT_TRUE(verify_mesh_credential_at(bytes, mesh_id(), issuer(), expiry - 1));
  EXPECT_FALSE(verify_mesh_credential_at(bytes, mesh_id(), issuer(), expiry));
  EXPECT_FALSE(verify_mesh_credential_at(bytes, mesh_id(), issuer(), expiry + 1));
  // A credential of another mesh verifies, but not for this mesh.
  auto other = cred_named("other_mesh");
  EXPECT_TRUE(verify_mesh_credential(other, issuer()));
  // With time 0 the only failing check left is the mesh id.
  EXPECT_FALSE(verify_mesh_credential_at(other, mesh_id(), issuer(), 0));
  // A negative expiry is never valid, even for a time before it.
  auto negative = cred_named("valid_negative_expiry");
  EXPECT_TRUE(verify_mesh_credential(negative, issuer()));
  EXPECT_FALSE(verify_mesh_credential_at(negative, mesh_id(), issuer(), -100));
}

// ---------------------------------------------------------------------------
// Plaintexts, notes and labels

TEST(MeshPlaintexts, NotePlainReading) {
  // Fields not known to the reader such as `extra` are ignored, `mapped: null` reads as absent,
  // and a missing `lan` reads as an empty list.
  auto n = read_note_plain(R"({"v":1,"seq":5,"issued_at":-3,"mapped":null,"extra":[1]})");
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->lan.empty());
  EXPECT_FALSE(n->mapped);
  EXPECT_FALSE(n->home_meet);
  EXPECT_EQ(n->issued_at, -3);
  // Errors carry readable text that names the field in backticks.
  EXPECT_EQ(test::err_of(read_note_plain(R"({"v":1,"seq":5})")), "missing field `issued_at`");
  EXPECT_EQ(test::err_of(read_note_plain(R"({"v":1,"seq":5,"issued_at":1,"seq":6})")), "duplicate field `seq`");
  // Only the prefix is compared, since the rest of the type error message is not pinned here.
  EXPECT_EQ(test::err_of(read_note_plain(R"({"v":1,"seq":5,"issued_at":1,"lan":null})")).substr(0, 13), "invalid type:");
  // Text after the closing brace is a syntax error, not a field error.
  EXPECT_EQ(read_note_plain(R"({"v":1,"seq":5,"issued_at":1} x)").error().kind, DecodeErrorKind::syntax);
  // `v` is written as 1 and not checked when read.
  EXPECT_TRUE(read_note_plain(R"({"v":9,"seq":5,"issued_at":1})"));
}

TEST(MeshPlaintexts, WritersRoundTrip) {
  auto home = read::meet_host(J(R"({"host_id":"m1","region":"eu","direct_url":"wss://m1.example",
      "meet_cdn_url":"wss://cdn.example/m1","server_box_pub":")" + test::kKey + R"(","echo_port":3478})"));
  ASSERT_TRUE(home);
  // Fields in order: v, seq, issued_at, lan addresses, mapped address, home meet host.
  NotePlain n{1, 42, 1700000000, {*LanAddr::make(*SocketAddr::parse("192.168.1.20:41234"))},
              *PublicAddr::make(*SocketAddr::parse("198.51.100.7:41000")), *home};
  auto text = write_note_plain(n);
  // The writer emits fields in a fixed order, so the exact text can be compared.
  EXPECT_EQ(text,
            R"({"v":1,"seq":42,"issued_at":1700000000,"lan":["192.168.1.20:41234"],"mapped":"198.51.100.7:41000",)"
            R"("home_meet":{"host_id":"m1","region":"eu","direct_url":"wss://m1.example","meet_cdn_url":"wss://cdn.example/m1",)"
            R"("server_box_pub":")" + test::kKey + R"(","echo_port":3478}})");
  EXPECT_EQ(*read_note_plain(text), n);
  NotePlain bare{1, 1, 2, {}, std::nullopt, std::nullopt};
  // An empty lan is still written as [], while absent optional fields are left out entirely.
  EXPECT_EQ(write_note_plain(bare), R"({"v":1,"seq":1,"issued_at":2,"lan":[]})");

  LiveNotePlain live{1, 7, 8, {*PublicAddr::make(*SocketAddr::parse("8.8.8.8:1"))},
                     {*Ipv6Candidate::make(*SocketAddr::parse("[2001:db8::1]:2"))}};
  EXPECT_EQ(write_live_note_plain(live),
            R"({"v":1,"seq":7,"issued_at":8,"reflexive":["8.8.8.8:1"],"ipv6":["[2001:db8::1]:2"]})");
  EXPECT_EQ(*read_live_note_plain(write_live_note_plain(live)), live);
  // An IPv4 address in the `ipv6` list is refused with this message.
  EXPECT_EQ(test::err_of(read_live_note_plain(R"({"v":1,"seq":1,"issued_at":1,"ipv6":["8.8.8.8:1"]})")),
            "invalid Ipv6Candidate");

  LabelPlain label{1, *Name::make("Kitchen \"laptop\"")};
  // Quotes inside the label are escaped in the written JSON and survive the round trip.
  EXPECT_EQ(write_label_plain(label), R"({"v":1,"label":"Kitchen \"laptop\""})");
  EXPECT_EQ(*read_label_plain(write_label_plain(label)), label);
}

TEST(MeshNotes, OpenNoteWithReplayGuard) {
  auto a = keypair(1), b = keypair(2);
  MemberId from{};
  from.bytes[0] = 1;
  // Seals a note with the given seq and fixed issued_at 100 from a to b, with note as the default
  // purpose.
  auto seal = [&](std::uint64_t seq, std::string_view purpose = kPurposeNote) {
    NotePlain n{1, seq, 100, {}, std::nullopt, std::nullopt};
    return *seal_box(a.sk, a.pk, b.pk, purpose, core::as_bytes(write_note_plain(n)));
  };
  // Holds, per sender MemberId, the highest seq accepted so far; a note opens only if its seq is
  // strictly higher.
  NoteReplayTable replay;
  auto first = mesh_open_note(replay, b.sk, b.pk, from, a.pk, seal(5));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->seq, 5u);
  EXPECT_FALSE(mesh_open_note(replay, b.sk, b.pk, from, a.pk, seal(5)));  // same seq
  EXPECT_FALSE(mesh_open_note(replay, b.sk, b.pk, from, a.pk, seal(4)));  // lower seq
  // The two rejected boxes left the stored counter at 5.
  EXPECT_EQ(replay[from], 5u);
  EXPECT_TRUE(mesh_open_note(replay, b.sk, b.pk, from, a.pk, seal(6)));
  // Another sender has its own counter.
  MemberId other{};
  other.bytes[0] = 2;
  EXPECT_TRUE(mesh_open_note(replay, b.sk, b.pk, other, a.pk, seal(1)));
  // A live box is not a note; a box that fails leaves the counter alone.
  EXPECT_FALSE(mesh_open_note(replay, b.sk, b.pk, from, a.pk, seal(9, kPurposeLive)));
  // The failed live box did not move the counter from 6.
  EXPECT_EQ(replay[from], 6u);
  // A box whose plaintext is not a note opens to nothing.
  auto junk = *seal_box(a.sk, a.pk, b.pk, kPurposeNote, core::as_bytes("{\"v\":1}"));
  // The plaintext lacks seq and issued_at, so reading it as a note fails after the box opens.
  EXPECT_FALSE(mesh_open_note(replay, b.sk, b.pk, from, a.pk, junk));
}

// A member record holding `credential`.
Member member_with(const core::Bytes& credential, std::uint8_t id) {
  // Every member gets the same name and kind; `id` sets the last address octet, 100.80.1.id.
  Member m{MemberId{}, CredentialBytes{}, *Name::make("m"), *DnsLabel::make("m"),
           *MeshAddr::make({100, 80, 1, id}), MeshDeviceKind::computer, 0, false, false};
  // Byte 7 of the member id carries `id`, so members with different ids stay distinct.
  m.member_id.bytes[7] = id;
  std::copy(credential.begin(), credential.end(), m.credential.bytes.begin());
  return m;
}

TEST(MeshLabels, SealedForMembersWithValidCredentials) {
  auto good = cred_named("valid");
  std::vector<Member> members = {member_with(good, 1), member_with(cred_named("other_mesh"), 2),
                                 member_with(cred_named("signature_bit_flipped"), 3), member_with(good, 4)};
  auto sender = keypair(9);
  // The context holds the sender's member id, secret and public key, the expected mesh id, the
  // issuer key and the current time in seconds.
  LabelBoxSealer::Context ctx{MemberId{}, quantum::crypto::Secret32(sender.sk), sender.pk, mesh_id(), issuer(), 1700000000};
  ctx.own_member.bytes[0] = 0x77;
  auto label = *Name::make("Family exit");
  auto boxes = seal_label_boxes(members, ctx, label);
  // Boxes keep the order of the member list, skipping the members that are refused.
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].to, members[0].member_id);
  EXPECT_EQ(boxes[1].to, members[3].member_id);
  EXPECT_EQ(boxes[0].from, ctx.own_member);
  // The member opens its label with its note key (from the vectors).
  auto note_sk = arr<32>(creds()["note_sk"].get<std::string>());
  auto note_pk = fixed<Key>(creds()["note_pk"].get<std::string>());
  // The box opens with the note key named in the credential, so seal_label_boxes seals to that
  // key.
  auto opened = mesh_open_label(note_sk, note_pk, sender.pk, boxes[0].box.bytes());
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, label);
  // Naming a different sender key must not open the box.
  EXPECT_FALSE(mesh_open_label(note_sk, note_pk, keypair(8).pk, boxes[0].box.bytes()));
  // After expiry nobody gets a box.
  ctx.now_secs = creds()["expiry"].get<std::int64_t>();
  EXPECT_TRUE(seal_label_boxes(members, ctx, label).empty());
}

TEST(MeshLabels, AtMostSixteenBoxes) {
  std::vector<Member> members;
  // Twenty members, all holding the same valid credential.
  for (std::uint8_t i = 1; i <= 20; ++i) members.push_back(member_with(cred_named("valid"), i));
  auto sender = keypair(9);
  LabelBoxSealer::Context ctx{MemberId{}, quantum::crypto::Secret32(sender.sk), sender.pk, mesh_id(), issuer(), 0};
  // Even with twenty valid members, no more than sixteen boxes are produced.
  EXPECT_EQ(seal_label_boxes(members, ctx, *Name::make("x")).size(), 16u);
}

}  // namespace
}  // namespace qorv::mesh
