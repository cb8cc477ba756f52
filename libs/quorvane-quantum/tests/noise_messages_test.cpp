// Parsing of the four tunnel messages, the strictness rule and reply padding.
#include <gtest/gtest.h>

#include "noise_test_support.hpp"
#include "quorvane-quantum/noise/messages.hpp"

namespace qorv::quantum {
namespace {

using testing::Bytes;

// Fills with 0xAB and writes a header of the type byte plus three zero bytes; a buffer shorter
// than 4 bytes is filler only.
Bytes message(std::uint8_t type, std::size_t len) {
  Bytes b(len, 0xAB);
  if (len >= 4) b[0] = type, b[1] = 0, b[2] = 0, b[3] = 0;
  return b;
}

// Base sizes here are 148, 92 and 64 for types 1–3. BaseOnly wants exactly that size, ExtendedOnly
// wants more, Either accepts both. Type 4 accepts any length from 32 bytes up under every
// strictness.
TEST(NoiseMessages, ParseAndStrictnessTable) {
  struct Case {
    std::uint8_t type;
    std::size_t len;
    Strictness strictness;
    bool ok;
  };
  constexpr auto Base = Strictness::BaseOnly, Either = Strictness::Either, Ext = Strictness::ExtendedOnly;
  const Case cases[] = {
      {1, 148, Base, true},  {1, 148, Either, true},  {1, 148, Ext, false},   {1, 149, Base, false},
      {1, 149, Either, true}, {1, 149, Ext, true},    {1, 147, Either, false}, {2, 92, Base, true},
      {2, 91, Either, false}, {2, 120, Base, false},  {2, 120, Ext, true},     {3, 64, Base, true},
      {3, 64, Ext, false},    {3, 63, Either, false}, {4, 32, Base, true},     {4, 32, Either, true},
      {4, 32, Ext, true},     {4, 31, Base, false},   {4, 1500, Base, true},   {5, 148, Either, false},
      {0, 148, Either, false},
  };
  for (const auto& c : cases) {
    Bytes b = message(c.type, c.len);
    auto p = parse_message(b, c.strictness);
    EXPECT_EQ(p.has_value(), c.ok) << int(c.type) << " len " << c.len << " strictness " << int(c.strictness);
    // Every rejection in the table must report InvalidPacket.
    if (!c.ok && !p) {
      EXPECT_EQ(p.error(), TunnelError::InvalidPacket);
    }
    if (p) {
      EXPECT_EQ(static_cast<std::uint8_t>(p->type()), c.type);
      // extended means longer than the base size, and a data message is never marked extended.
      EXPECT_EQ(p->extended, c.type != 4 && c.len > base_size(p->type()));
    }
  }
  // Short datagrams and a non-zero second type byte.
  Bytes three(3, 4);
  EXPECT_FALSE(parse_message(three, Strictness::Either));
  Bytes data = message(4, 40);
  // The three bytes after the type must be zero.
  data[1] = 1;
  EXPECT_FALSE(parse_message(data, Strictness::Either));
}

TEST(NoiseMessages, FieldsAtTheirOffsets) {
  Bytes b = message(2, 92);
  // Response fields are little-endian: sender index at 4, receiver index at 8, ephemeral key at
  // 12, mac1 at 60.
  store_le32(b.data() + 4, 0x11223344);
  store_le32(b.data() + 8, 0x55667788);
  auto p = parse_message(b, Strictness::BaseOnly);
  ASSERT_TRUE(p);
  const auto& r = std::get<ResponseView>(p->msg);
  EXPECT_EQ(r.sender_index, 0x11223344u);
  EXPECT_EQ(r.receiver_index, 0x55667788u);
  EXPECT_EQ(r.ephemeral().data(), b.data() + 12);
  EXPECT_EQ(r.mac1().data(), b.data() + 60);

  Bytes d = message(4, 48);
  store_le32(d.data() + 4, 7);
  // Data message: receiver index at 4, 64-bit counter at 8, ciphertext from 16 on, so 48 - 16 = 32
  // bytes.
  store_le64(d.data() + 8, 0x0102030405060708ULL);
  auto pd = parse_message(d, Strictness::ExtendedOnly);
  ASSERT_TRUE(pd);
  const auto& dv = std::get<DataView>(pd->msg);
  EXPECT_EQ(dv.receiver_index, 7u);
  EXPECT_EQ(dv.counter, 0x0102030405060708ULL);
  EXPECT_EQ(dv.encrypted().size(), 32u);
}

TEST(NoiseMessages, ReplyPadding) {
  // 164 bytes: a 64-byte reply plus 100 bytes of room for padding.
  Bytes buf(64 + 100, 0);
  PaddingSetting fixed{true, 20, 20};
  constexpr auto Base = Strictness::BaseOnly, Either = Strictness::Either, Ext = Strictness::ExtendedOnly;
  // Base only: never.
  EXPECT_EQ(pad_reply(Base, fixed, MessageType::Initiation, 172, buf, 64).size(), 64u);
  // Either: only when the answered message was extended.
  EXPECT_EQ(pad_reply(Either, fixed, MessageType::Initiation, 148, buf, 64).size(), 64u);
  // 172 exceeds the 148-byte base initiation, so the 64-byte reply grows by the fixed 20 bytes to
  // 84.
  EXPECT_EQ(pad_reply(Either, fixed, MessageType::Initiation, 172, buf, 64).size(), 84u);
  // Data messages are never padded, even when long.
  EXPECT_EQ(pad_reply(Either, fixed, MessageType::Data, 500, buf, 64).size(), 64u);
  // Extended only: always.
  EXPECT_EQ(pad_reply(Ext, fixed, MessageType::Response, 92, buf, 64).size(), 84u);
  // Disabled, 0..0, or no room: unpadded.
  EXPECT_EQ(pad_reply(Ext, PaddingSetting{false, 20, 20}, MessageType::Response, 92, buf, 64).size(), 64u);
  EXPECT_EQ(pad_reply(Ext, PaddingSetting{true, 0, 0}, MessageType::Response, 92, buf, 64).size(), 64u);
  // 64 + 200 exceeds the 164-byte buffer, so no padding is added.
  EXPECT_EQ(pad_reply(Ext, PaddingSetting{true, 200, 200}, MessageType::Response, 92, buf, 64).size(), 64u);

  EXPECT_EQ(draw_padding_length(PaddingSetting{false, 5, 9}), 0u);
  // When the minimum exceeds the maximum, the minimum is returned.
  EXPECT_EQ(draw_padding_length(PaddingSetting{true, 9, 5}), 9u);
  for (int i = 0; i < 200; ++i) {
    auto n = draw_padding_length(PaddingSetting{true, 5, 9});
    EXPECT_GE(n, 5u);
    EXPECT_LE(n, 9u);
  }
}

TEST(NoiseMessages, ErrorCodesAndNames) {
  // The numeric value of this error code is fixed, and names are in snake_case.
  EXPECT_EQ(static_cast<int>(TunnelError::PqUnsupported), 17);
  EXPECT_EQ(tunnel_error_name(TunnelError::WrongIndex), "wrong_index");
  EXPECT_EQ(tunnel_error_name(TunnelError::InvalidTai64nTimestamp), "invalid_tai64n_timestamp");
  EXPECT_EQ(tunnel_error_name(TunnelError::DuplicateCounter), "duplicate_counter");
}

}  // namespace
}  // namespace qorv::quantum
