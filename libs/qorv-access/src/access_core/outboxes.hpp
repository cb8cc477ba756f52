// The two upload queues (outbox.hpp) as the access core holds them: what
// they ask of the core around them (CoreOutboxHost), and the answers to
// the core's own requests that go back to them (OwnAnswers).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access_core/common.hpp"
#include "access_core/core_time.hpp"
#include "access_core/request_table.hpp"
#include "qorv-access/backoff.hpp"
#include "qorv-access/outbox.hpp"
#include "qorv-access/race.hpp"

namespace qorv::access {

class NetworkChanges;

// What the outboxes ask of the core around them, answered from the
// core's parts; the core's own requests get ids of their own.
class CoreOutboxHost final : public OutboxHost {
 public:
  struct Links {
    Race& race;
    RequestTable& requests;
    const NetworkChanges& network;
    EffectQueue& effects;
    CoreRandom& random;
    const CoreTime& time;
  };
  explicit CoreOutboxHost(Links links) : links_(links) {}

  std::optional<NetworkKey> network() const override { return links_.race.memory().network(); }
  bool network_applied() const override;
  bool memory_on() const override { return links_.race.memory().on(); }
  std::optional<std::string> winner_country() const override;
  std::uint64_t send_own(EngineRequest request, std::int64_t timeout_ms) override;
  void cancel_own(std::uint64_t id) override { links_.requests.cancel(id); }
  void queue(EngineEffect effect) override { links_.effects.push_back(std::move(effect)); }
  CoreRandom& random() override { return links_.random; }
  std::int64_t wall_offset() const override { return links_.time.wall_offset(); }

  const OwnRequestIds& own_ids() const { return own_ids_; }

 private:
  Links links_;
  OwnRequestIds own_ids_;
};

class Outboxes final : private OwnAnswers {
 public:
  struct Links {
    Race& race;
    RequestTable& requests;
    const NetworkChanges& network;
    EffectQueue& effects;
    CoreRandom& random;
    HostBackoff& backoff;
    const CoreTime& time;
  };
  // `seeded`: the core has a random seed of its own.
  Outboxes(Links links, bool seeded)
      : host_({links.race, links.requests, links.network, links.effects, links.random, links.time}),
        backoff_(links.backoff),
        time_(links.time),
        route_(seeded) {}

  // The saved support report (kSupportOutboxSlot) and report state
  // (kRouteOutboxSlot); false (logged) for one that is not usable.
  void restore(const std::optional<std::string>& support, const std::optional<std::string>& route,
               std::int64_t built_at, std::int64_t unix_at_build);

  void accept_support_report(SupportReportCommand& command, std::int64_t now);
  // SwitchCommand for EngineSwitch::reports.
  void set_reports(bool on) { route_.set_enabled(on, host_); }
  void set_catalogue(const client::Catalog& catalog);
  // NetworkEventKind::label.
  void set_label(std::string_view cc, std::uint32_t asn) { route_.set_label(cc, asn, host_); }
  void hand_in_token(TokenHandInCommand& command, std::int64_t now);
  void fill_tokens(const TokenSignaturesCommand& command, std::int64_t now);
  // A host request for the token issue endpoint was admitted.
  void issue_seen(std::int64_t now) { route_.issue_seen(time_.wall(now)); }
  // The network works again: a waiting upload may go now.
  void hurry_support(std::int64_t now) { support_.hurry(now); }
  void record(const std::vector<ReachEvent>& events, std::int64_t now) { route_.record(events, time_.wall(now)); }
  void poll(std::int64_t now);
  std::optional<PersistAction> take_persist() { return route_.take_persist(); }
  void deadlines(EarliestDeadline& earliest) const;

  const OwnRequestIds& own_ids() const { return host_.own_ids(); }
  OwnAnswers& owners() { return *this; }
  std::optional<std::string> winner_country() const { return host_.winner_country(); }

 private:
  // OwnAnswers
  std::optional<std::uint64_t> batch_in_flight() const override { return route_.batch_in_flight(); }
  void batch_answer(const AnswerNotice& answer, std::int64_t now) override;
  bool upload_in_flight(std::uint64_t id) const override { return support_.in_flight(id); }
  void upload_answer(const AnswerNotice& answer, std::int64_t now) override;
  void hurry_upload(std::int64_t now) override { support_.hurry(now); }

  CoreOutboxHost host_;
  HostBackoff& backoff_;
  const CoreTime& time_;
  RouteOutbox route_;
  SupportOutbox support_;
};

}  // namespace qorv::access
