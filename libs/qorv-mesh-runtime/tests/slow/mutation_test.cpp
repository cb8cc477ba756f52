// Mutation loop over every mesh decoder: valid seeds are damaged at the byte
// level and at the JSON value level, and every decoder must answer with a
// value or an error: no crash, no hang, no sanitizer report. Decoded client
// messages must survive a write and read-back unchanged. Meant for the asan
// preset; QORV_LONG_TESTS=1 runs four times the rounds.
#include <cstdlib>
#include <random>

#include <gtest/gtest.h>

#include "../client_fixtures.hpp"
#include "../server_fixtures.hpp"
#include "qorv-mesh-runtime/messages/inputs.hpp"
#include "qorv-mesh-runtime/messages/sealed.hpp"

namespace qorv::mesh {
namespace {
using namespace test;

// Only the exact value "1" multiplies the base by four; an unset variable or any other value keeps
// the base.
int rounds(int base) {
  const char* long_run = std::getenv("QORV_LONG_TESTS");
  return long_run && std::string_view(long_run) == "1" ? base * 4 : base;
}

// Holds one seeded mt19937, so the sequence of damage in each test is the same on every run for
// its seed.
class Mutator {
 public:
  explicit Mutator(std::uint32_t seed) : rng_(seed) {}

  // Returns a uniform index in [0, n-1]. An n of 0 returns 0, because n - 1 would wrap and build a
  // distribution up to SIZE_MAX.
  std::size_t below(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  // Applies one to four edits. Each edit flips one bit, erases up to eight characters, inserts a
  // token, copies up to 39 characters from elsewhere, or cuts the text at a random length.
  std::string bytes(std::string s) {
    static const std::string tokens[] = {"{", "}", "[", "]", ",", ":", "\"", "null", "-1", "1e999", "0", "true",
                                         "\\u0000", "\xff", "\xc3", "18446744073709551616", "=", "A", "\"t\":"};
    int edits = 1 + static_cast<int>(below(4));
    for (int e = 0; e < edits; ++e) {
      // Drawn from size + 1 so an insert can land at the very end; the flip and erase cases pick
      // their own position.
      std::size_t pos = below(s.size() + 1);
      switch (below(5)) {
        case 0:
          if (!s.empty()) s[below(s.size())] ^= static_cast<char>(1u << below(8));
          break;
        case 1:
          // The count may run past the end; erase stops at the end of the string.
          if (!s.empty()) s.erase(below(s.size()), 1 + below(8));
          break;
        case 2: s.insert(pos, tokens[below(std::size(tokens))]); break;
        case 3:
          if (!s.empty()) {
            std::size_t from = below(s.size());
            // from is below size, so substr is valid and shortens the copy when fewer characters
            // remain than were asked for.
            s.insert(pos, s.substr(from, below(40)));
          }
          break;
        default: s = s.substr(0, below(s.size() + 1)); break;
      }
    }
    return s;
  }

  Json random_value(int depth = 0) {
    // Past depth 2 only the nine scalar cases are drawn, which bounds the nesting of generated
    // arrays. Arrays get zero to three elements.
    switch (below(depth > 2 ? 9 : 11)) {
      case 0: return nullptr;
      case 1: return static_cast<bool>(below(2));
      case 2: return -1;
      case 3: return std::uint64_t{18446744073709551615u};
      case 4: return 65536;
      case 5: return 0;
      case 6: return "";
      case 7: return kKey;
      case 8: return kMid;
      case 9: {
        Json a = Json::array();
        for (std::size_t i = below(4); i > 0; --i) a.push_back(random_value(depth + 1));
        return a;
      }
      default: {
        Json o = Json::object();
        o["t"] = "ok";
        o["k"] = "tick";
        return o;
      }
    }
  }

  // Replaces, removes or duplicates one node anywhere in the value.
  void structural(Json& v) {
    // Walks down at most six levels, stopping at a scalar or an empty container, or with a chance
    // of one in three at each level. On an object, one step in four edits a member in place: it
    // erases the member, adds a sibling named key + "_x", or replaces its value.
    Json* node = &v;
    for (int step = 0; step < 6; ++step) {
      if ((!node->is_object() && !node->is_array()) || node->empty() || below(3) == 0) break;
      auto it = node->begin();
      std::advance(it, static_cast<std::ptrdiff_t>(below(node->size())));
      if (below(4) == 0 && node->is_object()) {
        switch (below(3)) {
          case 0: node->erase(it.key()); return;
          case 1: (*node)[it.key() + "_x"] = random_value(); return;
          default: *it = random_value(); return;
        }
      }
      node = &*it;
    }
    if (node->is_array() && below(2) == 0 && !node->empty()) {
      for (int i = 0; i < 20; ++i) node->push_back((*node)[0]);  // push past the list limits
      return;
    }
    *node = random_value();
  }

 private:
  std::mt19937 rng_;
};

// A value the client reader refuses must carry a non-empty message. A value it accepts is written
// without a reply id, parsed again and read back, and the result must equal the first read.
void client_round_trip(const Json& v) {
  auto msg = read_client_msg(v);
  if (!msg) {
    EXPECT_FALSE(msg.error().message().empty());
    return;
  }
  auto text = write_client_frame(std::nullopt, *msg);
  auto again = read_client_msg(*core::parse_strict(text));
  ASSERT_TRUE(again) << text << ": " << again.error().describe();
  EXPECT_EQ(*again, *msg) << text;
}

// Text decoders see every input, while the JSON value decoders run only when the text parses
// strictly. Only the server frame decoder's error message is checked; the others just have to
// return.
void all_decoders(const std::string& text) {
  auto frame = decode_server_frame(text);
  if (!frame) {
    EXPECT_FALSE(frame.error().message().empty());
  }
  (void)read_note_plain(text);
  (void)read_live_note_plain(text);
  (void)read_label_plain(text);
  auto j = core::parse_strict(text);
  if (!j) return;
  client_round_trip(*j);
  (void)read_mesh_input(*j);
  (void)read_runtime_json(*j);
  (void)decode_server_frame_value(*j);
  (void)read::mesh_map(*j);
  (void)read::map_patch(*j);
}

// Seeds are the client goldens, each server fixture both bare and wrapped as a socket_frame input,
// and a few hand-written inputs and note bodies.
std::vector<std::string> seeds() {
  std::vector<std::string> out;
  for (const auto& g : goldens()) out.push_back(g.frame);
  for (const auto& [tag, text] : valid_server_frames()) {
    out.push_back(text);
    out.push_back(R"({"k":"socket_frame","frame":)" + text + "}");
  }
  for (const char* s : {R"({"k":"fleet_session","inner_v4":"10.1.1.1","inner_v6":"fd00::1","dns":["1.1.1.1"]})",
                        R"({"k":"resolved","host_id":"meet-1","addrs":["1.2.3.4","2001:db8::1"]})",
                        R"({"k":"dns_host_answer","id":7,"answer":"AAEC"})", R"({"k":"exit_state","on":true,"paused":false})",
                        R"({"k":"disco_endpoint","note_pk":"ERERERERERERERERERERERERERERERERERERERERERE=","addr":"10.0.0.1:5"})",
                        R"({"v":1,"seq":5,"issued_at":1,"lan":["192.168.1.2:5"],"mapped":"8.8.8.8:53"})",
                        R"({"v":1,"seq":5,"issued_at":1,"reflexive":["8.8.8.8:1"],"ipv6":["[2001::1]:1"]})",
                        R"({"v":1,"label":"x"})"})
    out.emplace_back(s);
  return out;
}

TEST(MeshDecoderMutation, ByteLevel) {
  Mutator mut(0x5eed1);
  auto base = seeds();
  int n = rounds(3000);
  // Each seed first runs unmodified, then as n damaged copies. The mutator carries over between
  // seeds, so the damage depends on seed order.
  for (const auto& seed : base) {
    all_decoders(seed);
    for (int i = 0; i < n; ++i) all_decoders(mut.bytes(seed));
  }
}

TEST(MeshDecoderMutation, ValueLevel) {
  Mutator mut(0x5eed2);
  auto base = seeds();
  int n = rounds(3000);
  for (const auto& seed : base) {
    Json original = *core::parse_strict(seed);
    for (int i = 0; i < n; ++i) {
      // Each round starts from a fresh copy, so edits do not pile up across rounds.
      Json v = original;
      for (std::size_t k = 1 + mut.below(3); k > 0; --k) mut.structural(v);
      // The text form goes to every decoder, and the edited value goes directly to the client
      // round trip.
      all_decoders(core::dump_compact(v));
      client_round_trip(v);
    }
  }
}

TEST(MeshDecoderMutation, SealedBoxesAndCredentials) {
  Mutator mut(0x5eed3);
  Bytes32 a_sk{}, b_sk{};
  a_sk.fill(3);
  b_sk.fill(4);
  Key base{};
  base.bytes[0] = 9;
  Key a_pk{}, b_pk{};
  // Both public keys are derived from fixed secrets through box_shared_secret with base, so the
  // box sealed from a to b opens under b's keys.
  a_pk.bytes = *box_shared_secret(a_sk, base);
  b_pk.bytes = *box_shared_secret(b_sk, base);
  auto box = *seal_box(a_sk, a_pk, b_pk, kPurposeNote, core::as_bytes(R"({"v":1,"seq":1,"issued_at":1})"));
  std::string box_text(box.begin(), box.end());
  NoteReplayTable replay;
  Bytes32 issuer{};
  issuer.fill(0x21);
  for (int i = 0; i < rounds(20000); ++i) {
    // Each round damages the original sealed box afresh.
    auto damaged = mut.bytes(box_text);
    core::Bytes bytes(damaged.begin(), damaged.end());
    // A box damaged past its version byte never opens (the version byte is
    // checked by the field reader, not by the opener).
    bool same_after_version = bytes.size() == box.size() && std::equal(bytes.begin() + 1, bytes.end(), box.begin() + 1);
    if (!same_after_version) {
      EXPECT_FALSE(open_box(b_sk, b_pk, a_pk, kPurposeNote, bytes));
    }
    (void)mesh_open_note(replay, b_sk, b_pk, MemberId{}, a_pk, bytes);
    (void)mesh_open_label(b_sk, b_pk, a_pk, bytes);
    (void)parse_mesh_credential(bytes);
    (void)verify_mesh_credential(bytes, issuer);
  }
}

}  // namespace
}  // namespace qorv::mesh
