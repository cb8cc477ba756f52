/*
 * Checks the ticket helpers on hand-built StoredTicket lists: derived expiry, target selection and
 * order, removal reported as hex ids, binding-input layout and refusals, retry-delay bounds, and
 * parsing of issue answers and allowances.
 */
#include <gtest/gtest.h>

#include <limits>

#include "qorv-client/tickets.hpp"

using namespace qorv::client;

namespace {
// Every id byte is set to `id`, so a ticket reads as id[0] and as that byte repeated in hex.
StoredTicket ticket(std::uint8_t id, TicketBindingKind kind, std::string target, std::int64_t minted,
                    std::int64_t ttl = 1000, std::string epoch = "e") {
  StoredTicket t;
  t.id.fill(id);
  t.binding = kind;
  t.target = std::move(target);
  t.minted_at = minted;
  t.ttl_secs = ttl;
  t.epoch_id = std::move(epoch);
  return t;
}
}  // namespace

TEST(Tickets, EffectiveExpiry) {
  // Without an -eN ending the expiry is minted plus ttl: 100 + 50 = 150.
  EXPECT_EQ(ticket_expires_at(ticket(1, TicketBindingKind::General, "", 100, 50, "2026-x")), 150);
  // Ending -e0 cuts a 2^30 ttl to 1209600 + 86400; k-e1-e3 cuts 2^40 to four times 1209600 plus
  // 86400.
  EXPECT_EQ(ticket_expires_at(ticket(1, TicketBindingKind::General, "", 0, 1 << 30, "k-e0")), 1209600 + 86400);
  EXPECT_EQ(ticket_expires_at(ticket(1, TicketBindingKind::General, "", 0, 1LL << 40, "k-e1-e3")), 4 * 1209600 + 86400);
  // Leading zeros, signs, no digits or too many digits leave the full ttl.
  for (const char* no_limit : {"k-e05", "k-e+5", "k-e-1", "k-e", "k-e99999999999999999999"})
    EXPECT_EQ(ticket_expires_at(ticket(1, TicketBindingKind::General, "", 0, 1LL << 40, no_limit)), 1LL << 40) << no_limit;
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  // max - 5 + 100 would overflow, so the expiry saturates at max.
  EXPECT_EQ(ticket_expires_at(ticket(1, TicketBindingKind::General, "", max - 5, 100)), max);
}

TEST(Tickets, SelectionDropAndRemoval) {
  std::vector<StoredTicket> list = {
      ticket(1, TicketBindingKind::Target, "de-fra", 100), ticket(2, TicketBindingKind::General, "", 300),
      ticket(3, TicketBindingKind::Target, "de-fra", 200), ticket(4, TicketBindingKind::Target, "nl-ams", 400),
      ticket(5, TicketBindingKind::Unset, "", 500),        ticket(6, TicketBindingKind::General, "", 50, 60),
      ticket(7, TicketBindingKind::Sibling, "de-fra", 600),
  };
  // De-fra target tickets come first, newer mint first (3, then 1), then general ticket 2; the
  // rest are left out.
  auto use = tickets_usable_for(list, "de-fra", 110);
  // Expiry is exclusive: 50 + 60 = 110 is unusable at 110.
  ASSERT_EQ(use.size(), 3u);  // ticket 6 expires at 110 exactly
  EXPECT_EQ(use[0]->id[0], 3);
  EXPECT_EQ(use[1]->id[0], 1);
  EXPECT_EQ(use[2]->id[0], 2);

  auto removed = tickets_drop_expired(list, 110);
  EXPECT_EQ(removed, (std::vector<std::string>{"06060606060606060606060606060606"}));
  EXPECT_EQ(list.size(), 6u);
  std::array<std::uint8_t, 16> id3{};
  id3.fill(3);
  tickets_remove_id(list, id3);
  EXPECT_EQ(list.size(), 5u);

  std::vector<std::string> gone;
  // Prune functions return true to keep and record dropped ids, hence the negation; only unset
  // ticket 5 goes here.
  std::erase_if(list, [&](const StoredTicket& t) { return !ticket_prune_unset(t, gone); });
  EXPECT_EQ(gone, (std::vector<std::string>{"05050505050505050505050505050505"}));
  gone.clear();
  // Of 1, 2, 4 and 7 only general ticket 2 is kept.
  std::erase_if(list, [&](const StoredTicket& t) { return !ticket_prune_flagged(t, gone); });
  EXPECT_EQ(list.size(), 1u);
  EXPECT_EQ(gone.size(), 3u);  // bound, and stamped for a sibling

  std::array<std::uint8_t, 32> key{};
  key.fill(9);
  list[0].key = key;
  EXPECT_TRUE(ticket_matches_key(list[0], key));
  key[31] = 0;
  EXPECT_FALSE(ticket_matches_key(list[0], key));
}

TEST(Tickets, BindingInput) {
  std::array<std::uint8_t, 32> pub{};
  pub.fill(0x42);
  std::array<std::uint8_t, 16> value{};
  value.fill(0x07);
  // Checks fix the layout: 14-byte tag, 7-byte name, 32-byte key, 16-byte value; 62 + 7 = 69 and
  // index 68 ends the value.
  auto in = ticket_binding_input("a.b-c_d", pub, value);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->size(), 62u + 7u);
  EXPECT_EQ(std::string(in->begin(), in->begin() + 14), "qorv-ticket-v1");
  EXPECT_EQ(std::string(in->begin() + 14, in->begin() + 21), "a.b-c_d");
  EXPECT_EQ((*in)[68], 0x07);
  EXPECT_TRUE(ticket_binding_input("a/b", pub, value));

  // Empty, 65-character, slash-edged, doubled-slash, dot-dot and spaced names are refused; one
  // inner slash passes above.
  for (std::string bad : {std::string(), std::string(65, 'a'), std::string("/a"), std::string("a//b"),
                          std::string("a/../b"), std::string("a b"), std::string("a/"), std::string("..")})
    EXPECT_EQ(ticket_binding_input(bad, pub, value).error(), TicketBindingError::BadName) << bad;

  // Small-order encodings: 0, 1, p-1, p, p+1, 2p-1, 2p, 2p+1 and the order-8 points.
  std::array<std::uint8_t, 32> zero{};
  EXPECT_EQ(ticket_binding_input("x", zero, value).error(), TicketBindingError::WeakKey);
  EXPECT_EQ(ticket_binding_input("", zero, value).error(), TicketBindingError::BadName);  // name first
  std::array<std::uint8_t, 32> p{};
  p.fill(0xff);
  p[31] = 0x7f;
  p[0] = 0xed;
  EXPECT_EQ(ticket_binding_input("x", p, value).error(), TicketBindingError::WeakKey);
  std::array<std::uint8_t, 32> two_p_plus_1{};
  two_p_plus_1.fill(0xff);
  two_p_plus_1[0] = 0xdb;
  EXPECT_EQ(ticket_binding_input("x", two_p_plus_1, value).error(), TicketBindingError::WeakKey);
  std::array<std::uint8_t, 32> order8 = {0xe0, 0xeb, 0x7a, 0x7c, 0x3b, 0x41, 0xb8, 0xae, 0x16, 0x56, 0xe3,
                                         0xfa, 0xf1, 0x9f, 0xc4, 0x6a, 0xda, 0x09, 0x8d, 0xeb, 0x9c, 0x32,
                                         0xb1, 0xfd, 0x86, 0x62, 0x05, 0x16, 0x5f, 0x49, 0xb8, 0x00};
  EXPECT_EQ(ticket_binding_input("x", order8, value).error(), TicketBindingError::WeakKey);
  order8[31] = 0x80;  // the same point plus p
  order8[0] = 0xcd;
  EXPECT_EQ(ticket_binding_input("x", order8, value).error(), TicketBindingError::WeakKey);
}

TEST(Tickets, RetryDelay) {
  // For any r, attempt 0 stays within 1 to the base 10 and attempt 5 within 1 to the cap 120.
  for (std::uint64_t r : {0ull, 9ull, 10ull, 12345ull, ~0ull}) {
    auto d0 = ticket_retry_delay(0, r, 10, 120);
    EXPECT_GE(d0, 1u);
    EXPECT_LE(d0, 10u);
    auto d5 = ticket_retry_delay(5, r, 10, 120);
    EXPECT_GE(d5, 1u);
    EXPECT_LE(d5, 120u);
  }
  // r = 9 hits the top of the base-10 range.
  EXPECT_EQ(ticket_retry_delay(0, 9, 10, 120), 10u);
  // Attempts above 16 count as 16: span = 2 << 16 = 131072, capped by 3600.
  EXPECT_EQ(ticket_retry_delay(40, 131071, 2, 1u << 20), ticket_retry_delay(16, 131071, 2, 1u << 20));
  // r = 131071, one below the span, yields the whole span, well under the 2^20 cap.
  EXPECT_EQ(ticket_retry_delay(40, 131071, 2, 1u << 20), 131072u);
  EXPECT_EQ(ticket_retry_delay(3, 5, 0, 30), 1u);
}

TEST(Tickets, IssueAnswerAndAllowance) {
  auto r = read_issue_response(R"({"epoch_id":"x-e3","ticket_ttl":3600,"sigs":["a","b"],"extra":1})");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (IssueResponse{"x-e3", 0, 3600, {"a", "b"}, {}, 0}));
  // epoch_id, ticket_ttl and sigs are all required; a non-string sig, a repeated key or a ttl
  // written 1.0 fail the whole answer.
  for (const char* bad : {R"({"ticket_ttl":1,"sigs":[]})", R"({"epoch_id":"x","sigs":[]})",
                          R"({"epoch_id":"x","ticket_ttl":1})", R"({"epoch_id":"x","ticket_ttl":1,"sigs":[1]})",
                          R"({"epoch_id":"x","ticket_ttl":1,"sigs":[],"sigs":[]})",
                          R"({"epoch_id":"x","ticket_ttl":1.0,"sigs":[]})"})
    EXPECT_FALSE(read_issue_response(bad)) << bad;

  // A wrongly typed cap_bytes is left unset while the other fields are still read.
  auto a = parse_allowance(R"({"cap_bytes":"many","remaining_bytes":5,"window":"day","better":{"location":"de","boxes":2}})");
  EXPECT_FALSE(a.cap_bytes);
  EXPECT_EQ(a.remaining_bytes, 5);
  EXPECT_EQ(a.window, "day");
  EXPECT_EQ(a.better, (BetterLocation{"de", 2}));
  // better needs boxes present and in range, and 256 is not.
  EXPECT_FALSE(parse_allowance(R"({"better":{"location":"de","boxes":256}})").better);
  EXPECT_FALSE(parse_allowance(R"({"better":{"location":"de"}})").better);
  // Text that is not JSON gives a default Allowance, not an error.
  EXPECT_EQ(parse_allowance("not json"), Allowance{});
}
