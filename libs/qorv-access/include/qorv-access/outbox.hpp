// The engine core's two upload queues.
//
// The route report outbox turns what the reachability race learns (which
// way reached the backend on which network) into anonymous report records,
// keeps them in a bounded ring and uploads them in batches to the route
// host: a batch of the current network carries a PrivateToken of the token
// pool, a batch of another network that network's country and AS number
// instead. The catalogue's report policy limits how old records must be,
// how the batches are spread and how many go out a UTC day.
//
// The support report outbox holds the one support report the service hands
// in, sends it when the network allows, retries it with back-off and says
// how it ended (kSupportResultNotice).
//
// Both work in Unix milliseconds (report days are UTC days); the core
// converts to and from its own time where it hands requests over.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qorv-client/catalog.hpp"
#include "qorv-access/backoff.hpp"
#include "qorv-access/core.hpp"
#include "qorv-access/race.hpp"
#include "qorv-access/report.hpp"
#include "qorv-access/token_pool.hpp"

namespace qorv::access {

// How a support report ended, as its notice (kSupportResultNotice) reports it.
enum class SupportResult : std::uint8_t { accepted = 0, delivered = 1, not_delivered = 2 };

// Memory slots of the outboxes.
inline constexpr std::uint8_t kSupportOutboxSlot = 1;
inline constexpr std::uint8_t kRouteOutboxSlot = 6;

// What an outbox needs of the core around it.
class OutboxHost {
 public:
  virtual ~OutboxHost() = default;
  virtual std::optional<NetworkKey> network() const = 0;
  // A network change has been applied since the core was built.
  virtual bool network_applied() const = 0;
  virtual bool memory_on() const = 0;
  // The country of the race's current winner: none without a winner, an
  // empty text for a winner without one.
  virtual std::optional<std::string> winner_country() const = 0;
  // Admits one of the core's own requests with an answer deadline `timeout_ms`
  // from now; returns its id.
  virtual std::uint64_t send_own(EngineRequest request, std::int64_t timeout_ms) = 0;
  virtual void cancel_own(std::uint64_t id) = 0;
  virtual void queue(EngineEffect effect) = 0;
  // The core's generator.
  virtual CoreRandom& random() = 0;
  // Unix ms minus the core's time, for what is saved.
  virtual std::int64_t wall_offset() const = 0;
};

struct NetworkLabel {
  NetworkKey network = 0;
  std::string cc;
  std::uint32_t asn = 0;
  bool operator==(const NetworkLabel&) const = default;
};

// When the route outbox's next batch may go: the day's uploads against the
// policy's limit, the policy's jitter, and the back-off after failed uploads.
class UploadPacing {
 public:
  void draw_jitter(const client::ReportPolicy& policy, CoreRandom& random);
  // A batch reached the backend on report day `today`.
  void uploaded(std::uint32_t today);
  // A batch's records left the ring (taken or refused for good): no back-off.
  void records_dropped() {
    attempts_ = 0;
    not_before_ = 0;
  }
  // An upload failed at `now`: the next waits.
  void failed(std::int64_t now, CoreRandom& random);
  // `due` (Unix ms) moved past the day's limit, the jitter and the back-off.
  std::int64_t paced(std::int64_t due, std::uint32_t today, std::uint32_t max_per_day) const;
  // The day's uploads, as saved.
  std::uint32_t day() const { return day_; }
  std::uint8_t count() const { return count_; }
  void restore(std::uint32_t day, std::uint8_t count) {
    day_ = day;
    count_ = count;
  }

 private:
  std::int64_t jitter_ = 0;
  std::int64_t not_before_ = 0;
  std::uint32_t day_ = 0;
  std::uint8_t count_ = 0;
  std::uint32_t attempts_ = 0;
};

// The route report outbox, with the token pool inside it.
class RouteOutbox {
 public:
  static constexpr std::size_t kRing = 256, kOutcomes = 48, kSummaries = 8, kLabels = 8;

  struct Outcome {
    MemoryRoute route;
    NetworkKey network = 0;
    bool ech = false;
    ReachOutcome outcome = ReachOutcome::works;
    std::uint32_t day = 0;
  };
  struct Sending {
    std::optional<NetworkKey> network;
    std::vector<std::uint64_t> seqs;
    std::uint64_t request_id = 0;
  };
  struct AwaitingToken {
    std::int64_t since = 0;
    NetworkKey network = 0;
  };
  // Whether reports go out, and what the catalogue says about them.
  struct Config {
    bool seeded = false;  // the core has a random seed of its own (the host engine)
    bool enabled = false;
    bool keys_present = false;
    std::vector<client::ReportKey> keys;
    client::ReportPolicy policy;
  };
  // What the outbox learnt and keeps for the reports: the ring of records
  // (numbered by `seq`), the outcomes and summaries not yet turned into
  // records, and the labels of the networks.
  struct Records {
    std::deque<RingEntry> ring;
    std::uint64_t seq = 0;
    std::vector<Outcome> outcomes;
    std::vector<std::pair<NetworkKey, std::uint32_t>> sums;
    std::vector<NetworkLabel> labels;
  };
  struct Candidate {
    std::optional<NetworkLabel> label;
    NetworkKey network = 0;
    std::int64_t oldest = 0;
    bool needs_token = false;
  };

  // `seeded`: the core has a random seed of its own (the host engine);
  // only then can reports be switched on.
  explicit RouteOutbox(bool seeded) { config_.seeded = seeded; }

  // SwitchCommand for EngineSwitch::reports.
  void set_enabled(bool on, OutboxHost& host);
  // Catalogue intake.
  void set_catalogue(const std::vector<client::ReportKey>& keys, const client::ReportPolicy& policy,
                     OutboxHost& host);
  // The label of the current network (NetworkEventKind::label); ignored unless valid.
  void set_label(std::string_view cc, std::uint32_t asn, OutboxHost& host);
  // TokenHandInCommand: a token handed in for a waiting batch.
  void hand_in(std::optional<std::string> text, std::optional<std::uint64_t> minted_s, std::int64_t now,
               OutboxHost& host);
  // TokenSignaturesCommand.
  void fill_tokens(const std::optional<std::string>& key_id, const std::vector<std::string>& signatures,
                   std::int64_t now);
  // A host request for the token issue endpoint was admitted.
  void issue_seen(std::int64_t now) {
    if (config_.enabled) pool_.issue_seen = now;
  }
  // The race's reach events.
  void record(const std::vector<ReachEvent>& events, std::int64_t now);
  // The outbox step of the poll.
  void poll(std::int64_t now, OutboxHost& host);
  // The persist action when the state changed since the last call.
  std::optional<PersistAction> take_persist();

  std::optional<std::uint64_t> batch_in_flight() const;
  void batch_answer(const AnswerNotice& answer, std::int64_t now, OutboxHost& host);
  // The next time (Unix ms) at which a batch could fall due.
  std::optional<std::int64_t> next_due(std::int64_t now, const OutboxHost& host) const;

  bool has_content() const;
  bool enabled() const { return config_.enabled; }
  bool keys_present() const { return config_.keys_present; }
  const std::deque<RingEntry>& ring() const { return records_.ring; }
  const std::vector<NetworkLabel>& labels() const { return records_.labels; }
  const TokenPool& pool() const { return pool_; }
  // The saved form of kRouteOutboxSlot.
  std::string write() const;

  // Takes the saved form back (Unix time `now`); false, and nothing taken,
  // when any part of it breaks a rule (only an unreadable wallet is
  // forgiven: it starts empty).
  bool restore(std::string_view text, std::int64_t now);

  std::optional<Candidate> pick(const OutboxHost& host) const;
  std::int64_t due_at(const Candidate& candidate, std::int64_t now) const;
  void push(NetworkKey network, const ReportRecord& record, std::int64_t now);

 private:
  void reset();
  void cancel_batch(OutboxHost& host);
  void start_batch(OutboxHost& host);
  void batch_step(std::int64_t now, OutboxHost& host);
  void note_change() {
    if (changed_ == SavedChange::none) changed_ = SavedChange::write;
  }

  Config config_;
  std::variant<std::monostate, Sending, AwaitingToken> batch_;
  Records records_;
  TokenPool pool_;
  UploadPacing pacing_;
  // What the next persist action does with the saved state.
  enum class SavedChange : std::uint8_t { none, write, remove } changed_ = SavedChange::none;
};

// The report record of one outcome on `day`.
ReportRecord outcome_record(const MemoryRoute& route, bool ech, ReachOutcome outcome, std::uint32_t day);

// The headers a support report may carry: content-type, content-encoding
// and x-qv-report, names in lower case, in input order.
std::vector<std::pair<std::string, std::string>> allowed_upload_headers(
    const std::vector<std::pair<std::string, std::string>>& headers);

class SupportOutbox {
 public:
  static constexpr std::size_t kMaxBody = 262144;
  static constexpr std::int64_t kMaxLife = 259200000;

  // SupportReportCommand; queues kSupportResultNotice and the persist action.
  void accept(SupportReport report, std::int64_t now, HostBackoff& backoff, OutboxHost& host);
  // The poll step; `report_due` is the report role's back-off time.
  void poll(std::int64_t now, std::int64_t report_due, OutboxHost& host);
  bool in_flight(std::uint64_t id) const { return upload_ && upload_->in_flight && upload_->request_id == id; }
  void answer(const AnswerNotice& answer, std::int64_t now, HostBackoff& backoff, CoreRandom& random,
              OutboxHost& host);
  // The network works again: the next attempt may go now.
  void hurry(std::int64_t now);
  std::optional<std::int64_t> next_due(std::int64_t report_due) const;
  // Takes a saved upload back at core time `now` (`wall_offset`: Unix time
  // minus core time); nobody waits for its result. False when the text
  // breaks any rule.
  bool restore(std::string_view text, std::int64_t now, std::int64_t wall_offset);
  bool empty() const { return !upload_.has_value(); }
  std::uint32_t attempts() const { return upload_ ? upload_->attempts : 0; }

 private:
  struct Upload {
    bool restored = false;  // taken back from the saved state, not accepted in this run: nobody waits for it
    std::uint64_t report_id = 0;
    bool in_flight = false;
    std::uint64_t request_id = 0;
    std::string code;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::int64_t expires_at = 0;
    std::int64_t next_at = 0;
    std::int64_t sent_at = 0;
    std::uint32_t attempts = 0;
  };
  void end(SupportResult result, OutboxHost& host);
  void persist(OutboxHost& host) const;
  std::optional<Upload> upload_;
};

}  // namespace qorv::access
