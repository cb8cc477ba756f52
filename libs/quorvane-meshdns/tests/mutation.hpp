// Mutations of DNS messages fed to every reader of outside bytes: the query
// parser, the message parser, the upstream answer check, and the service's
// packet path (queries from the engine, answers offered to the hook). Run
// under ASan it finds reads past the buffers; the checks below catch
// readers that accept what they must refuse.
#pragma once

#include <gtest/gtest.h>

#include "dns_util.hpp"
#include "qorv-testkit/dns_mutation.hpp"

namespace qorv::meshdns::test {

// Four seeds to mutate: A, PTR and AAAA queries (the last with class 3), and an upstream answer
// built from an A query.
inline std::vector<Bytes> mutation_corpus() {
  std::vector<Bytes> corpus = {make_query(1, "laptop.home.mesh.example", kTypeA),
                               make_query(2, "5.0.81.100.in-addr.arpa", kTypePtr),
                               make_query(3, "www.example.org", kTypeAaaa, 3)};
  Bytes answer = make_query(4, "www.example.org", kTypeA);
  // Turns the query into a response: flags byte 0x81 (QR and RD), answer count 1 at byte 7,
  // additional count 1 at byte 11.
  answer[2] = 0x81, answer[7] = 1, answer[11] = 1;
  // The answer record: a pointer to offset 12 (the question name), type A, class IN, TTL 60, then
  // four data bytes.
  answer.insert(answer.end(), {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 93, 184, 216, 34});
  // The additional record is label ns1 plus a pointer to offset 16, the second label of the
  // question, with an address inside 100.80/12 as data.
  answer.insert(answer.end(), {3, 'n', 's', '1', 0xC0, 16, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 100, 90, 1, 1});
  corpus.push_back(answer);
  return corpus;
}

inline Bytes mutate(Bytes m, core::Random& r) { return testkit::mutate_dns_message(std::move(m), r); }

// Counts each label and its length byte, but not the closing root byte. This is the size the name
// checks below compare against 256.
inline std::size_t name_wire_size(const std::vector<std::string>& labels) {
  std::size_t n = 0;
  for (const auto& l : labels) n += l.size() + 1;
  return n;
}

// Each round mutates one seed and passes it through every reader. It checks the parsers' name
// limit, and that the sanitized answer has a header carrying the given id.
inline void run_mutations(std::uint64_t seed, std::size_t rounds) {
  core::SeededRandom r(seed);
  core::ManualClock clock;
  auto shared = std::make_shared<DnsShared>();
  auto wake = std::make_shared<core::WakeSignal>();
  MeshEngineHooks hooks(shared, wake, clock);
  MeshDns dns(shared, r, clock);
  dns.update_tables({"mesh.example", {{"laptop.home.mesh.example", *IpAddress::parse("100.81.0.5")}},
                     {*IpAddress::parse("10.64.0.1")}, false});
  RecordingDevice device;
  HostView view;
  view.own_mesh_v4 = IpAddress::parse("100.80.0.2");
  view.fleet_session = true;
  view.fleet_inner_v4 = IpAddress::parse("10.64.0.7");
  const auto corpus = mutation_corpus();
  for (std::size_t i = 0; i < rounds; ++i) {
    const Bytes m = mutate(corpus[r.uniform(corpus.size())], r);
    if (auto q = parse_query(m)) {
      ASSERT_LT(name_wire_size(q->question.labels), 256u);
    }
    if (auto msg = parse_message(m)) {
      for (const auto& q : msg->questions) ASSERT_LT(name_wire_size(q.labels), 256u);
    }
    // 0x0102 is the id the result must carry. Byte 0 is its high byte, checked even when the input
    // was too short to hold a header.
    const Bytes clean = sanitize_upstream_answer(m, 0x0102);
    ASSERT_GE(clean.size(), 12u);
    ASSERT_EQ(clean[0], 1);

    // Either this host's own mesh address or a peer's, so both the TUN and the tunnel reply paths
    // run.
    const auto from = *IpAddress::parse(r.uniform(2) ? "100.80.0.2" : "100.81.0.9");
    // One intact packet around the mutated message, then one whose IP and UDP layers are mutated
    // as well.
    hooks.queue_local_packet(from, build_ip_udp_packet(from, 4000, service_address_v4(), 53, m));
    Bytes raw_packet = build_ip_udp_packet(from, 4000, service_address_v4(), 53, m);
    hooks.queue_local_packet(from, mutate(raw_packet, r));
    dns.answer_local_service_packets(device, view, static_cast<std::int64_t>(i));
    // Everything the service sent is mutated again and offered back as an upstream answer.
    for (const auto& sent : device.sent) hooks.take_local_answer(mutate(sent, r));
    // Shaped like a real forwarded reply: from the configured resolver to the fleet inner address.
    hooks.take_local_answer(build_ip_udp_packet(*IpAddress::parse("10.64.0.1"), 53,
                                                *IpAddress::parse("10.64.0.7"), 49152, m));
    dns.deliver_forwarded_answers(device);
    // The round index serves as the time for answering and for expiry alike.
    dns.expire(static_cast<std::int64_t>(i));
    device.sent.clear();
    device.tun.clear();
  }
}

}  // namespace qorv::meshdns::test
