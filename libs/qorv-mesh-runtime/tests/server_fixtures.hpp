// Valid sync-server frames of every kind, as the server would send them;
// the seeds of the decode tables and of the mutation loop.
#pragma once

#include <map>
#include <string>

#include "test_util.hpp"

namespace qorv::mesh::test {

// Wraps the text in double quotes without escaping. The result is valid JSON only for text with no
// quote or backslash, such as the base64 constants passed to it here.
inline std::string q(const std::string& s) { return "\"" + s + "\""; }

// The host id is spliced in unescaped. server_test also repeats this object four times to push the
// welcome candidate list past its limit of three.
inline std::string meet_host_json(const std::string& host_id) {
  return R"({"host_id":")" + host_id +
         R"(","region":"eu","direct_url":"wss://meet-1.example","meet_cdn_url":"wss://cdn.example/m","server_box_pub":)" +
         q(kKey) + R"(,"echo_port":3478})";
}

// Any extra text lands just before the closing brace, so it must start with a comma. A joined_at
// of -1 lets the value test check that negative timestamps decode.
inline std::string member_json(const std::string& addr4 = "100.81.0.20", const std::string& extra = "") {
  return R"({"member_id":)" + q(kMid) + R"(,"credential":)" + q(kCred) +
         R"(,"name":"Den PC","dns":"den-pc","addr4":")" + addr4 +
         R"(","kind":"computer","joined_at":-1,"public_name":false,"exit_on":true)" + extra + "}";
}

// A pending entry of kind phone; DecodedValues checks that this kind survives decoding.
inline std::string pending_json() {
  return R"({"member_id":)" + q(kMid) + R"(,"credential":)" + q(kCred) +
         R"(,"name":"Phone","kind":"phone","requested_at":1700000000})";
}

inline std::string label_box_json() {
  return R"({"from":)" + q(kMid) + R"(,"to":)" + q(kMid) + R"(,"box":)" + q(kBox) + "}";
}

// ends_at is null here, so the decoded grant has no end. The nested label object must decode as
// present.
inline std::string grant_out_json() {
  return R"({"grant_id":)" + q(kGid) + R"(,"exit_member":)" + q(kMid) +
         R"(,"scope":"exit","state":"paused","created_at":1,"ends_at":null,"max_devices":2,"devices":1,"label":)" +
         label_box_json() + "}";
}

// The state text is spliced in unescaped, so a caller can pass any variant name, including ones
// the decoder refuses.
inline std::string grant_in_json(const std::string& state = "active") {
  return R"({"grant_id":)" + q(kGid) + R"(,"exit":{"member_id":)" + q(kMid) + R"(,"mesh_pk":)" + q(kKey) +
         R"(,"note_pk":)" + q(kKey) + R"(,"name":"Gran's router","addr4":"100.90.4.4","kind":"router"},"scope":"exit","state":")" +
         state + R"(","ends_at":1800000000})";
}

inline std::string invite_out_json() {
  return R"({"grant_id":)" + q(kGid) + R"(,"exit_member":)" + q(kMid) +
         R"(,"scope":"device","max_devices":3,"created_at":5,"expires_at":6})";
}

// Returns the members of a map without braces, so the map frame can put its "t" member in front.
// The members text goes between the brackets as given. order lists the same member id twice, and
// the value test expects both entries to survive.
inline std::string map_body(const std::string& members) {
  return R"("generation":9,"members":[)" + members + R"(],"pending":[)" + pending_json() + R"(],"grants_out":[)" +
         grant_out_json() + R"(],"grants_in":[)" + grant_in_json() + R"(],"invites_out":[)" + invite_out_json() +
         R"(],"order":[)" + q(kMid) + "," + q(kMid) + R"(],"direct":true)";
}

// Keyed by the "t" tag of each frame. EveryKindDecodes checks each key against the kind it decodes
// to, and the mutation test uses every entry as a seed.
inline std::map<std::string, std::string> valid_server_frames() {
  std::map<std::string, std::string> f;
  f["challenge"] = R"({"t":"challenge","nonce":)" + q(kKey) + R"(,"worker_pk":)" + q(kKey) + "}";
  f["welcome"] = R"({"t":"welcome","you":{"member_id":)" + q(kMid) +
                 R"(,"state":"admitted","addr4":"100.81.0.20","meshid":"ab12cd","dns":"den-pc"},"meet_candidates":[)" +
                 meet_host_json("meet-1") + R"(],"meet_ticket":)" + q(kTicket) +
                 R"(,"server_time":1700000000,"caps":{"sharing":true,"exit_platforms":["linux","router"]}})";
  f["map"] = R"({"t":"map",)" + map_body(member_json()) + "}";
  // base 9 to generation 10 follows on from the map fixture. pending is null while order is an
  // empty list, so the test can tell an unchanged field from one set to empty.
  f["patch"] = R"({"t":"patch","generation":10,"base":9,"members_removed":[)" + q(kMid) +
               R"(],"pending":null,"order":[],"direct":false})";
  f["presence"] = R"({"t":"presence","member":)" + q(kMid) +
                  R"(,"online":true,"exit":{"on":true},"using_now":3,"same_net":false})";
  f["notes_for_you"] = R"({"t":"notes_for_you","from":)" + q(kMid) + R"(,"box":)" + q(kBox) + R"(,"live":true})";
  f["wake"] = R"({"t":"wake","from":)" + q(kMid) + R"(,"meet_host":"meet-2"})";
  f["admit"] = R"({"t":"admit","add":[{"key":)" + q(kKey) + R"(,"credential":)" + q(kCred) +
               R"(,"role":"guest","scope":"exit","ends_at":null,"lease_until":1700003600,"member_id":)" + q(kMid) +
               R"(,"addr4":"100.82.1.1","grant_id":)" + q(kGid) + R"(}],"remove":[)" + q(kKey) + "]}";
  f["lease"] = R"({"t":"lease","lease_until":1700003600})";
  f["revoked"] = R"({"t":"revoked","grant_id":)" + q(kGid) + "}";
  f["joined"] = R"({"t":"joined","grant_id":)" + q(kGid) + R"(,"kind":"approval_needed"})";
  f["ticket"] = R"({"t":"ticket","ticket":)" + q(kTicket) + "}";
  // "re" comes before "t" here, so decoding this fixture needs a reader that does not depend on
  // member order.
  f["invite"] = R"({"re":12,"t":"invite","grant_id":)" + q(kGid) + R"(,"secret":)" + q(kSecret) +
                R"(,"code":"7Z9Y8X0W","secret_exp":1700086400,"code_exp":1700086400})";
  f["ok"] = R"({"re":3,"t":"ok","grant_id":)" + q(kGid) + "}";
  f["error"] = R"({"re":4,"t":"error","code":"cp.exit_limit","reason":"seniority"})";
  return f;
}

}  // namespace qorv::mesh::test
