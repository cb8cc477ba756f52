// Cost of checking the credentials of a full mesh pass: 100 credentials,
// each verified strictly against the issuer key, the mesh and the clock.
#include <fstream>
#include <sstream>

#include <benchmark/benchmark.h>

#include "qorv-core/json.hpp"
#include "qorv-mesh-runtime/messages/sealed.hpp"
#include "qorv-mesh-runtime/messages/server.hpp"

namespace {
using namespace qorv;

// Inputs for credential checks, built once from the shared test vectors and then only read.
struct Fixture {
  std::vector<core::Bytes> credentials;
  mesh::Bytes32 issuer{};
  std::array<std::uint8_t, 16> mesh_id{};
  std::int64_t now = 0;
};

const Fixture& fixture() {
  // A function-local static is built on the first call only, so reading and parsing the vector
  // file happens before any timed loop.
  static const Fixture f = [] {
    Fixture f;
    std::ifstream in(std::string(QORV_TEST_DATA_DIR) + "/sealed_vectors.json");
    std::stringstream ss;
    ss << in.rdbuf();
    auto j = *core::parse_strict(ss.str());
    const auto& c = j["credentials"];
    auto issuer = *core::hex_decode(c["issuer_pk"].get<std::string>());
    std::copy(issuer.begin(), issuer.end(), f.issuer.begin());
    auto mesh_id = *core::hex_decode(c["mesh_id"].get<std::string>());
    std::copy(mesh_id.begin(), mesh_id.end(), f.mesh_id.begin());
    // The clock is set one hour before the credentials' expiry, so the valid vectors still pass.
    f.now = c["expiry"].get<std::int64_t>() - 3600;
    std::vector<core::Bytes> valid;
    for (const auto& s : c["signed"])
      if (s["name"] == "valid" || s["name"] == "valid_reserved_and_limits")
        valid.push_back(*core::hex_decode(s["credential"].get<std::string>()));
    // Cycles through the valid vectors to reach exactly 100 entries; with two valid vectors, each
    // appears 50 times, alternating.
    for (int i = 0; i < 100; ++i) f.credentials.push_back(valid[i % valid.size()]);
    return f;
  }();
  return f;
}

void BM_Verify100Credentials(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    int ok = 0;
    for (const auto& c : f.credentials)
      ok += mesh::verify_mesh_credential_at(c, f.mesh_id, f.issuer, f.now).has_value();
    // Keeps the pass count alive so the verification calls are not optimised away.
    benchmark::DoNotOptimize(ok);
  }
  // Reports credentials, not passes: each iteration checks 100.
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_Verify100Credentials)->Unit(benchmark::kMicrosecond);

void BM_DecodeMapFrame16Members(benchmark::State& state) {
  // The credential is 172 bytes of value 7, the length of CredentialBytes, so the field has the
  // right size.
  std::string member = R"({"member_id":"AAECAwQFBgc","credential":")" + core::base64_encode(core::Bytes(172, 7)) +
                       R"(","name":"Den PC","dns":"den-pc","addr4":"100.81.0.20","kind":"computer","joined_at":1,"public_name":false,"exit_on":true})";
  std::string members;
  // Joins 16 copies of the member with commas and no leading comma.
  for (int i = 0; i < 16; ++i) members += (i ? "," : "") + member;
  std::string frame = R"({"t":"map","generation":1,"members":[)" + members +
                      R"(],"pending":[],"grants_out":[],"grants_in":[],"order":[],"direct":true})";
  for (auto _ : state) benchmark::DoNotOptimize(mesh::decode_server_frame(frame));
  // Throughput is reported as frame bytes decoded per second.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frame.size()));
}
BENCHMARK(BM_DecodeMapFrame16Members)->Unit(benchmark::kMicrosecond);

}  // namespace
