/*
 * Tests the request/reply envelope and the re-authentication frames: their written JSON text,
 * which inputs the readers accept or refuse and with what message, how debug formatting hides
 * credential bytes, and how a reply frame is told apart from a challenge. The exchange tests run
 * send_reauth_challenge over a real Unix socket pair, with a thread or bytes queued in advance
 * playing the peer. They check the returned evidence or error kind, and that the socket's receive
 * timeout reads as zero afterwards.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "qorv-proto/envelope.hpp"

using namespace qorv::proto;
using qorv::core::parse_strict;

namespace {

// Owns both ends of a connected Unix stream socket pair. The constructor throws if socketpair
// fails, so a test never holds half-made descriptors, and the destructor closes both ends.
struct EnvelopeSocketPair {
  int a = -1;
  int b = -1;
  EnvelopeSocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    a = fds[0];
    b = fds[1];
  }
  ~EnvelopeSocketPair() {
    ::close(a);
    ::close(b);
  }
};

// Only for text the test knows is valid: value() on a failed parse throws and fails the test
// loudly.
Json parse(std::string_view text) { return parse_strict(text).value(); }

// Reads SO_RCVTIMEO. A zero timeval means reads wait without limit, which is the state the
// exchange tests expect once send_reauth_challenge has returned.
timeval receive_timeout(int fd) {
  timeval tv{};
  socklen_t len = sizeof tv;
  ::getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
  return tv;
}

}  // namespace

TEST(Envelope, WritesIdThenBody) {
  EXPECT_EQ(to_text(Envelope<Json>{0, Json("GetStatus")}), R"({"id":0,"body":"GetStatus"})");
  EXPECT_EQ(to_text(Envelope<Json>{7, parse(R"({"Error":"cp.unreachable"})")}), R"({"id":7,"body":{"Error":"cp.unreachable"}})");
}

TEST(Envelope, ReaderNeedsBothMembersAndSkipsOthers) {
  // Members may come in any order, and unknown ones such as extra are skipped. The next case shows
  // that the positional form [id, body] is read too.
  auto ok = from_text<Envelope<Json>>(R"({"body":"GetStatus","extra":[1,2],"id":7})");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->id, 7u);
  EXPECT_EQ(ok->body, Json("GetStatus"));

  auto arr = from_text<Envelope<Json>>(R"([9,"GetStatus"])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->id, 9u);

  struct Case {
    const char* text;
    const char* message_part;
  };
  // Each text must be refused with an error containing message_part. An empty part matches any
  // message, so those rows check only the refusal. 18446744073709551616 is one past the largest
  // 64-bit unsigned id.
  const Case refused[] = {
      {R"({"body":"GetStatus"})", "missing field `id`"},
      {R"({"id":1})", "missing field `body`"},
      {R"({"id":1,"id":2,"body":"x"})", "duplicate field `id`"},
      {R"({"id":-1,"body":"x"})", "field `id`"},
      {R"({"id":18446744073709551616,"body":"x"})", "field `id`"},
      {R"({"id":"1","body":"x"})", "field `id`"},
      {R"({"id":1,"body":"x"} trailing)", ""},
      {R"([9])", "missing field `body`"},
      {R"([9,"x",3])", "invalid length"},
      {R"("GetStatus")", ""},
  };
  for (const auto& c : refused) {
    auto r = from_text<Envelope<Json>>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().message.find(c.message_part), std::string::npos) << c.text << ": " << r.error().message;
  }
}

TEST(ReauthFrames, ChallengeWritesCredentialFlagOnlyWhenTrue) {
  // credential_required is written only when true and read as false when missing. ttl_ms is
  // required, and the flag must be a real boolean, not 1.
  EXPECT_EQ(to_text(ReauthChallenge{"n1", 30000, true}), R"({"nonce":"n1","ttl_ms":30000,"credential_required":true})");
  EXPECT_EQ(to_text(ReauthChallenge{"n1", 30000, false}), R"({"nonce":"n1","ttl_ms":30000})");
  auto c = from_text<ReauthChallenge>(R"({"ttl_ms":5,"nonce":"abc"})");
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, (ReauthChallenge{"abc", 5, false}));
  EXPECT_FALSE(from_text<ReauthChallenge>(R"({"nonce":"abc"})"));
  EXPECT_FALSE(from_text<ReauthChallenge>(R"({"nonce":"abc","ttl_ms":5,"credential_required":1})"));
}

TEST(ReauthFrames, EvidenceVariantsCarryData) {
  const ReauthEvidence values[] = {
      {ReauthEvidence::Kind::HelloClaimed, "n", {}},
      {ReauthEvidence::Kind::PasswordBuffer, "n", {0, 1, 255}},
      {ReauthEvidence::Kind::Declined, "n", {}},
  };
  for (const auto& v : values) {
    auto back = from_text<ReauthEvidence>(to_text(v));
    ASSERT_TRUE(back) << to_text(v);
    EXPECT_EQ(*back, v);
  }
  // Evidence is written as a single-key object named after its kind, with auth_buffer as an array
  // of byte numbers. Inside that key the members may also come positionally, nonce first.
  EXPECT_EQ(to_text(values[1]), R"({"PasswordBuffer":{"nonce":"n","auth_buffer":[0,1,255]}})");
  EXPECT_EQ(to_text(values[2]), R"({"Declined":{"nonce":"n"}})");

  auto arr = from_text<ReauthEvidence>(R"({"PasswordBuffer":["n",[7]]})");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->auth_buffer, std::vector<std::uint8_t>{7});

  // Refused: a bare kind name, a null or empty payload, a wrongly cased kind, a byte value of 256,
  // a missing buffer, and two kinds at once.
  for (const char* bad : {R"("Declined")", R"({"Declined":null})", R"({"declined":{"nonce":"n"}})",
                          R"({"Declined":{}})", R"({"PasswordBuffer":{"nonce":"n","auth_buffer":[256]}})",
                          R"({"PasswordBuffer":{"nonce":"n"}})", R"({"Declined":{"nonce":"n"},"HelloClaimed":{"nonce":"n"}})"})
    EXPECT_FALSE(from_text<ReauthEvidence>(bad)) << bad;
}

TEST(ReauthFrames, CredentialBufferNeverInDebugText) {
  // The formatted text must contain redacted and none of the buffer, whether as characters or as
  // decimal byte values.
  ReauthEvidence e{ReauthEvidence::Kind::PasswordBuffer, "n", {'h', 'u', 'n', 't', 'e', 'r', '2'}};
  auto text = fmt::format("{}", e);
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_EQ(text.find("104"), std::string::npos);  // 'h' as a number
  EXPECT_NE(text.find("redacted"), std::string::npos);
}

TEST(ReauthFrames, ClientTellsFramesApart) {
  // Any object with id and body is an envelope, even if it also has challenge members. nonce with
  // ttl_ms is a challenge. Anything else, such as nonce alone or a non-object, is unrecognized.
  EXPECT_EQ(classify_reply_frame(parse(R"({"id":0,"body":"Ok"})")), ReplyFrameShape::envelope);
  EXPECT_EQ(classify_reply_frame(parse(R"({"nonce":"x","ttl_ms":1})")), ReplyFrameShape::challenge);
  EXPECT_EQ(classify_reply_frame(parse(R"({"id":0,"nonce":"x","ttl_ms":1,"body":1})")), ReplyFrameShape::envelope);
  EXPECT_EQ(classify_reply_frame(parse(R"({"nonce":"x"})")), ReplyFrameShape::unrecognized);
  EXPECT_EQ(classify_reply_frame(parse(R"("Ok")")), ReplyFrameShape::unrecognized);
}

TEST(ReauthExchange, EvidenceIsReadAndTimeoutClearedAfterwards) {
  EnvelopeSocketPair s;
  // The thread plays the client: it reads the challenge and answers Declined with the same nonce,
  // which send_reauth_challenge must hand back.
  std::thread client([&] {
    auto challenge = read_frame(s.b);
    ASSERT_TRUE(challenge);
    auto c = from_text<ReauthChallenge>(*challenge);
    ASSERT_TRUE(c);
    ASSERT_TRUE(write_frame(s.b, to_text(ReauthEvidence{ReauthEvidence::Kind::Declined, c->nonce, {}})));
  });
  auto got = send_reauth_challenge(s.a, ReauthChallenge{"abc", 5000, false});
  client.join();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->kind, ReauthEvidence::Kind::Declined);
  EXPECT_EQ(got->nonce, "abc");
  auto tv = receive_timeout(s.a);
  EXPECT_EQ(tv.tv_sec, 0);
  EXPECT_EQ(tv.tv_usec, 0);
}

TEST(ReauthExchange, SilentPeerTimesOutAndUndecodableEvidenceIsInvalidData) {
  {
    EnvelopeSocketPair s;
    // Nothing answers on s.b, so a 20 ms ttl ends in timed_out, and the timeout must be cleared on
    // this failure path as well.
    auto got = send_reauth_challenge(s.a, ReauthChallenge{"abc", 20, false});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, FrameErrorKind::timed_out);
    auto tv = receive_timeout(s.a);
    EXPECT_EQ(tv.tv_sec, 0);
    EXPECT_EQ(tv.tv_usec, 0);
  }
  {
    EnvelopeSocketPair s;
    ASSERT_TRUE(write_frame(s.b, R"("Declined")"));  // queued before the challenge goes out
    auto got = send_reauth_challenge(s.a, ReauthChallenge{"abc", 5000, false});
    ASSERT_FALSE(got);
    // A bare string is not valid evidence, so the reply is read but refused as invalid_data.
    EXPECT_EQ(got.error().kind, FrameErrorKind::invalid_data);
  }
  {
    EnvelopeSocketPair s;
    // A ttl of 0 ms is reported as an io error, not as timed_out.
    auto got = send_reauth_challenge(s.a, ReauthChallenge{"abc", 0, false});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, FrameErrorKind::io);
  }
}
