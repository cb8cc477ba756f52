// Input a local client may send on purpose or by mistake: every decoder gives
// an error value, never a crash or an exception.
#include <gtest/gtest.h>

#include "qorv-proto/wire.hpp"

using namespace qorv::proto;

namespace {

// Wraps a body in an envelope with a valid id 0, so the body is the only bad part.
std::string env(std::string_view body) { return std::string(R"({"id":0,"body":)") + std::string(body) + "}"; }

}  // namespace

TEST(HostileInput, RequestsGiveCleanErrors) {
  // Includes nesting 1 << 20 and 200000 levels deep, numbers too large, negative or in exponent
  // form where an integer is wanted, one past the largest signed 64-bit value, a duplicate member,
  // a lone surrogate escape, a NUL in the tag, a NUL byte after a complete envelope (28 bytes),
  // and bytes that aren't valid UTF-8.
  std::vector<std::string> bodies = {
      env(std::string(1 << 20, '[')),
      env(std::string(200000, '{')),
      env(R"({"Connect":{"location":)" + std::string(300, '[') + "}}"),
      env(R"({"GetDevicesPage":{"limit":1e400}})"),
      env(R"({"GetDevicesPage":{"limit":99999999999999999999999999999999}})"),
      env(R"({"GetDevicesPage":{"limit":-99999999999999999999999999999999}})"),
      env(R"({"GetDevicesPage":{"limit":1e2}})"),
      env(R"({"Mesh":{"k":"grant_extend","grant_id":"g","ends_at":9223372036854775808}})"),
      env(R"({"Mesh":{"k":"invite_create","exit_member":"m","scope":"exit","days":1,"max_devices":1,"re":-0.0}})"),
      env(R"({"Connect":{"location":"de","hops":"single","hops":"three"}})"),
      env(R"({"Connect":{"location":1,"hops":"single"}})"),
      env(R"({"Connect":{"location":"\ud800","hops":"single"}})"),
      env(R"({"Link":{"account_number":["1"]}})"),
      env(R"({"SetSettings":{"trusted_networks":[1,2,3]}})"),
      env(R"({"SetSettings":{"region":7}})"),
      env(R"({"Mesh":[]})"),
      env(R"({"Mesh":[5]})"),
      env(R"({"Mesh":{"k":null}})"),
      env("\"GetStatus\\u0000\""),
      R"({"id":1.5,"body":"GetStatus"})",
      R"({"id":"0","body":"GetStatus"})",
      R"([0,"GetStatus",1])",
      R"([0])",
      std::string("{\"id\":0,\"body\":\"GetStatus\"}\0", 28),
      std::string("{\"id\":0,\"body\":\"Get\xc3\x28Status\"}"),
  };
  for (const auto& b : bodies) {
    auto r = decode_request_envelope(b);
    EXPECT_FALSE(r) << b.substr(0, 120);
    // EXPECT_FALSE does not stop the test, so error() is read only when decoding really failed.
    if (!r) {
      EXPECT_EQ(r.error().kind, FrameErrorKind::invalid_data);
    }
  }
}

TEST(HostileInput, RepliesAndRecordsGiveCleanErrors) {
  // Each reply carries one ill-typed or out-of-range member, such as one past the 64-bit unsigned
  // range or 1e3 for an integer, and must not decode as a Response.
  const char* texts[] = {
      R"({"Status":{"state":"idle","verdict":"net.idle","uptime_secs":18446744073709551616}})",
      R"({"Status":{"state":"idle","verdict":"net.idle","mtu":1e3}})",
      R"({"Status":{"state":{"degraded":{"net.degraded":{"x":1}}},"verdict":"net.idle"}})",
      R"({"Devices":[{"id":"d","name":"n","platform":"p","is_current":true,"last_seen_day":1e30}]})",
      R"({"Mesh":{"phase":"off","members":[[]],"pending":[],"grants_out":[],"grants_in":[],"order":[],"mode":"exit"}})",
      R"({"Me":{"checked_at":true}})",
      R"({"Addresses":{"network":"wifi","local_v4":"x","local_v6":[],"public_v4":{},"public_v6":{}}})",
      R"({"NumberChange":{"Refused":{"reason":"expired","retry_at":1.5}}})",
  };
  for (const char* t : texts) EXPECT_FALSE(from_text<Response>(t)) << t;
}
