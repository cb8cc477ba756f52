// Mutations of DNS messages for the mutation runs of every reader of DNS
// bytes from outside: bit flips, random bytes, inserted and erased bytes,
// cut messages, compression pointers anywhere and large section counts.
// `Random` needs uniform(bound) giving [0, bound) (qorv::core::Random does).
#pragma once

#include <cstdint>
#include <vector>

namespace qorv::testkit {

template <typename Random>
std::vector<std::uint8_t> mutate_dns_message(std::vector<std::uint8_t> m, Random& r) {
  const int edits = 1 + static_cast<int>(r.uniform(4));
  for (int e = 0; e < edits; ++e) {
    const std::size_t at = m.empty() ? 0 : r.uniform(m.size());
    switch (r.uniform(7)) {
      case 0:
        if (!m.empty()) m[at] ^= static_cast<std::uint8_t>(1u << r.uniform(8));
        break;
      case 1:
        if (!m.empty()) m[at] = static_cast<std::uint8_t>(r.uniform(256));
        break;
      case 2: m.insert(m.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(r.uniform(256))); break;
      case 3:
        if (!m.empty()) m.erase(m.begin() + static_cast<std::ptrdiff_t>(at));
        break;
      case 4: m.resize(at); break;
      case 5:  // a compression pointer anywhere
        if (at + 1 < m.size()) {
          m[at] = static_cast<std::uint8_t>(0xC0 | r.uniform(64));
          m[at + 1] = static_cast<std::uint8_t>(r.uniform(256));
        }
        break;
      default:  // a large count
        if (m.size() >= 12) m[4 + 2 * r.uniform(4)] = 0xFF;
        break;
    }
  }
  return m;
}

}  // namespace qorv::testkit
