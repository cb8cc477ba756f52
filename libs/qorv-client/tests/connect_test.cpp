#include <gtest/gtest.h>

#include "qorv-client/connect.hpp"
#include "qorv-core/encoding.hpp"
#include "test_keys.hpp"

using namespace qorv::client;
using qorv::client::testing::read_data;

namespace {

// A 32-byte key filled with one byte; key_of(0x11) renders in hex as 64 '1' characters.
std::array<std::uint8_t, 32> key_of(std::uint8_t b) {
  std::array<std::uint8_t, 32> k{};
  k.fill(b);
  return k;
}

// A valid hop for the conversion tests: udp, pq-v1, keepalive 25, both default routes, and the
// pubkey as base64 of key_of(key_byte).
Hop hop(std::string role, std::string endpoint, std::uint8_t key_byte) {
  Hop h;
  h.role = std::move(role);
  h.endpoint = std::move(endpoint);
  h.pubkey = qorv::core::base64_encode(key_of(key_byte));
  h.allowed_ips = {"0.0.0.0/0", "::/0"};
  h.transport = "udp";
  h.psk_mode = "pq-v1";
  h.keepalive = 25;
  return h;
}

// The second hop carries members the reader does not use, such as future_member, and the first has
// null carrier and route_reason, so both must be tolerated.
const std::string kAnswer = R"({
  "session": "s-1", "session_secret": "secret", "expires_at": 1765756800,
  "overlay": {"v4": "10.64.0.2", "v6": "fd00::2"}, "dns": ["10.64.0.1"], "push": {"ws": "wss://push/x"},
  "hops": [
    {"role": "entry", "endpoint": "192.0.2.1:443", "pubkey": "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=",
     "allowed_ips": [], "transport": "udp", "psk_mode": "none", "keepalive": 0, "alt_ports": [443, 8443],
     "via": [{"cc": "SE", "city": "Stockholm"}], "carrier": null, "route_reason": null},
    {"role": "exit", "endpoint": "[2001:db8::7]:51820", "pubkey": "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=",
     "allowed_ips": ["0.0.0.0/0", "::/0"], "transport": "udp", "psk_mode": "pq-v1", "keepalive": 25,
     "wide_dial": true, "trailer_v2": true, "header_mask": true, "carrier": {"url": "https://c/x"}, "fwd": true,
     "future_member": {"a": 1}}
  ],
  "bind": "b", "install": "i", "budget_bytes": 1000
})";

// Always signs with key_of(0x11); on failure it returns an empty string so the line checks that
// follow fail instead of dereferencing an error.
std::string config(const std::vector<Hop>& hops, ChainMode mode, const EngineConfigInputs& in) {
  auto r = connect_answer_to_engine_config(hops, key_of(0x11), mode, in);
  EXPECT_TRUE(r);
  return r ? std::string(r->view()) : std::string();
}

// The line must sit between two newlines, which rules out prefix matches such as padding=24-960,
// but never matches the first line; that one is checked with starts_with.
bool has_line(const std::string& text, const std::string& line) { return text.find("\n" + line + "\n") != std::string::npos; }

}  // namespace

TEST(ConnectAnswer, ReadsTheWholeAnswer) {
  auto c = read_connect_response(kAnswer);
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->overlay.v6, "fd00::2");
  EXPECT_EQ(c->budget_bytes, 1000u);
  ASSERT_EQ(c->hops.size(), 2u);
  EXPECT_FALSE(c->hops[0].carrier);
  EXPECT_EQ(c->hops[0].via.at(0).city, "Stockholm");
  EXPECT_EQ(c->hops[0].alt_ports, (std::vector<std::uint16_t>{443, 8443}));
  EXPECT_EQ(c->hops[1].carrier->url, "https://c/x");
  EXPECT_TRUE(c->hops[1].fwd);
  // Both pickers return pointers into the vector, not copies.
  EXPECT_EQ(exit_hop(c->hops), &c->hops[1]);
  EXPECT_EQ(entry_hop(c->hops), &c->hops[0]);

  // Replaces the first occurrence only; each variant below changes one thing in an otherwise valid
  // answer.
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string s = kAnswer;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // Refused: via as null, keepalive 70000, no bind, a repeated bind, a negative alternative port,
  // a numeric session, dns as null, and text after the object.
  const std::string bad[] = {
      replace(R"("via": [{"cc": "SE", "city": "Stockholm"}])", R"("via": null)"),
      replace(R"("keepalive": 25)", R"("keepalive": 70000)"),
      replace(R"("bind": "b",)", ""),
      replace(R"("bind": "b")", R"("bind": "b", "bind": "c")"),
      replace(R"("alt_ports": [443, 8443])", R"("alt_ports": [443, -1])"),
      replace(R"("session": "s-1")", R"("session": 1)"),
      replace(R"("dns": ["10.64.0.1"])", R"("dns": null)"),
      kAnswer + "x",
  };
  for (const auto& b : bad) EXPECT_FALSE(read_connect_response(b));
}

TEST(ConnectAnswer, HopPicking) {
  std::vector<Hop> only_entries = {hop("entry", "192.0.2.1:1", 1), hop("middle", "192.0.2.2:1", 2)};
  // With no hop named exit, exit_hop returned the last hop here.
  EXPECT_EQ(exit_hop(only_entries), &only_entries[1]);
  std::vector<Hop> only_exits = {hop("exit", "192.0.2.1:1", 1)};
  // entry_hop has no such fallback: with only an exit it gives null, and either picker gives null
  // for no hops.
  EXPECT_EQ(entry_hop(only_exits), nullptr);
  EXPECT_EQ(exit_hop(std::span<const Hop>()), nullptr);
}

TEST(ConnectAnswer, Frames) {
  auto f = read_frame(R"({"t":"budget_low","remaining":5})");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->remaining, 5u);
  EXPECT_FALSE(read_frame(R"({"t":"rev\u006fked"})"));
  EXPECT_FALSE(read_frame(R"({"t":"revoked","reason":"a\"b"})"));
  EXPECT_TRUE(read_frame(R"({"t":"revoked","reason":null,"x":"a\nb"})"));
  // A frame without t is refused.
  EXPECT_FALSE(read_frame(R"({"reason":"x"})"));
}

// The texts below are what the tunnel engine is handed; they are kept as
// files so a change to any line shows up in review. Each answer gives the
// record written out here, and the record renders the text: one hop, two
// hops relayed and forwarded, and the relayed chain with its roads attached
// (the multipath link owns the endpoints then).
TEST(EngineConfig, GoldenTexts) {
  auto c = read_connect_response(kAnswer);
  ASSERT_TRUE(c);
  // The market supplies padding, a 300-second rotation and a PQ PSK requirement for the relayed
  // and forwarded cases.
  Market market;
  market.padding = "64-512";
  market.port_rotation_secs = 300;
  market.pq_psk = true;

  EngineConfig direct;
  direct.obfuscation = "required";
  direct.padding = "24-96";
  direct.peer.public_key = key_of(0x02);
  direct.peer.endpoint = "[2001:db8::7]:51820";
  direct.peer.allowed_ips = {"0.0.0.0/0", "::/0"};
  direct.peer.keepalive = 25;
  direct.peer.trailer_v2 = true;
  direct.peer.header_mask = true;
  direct.peer.rotation_off = true;

  // Relayed keeps the exit as endpoint, adds the entry as relay_endpoint, and takes padding, dial
  // memory and the PSK requirement from the inputs; rotation stays off.
  EngineConfig relayed = direct;
  relayed.padding = "64-512";
  relayed.dial_memory = "v1;good:443@20400;bad:;ho:0";
  relayed.pq_psk_required = true;
  relayed.peer.relay_endpoint = "192.0.2.1:443";

  // Forwarded dials the entry directly with its alternative ports as candidates, and rotation
  // turns on because the third input is true and the exit has wide_dial.
  EngineConfig forwarded = direct;
  forwarded.padding = "64-512";
  forwarded.port_rotation_secs = 300;
  forwarded.pq_psk_required = true;
  forwarded.peer.endpoint = "192.0.2.1:443";
  forwarded.peer.candidate_ports = {443, 8443};
  forwarded.peer.rotation_off = false;

  // The roads record has no case that builds it from the answer; it is only rendered, with both
  // endpoints cleared.
  EngineConfig roads = relayed;
  roads.peer.endpoint.reset();
  roads.peer.relay_endpoint.reset();

  struct Case {
    const char* name;
    ChainMode mode;
    EngineConfigInputs inputs;
    const EngineConfig* record;
    const char* golden;
  };
  const Case cases[] = {
      {"one hop", ChainMode::Direct, {}, &direct, "engine_config/direct_no_market.conf"},
      {"two hops relayed", ChainMode::Relayed, {&market, "v1;good:443@20400;bad:;ho:0", false}, &relayed,
       "engine_config/relayed_market.conf"},
      {"two hops forwarded", ChainMode::Forwarded, {&market, std::nullopt, true}, &forwarded,
       "engine_config/forwarded_rotation.conf"},
  };
  for (const auto& k : cases) {
    // First the record is compared field by field, then the one-call text is compared with the
    // golden file.
    auto made = engine_config_of(c->hops, k.mode, k.inputs);
    ASSERT_TRUE(made) << k.name;
    EXPECT_EQ(*made, *k.record) << k.name;
    EXPECT_EQ(config(c->hops, k.mode, k.inputs), read_data(k.golden)) << k.name;
  }
  const std::pair<const EngineConfig*, const char*> texts[] = {
      {&direct, "engine_config/direct_no_market.conf"},
      {&relayed, "engine_config/relayed_market.conf"},
      {&forwarded, "engine_config/forwarded_rotation.conf"},
      {&roads, "engine_config/relayed_market_roads.conf"},
  };
  for (const auto& [record, golden] : texts) {
    // Each record is rendered on its own, so the golden files pin the renderer apart from the
    // conversion.
    auto text = render_engine_config(*record, key_of(0x11));
    ASSERT_TRUE(text) << golden;
    EXPECT_EQ(text->view(), read_data(golden)) << golden;
  }

  // A record made by hand goes through the same line checks.
  EngineConfig broken = direct;
  // A newline in a hand-set endpoint is refused with CpBadRequest instead of writing a second
  // line.
  broken.peer.endpoint = "192.0.2.9:51820\npublic_key=00";
  EXPECT_EQ(render_engine_config(broken, key_of(0x11)).error(), ClientReasonCode::CpBadRequest);
  broken = direct;
  broken.dial_memory = "v1\r";
  EXPECT_FALSE(render_engine_config(broken, key_of(0x11)));
}

TEST(EngineConfig, ConversionRules) {
  std::vector<Hop> single = {hop("exit", "192.0.2.9:51820", 2)};
  // A single exit hop in relayed mode: no relay line.
  auto t = config(single, ChainMode::Relayed, {});
  // With a single exit there is no entry to relay through, so relayed mode writes only the exit's
  // endpoint.
  EXPECT_TRUE(has_line(t, "endpoint=192.0.2.9:51820"));
  EXPECT_EQ(t.find("relay_endpoint="), std::string::npos);
  EXPECT_TRUE(has_line(t, "padding=24-96"));
  EXPECT_TRUE(has_line(t, "port_rotation_interval=off"));
  EXPECT_TRUE(has_line(t, "pq_psk=off"));
  // The text ends with an empty line, and the private key is the first line.
  EXPECT_TRUE(t.ends_with("\n\n"));
  EXPECT_TRUE(t.starts_with("private_key=" + std::string(64, '1') + "\n"));

  Market m;
  // Each of these falls back to 24-96: a reversed range, empty, non-numeric, three parts, 9069 as
  // the upper bound or alone, and values carrying a line break.
  for (const char* p : {"96-24", "", "abc", "1-2-3", "100-9069", "9069", "24-96\nprivate_key=00", "32\r"}) {
    m.padding = p;
    EXPECT_TRUE(has_line(config(single, ChainMode::Direct, {&m, {}, false}), "padding=24-96")) << p;
  }
  // Accepted values are written exactly as given, spaces included; 9068 is the largest bound that
  // passes.
  for (const char* p : {"32", " 10 - 20 ", "9068", "0-9068"}) {
    m.padding = p;
    EXPECT_TRUE(has_line(config(single, ChainMode::Direct, {&m, {}, false}), std::string("padding=") + p)) << p;
  }

  // The obfuscation mode: the market's when it names one, else required.
  EXPECT_TRUE(has_line(config(single, ChainMode::Direct, {}), "obfuscation=required"));
  // The mode is trimmed and lower-cased (" OFF " to off, "Auto" to auto); unknown words and a
  // value with a line break become required.
  const std::pair<const char*, const char*> modes[] = {
      {"", "required"},     {"off", "off"},           {" OFF ", "off"}, {"Auto", "auto"},
      {"force", "required"}, {"on", "required"},     {"plain", "required"},
      {"off\nprivate_key=00", "required"},
  };
  for (const auto& [given, written] : modes) {
    m.obfuscation = given;
    auto text = config(single, ChainMode::Direct, {&m, {}, false});
    EXPECT_TRUE(has_line(text, std::string("obfuscation=") + written)) << given << "\n" << text;
    EXPECT_EQ(text.find("obfuscation=", text.find("obfuscation=") + 1), std::string::npos) << given;
  }
  m.obfuscation.clear();

  // Rotation in direct mode with a wide-dial exit.
  single[0].wide_dial = true;
  m.port_rotation_secs = 300;
  // Direct mode rotates when the market gives an interval, the exit has wide_dial and the third
  // input is true.
  t = config(single, ChainMode::Direct, {&m, {}, true});
  EXPECT_TRUE(has_line(t, "port_rotation_interval=300s"));
  EXPECT_EQ(t.find("port_rotation_interval=off"), std::string::npos);

  // Forwarded: candidate list from the entry's port and alternatives.
  std::vector<Hop> chain = {hop("entry", "192.0.2.1:443", 1), hop("exit", "192.0.2.2:51820", 2)};
  chain[1].wide_dial = true;
  // The entry's port and its alternatives form the candidates with duplicates removed, so {443,
  // 8443, 443} gives 443,8443.
  chain[0].alt_ports = {443, 8443, 443};
  t = config(chain, ChainMode::Forwarded, {&m, {}, true});
  EXPECT_TRUE(has_line(t, "candidate_ports=443,8443"));
  EXPECT_TRUE(has_line(t, "endpoint=192.0.2.1:443"));
  EXPECT_TRUE(has_line(t, "port_rotation_interval=300s"));
  // A zero among the alternatives drops the candidate list, and rotation falls back to off with
  // it.
  chain[0].alt_ports = {443, 0};
  t = config(chain, ChainMode::Forwarded, {&m, {}, true});
  EXPECT_EQ(t.find("candidate_ports="), std::string::npos);
  EXPECT_EQ(t.find("port_rotation_interval=300s"), std::string::npos);
  EXPECT_TRUE(has_line(t, "port_rotation_interval=off"));

  chain[1].keepalive = 0;
  // In direct mode the exit's keepalive is used, and 0 is written as 0, not left out.
  EXPECT_TRUE(has_line(config(chain, ChainMode::Direct, {}), "persistent_keepalive_interval=0"));
}

// A catalogue's rotation interval is any signed 64-bit number: one the
// engine cannot count in milliseconds is refused before it is written,
// while a negative one only leaves rotation off.
TEST(EngineConfig, ARotationIntervalBeyondTheEnginesCountIsRefused) {
  std::vector<Hop> single = {hop("exit", "192.0.2.2:51820", 2)};
  single[0].wide_dial = true;
  Market m;
  const struct {
    std::int64_t secs;
    const char* line;  // none: refused
  } cases[] = {
      {300, "port_rotation_interval=300s"},
      {std::numeric_limits<std::int64_t>::max() / 1000, "port_rotation_interval=9223372036854775s"},
      {std::numeric_limits<std::int64_t>::max() / 1000 + 1, nullptr},
      {std::numeric_limits<std::int64_t>::max(), nullptr},
      {-1, "port_rotation_interval=off"},
      {std::numeric_limits<std::int64_t>::min(), "port_rotation_interval=off"},
  };
  for (const auto& c : cases) {
    m.port_rotation_secs = c.secs;
    auto text = connect_answer_to_engine_config(single, key_of(1), ChainMode::Direct, {&m, {}, true});
    if (!c.line) {
      EXPECT_EQ(text.error(), ClientReasonCode::CpBadRequest) << c.secs;
      continue;
    }
    ASSERT_TRUE(text) << c.secs;
    EXPECT_TRUE(has_line(std::string(text->view()), c.line)) << c.secs;
  }
  // The value is not used when the user turned rotation off.
  m.port_rotation_secs = std::numeric_limits<std::int64_t>::max();
  // With the third input false the interval is never converted, so even the int64 maximum passes.
  EXPECT_TRUE(connect_answer_to_engine_config(single, key_of(1), ChainMode::Direct, {&m, {}, false}));
}

// Nothing from an answer can add a line: every value is checked first, and
// the writer refuses line breaks itself.
TEST(EngineConfig, UnsafeAnswersFailWithACode) {
  // Checks that the conversion fails and that the code is CpBadRequest, not only that it fails.
  auto fails = [](std::vector<Hop> hops, ChainMode mode, EngineConfigInputs in = {}) {
    auto r = connect_answer_to_engine_config(hops, key_of(1), mode, in);
    return !r && r.error() == ClientReasonCode::CpBadRequest;
  };
  auto exit = hop("exit", "192.0.2.9:51820", 2);
  // An answer with no hops has no exit and is refused.
  EXPECT_TRUE(fails({}, ChainMode::Direct));
  // Refused keys: one too short, one that is not base64, and one that lacks its final padding
  // character.
  for (const char* key : {"AgI=", "not base64", "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI"}) {
    auto h = exit;
    h.pubkey = key;
    EXPECT_TRUE(fails({h}, ChainMode::Direct)) << key;
  }
  // Endpoints must be IP literals with a port from 1 to 65535 written plainly; host names, a
  // missing port, 0, 65536, +1, unbracketed or port-less IPv6, bracketed IPv4, a zone id, a
  // three-part IPv4 address and line breaks are all refused.
  for (const char* ep : {"vpn.example.net:51820", "192.0.2.9", "192.0.2.9:0", "192.0.2.9:65536", "192.0.2.9:+1",
                         "2001:db8::1:51820", "[2001:db8::1]", "[192.0.2.9]:1", "192.0.2.9:51820\npublic_key=00",
                         "192.0.2.9:51820\r", "[fe80::1%eth0]:1", "1.2.3:4"}) {
    auto h = exit;
    h.endpoint = ep;
    EXPECT_TRUE(fails({h}, ChainMode::Direct)) << ep;
  }
  // Each allowed IP needs a prefix in range for its family (up to 32 or 128), written plainly
  // after one slash; a bad entry fails the hop even next to a good one.
  for (const char* ip : {"0.0.0.0", "0.0.0.0/33", "::/129", "10.0.0.0/8/8", "10.0.0.0/+8", "host/32",
                         "10.0.0.0/8\nallowed_ip=0.0.0.0/0", "10.0.0.0/ 8"}) {
    auto h = exit;
    h.allowed_ips = {"10.0.0.0/8", ip};
    EXPECT_TRUE(fails({h}, ChainMode::Direct)) << ip;
  }
  // The entry's endpoint is checked when it is used.
  auto entry = hop("entry", "entry.example.net:443", 1);
  EXPECT_TRUE(fails({entry, exit}, ChainMode::Relayed));
  EXPECT_TRUE(fails({entry, exit}, ChainMode::Forwarded));
  EXPECT_FALSE(fails({entry, exit}, ChainMode::Direct));
  // Dial memory with a newline, a carriage return, an embedded NUL (hence the explicit length 4)
  // or the byte 0x7f is refused.
  for (std::string dm : {std::string("v1\n"), std::string("v1\rx"), std::string("v1\0x", 4), std::string("\x7f")})
    EXPECT_TRUE(fails({exit}, ChainMode::Direct, {nullptr, dm, false}));

  // Other dial memory passes through verbatim, including empty fields.
  auto ok = connect_answer_to_engine_config(std::vector<Hop>{exit}, key_of(1), ChainMode::Direct,
                                            {nullptr, "v2;good:;bad:;ho:0;mtu:", false});
  ASSERT_TRUE(ok);
  EXPECT_TRUE(has_line(std::string(ok->view()), "dial_memory=v2;good:;bad:;ho:0;mtu:"));
  auto v6 = exit;
  v6.endpoint = "[2001:db8::1]:443";
  // An IPv6 endpoint in brackets is accepted, and allowed IPs may mix both families.
  v6.allowed_ips = {"2001:db8::/32", "192.0.2.0/24"};
  EXPECT_FALSE(fails({v6}, ChainMode::Direct));
}

TEST(EngineConfig, TextWriterRefusesLineBreaks) {
  EngineConfigText t;
  // An empty value is fine, so dial_memory= can be written.
  EXPECT_TRUE(t.line("listen_port", "0"));
  EXPECT_TRUE(t.line("dial_memory", ""));
  // Values with a newline, carriage return or NUL, and keys with a newline, an equals sign or no
  // characters, are refused, and a refused line adds nothing to the text.
  EXPECT_FALSE(t.line("a", "b\nc=d"));
  EXPECT_FALSE(t.line("a", "b\rc"));
  EXPECT_FALSE(t.line("a", std::string("b\0c", 3)));
  EXPECT_FALSE(t.line("a\n", "b"));
  EXPECT_FALSE(t.line("a=b", "c"));
  EXPECT_FALSE(t.line("", "c"));
  // finish() appends the closing empty line after the accepted lines.
  EXPECT_EQ(std::move(t).finish().view(), "listen_port=0\ndial_memory=\n\n");
}

// The mesh's lines: the order of a whole text, a removal, and what the
// renderer refuses (a value that breaks a line, an identity without its key).
TEST(EngineConfig, MeshLines) {
  EngineMeshPeer peer;
  peer.public_key.fill(0xab);
  peer.allowed_ips = {"100.80.1.5/32"};
  peer.relay_port = 40123;
  peer.exit_serve = true;
  peer.pq_psk = "respond";
  peer.keepalive = 25;
  EngineMeshPeer gone;
  gone.public_key.fill(0x01);
  gone.remove = true;
  gone.allowed_ips = {"100.80.1.6/32"};
  EngineMeshConfig config;
  // clear_identity first writes an empty mesh_private_key line, before the default route and the
  // new key.
  config.clear_identity = true;
  config.default_route = false;
  config.identity = true;
  config.listen_port = 41001;
  config.peers = {peer, gone};
  std::array<std::uint8_t, 32> key{};
  // One non-zero leading byte renders as "0f" followed by 62 zeros.
  key[0] = 0x0f;
  // Peers are written in order; the removed peer gets only its key, identity and remove=true, and
  // its allowed IPs are left out.
  auto text = render_engine_mesh_config(config, key);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->view(), "mesh_private_key=\nmesh_default_route=false\nmesh_private_key=0f" + std::string(62, '0') +
                              "\nmesh_listen_port=41001\npublic_key=" +
                              "abababababababababababababababababababababababababababababababab"
                              "\nidentity=mesh\nallowed_ip=100.80.1.5/32\nendpoint=\n"
                              "relay_endpoint=127.0.0.1:40123\nexit_serve=true\npq_psk=respond\n"
                              "persistent_keepalive_interval=25\npublic_key=" +
                              "0101010101010101010101010101010101010101010101010101010101010101"
                              "\nidentity=mesh\nremove=true\n");

  // With identity set, rendering without a private key is refused.
  EXPECT_FALSE(render_engine_mesh_config(config)) << "the identity needs its key";
  config.identity = false;
  EXPECT_TRUE(render_engine_mesh_config(config));
  // A line break in a peer's endpoint is refused as well.
  config.peers[0].endpoint = "192.0.2.1:1\nremove=true";
  EXPECT_FALSE(render_engine_mesh_config(config));
}
