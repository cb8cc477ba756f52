/*
 * Tests the binary frame codec. Every frame type must survive an encode and decode round trip,
 * hand-built inputs probe the decoder's size limits and error kinds, and accept lists must split
 * into frames of at most 64 ids. A frame is a type byte, a 4-byte big-endian payload length, then
 * the payload.
 */
#include <gtest/gtest.h>

#include "quorvane-meet/frame.hpp"

namespace qorv::meet {
namespace {

Key32 key_of(std::uint8_t b) {
  Key32 k{};
  k.fill(b);
  return k;
}

// Hand-builds a frame so the decoder can be fed sizes and types that encode_frame never produces.
Bytes raw(std::uint8_t type, const Bytes& payload) {
  Bytes out{type, 0, 0, 0, 0};
  const auto n = payload.size();
  out[1] = static_cast<std::uint8_t>(n >> 24);
  out[2] = static_cast<std::uint8_t>(n >> 16);
  out[3] = static_cast<std::uint8_t>(n >> 8);
  out[4] = static_cast<std::uint8_t>(n);
  for (auto b : payload) out.push_back(b);
  return out;
}

// A server key payload: the eight magic bytes the decoder checks, padded with 7s to size; 40 bytes
// is the magic plus a 32-byte key.
Bytes server_key_payload(std::size_t size) {
  Bytes p{'D', 'I', 'Z', 'E', 'Z', 'U', 'D', 'I'};
  p.resize(size, 7);
  return p;
}

// An accept payload: one op byte, then id_bytes of filler; each id takes 32 bytes.
Bytes accept_payload(std::uint8_t op, std::size_t id_bytes) {
  Bytes p{op};
  p.resize(1 + id_bytes, 3);
  return p;
}

TEST(MeetFrame, EveryFrameSurvivesARoundTrip) {
  const std::vector<Frame> frames = {
      frame::ServerKey{key_of(1)},
      frame::ClientHello{key_of(2), {9, 9, 9}, Bytes(4096, 5)},
      frame::ServerHello{{1, 2, 3}, Bytes{1, 2}},
      frame::PacketTo{key_of(3), Bytes(2000, 6)},
      frame::PacketFrom{key_of(4), {}},
      frame::Empty{},
      frame::Token8{{1, 2, 3, 4, 5, 6, 7, 8}},
      frame::TokenReply8{{8, 7, 6, 5, 4, 3, 2, 1}},
      frame::PeerKeyA{key_of(5)},
      frame::PeerKeyB{key_of(6)},
      frame::AcceptFrom{std::vector<Key32>(64, key_of(7)), frame::AcceptOp::add},
      frame::AcceptFrom{{}, frame::AcceptOp::replace},
  };
  for (const auto& f : frames) {
    auto back = decode_frame(encode_frame(f));
    ASSERT_TRUE(back) << f.index() << ": " << to_string(back.error());
    EXPECT_EQ(*back, f) << f.index();
  }
  // 5 header bytes + 8 magic + 32 key = 45.
  EXPECT_EQ(encode_frame(frame::ServerKey{key_of(1)}).size(), 45u);
}

TEST(MeetFrame, ReaderLimits) {
  using K = FrameError::Kind;
  struct Case {
    const char* name;
    Bytes input;
    std::optional<K> error;  // none: decodes
  };
  // Flipping one bit in the last magic byte must make the frame invalid rather than short.
  Bytes bad_magic = server_key_payload(40);
  bad_magic[7] ^= 1;
  // A valid empty frame (type 5) with one extra byte after it, because the whole input must be
  // exactly one frame.
  Bytes trailing = raw(5, {});
  trailing.push_back(0);
  // Payload sizes follow each layout: a client hello has a 32-byte key and a 24-byte nonce before
  // its data, a server hello a 24-byte nonce, and hello data is capped at 4096 bytes. Extra bytes
  // inside the declared payload are accepted for server key, peer key and empty frames. An accept
  // payload must hold whole ids, at most 64 of them, with op 0 or 1.
  const Case cases[] = {
      {"empty input", {}, K::short_input},
      {"server key of 40 bytes", raw(1, server_key_payload(40)), std::nullopt},
      {"server key of 39 bytes", raw(1, server_key_payload(39)), K::short_input},
      {"server key with extra bytes", raw(1, server_key_payload(50)), std::nullopt},
      {"server key magic off by one bit", raw(1, bad_magic), K::invalid},
      {"accept of 64 ids", raw(13, accept_payload(1, 64 * 32)), std::nullopt},
      {"accept of 65 ids", raw(13, accept_payload(1, 65 * 32)), K::invalid},
      {"accept of 33 id bytes", raw(13, accept_payload(0, 33)), K::invalid},
      {"accept op 2", raw(13, accept_payload(2, 0)), K::invalid},
      {"accept of only the op", raw(13, {0}), std::nullopt},
      {"accept without op", raw(13, {}), K::short_input},
      {"server hello of 4096 data bytes", raw(10, Bytes(24 + 4096, 1)), std::nullopt},
      {"server hello of 4097 data bytes", raw(10, Bytes(24 + 4097, 1)), K::too_large},
      {"client hello of 4097 data bytes", raw(2, Bytes(56 + 4097, 1)), K::too_large},
      {"client hello without its nonce", raw(2, Bytes(40, 1)), K::short_input},
      {"type 11", raw(11, {}), K::unknown_type},
      {"type 12", raw(12, {}), K::unknown_type},
      {"type 0", raw(0, {}), K::unknown_type},
      {"type 14", raw(14, {}), K::unknown_type},
      {"frame followed by a byte", trailing, K::short_input},
      {"length beyond the input", Bytes{5, 0, 0, 0, 1}, K::short_input},
      {"header cut short", Bytes{5, 0, 0}, K::short_input},
      {"token of 7 bytes", raw(6, Bytes(7, 1)), K::short_input},
      {"token reply of 9 bytes", raw(7, Bytes(9, 1)), K::short_input},
      {"empty with a payload", raw(5, Bytes(3, 1)), std::nullopt},
      {"peer key of 31 bytes", raw(9, Bytes(31, 1)), K::short_input},
      {"peer key with extra bytes", raw(8, Bytes(40, 1)), std::nullopt},
      {"packet without a key", raw(3, Bytes(31, 1)), K::short_input},
  };
  for (const auto& c : cases) {
    auto f = decode_frame(c.input);
    if (!c.error) {
      EXPECT_TRUE(f) << c.name << ": " << to_string(f.error());
    } else {
      ASSERT_FALSE(f) << c.name;
      EXPECT_EQ(f.error().kind, *c.error) << c.name << ": " << to_string(f.error());
    }
  }
}

// 130 ids become frames of 64, 64 and 2, and only the first frame carries the given op while the
// rest add. An empty replace still yields one frame, and an empty add yields none.
TEST(MeetFrame, AcceptListsSplitIntoFramesOf64) {
  std::vector<Key32> ids(130);
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = key_of(static_cast<std::uint8_t>(i));
  auto frames = accept_frames(ids, frame::AcceptOp::replace);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].op, frame::AcceptOp::replace);
  EXPECT_EQ(frames[1].op, frame::AcceptOp::add);
  EXPECT_EQ(frames[2].ids, (std::vector<Key32>{ids[128], ids[129]}));
  EXPECT_EQ(accept_frames({}, frame::AcceptOp::replace).size(), 1u);
  EXPECT_TRUE(accept_frames({}, frame::AcceptOp::add).empty());
}

}  // namespace
}  // namespace qorv::meet
