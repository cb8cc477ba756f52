// DNS answers built for the resolver tests, and the mutation run of the
// answer reader shared by the default and the long test run.
#pragma once

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "qorv-core/random.hpp"
#include "qorv-access/dns/message.hpp"
#include "qorv-testkit/dns_mutation.hpp"

namespace qorv::access::dns::test {

using core::Bytes;

inline void put16(Bytes& m, std::uint16_t v) {
  m.push_back(static_cast<std::uint8_t>(v >> 8));
  m.push_back(static_cast<std::uint8_t>(v));
}

inline void put_name(Bytes& m, std::string_view name) {
  std::size_t start = 0;
  while (start < name.size()) {
    auto dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    m.push_back(static_cast<std::uint8_t>(dot - start));
    m.insert(m.end(), name.begin() + static_cast<std::ptrdiff_t>(start), name.begin() + static_cast<std::ptrdiff_t>(dot));
    start = dot + 1;
  }
  m.push_back(0);
}

struct Record {
  std::string owner;  // "@" for a pointer to the question's name
  std::uint16_t type = kTypeA;
  std::uint32_t ttl = 300;
  Bytes data;  // for CNAME: the target name in wire form
  std::uint16_t rclass = 1;
};

inline Bytes wire_name(std::string_view name) {
  Bytes b;
  put_name(b, name);
  return b;
}

// An answer to `name`/`type` with id 0 and the given flags and records.
inline Bytes answer(std::string_view name, std::uint16_t type, const std::vector<Record>& records,
                    std::uint16_t flags = 0x8180, std::uint16_t id = 0) {
  Bytes m;
  put16(m, id);
  put16(m, flags);
  put16(m, 1);
  put16(m, static_cast<std::uint16_t>(records.size()));
  put16(m, 0);
  put16(m, 0);
  put_name(m, name);
  put16(m, type);
  put16(m, 1);
  for (const auto& r : records) {
    if (r.owner == "@") {
      m.insert(m.end(), {0xC0, 12});
    } else {
      put_name(m, r.owner);
    }
    put16(m, r.type);
    put16(m, r.rclass);
    put16(m, static_cast<std::uint16_t>(r.ttl >> 16));
    put16(m, static_cast<std::uint16_t>(r.ttl));
    put16(m, static_cast<std::uint16_t>(r.data.size()));
    m.insert(m.end(), r.data.begin(), r.data.end());
  }
  return m;
}

// Reads mutated answers; every address it gives must come from a record
// of the asked type whose data is exactly an address.
inline void run_answer_mutations(std::uint64_t seed, std::size_t rounds) {
  core::SeededRandom r(seed);
  const std::vector<Bytes> corpus = {
      answer("api.example.test", kTypeA, {{"@", kTypeA, 60, {198, 18, 0, 1}}, {"@", kTypeA, 60, {198, 18, 0, 2}}}),
      answer("api.example.test", kTypeA,
             {{"@", 5, 60, wire_name("edge.cdn.test")}, {"edge.cdn.test", kTypeA, 30, {198, 18, 0, 3}}}),
      answer("api.example.test", kTypeAaaa, {{"@", kTypeAaaa, 60, Bytes(16, 0x26)}}, 0x8180, 0x1234),
  };
  for (std::size_t i = 0; i < rounds; ++i) {
    const auto& base = corpus[r.uniform(corpus.size())];
    const Bytes m = testkit::mutate_dns_message(base, r);
    for (std::uint16_t type : {kTypeA, kTypeAaaa}) {
      auto got = read_answer(m, static_cast<std::uint16_t>(m.size() >= 2 ? m[0] << 8 | m[1] : 0), "api.example.test",
                             type);
      if (!got) continue;
      ASSERT_LE(got->size(), 64u);
      for (const auto& a : *got) ASSERT_EQ(a.address.v6, type != kTypeA);
    }
  }
}

}  // namespace qorv::access::dns::test
