// What each command sends and prints for each kind of answer, through
// run_command with a scripted daemon in place of the socket.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "command.hpp"
#include "format.hpp"

namespace qorv::ctl {
namespace {

// Builds an expected command; fields the command does not use stay at their defaults.
CtlCommand make_reply_cmd(CommandKind k, std::optional<std::string> loc = std::nullopt,
                    proto::HopChoice hops = proto::HopChoice::automatic, SettingChange ch = {}) {
  CtlCommand c;
  c.kind = k;
  c.location = std::move(loc);
  c.hops = hops;
  c.change = ch;
  return c;
}

using proto::ReasonCode;
using proto::Request;
using proto::Response;
namespace rs = proto::response;
namespace rq = proto::request;
using K = proto::SessionPhase::Kind;

// Answers requests in order from a script and records what was sent.
struct ScriptedDaemon {
  // Answers are consumed front first, one per request, and sent records every request in order,
  // including the one that finds the script empty.
  std::vector<IpcResult> answers;
  std::vector<Request> sent;
  std::map<std::string, std::string> env;

  struct Result {
    int code;
    std::string out, err;
  };

  // The env hook reads this daemon's variables through the function-local static current, set at
  // the start of every run, while call captures this directly.
  Result run(const CtlCommand& cmd, bool json) {
    static ScriptedDaemon* current = nullptr;
    current = this;
    Runtime rt;
    rt.call = [this](const Request& r) -> IpcResult {
      sent.push_back(r);
      // Running out of answers gives a transport error, so a command that sends more requests than
      // scripted fails like a missing daemon rather than crashing.
      if (answers.empty()) return std::unexpected(TransportError{"script exhausted"});
      auto a = answers.front();
      answers.erase(answers.begin());
      return a;
    };
    rt.env = [](const char* name) -> std::optional<std::string> {
      auto it = current->env.find(name);
      if (it == current->env.end()) return std::nullopt;
      return it->second;
    };
    Output o;
    int code = run_command(cmd, json, rt, o);
    return {code, o.out, o.err};
  }
};

CtlCommand cmd(CommandKind kind) { return make_reply_cmd(kind); }

// A connected status with every optional field set. 3725 s prints as 1h 2m 5s, and an evidence age
// of 12999 ms prints as 12s, so ages are cut to whole seconds.
proto::Status sample_status() {
  proto::Status s;
  s.state = proto::SessionPhase::of(K::Connected);
  s.exit_city = "Berlin";
  s.uptime_secs = 3725;
  s.verdict = ReasonCode::NetWorking;
  s.location = "de";
  proto::Truth t;
  t.headline = proto::TruthHeadline::protected_;
  t.proof = {proto::ProofPhase::proven, 3, 4, 12999, true, false};
  t.offer_switch = true;
  s.truth = t;
  s.smart = true;
  return s;
}

TEST(ReplyPrinting, StatusTextAndJson) {
  ScriptedDaemon d;
  d.answers = {Response(rs::Status{sample_status()})};
  auto r = d.run(cmd(CommandKind::Status), false);
  EXPECT_EQ(r.code, 0);
  // The text form has no location line, while the JSON form carries location. JSON reason is null
  // because the connected phase has no code.
  EXPECT_EQ(r.out,
            "state: connected\nexit: Berlin\nuptime: 1h 2m 5s\nverdict: net.working\nsmart: true\n"
            "truth: protected (verified both ways 12s ago, 3/4, backup)\noffer_switch: true\n");
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(d.sent.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<rq::GetStatus>(d.sent[0].as_variant()));

  d.answers = {Response(rs::Status{sample_status()})};
  r = d.run(cmd(CommandKind::Status), true);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            R"J({"exit_city":"Berlin","location":"de","reason":null,"smart":true,"state":"connected",)J"
            R"J("truth":{"answered":3,"line":"protected (verified both ways 12s ago, 3/4, backup)",)J"
            R"J("offer_switch":true,"proof_phase":"proven","sent":4},"uptime_secs":3725,"verdict":"net.working"})J"
            "\n");
}

// A failed phase with a code and no exit city or uptime: text omits those lines, and JSON gives
// them as null.
TEST(ReplyPrinting, StatusFailedPhaseWithoutOptionalFields) {
  proto::Status s;
  s.state = proto::SessionPhase::with_code(K::Failed, ReasonCode::CpUnreachable);
  s.verdict = ReasonCode::NetIdle;
  ScriptedDaemon d;
  d.answers = {Response(rs::Status{s}), Response(rs::Status{s})};
  auto r = d.run(cmd(CommandKind::Status), false);
  EXPECT_EQ(r.out, "state: failed (cp.unreachable)\nverdict: net.idle\n");
  r = d.run(cmd(CommandKind::Status), true);
  EXPECT_EQ(r.out,
            R"J({"exit_city":null,"reason":"cp.unreachable","state":"failed (cp.unreachable)","uptime_secs":null,)J"
            R"J("verdict":"net.idle"})J"
            "\n");
}

TEST(ReplyPrinting, Helpers) {
  // Under 60 s only seconds are shown, up to 3599 s minutes and seconds, and from 3600 s all three
  // parts. Hours are never folded into days: 90061 s is 25h 1m 1s.
  EXPECT_EQ(duration_text(0), "0s");
  EXPECT_EQ(duration_text(59), "59s");
  EXPECT_EQ(duration_text(60), "1m 0s");
  EXPECT_EQ(duration_text(3599), "59m 59s");
  EXPECT_EQ(duration_text(3600), "1h 0m 0s");
  EXPECT_EQ(duration_text(90061), "25h 1m 1s");

  EXPECT_EQ(phase_text(proto::SessionPhase::of(K::Reasserting)), "reasserting");
  EXPECT_EQ(phase_text(proto::SessionPhase::with_code(K::Degraded, ReasonCode::NetDegraded)), "degraded (net.degraded)");
  EXPECT_EQ(phase_text(proto::SessionPhase::with_code(K::Blocked, ReasonCode::NetInterference)),
            "blocked (net.interference)");
  EXPECT_EQ(phase_text(proto::SessionPhase::with_code(K::Revoked, ReasonCode::SessionRevoked)),
            "revoked (session.revoked)");

  proto::Truth t;
  t.headline = proto::TruthHeadline::protected_;
  t.proof.answered = 3;
  t.proof.sent = 3;
  // Without an evidence age the time part reads "just now"; 999 ms rounds down to 0s.
  EXPECT_EQ(truth_text(t), "protected (verified both ways just now ago, 3/3, direct)");
  t.proof.evidence_age_ms = 999;
  EXPECT_EQ(truth_text(t), "protected (verified both ways 0s ago, 3/3, direct)");
  t.headline = proto::TruthHeadline::needs_you;
  // needs_you shows the told reason in parentheses, or "unknown" when none is set.
  EXPECT_EQ(truth_text(t), "not getting through (unknown)");
  t.told = ReasonCode::CpDnsBlocked;
  EXPECT_EQ(truth_text(t), "not getting through (cp.dns_blocked)");
  t.headline = proto::TruthHeadline::connecting;
  t.caption = proto::TruthCaption::reaching;
  // Captions appear in parentheses; with no caption, reconnecting reads "settled", and
  // waiting_for_network has no parenthesis at all.
  EXPECT_EQ(truth_text(t), "connecting (reaching the server)");
  t.headline = proto::TruthHeadline::reconnecting;
  t.caption = proto::TruthCaption::none;
  EXPECT_EQ(truth_text(t), "reconnecting (settled)");
  t.headline = proto::TruthHeadline::waiting_for_network;
  EXPECT_EQ(truth_text(t), "waiting for network");
  EXPECT_EQ(caption_text(proto::TruthCaption::resume_on_own), "resuming on its own");
  EXPECT_EQ(caption_text(proto::TruthCaption::rechecking), "re-checking");
}

// decode_base64 skips spaces and CR/LF, accepts missing padding and an = inside the text, and
// decodes empty input to an empty result. The - and _ characters are refused.
TEST(ReplyPrinting, DecodeBase64) {
  auto text = [](std::string_view b64) -> std::optional<std::string> {
    auto bytes = decode_base64(b64);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
  };
  EXPECT_EQ(text("aGVsbG8gd29ybGQ="), "hello world");
  EXPECT_EQ(text("aGVs\nbG8g\r\nd29y bGQ=\n"), "hello world");
  EXPECT_EQ(text("aGVsbG8gd29ybGQ"), "hello world");
  EXPECT_EQ(text("YQ=="), "a");
  EXPECT_EQ(text("Y=Q=="), "a");
  EXPECT_EQ(text(""), "");
  EXPECT_EQ(text("+/+/"), "\xfb\xff\xbf");
  // A lone final value gives one byte: its six bits and two zero bits.
  EXPECT_EQ(text("YWJjZ"), "abc\x64");
  EXPECT_EQ(text("aGVs-bG8"), std::nullopt);
  EXPECT_EQ(text("aGVs_bG8"), std::nullopt);
}

// C and POSIX values are skipped, and the next variable decides. LC_ADDRESS is consulted before
// LANG. The region must be two letters after an underscore and is uppercased, so de_de gives DE.
// Encoding and @modifier suffixes are dropped. A bare language, a numeric region such as 419, and
// C1 all give no region.
TEST(ReplyPrinting, RegionFromLocale) {
  struct Row {
    std::map<std::string, std::string> env;
    std::optional<std::string> region;
  };
  const std::vector<Row> rows = {
      {{{"LANG", "de_DE.UTF-8"}}, "DE"},
      {{{"LANG", "de_de"}}, "DE"},
      {{{"LANG", "en"}}, std::nullopt},
      {{{"LANG", "C.UTF-8"}}, std::nullopt},
      {{{"LANG", "sr_RS@latin"}}, "RS"},
      {{{"LANG", "es_419.UTF-8"}}, std::nullopt},
      {{{"LANG", "ab_C1"}}, std::nullopt},
      {{{"LC_ALL", "C"}, {"LANG", "fr_FR.UTF-8"}}, "FR"},
      {{{"LC_ALL", "POSIX"}, {"LC_ADDRESS", "pt_BR.UTF-8"}, {"LANG", "fr_FR"}}, "BR"},
      // The first variable not skipped decides, even when it gives nothing.
      {{{"LC_ADDRESS", "en"}, {"LANG", "fr_FR"}}, std::nullopt},
      {{{"LC_ALL", "xx_\xff\xfe"}, {"LANG", "it_IT"}}, "IT"},
      {{}, std::nullopt},
  };
  // A static pointer, reset for every row, lets the captureless lambda passed to
  // region_from_locale reach the row's variables.
  static const std::map<std::string, std::string>* env = nullptr;
  for (const auto& row : rows) {
    env = &row.env;
    auto got = region_from_locale([](const char* name) -> std::optional<std::string> {
      auto it = env->find(name);
      if (it == env->end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(got, row.region) << (row.env.count("LANG") ? row.env.at("LANG") : "");
  }
}

// Kill switch on, a non-default auto-connect mode, every list filled, and region NL, so each
// settings line and the forcing rule show up.
proto::TunnelSettings sample_settings() {
  proto::TunnelSettings s;
  s.kill_switch = true;
  s.on_demand = proto::OnDemand::untrusted_wifi;
  s.trusted_networks = {"home", "office"};
  s.dns = proto::DnsChoice::ad_guard_family;
  s.custom_dns = {"10.0.0.53"};
  s.allow_local_network = false;
  s.block_ipv6 = true;
  s.port_rotation = false;
  s.split_tunnel_exclude = {"/usr/bin/steam"};
  s.start_with_os = true;
  s.region = "NL";
  s.routing.network_aware = false;
  return s;
}

TEST(ReplyPrinting, Settings) {
  ScriptedDaemon d;
  d.answers = {Response(rs::Settings{sample_settings()}), Response(rs::Settings{sample_settings()})};
  auto r = d.run(cmd(CommandKind::Settings), false);
  EXPECT_EQ(r.code, 0);
  // With the kill switch on, auto-connect prints as always and names the saved mode. Empty lists
  // print no text line, but appear in JSON as [].
  EXPECT_EQ(r.out,
            "kill-switch: on\nallow-lan: off\nblock-ipv6: on\nport-rotation: off\n"
            "auto-connect: always (forced by the kill switch; saved: untrusted-wifi)\ndns: adguard-family\n"
            "custom-dns: 10.0.0.53\ntrusted-networks: home, office\nsplit-tunnel-exclude: /usr/bin/steam\n"
            "start-with-os: on\n");
  r = d.run(cmd(CommandKind::Settings), true);
  EXPECT_EQ(r.out,
            R"J({"allow_lan":false,"auto_connect":"always","auto_connect_saved":"untrusted-wifi","block_ipv6":true,)J"
            R"J("custom_dns":["10.0.0.53"],"dns":"adguard-family","kill_switch":true,"port_rotation":false,)J"
            R"J("split_tunnel_exclude":["/usr/bin/steam"],"start_with_os":true,"trusted_networks":["home","office"]})J"
            "\n");

  // Defaults print allow-lan and port-rotation on and all other switches off.
  proto::TunnelSettings plain;  // defaults: empty lists print no line
  d.answers = {Response(rs::Settings{plain}), Response(rs::Settings{plain})};
  r = d.run(cmd(CommandKind::Settings), false);
  EXPECT_EQ(r.out,
            "kill-switch: off\nallow-lan: on\nblock-ipv6: off\nport-rotation: on\nauto-connect: never\n"
            "dns: automatic\nstart-with-os: off\n");
  r = d.run(cmd(CommandKind::Settings), true);
  EXPECT_EQ(r.out,
            R"J({"allow_lan":true,"auto_connect":"never","auto_connect_saved":"never","block_ipv6":false,)J"
            R"J("custom_dns":[],"dns":"automatic","kill_switch":false,"port_rotation":true,)J"
            R"J("split_tunnel_exclude":[],"start_with_os":false,"trusted_networks":[]})J"
            "\n");
}

// set reads the whole record, changes one field and writes it all back in a second request. The
// region comes from LANG (pt_BR gives BR, replacing NL).
TEST(ReplyPrinting, SetReadsChangesOneFieldAndWritesBack) {
  ScriptedDaemon d;
  d.env = {{"LANG", "pt_BR.UTF-8"}};
  d.answers = {Response(rs::Settings{sample_settings()}), Response(rs::Ok{})};
  CtlCommand set = make_reply_cmd(CommandKind::Set, std::nullopt, proto::HopChoice::automatic, {SettingKey::PortRotation, true, {}});
  auto r = d.run(set, false);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "settings updated\n");
  ASSERT_EQ(d.sent.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<rq::GetSettings>(d.sent[0].as_variant()));
  auto want = sample_settings();
  want.port_rotation = true;
  want.region = "BR";
  ASSERT_TRUE(std::holds_alternative<rq::SetSettings>(d.sent[1].as_variant()));
  EXPECT_EQ(std::get<rq::SetSettings>(d.sent[1].as_variant()).value, want);

  // A locale without a region clears the stored one.
  d.sent.clear();
  d.env = {{"LANG", "C.UTF-8"}};
  d.answers = {Response(rs::Settings{sample_settings()}), Response(rs::Ok{})};
  // An auto-connect change writes the mode into on_demand; the on/off flag is ignored for that
  // key.
  set.change = {SettingKey::AutoConnect, false, proto::OnDemand::always};
  r = d.run(set, true);
  EXPECT_EQ(r.out, "{\"action\":\"settings updated\",\"ok\":true}\n");
  want = sample_settings();
  want.on_demand = proto::OnDemand::always;
  want.region = std::nullopt;
  ASSERT_EQ(d.sent.size(), 2u);
  EXPECT_EQ(std::get<rq::SetSettings>(d.sent[1].as_variant()).value, want);
}

// An answer of the wrong kind to the first read exits 1 and nothing more is sent. A transport
// failure exits 3 with ne.service_unavailable in JSON. A refused write exits 1 with its reason
// code on stderr.
TEST(ReplyPrinting, SetStopsAfterAFailedOrWrongFirstAnswer) {
  CtlCommand set = make_reply_cmd(CommandKind::Set, std::nullopt, proto::HopChoice::automatic, {SettingKey::KillSwitch, true, {}});
  ScriptedDaemon d;
  d.answers = {Response(rs::Ok{})};
  auto r = d.run(set, false);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "qorvctl: unexpected response from qorv-service: Ok\n");
  EXPECT_EQ(d.sent.size(), 1u);

  d.sent.clear();
  d.answers = {std::unexpected(TransportError{"qorv-service did not answer in time"})};
  r = d.run(set, true);
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.err, R"J({"detail":"qorv-service did not answer in time","error":"ne.service_unavailable"})J"
                   "\n");
  EXPECT_EQ(d.sent.size(), 1u);

  // The write itself refused.
  d.sent.clear();
  // An empty Settings answer is enough for set to go on and send the write.
  d.answers = {Response(rs::Settings{}), Response(rs::Error{ReasonCode::CpInternal})};
  r = d.run(set, false);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "qorvctl: cp.internal\n");
  EXPECT_EQ(d.sent.size(), 2u);
}

TEST(ReplyPrinting, ConnectDisconnectAndFailures) {
  ScriptedDaemon d;
  // connect sends the location and hop choice exactly as given. Its Ok answer prints "connecting",
  // and disconnect's prints "disconnecting".
  CtlCommand connect = make_reply_cmd(CommandKind::Connect, "de", proto::HopChoice::single);
  d.answers = {Response(rs::Ok{})};
  auto r = d.run(connect, false);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "connecting\n");
  ASSERT_EQ(d.sent.size(), 1u);
  EXPECT_EQ(d.sent[0], Request(rq::Connect{.location = "de", .hops = proto::HopChoice::single}));

  d.answers = {Response(rs::Ok{})};
  r = d.run(cmd(CommandKind::Disconnect), true);
  EXPECT_EQ(r.out, "{\"action\":\"disconnecting\",\"ok\":true}\n");

  d.answers = {Response(rs::Error{ReasonCode::CpNoCandidate})};
  r = d.run(connect, false);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "qorvctl: cp.no_candidate\n");
  d.answers = {Response(rs::Error{ReasonCode::CpNoCandidate})};
  r = d.run(connect, true);
  EXPECT_EQ(r.err, "{\"error\":\"cp.no_candidate\"}\n");

  // A connect answered with the wrong kind exits 1; in JSON the error is ne.settings_rejected with
  // the reply shown in the detail.
  d.answers = {Response(rs::Log{"x"})};
  r = d.run(connect, true);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, R"J({"detail":"unexpected response from qorv-service: Log(\"x\")","error":"ne.settings_rejected"})J"
                   "\n");

  // No location: nothing is sent.
  d.sent.clear();
  // run_command itself refuses a connect without a location with exit 2, even in JSON mode, and
  // the message stays plain text.
  r = d.run(cmd(CommandKind::Connect), true);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "qorvctl: connect needs a location (see `qorvctl status` or the app's location list)\n");
  EXPECT_TRUE(d.sent.empty());
}

// diag decodes the base64 bundle and prints the text as it is, with no newline added; JSON carries
// both the base64 and the decoded text.
TEST(ReplyPrinting, DiagnosticsAndLog) {
  ScriptedDaemon d;
  d.answers = {Response(rs::Diagnostics{"cmVwb3J0\nOiBvaw=="})};
  auto r = d.run(cmd(CommandKind::Diag), false);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "report: ok");
  d.answers = {Response(rs::Diagnostics{"cmVwb3J0\nOiBvaw=="})};
  r = d.run(cmd(CommandKind::Diag), true);
  EXPECT_EQ(r.out, R"J({"base64":"cmVwb3J0\nOiBvaw==","decoded":"report: ok"})J"
                   "\n");
  // Not base64, and base64 of bytes that are not UTF-8: shown raw, exit 0.
  for (std::string bad : {"no*base64", "//79"}) {
    d.answers = {Response(rs::Diagnostics{bad})};
    r = d.run(cmd(CommandKind::Diag), false);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "(undecodable bundle, showing raw base64)\n" + bad + "\n");
    d.answers = {Response(rs::Diagnostics{bad})};
    r = d.run(cmd(CommandKind::Diag), true);
    EXPECT_EQ(r.out, "{\"base64\":\"" + bad + "\",\"decoded\":null}\n");
  }

  // The log is printed byte for byte with no newline added; JSON escapes it into a log field.
  d.answers = {Response(rs::Log{"line one\nline \"two\""})};
  r = d.run(cmd(CommandKind::LogDump), false);
  EXPECT_EQ(r.out, "line one\nline \"two\"");
  d.answers = {Response(rs::Log{"line one\nline \"two\""})};
  r = d.run(cmd(CommandKind::LogDump), true);
  EXPECT_EQ(r.out, R"J({"log":"line one\nline \"two\""})J"
                   "\n");
  EXPECT_TRUE(std::holds_alternative<rq::DumpLog>(d.sent.back().as_variant()));
}

// help prints USAGE even when JSON is asked for, and contacts no daemon.
TEST(ReplyPrinting, HelpIgnoresJson) {
  ScriptedDaemon d;
  auto r = d.run(cmd(CommandKind::Help), true);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, USAGE);
  EXPECT_TRUE(d.sent.empty());
}

// Time-outs: 15 s by default, including settings writes and the mesh UseFleet command; 90 s for
// Unlink, AskConfirm and RenameDevice, the requests that wait for the owner's confirmation.
TEST(ReplyPrinting, ReplyTimeouts) {
  EXPECT_EQ(reply_timeout_secs(rq::GetStatus{}), 15);
  EXPECT_EQ(reply_timeout_secs(rq::SetSettings{}), 15);
  EXPECT_EQ(reply_timeout_secs(rq::Unlink{}), 90);
  EXPECT_EQ(reply_timeout_secs(rq::AskConfirm{}), 90);
  EXPECT_EQ(reply_timeout_secs(rq::RenameDevice{}), 90);
  EXPECT_EQ(reply_timeout_secs(rq::Mesh{proto::mesh_command::UseFleet{}}), 15);
  // A connect may run through its control-plane steps (up to 45 s) before it
  // is answered.
  EXPECT_GE(reply_timeout_secs(rq::Connect{.location = "de", .hops = proto::HopChoice::automatic}), 45);
}

}  // namespace
}  // namespace qorv::ctl
