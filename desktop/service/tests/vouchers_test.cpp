// The voucher ring on real files, connect with a voucher through a fake
// control-plane sender, issuance with an in-process blind signer, upkeep on
// a manual clock and the connect chain.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <new>
#include <type_traits>

#include <openssl/sha.h>

#include "access/machine_key.hpp"
#include "qorv-client/blind_rsa.hpp"
#include "qorv-client/signing.hpp"
#include "qorv-core/encoding.hpp"
#include "qorv-core/json.hpp"
#include "qorv-core/state_file.hpp"
#include "qorv-testkit/testkit.hpp"
#include "vouchers/chain.hpp"
#include "vouchers/connect.hpp"
#include "vouchers/issuance.hpp"
#include "vouchers/ring.hpp"
#include "vouchers/upkeep.hpp"

namespace qorv::service::vouchers {
namespace {

using client::ClientReasonCode;
using testkit::read_file;
using testkit::TempDir;
using testkit::write_file;

constexpr std::int64_t kVouchersNow = 1'700'000'000;

Voucher voucher(std::uint8_t n, Stamp stamp = Stamp::General, std::string where = {}, std::uint8_t key = 0) {
  Voucher v;
  v.epoch_id = "ep-e1405";  // the epoch of kVouchersNow
  v.id.fill(n);
  v.sig = {0xde, 0xad, n};
  v.secret.bytes().fill(static_cast<std::uint8_t>(0x40 + n));
  v.key.fill(key ? key : static_cast<std::uint8_t>(0x80 + n));
  v.minted_at = kVouchersNow - 100 + n;
  v.ttl_secs = 86400;
  v.binding = stamp;
  v.target = std::move(where);
  return v;
}

// The ring's file text, as a plain string for comparing.
std::string ring_text(std::span<const Voucher> ring) { return std::string(encode_ring(ring).view()); }

std::string b64(std::uint8_t byte, std::size_t n) { return core::base64_encode(core::Bytes(n, byte)); }

// One record in the object form with the given members replaced (a null
// json value leaves the member out).
std::string record(const core::OrderedJson& replace = core::OrderedJson::object()) {
  core::OrderedJson o = {{"epoch_id", "2026-e1"}, {"nonce", b64(1, 16)},      {"sig", b64(9, 3)},
                         {"sk_priv", b64(2, 32)},  {"sk_pub", b64(3, 32)},     {"minted_at", kVouchersNow},
                         {"ttl_secs", 3600},       {"tag", b64(0, 16)},        {"budget_bytes", 0},
                         {"presented", "Never"}};
  for (auto& [k, v] : replace.items()) {
    if (v.is_null() && k != "presented") o.erase(k);
    else o[k] = v;
  }
  return core::dump_compact(o);
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

// ---- the ring and its file -------------------------------------------------

TEST(VoucherRing, EncodesInFieldOrderAndReadsBothForms) {
  EXPECT_EQ(ring_text({}), "[]");
  std::vector<Voucher> ring = {voucher(1), voucher(2, Stamp::Target, "se-sto"), voucher(3, Stamp::Sibling, "de-fra"),
                               voucher(4, Stamp::Unset)};
  ring[0].tag.fill(0xab);
  ring[0].budget_bytes = 5000;
  const std::string text = ring_text(ring);
  EXPECT_EQ(text.substr(0, text.find("},{") + 1),
            R"([{"epoch_id":"ep-e1405","nonce":"AQEBAQEBAQEBAQEBAQEBAQ==","sig":"3q0B","sk_priv":")" +
                b64(0x41, 32) + R"(","sk_pub":")" + b64(0x81, 32) + R"(","minted_at":1699999901,"ttl_secs":86400,)" +
                R"("tag":"q6urq6urq6urq6urq6urqw==","budget_bytes":5000,"presented":"Never"})");
  EXPECT_NE(text.find(R"("presented":{"At":"se-sto"})"), std::string::npos);
  EXPECT_NE(text.find(R"("presented":{"SiblingAt":"de-fra"})"), std::string::npos);
  EXPECT_EQ(text.find("\"presented\":null"), std::string::npos);  // an unstamped record leaves the key out
  auto back = decode_ring(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, ring);

  // The array form holds the values in field order; unknown keys are skipped.
  auto arrays = decode_ring(R"([["2026-e1",")" + b64(1, 16) + R"(","",")" + b64(2, 32) + R"(",")" + b64(3, 32) +
                            R"(",5,6,")" + b64(7, 16) + R"(",8,{"At":"x"}]])");
  ASSERT_TRUE(arrays);
  ASSERT_EQ(arrays->size(), 1u);
  EXPECT_EQ((*arrays)[0].binding, Stamp::Target);
  EXPECT_EQ((*arrays)[0].budget_bytes, 8u);
  auto extra = decode_ring("[" + record({{"future", {1, 2}}}) + "]");
  ASSERT_TRUE(extra);
  // Without a tag: no tag and no budget; "presented" null: no stamp.
  auto bare = decode_ring("[" + record({{"tag", nullptr}, {"budget_bytes", nullptr}, {"presented", nullptr}}) + "]");
  ASSERT_TRUE(bare);
  EXPECT_EQ((*bare)[0].tag, (std::array<std::uint8_t, 16>{}));
  EXPECT_EQ((*bare)[0].budget_bytes, 0u);
  EXPECT_EQ((*bare)[0].binding, Stamp::Unset);
}

TEST(VoucherRing, ABadRecordMakesTheWholeFileUnreadable) {
  const std::string good = record();
  const std::string bad[] = {
      record({{"sig", nullptr}}),
      record({{"nonce", b64(1, 15)}}),
      record({{"sk_pub", b64(1, 33)}}),
      record({{"sk_priv", "not base64!"}}),
      record({{"presented", "Sometimes"}}),
      record({{"presented", {{"Near", "x"}}}}),
      record({{"minted_at", "soon"}}),
      record({{"budget_bytes", -1}}),
      good.substr(0, good.size() - 1) + R"(,"sig":"AAAA"})",  // a key given twice
      good.substr(0, good.size() / 2),                      // cut short
      R"(["2026-e1"])",
      "7",
  };
  for (const auto& b : bad) EXPECT_FALSE(decode_ring("[" + good + "," + b + "]")) << b;
}

TEST(VoucherRing, LoadDropsUnstampedAndExpiredAndRewritesAtOnce) {
  TempDir dir;
  const std::string path = dir / "vouchers.bin";
  std::vector<Voucher> on_disk = {voucher(1), voucher(2, Stamp::Unset), voucher(3)};
  on_disk[2].ttl_secs = 50;  // minted at kVouchersNow - 97, so expired at kVouchersNow
  write_file(path, ring_text(on_disk), 0644);
  auto ring = load_voucher_ring(dir.path(), kVouchersNow);
  ASSERT_EQ(ring.vouchers.size(), 1u);
  EXPECT_EQ(ring.vouchers[0], voucher(1));
  EXPECT_EQ(read_file(path), ring_text(ring.vouchers));
  EXPECT_EQ(mode_of(path) & 07777, 0600u);

  // Nothing dropped: the file is not touched.
  ::chmod(path.c_str(), 0640);
  EXPECT_EQ(load_voucher_ring(dir.path(), kVouchersNow).vouchers.size(), 1u);
  EXPECT_EQ(mode_of(path) & 07777, 0640u);
}

TEST(VoucherRing, UnreadableFilesGiveAnEmptyRingAndStayUntilTheNextWrite) {
  TempDir dir;
  const std::string path = dir / "vouchers.bin";
  const std::string full = ring_text(std::vector<Voucher>{voucher(1), voucher(2)});
  const std::string kept[] = {"[" + record({{"sig", nullptr}}) + "]", full.substr(0, full.size() - 7), "", "\x01"};
  for (const auto& text : kept) {
    write_file(path, text);
    auto ring = load_voucher_ring(dir.path(), kVouchersNow);
    EXPECT_TRUE(ring.vouchers.empty());
    EXPECT_EQ(ring.state_dir, dir.path());
    EXPECT_EQ(read_file(path), text);
  }
  // The next write replaces it.
  auto ring = load_voucher_ring(dir.path(), kVouchersNow);
  ring.vouchers.push_back(voucher(5));
  ASSERT_TRUE(persist_voucher_ring(ring));
  EXPECT_EQ(load_voucher_ring(dir.path(), kVouchersNow).vouchers.size(), 1u);
}

TEST(VoucherRing, ALinkInPlaceOfTheFileIsNeitherReadNorWrittenThrough) {
  TempDir dir, elsewhere;
  const std::string path = dir / "vouchers.bin";
  const std::string planted = elsewhere / "target";
  const std::string bait = ring_text(std::vector<Voucher>{voucher(7)});
  write_file(planted, bait);
  ASSERT_EQ(::symlink(planted.c_str(), path.c_str()), 0);
  auto ring = load_voucher_ring(dir.path(), kVouchersNow);
  EXPECT_TRUE(ring.vouchers.empty());  // the link's content is not taken

  ring.vouchers.push_back(voucher(1));
  ASSERT_TRUE(persist_voucher_ring(ring));
  EXPECT_TRUE(S_ISREG(mode_of(path)));
  EXPECT_EQ(mode_of(path) & 07777, 0600u);
  EXPECT_EQ(read_file(planted), bait);
  EXPECT_EQ(load_voucher_ring(dir.path(), kVouchersNow).vouchers, ring.vouchers);
}

// A session key lives only in storage that wipes itself: forgetting a
// voucher leaves no key in the ring's slot it vacated, and a voucher that
// moved (as each one does when the ring grows) leaves none where it was.
TEST(VoucherRing, DroppedAndMovedVouchersLeaveNoKeyBehind) {
  static_assert(std::is_same_v<decltype(Voucher::secret), quantum::crypto::Secret32>);
  static_assert(std::is_same_v<decltype(encode_ring({})), core::SecretText>);
  TempDir dir;
  VoucherRing ring{{voucher(1), voucher(2), voucher(3)}, dir / "vouchers.bin"};
  // Voucher 3 moves down into the place of voucher 2, and its old slot,
  // still inside the ring's buffer, is the one left behind.
  const auto* vacated = reinterpret_cast<const unsigned char*>(ring.vouchers.data() + 2);
  const std::ptrdiff_t key_at = reinterpret_cast<const unsigned char*>(ring.vouchers[2].secret.data()) - vacated;
  forget_voucher(ring, voucher_id(voucher(2)));
  ASSERT_EQ(ring.vouchers.size(), 2u);
  EXPECT_EQ(ring.vouchers[1], voucher(3));
  for (std::ptrdiff_t i = 0; i < 32; ++i) EXPECT_EQ(vacated[key_at + i], 0) << i;

  alignas(Voucher) unsigned char storage[sizeof(Voucher)];
  auto* source = new (storage) Voucher(voucher(4));
  const std::ptrdiff_t at = reinterpret_cast<const unsigned char*>(source->secret.data()) - storage;
  const Voucher moved(std::move(*source));
  source->~Voucher();
  EXPECT_EQ(moved, voucher(4));
  for (std::ptrdiff_t i = 0; i < 32; ++i) EXPECT_EQ(storage[at + i], 0) << i;
}

// The JSON reader, whose token buffers are freed unwiped, is never given a
// private key's text: each key is cut out of the ring's text (objects and
// arrays of field values alike, a key inside a nested value left alone), and
// comes back whole; a value that is no key stays for the reader to refuse.
TEST(VoucherRing, TheJsonReaderIsGivenNoKeyText) {
  const std::vector<Voucher> ring = {voucher(1), voucher(2, Stamp::Target, "sk_priv")};
  const std::string objects = ring_text(ring);
  const std::string arrays = R"([["2026-e1",")" + b64(1, 16) + R"(","",")" + b64(0x42, 32) + R"(",")" +
                             b64(3, 32) + R"(",5,6,")" + b64(7, 16) + R"(",8,{"At":"x"}]])";
  const std::string nested = "[" + record({{"future", {{"sk_priv", b64(0x43, 32)}}}}) + "]";
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::uint8_t> keys;  // each record's key byte
  };
  for (const Case& c : {Case{"objects", objects, {0x41, 0x42}}, Case{"arrays", arrays, {0x42}},
                        Case{"nested", nested, {0x02}}}) {
    SCOPED_TRACE(c.name);
    const RingKeysCut cut = cut_ring_keys(c.text);
    ASSERT_EQ(cut.keys.size(), c.keys.size());
    for (std::size_t i = 0; i < c.keys.size(); ++i) {
      const std::string key = b64(c.keys[i], 32);
      EXPECT_NE(c.text.find(key), std::string::npos);
      EXPECT_EQ(cut.text.view().find(key), std::string::npos);
      ASSERT_TRUE(cut.keys[i]);
      EXPECT_EQ(core::base64_encode(cut.keys[i]->span()), key);
    }
    auto back = decode_ring(c.text);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), c.keys.size());
    for (std::size_t i = 0; i < c.keys.size(); ++i)
      EXPECT_EQ(core::base64_encode((*back)[i].secret.span()), b64(c.keys[i], 32));
  }
  EXPECT_EQ(*decode_ring(objects), ring);
  // The member of a nested value is no record's key: it stays in the text.
  EXPECT_NE(cut_ring_keys(nested).text.view().find(b64(0x43, 32)), std::string::npos);

  const std::string short_key = "[" + record({{"sk_priv", b64(2, 31)}}) + "]";
  EXPECT_NE(cut_ring_keys(short_key).text.view().find(b64(2, 31)), std::string::npos);
  EXPECT_FALSE(decode_ring(short_key));
}

TEST(VoucherRing, LookupsAndPresentationElsewhere) {
  std::vector<Voucher> ring = {voucher(1), voucher(2), voucher(3, Stamp::Target, "A", 0x99),
                               voucher(4, Stamp::Sibling, "B", 0x99)};
  ring[1].id[9] = 0xff;  // same first eight bytes as voucher 1 after this:
  ring[1].id = ring[0].id;
  ring[1].id[15] = 0x77;
  EXPECT_EQ(voucher_id(ring[0]), 0x0101010101010101u);
  EXPECT_EQ(find_voucher(ring, voucher_id(ring[1])), &ring[0]);  // the earlier one
  EXPECT_EQ(find_voucher(ring, 42), nullptr);
  std::array<std::uint8_t, 32> key{};
  key.fill(0x99);
  EXPECT_TRUE(key_presented_elsewhere(ring, key, "A"));   // the sibling is at B
  EXPECT_TRUE(key_presented_elsewhere(ring, key, "C"));
  ring.pop_back();
  EXPECT_FALSE(key_presented_elsewhere(ring, key, "A"));  // At the same location
  EXPECT_FALSE(key_presented_elsewhere(ring, ring[0].key, "Z"));  // Never
}

// ---- connect with a voucher ------------------------------------------------

struct Sent {
  access::CpKind kind;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string ring_on_disk;  // vouchers.bin at the moment of sending
};

// A control-plane sender that records what it was asked and answers from a
// queue (an empty queue: no answer).
struct FakeSend {
  std::string ring_path;
  std::deque<std::expected<access::CpAnswer, proto::ReasonCode>> answers;
  std::vector<Sent> sent;

  access::CpSend sender() {
    return [this](const access::CpRequest& r, transport::Deadline) -> std::expected<access::CpAnswer, proto::ReasonCode> {
      Sent s{r.kind, std::string(r.body), {}, {}};
      if (r.headers) {
        auto h = r.headers();
        if (!h) return std::unexpected(access::reason_from_api_code(h.error()));
        for (auto& x : *h) s.headers.emplace_back(x.name.text(), x.value.text());
      }
      if (!ring_path.empty()) {
        auto on_disk = core::read_file_nofollow(ring_path);
        if (on_disk && *on_disk) s.ring_on_disk = **on_disk;
      }
      sent.push_back(std::move(s));
      if (answers.empty()) return std::unexpected(proto::ReasonCode::CpUnreachable);
      auto a = std::move(answers.front());
      answers.pop_front();
      return a;
    };
  }
};

access::CpAnswer answer(std::uint16_t status, std::string body) { return access::CpAnswer{status, std::move(body), {}}; }
// The backend names its codes without the family.
std::string refusal(std::string_view code) { return R"({"error":")" + std::string(code) + R"("})"; }

const std::string kConnectAnswer = R"({"session":"s","session_secret":"x","expires_at":1700090000,)"
                                   R"("overlay":{"v4":"10.64.0.2"},"dns":["10.64.0.1"],"push":{"ws":"wss://p/x"},)"
                                   R"("hops":[{"role":"exit","endpoint":"192.0.2.1:51820",)"
                                   R"("pubkey":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=","allowed_ips":["0.0.0.0/0"],)"
                                   R"("transport":"udp","psk_mode":"none","keepalive":25}],"bind":"b","install":"i"})";

TEST(ConnectWithVoucher, BodyAndTicketAreByteExact) {
  Voucher v = voucher(1);
  v.epoch_id = "2026-e1";
  v.sig = {0xfb, 0xff};
  struct Case {
    ConnectAsk ask;
    std::array<std::uint8_t, 16> tag;
    std::uint64_t budget;
    std::string body;
  };
  std::array<std::uint8_t, 16> no_tag{}, tag{};
  tag.fill(0xa5);
  const std::string pub = b64(0x81, 32);
  ConnectAsk plain{.location = "se-sto"};
  ConnectAsk all{.location = "de-fra",
                 .hops = 3,
                 .ipv6 = true,
                 .transit_cc = "SE",
                 .multihop = true,
                 .port_rotation = true,
                 .carrier_race = true,
                 .carrier_ws = true,
                 .forward = true,
                 .require = {"p2p", "owned"},
                 .manual_route = true};
  ConnectAsk half = plain;
  half.multihop = true;  // transit pairs need port rotation as well
  half.carrier_ws = true;
  const Case cases[] = {
      {plain, no_tag, 77,
       R"({"caps":["obf_trailer_v2","header_mask_v1","chain_v1"],"hops":1,"ipv6":false,"location":"se-sto",)"
       R"("require":[],"session_pubkey":")" + pub + R"(","transport":"wg"})"},
      {all, tag, 123456,
       R"({"budget_bytes":123456,"caps":["transit_pairs_v1","obf_trailer_v2","header_mask_v1","chain_v1",)"
       R"("carrier_race_v1","carrier_ws_v1","fwd_v1"],"hops":3,"ipv6":true,"location":"de-fra",)"
       R"("require":["p2p","owned"],"route":"manual","session_pubkey":")" + pub +
           R"(","tag":"a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5","transit_cc":"SE","transport":"wg"})"},
      {half, no_tag, 0,
       R"({"caps":["obf_trailer_v2","header_mask_v1","chain_v1","carrier_ws_v1"],"hops":1,"ipv6":false,)"
       R"("location":"se-sto","require":[],"session_pubkey":")" + pub + R"(","transport":"wg"})"},
  };
  for (const auto& c : cases) {
    v.tag = c.tag;
    v.budget_bytes = c.budget;
    EXPECT_EQ(connect_body(v, c.ask), c.body);
  }
  // "2026-e1", sixteen 0x01 bytes, fb ff: URL-safe, unpadded.
  EXPECT_EQ(ticket_authorization(v), "Ticket MjAyNi1lMQEBAQEBAQEBAQEBAQEBAQH7_w");
}

class Connect : public ::testing::Test {
 protected:
  void SetUp() override {
    state_.ring.state_dir = dir_.path();
    send_.ring_path = dir_ / "vouchers.bin";
    auto key = access::load_machine_key(dir_ / "key");
    ASSERT_TRUE(key) << key.error().message();
    key_ = std::make_shared<access::MachineKey>(std::move(*key));
  }
  std::expected<ConnectGranted, ConnectRefused> connect(std::uint8_t n, std::string location) {
    return connect_with_voucher(state_, kVouchersNow, voucher_id(voucher(n)), ConnectAsk{.location = std::move(location)},
                                send_.sender(), key_.get(), transport::kNoDeadline);
  }
  const Voucher* find(std::uint8_t n) { return find_voucher(state_.ring.vouchers, voucher_id(voucher(n))); }
  std::vector<Voucher> on_disk() { return *decode_ring(read_file(dir_ / "vouchers.bin")); }

  TempDir dir_;
  VoucherState state_;
  FakeSend send_;
  std::shared_ptr<access::MachineKey> key_;
};

TEST_F(Connect, TheStampIsOnDiskBeforeTheRequestLeaves) {
  state_.ring.vouchers = {voucher(1, Stamp::General, {}, 0x55), voucher(2, Stamp::General, {}, 0x55), voucher(3)};
  send_.answers.push_back(answer(200, kConnectAnswer));
  auto r = connect(1, "se-sto");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->sk_pub, voucher(1, Stamp::General, {}, 0x55).key);
  EXPECT_EQ(r->sk_priv, voucher(1).secret);
  EXPECT_EQ(r->answer.session, "s");
  EXPECT_EQ(state_.last_connect_attempt, kVouchersNow);
  ASSERT_EQ(send_.sent.size(), 1u);
  const Sent& s = send_.sent[0];
  EXPECT_EQ(s.kind, access::CpKind::connect);
  // The machine key's signed headers with the device's id, then the voucher.
  ASSERT_EQ(s.headers.size(), 5u);
  const std::vector<std::string> names = {"X-QV-Nonce", "X-QV-Min", "X-QV-Sig", "X-QV-Device", "Authorization"};
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(s.headers[i].first, names[i]);
  EXPECT_EQ(s.headers[1].second, std::to_string(kVouchersNow / 60));
  EXPECT_EQ(s.headers[3].second, key_->device_id());
  EXPECT_EQ(s.headers[4].second, ticket_authorization(voucher(1)));
  const std::string payload = client::signing_payload("POST", "/v1/connect", s.body, s.headers[0].second, kVouchersNow / 60);
  std::array<std::uint8_t, 32> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), digest.data());
  auto sig = client::hex_decode(s.headers[2].second);
  ASSERT_TRUE(sig && sig->size() == 64);
  EXPECT_TRUE(client::ed25519_verify(key_->public_key(), digest, std::span<const std::uint8_t, 64>(sig->data(), 64)));
  // What the disk held while the request was out: both vouchers of the key At the location.
  auto then = *decode_ring(s.ring_on_disk);
  ASSERT_EQ(then.size(), 3u);
  EXPECT_EQ(then[0].binding, Stamp::Target);
  EXPECT_EQ(then[0].target, "se-sto");
  EXPECT_EQ(then[1].binding, Stamp::Target);
  EXPECT_EQ(then[2].binding, Stamp::General);
  // Accepted: the spent voucher is gone, its sibling stays At the location.
  auto now = on_disk();
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[0].id, voucher(2).id);
  EXPECT_EQ(now[0].binding, Stamp::Target);
  EXPECT_EQ(now, state_.ring.vouchers);
}

TEST_F(Connect, AKeyPresentedElsewhereIsDiscardedWithoutARequest) {
  state_.ring.vouchers = {voucher(1, Stamp::Target, "A"), voucher(2, Stamp::General, {}, 0x66),
                          voucher(3, Stamp::Target, "A", 0x66), voucher(4, Stamp::Unset)};
  auto r = connect(1, "B");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ClientReasonCode::CpTicketInUse);
  EXPECT_FALSE(r.error().answered);
  EXPECT_FALSE(find(1));
  // A Never voucher whose sibling is At A: refused for B, usable at A.
  r = connect(2, "B");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ClientReasonCode::CpTicketInUse);
  EXPECT_FALSE(find(2));
  r = connect(4, "A");  // unstamped
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ClientReasonCode::CpTicketInUse);
  EXPECT_TRUE(send_.sent.empty());
  EXPECT_EQ(on_disk(), state_.ring.vouchers);
  ASSERT_EQ(state_.ring.vouchers.size(), 1u);

  state_.ring.vouchers.push_back(voucher(2, Stamp::General, {}, 0x66));
  send_.answers.push_back(answer(200, kConnectAnswer));
  EXPECT_TRUE(connect(2, "A"));
  EXPECT_EQ(send_.sent.size(), 1u);
  // An id the ring doesn't hold.
  r = connect(9, "A");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ClientReasonCode::CpInternal);
}

TEST_F(Connect, AStampThatCannotBeWrittenSendsNothing) {
  // A directory where the ring file goes: the write fails.
  ASSERT_EQ(::mkdir((dir_ / "blocked").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir_ / "blocked/vouchers.bin").c_str(), 0700), 0);
  state_.ring.state_dir = dir_ / "blocked";
  state_.ring.vouchers = {voucher(1), voucher(2)};
  const auto before = state_.ring.vouchers;
  auto r = connect(1, "A");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ClientReasonCode::CpInternal);
  EXPECT_FALSE(r.error().answered);
  EXPECT_TRUE(send_.sent.empty());
  EXPECT_EQ(state_.ring.vouchers, before);
}

TEST_F(Connect, RefusalsAndFailuresSetTheNewStamp) {
  struct Case {
    Stamp before;
    std::optional<access::CpAnswer> reply;  // none: no answer
    ClientReasonCode code;
    bool answered;
    Stamp after;
  };
  const Case cases[] = {
      {Stamp::General, std::nullopt, ClientReasonCode::CpUnreachable, false, Stamp::Target},
      {Stamp::General, answer(403, refusal("ticket_invalid")), ClientReasonCode::CpTicketInvalid, true, Stamp::General},
      {Stamp::Target, answer(403, refusal("ticket_invalid")), ClientReasonCode::CpTicketInvalid, true, Stamp::Target},
      {Stamp::General, answer(503, refusal("no_candidate")), ClientReasonCode::CpNoCandidate, true, Stamp::General},
      {Stamp::General, answer(503, refusal("node_unavailable")), ClientReasonCode::CpNodeUnavailable, true, Stamp::Target},
      {Stamp::General, answer(200, R"({"session":1})"), ClientReasonCode::CpBadRequest, true, Stamp::Target},
      {Stamp::General, answer(200, "\xff{"), ClientReasonCode::CpBadRequest, true, Stamp::Target},
  };
  for (const auto& c : cases) {
    state_.ring.vouchers = {voucher(1, c.before, c.before == Stamp::Target ? "A" : "")};
    send_.answers.clear();
    if (c.reply) send_.answers.push_back(*c.reply);
    auto r = connect(1, "A");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code) << client::client_reason_name(r.error().code);
    EXPECT_EQ(r.error().answered, c.answered);
    ASSERT_EQ(on_disk().size(), 1u);
    EXPECT_EQ(on_disk()[0].binding, c.after) << client::client_reason_name(c.code);
  }
  // After a transport failure a retry to the same location sends the same key again.
  state_.ring.vouchers = {voucher(1)};
  send_.answers.clear();
  send_.sent.clear();
  EXPECT_FALSE(connect(1, "A"));
  send_.answers.push_back(answer(200, kConnectAnswer));
  EXPECT_TRUE(connect(1, "A"));
  ASSERT_EQ(send_.sent.size(), 2u);
  EXPECT_EQ(send_.sent[0].body, send_.sent[1].body);
}

TEST_F(Connect, ACrashBetweenStampAndSendLeavesTheKeyBoundToItsLocation) {
  state_.ring.vouchers = {voucher(1), voucher(2, Stamp::General, {}, 0x81)};  // 2 shares 1's key
  ASSERT_TRUE(persist_voucher_ring(state_.ring));
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    access::CpSend dies = [](const access::CpRequest&, transport::Deadline)
        -> std::expected<access::CpAnswer, proto::ReasonCode> { ::_exit(3); };
    (void)connect_with_voucher(state_, kVouchersNow, voucher_id(voucher(1)), ConnectAsk{.location = "A"}, dies, key_.get(),
                               transport::kNoDeadline);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 3);

  // The next run finds both vouchers of the key At A: neither goes to B.
  state_ = VoucherState{};
  state_.ring = load_voucher_ring(dir_.path(), kVouchersNow);
  ASSERT_EQ(state_.ring.vouchers.size(), 2u);
  for (const Voucher& v : state_.ring.vouchers) EXPECT_EQ(v.target, "A");
  auto r = connect(2, "B");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ClientReasonCode::CpTicketInUse);
  EXPECT_TRUE(send_.sent.empty());
  send_.answers.push_back(answer(200, kConnectAnswer));
  EXPECT_TRUE(connect(1, "A"));
}

}  // namespace
}  // namespace qorv::service::vouchers
