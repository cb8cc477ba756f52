// Mutation loop over the control-socket decoders: valid frames of every
// variant are mutated at random and fed to every reader. Each must give a
// value or an error, never crash, and whatever decodes must write back to a
// text that decodes to the same value. Run it under the asan preset.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "../samples.hpp"
#include "qorv-proto/wire.hpp"

using namespace qorv::proto;

namespace {

std::vector<std::string> corpus() {
  std::vector<std::string> out;
  for (const auto& r : samples::requests()) out.push_back(encode_request_envelope(1, r));
  for (const auto& r : samples::responses()) out.push_back(to_text(ResponseEnvelope{2, r}));
  for (const auto& e : samples::events()) out.push_back(to_text(e));
  out.push_back(to_text(ReauthChallenge{"nonce", 30000, true}));
  out.push_back(to_text(ReauthEvidence{ReauthEvidence::Kind::PasswordBuffer, "n", {1, 2, 3}}));
  return out;
}

std::size_t rounds() {
  const char* long_run = std::getenv("QORV_LONG_TESTS");
  return (long_run && std::string_view(long_run) == "1") ? 400000 : 60000;
}

class Mutator {
 public:
  explicit Mutator(std::uint64_t seed) : rng_(seed) {}

  std::string mutate(const std::string& input, const std::vector<std::string>& all) {
    std::string s = input;
    const int steps = 1 + static_cast<int>(pick(3));
    for (int i = 0; i < steps; ++i) step(s, all);
    return s;
  }

 private:
  std::size_t pick(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  void step(std::string& s, const std::vector<std::string>& all) {
    static const std::string tokens[] = {
        "{",     "}",  "[",    "]",    ",",  ":",    "\"",   "null", "true",  "false", "0",    "-1",
        "1e400", "\\", "\\u0", "1.5",  "{}", "[]",   "\"k\"", "255",  "256",   "65536", "\xff", "\"x\":",
        "18446744073709551616", "-9223372036854775809", "\"Ok\"", "\"use_fleet\"", "\"net.idle\"", "\"id\":",
    };
    const std::size_t pos = pick(s.size() + 1);
    switch (pick(8)) {
      case 0:  // flip one byte
        if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1u << pick(8));
        break;
      case 1:  // insert a JSON token
        s.insert(pos, tokens[pick(std::size(tokens))]);
        break;
      case 2: {  // delete a range
        if (s.empty()) break;
        const std::size_t len = 1 + pick(std::min<std::size_t>(16, s.size() - std::min(pos, s.size() - 1)));
        s.erase(std::min(pos, s.size() - 1), len);
        break;
      }
      case 3: {  // duplicate a range
        if (s.empty()) break;
        const std::size_t from = pick(s.size());
        const std::size_t len = 1 + pick(std::min<std::size_t>(64, s.size() - from));
        s.insert(pos, s.substr(from, len));
        break;
      }
      case 4: {  // splice a piece of another sample
        const auto& other = all[pick(all.size())];
        if (other.empty()) break;
        const std::size_t from = pick(other.size());
        s.insert(pos, other.substr(from, 1 + pick(std::min<std::size_t>(80, other.size() - from))));
        break;
      }
      case 5: {  // wrap in deep nesting
        const std::size_t depth = 1 + pick(300);
        s = std::string(depth, '[') + s + std::string(depth, ']');
        break;
      }
      case 6: {  // replace a digit run with a huge or odd number
        static const char* numbers[] = {"99999999999999999999999", "-0", "1e-400", "4294967296", "1E2", "0.0"};
        auto d = s.find_first_of("0123456789", pos);
        if (d == std::string::npos) break;
        auto e = s.find_first_not_of("0123456789", d);
        s.replace(d, (e == std::string::npos ? s.size() : e) - d, numbers[pick(std::size(numbers))]);
        break;
      }
      default:  // truncate
        s.resize(pos);
        break;
    }
  }

  std::mt19937_64 rng_;
};

// Decodes with one reader; a success must write back and decode equal.
template <typename T>
void check_reader(const std::string& text, std::size_t& decoded) {
  auto r = from_text<T>(text);
  if (!r) {
    ASSERT_FALSE(r.error().message.empty());
    return;
  }
  ++decoded;
  auto again = to_text(*r);
  auto back = from_text<T>(again);
  ASSERT_TRUE(back) << "mutant: " << text << "\nwritten: " << again << "\nerror: " << back.error().message;
  ASSERT_EQ(to_text(*back), again) << "mutant: " << text;
  (void)debug_text(*r);
}

}  // namespace

TEST(DecoderMutation, EveryReaderSurvivesMutatedFrames) {
  const auto all = corpus();
  Mutator m(0x51ed5eedULL);
  std::size_t decoded = 0;
  const std::size_t n = rounds();
  for (std::size_t i = 0; i < n; ++i) {
    const std::string text = m.mutate(all[i % all.size()], all);
    auto req = decode_request_envelope(text);
    if (req) {
      ++decoded;
      auto back = decode_request_envelope(encode_request_envelope(req->id, req->body));
      ASSERT_TRUE(back) << text;
      ASSERT_TRUE(back->body == req->body) << text;
      (void)debug_text(req->body);
    }
    ASSERT_NO_FATAL_FAILURE(check_reader<ResponseEnvelope>(text, decoded));
    ASSERT_NO_FATAL_FAILURE(check_reader<ServiceEvent>(text, decoded));
    ASSERT_NO_FATAL_FAILURE(check_reader<ReauthChallenge>(text, decoded));
    ASSERT_NO_FATAL_FAILURE(check_reader<ReauthEvidence>(text, decoded));
    ASSERT_NO_FATAL_FAILURE(check_reader<Envelope<Json>>(text, decoded));
  }
  // The mutations are mild enough that some survive as valid input, so the
  // round-trip checks above did run.
  EXPECT_GT(decoded, n / 100);
  RecordProperty("decoded", static_cast<int>(decoded));
}

TEST(DecoderMutation, ReasonCodeAndRecordReadersOnRandomValues) {
  // Random JSON values built from a small grammar, fed to the readers that
  // take parsed values.
  std::mt19937_64 rng(7);
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  std::function<Json(int)> value = [&](int depth) -> Json {
    switch (depth > 6 ? pick(5) : pick(8)) {
      case 0: return nullptr;
      case 1: return pick(2) == 0;
      case 2: return static_cast<std::int64_t>(rng());
      case 3: return rng();
      case 4: {
        static const char* words[] = {"net.idle", "cp.internal", "k", "state", "found", "idle", "Ok", "exit", ""};
        return words[pick(std::size(words))];
      }
      case 5: return static_cast<double>(rng() % 1000) / 7.0;
      case 6: {
        Json a = Json::array();
        for (std::size_t i = pick(5); i > 0; --i) a.push_back(value(depth + 1));
        return a;
      }
      default: {
        static const char* keys[] = {"k", "state", "verdict", "ip", "why", "phase", "code", "re", "id", "body"};
        Json o = Json::object();
        for (std::size_t i = pick(5); i > 0; --i) o[keys[pick(std::size(keys))]] = value(depth + 1);
        return o;
      }
    }
  };
  for (std::size_t i = 0; i < rounds() / 4; ++i) {
    Json v = value(0);
    (void)reason_code_from_value(v);
    (void)from_json<Status>(v);
    (void)from_json<PublicProbe>(v);
    (void)from_json<MeshCommand>(v);
    (void)from_json<MeshEvent>(v);
    (void)from_json<SessionPhase>(v);
    (void)from_json<DeviceAddresses>(v);
    (void)from_json<GrantScope>(v);
  }
}
