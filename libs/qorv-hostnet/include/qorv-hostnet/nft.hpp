// Applying, reading back, listing and deleting the daemon's nftables tables.
//
// A table is replaced in one `nft -f -` transaction ("add table", "delete
// table", then the new body), then listed as JSON to check that the kernel
// holds the expected chains and rule count. The last verified text of each
// table is kept for the integrity watcher.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qorv-core/json.hpp"
#include "qorv-core/tool_runner.hpp"

namespace qorv::hostnet {

inline constexpr std::string_view kKillSwitchTable = "qorv";
inline constexpr std::string_view kGuardTable = "qorv_guard";
inline constexpr std::string_view kRouteMarkTable = "qorv_route";
inline constexpr std::string_view kBridgeMarkTable = "qorv_bridge";

struct NftChain {
  std::vector<std::string> rules;  // one line each, no indentation
  std::string name;
  std::optional<std::string> hook;  // absent for a regular chain
  std::string priority;             // named priority; with a hook only
  std::string policy;               // "drop" or "accept"; with a hook only
  bool operator==(const NftChain&) const = default;
};

struct FirewallError {
  enum class Cause : std::uint8_t { Tool, Io, Unreadable, Differs };
  std::string action;  // "arming the kill switch", ...
  Cause cause;
  std::optional<core::ToolError> tool;  // Cause::Tool
  int io_error = 0;                     // Cause::Io: errno value

  static FirewallError from_tool(std::string action, core::ToolError e);
  static FirewallError from_io(std::string action, int err);
  static FirewallError unreadable(std::string action);
  static FirewallError differs(std::string action);

  std::string cause_text() const;
  // "firewall: {action}: {cause}"
  std::string text() const;
};

// "bridge" for the bridge-mark table, "inet" for every other name.
std::string_view table_family(std::string_view table);

// The table body: "table {family} {name} {" ... "}".
std::string render_nft_table(std::string_view name, const std::vector<NftChain>& chains);

// The rules read back from the kernel, as (chain, "expr" JSON) in listing order.
using NftRuleList = std::vector<std::pair<std::string, core::Json>>;

struct AppliedTable {
  std::string script;  // the rendered body
  NftRuleList rules;
};

// What this process applied to the daemon's tables: for each table, its
// last verified apply. The integrity check compares the live tables with it.
// One belongs to whoever owns the host's firewall (the daemon's host
// network, a recovery verb's run), which hands it to every apply, delete and
// check of a table. Safe to share between threads.
class AppliedTables {
 public:
  // The last verified apply of a table, if it is still recorded.
  std::optional<AppliedTable> lookup(std::string_view name) const;
  void record(std::string_view name, AppliedTable table);
  // Drops the record of a table (deleted, found gone, or being replaced).
  void forget(std::string_view name);

 private:
  mutable std::mutex mu_;
  std::map<std::string, AppliedTable, std::less<>> tables_;
};

// Replaces the table and reads it back; true when the kernel holds the
// expected chains and rule count. A tool that could not run is an error.
std::expected<bool, core::ToolError> apply_nft_table_verified(AppliedTables& applied, std::string_view name,
                                                              const std::vector<NftChain>& chains);

// The verified form with a mismatch turned into Cause::Differs.
std::expected<void, FirewallError> apply_nft_table(AppliedTables& applied, std::string_view action,
                                                   std::string_view name, const std::vector<NftChain>& chains);

// Removes a table whether or not it exists.
std::expected<void, FirewallError> delete_nft_table(AppliedTables& applied, std::string_view action,
                                                    std::string_view name);

// Names of the daemon's tables that exist now (right family only), in
// listing order. `action` names the step in the error ("listing tables").
std::expected<std::vector<std::string>, FirewallError> list_our_tables(std::string_view action = "listing tables");

// Checks an `nft -j list table` output against the expected chains: every
// chain present with the expected hook and policy and at least one rule.
// Returns the rules found, or nothing when the listing does not match.
std::optional<NftRuleList> parse_table_listing(std::string_view listing, std::string_view name,
                                               const std::vector<NftChain>& chains);

// `nft -j list table` of one of the daemon's tables: the listing, or none
// when nft refused (the table does not exist). A tool that could not run is
// an error.
std::expected<std::optional<std::string>, core::ToolError> read_table_listing(std::string_view name);

// How a live table compares with what this process applied last.
enum class TableState : std::uint8_t {
  InPlace,   // as applied, and rendered the same now
  Rerender,  // as applied, but it would be rendered differently now
  Changed,   // differs from what was applied, or unreadable
};
// Without a record of an apply (after a restart) only the rule count of a
// readable listing is compared.
TableState compare_live_table(const AppliedTables& applied, std::string_view listing, std::string_view name,
                              const std::vector<NftChain>& chains);

// Lists the table now and compares it with its last verified apply
// (compare_live_table): a rule added, removed or changed by another program
// makes it Changed. None when the table does not exist; a tool that could
// not run is an error.
std::expected<std::optional<TableState>, core::ToolError> verify_nft_table(const AppliedTables& applied,
                                                                           std::string_view name,
                                                                           const std::vector<NftChain>& chains);

}  // namespace qorv::hostnet
