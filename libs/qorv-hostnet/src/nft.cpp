/*
 * Builds, applies, reads back and compares the nft tables this code owns. Every table is in the
 * inet family except the bridge-mark table, which is in bridge. apply_nft_table_verified renders
 * the chains into a script, feeds it to nft -f, then lists the table as JSON and checks its chains
 * and rule count. Only when that check passes does it record the text and rules in AppliedTables.
 * compare_live_table later uses that record to tell a table left as applied from one changed on
 * the host or one whose rendered text no longer matches. Failures are carried as FirewallError
 * with an action string and a cause.
 */
#include "qorv-hostnet/nft.hpp"

#include <map>
#include <mutex>
#include <system_error>

namespace qorv::hostnet {

namespace {

// Add then delete empties the table whether or not it existed, because add creates a missing table
// and the delete then cannot fail. In front of a body, the script replaces the table in one nft
// transaction; on its own it removes the table.
std::string header(std::string_view name) {
  std::string family(table_family(name));
  std::string h;
  h += "add table " + family + " " + std::string(name) + "\n";
  h += "delete table " + family + " " + std::string(name) + "\n";
  return h;
}

// Gives null for a non-object or a missing key, so callers can probe arbitrary JSON without
// checking first.
const core::Json* member(const core::Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Gives false rather than throwing when the member is missing or is not a string.
bool member_equals(const core::Json& obj, std::string_view key, std::string_view want) {
  const auto* v = member(obj, key);
  return v && v->is_string() && v->get_ref<const std::string&>() == want;
}

}  // namespace

// Each factory fills only the field its cause uses; io_error stays 0 for every cause except Io.
FirewallError FirewallError::from_tool(std::string action, core::ToolError e) {
  return FirewallError{std::move(action), Cause::Tool, std::move(e), 0};
}
FirewallError FirewallError::from_io(std::string action, int err) {
  return FirewallError{std::move(action), Cause::Io, std::nullopt, err};
}
FirewallError FirewallError::unreadable(std::string action) {
  return FirewallError{std::move(action), Cause::Unreadable, std::nullopt, 0};
}
FirewallError FirewallError::differs(std::string action) {
  return FirewallError{std::move(action), Cause::Differs, std::nullopt, 0};
}

// Io errors are worded through the generic errno category. A Tool cause with no stored tool error
// falls back to fixed text.
std::string FirewallError::cause_text() const {
  switch (cause) {
    case Cause::Tool:
      return tool ? tool->text() : std::string("tool failed");
    case Cause::Io:
      return std::generic_category().message(io_error);
    case Cause::Unreadable:
      return "unreadable nft output";
    case Cause::Differs:
      return "the table read back differs from the one applied";
  }
  return {};
}

std::string FirewallError::text() const { return "firewall: " + action + ": " + cause_text(); }

// The same mapping is used for rendering and for matching listings, so a table is always looked up
// in the family it was written to.
std::string_view table_family(std::string_view table) { return table == kBridgeMarkTable ? "bridge" : "inet"; }

// Renders nft's text syntax. A chain with a hook gets a type line; e.g. hook "output", priority
// "0", policy "drop" gives "type filter hook output priority 0; policy drop;". A chain without a
// hook is a regular chain. Rules are written verbatim, one per line.
std::string render_nft_table(std::string_view name, const std::vector<NftChain>& chains) {
  std::string out = "table " + std::string(table_family(name)) + " " + std::string(name) + " {\n";
  for (const auto& chain : chains) {
    out += "    chain " + chain.name + " {\n";
    if (chain.hook)
      out += "        type filter hook " + *chain.hook + " priority " + chain.priority + "; policy " + chain.policy +
             ";\n";
    for (const auto& rule : chain.rules) out += "        " + rule + "\n";
    out += "    }\n";
  }
  out += "}\n";
  return out;
}

// Walks the "nftables" array from nft -j, keeping only items of this table and family, and
// collects every rule with its chain name and expr. A missing chain name becomes an empty string
// and a missing expr becomes null. Returns nullopt unless the table item is present and every
// wanted chain exists with a matching type, hook and policy (or has no hook when none is wanted)
// and holds at least one rule. Extra chains in the listing do not cause a rejection.
std::optional<NftRuleList> parse_table_listing(std::string_view listing, std::string_view name,
                                               const std::vector<NftChain>& chains) {
  auto parsed = core::parse_strict(listing);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto* items = member(*parsed, "nftables");
  if (!items || !items->is_array()) return std::nullopt;
  const std::string_view family = table_family(name);

  bool seen_table = false;
  std::vector<const core::Json*> found_chains;
  NftRuleList rules;
  for (const auto& item : *items) {
    if (const auto* t = member(item, "table")) {
      if (member_equals(*t, "family", family) && member_equals(*t, "name", name)) seen_table = true;
    } else if (const auto* c = member(item, "chain")) {
      if (member_equals(*c, "family", family) && member_equals(*c, "table", name)) found_chains.push_back(c);
    } else if (const auto* r = member(item, "rule")) {
      if (member_equals(*r, "family", family) && member_equals(*r, "table", name)) {
        const auto* chain = member(*r, "chain");
        const auto* expr = member(*r, "expr");
        // Rules stay in listing order, and the comparison with a recorded list depends on that
        // order.
        rules.emplace_back(chain && chain->is_string() ? chain->get<std::string>() : std::string(),
                           expr ? *expr : core::Json(nullptr));
      }
    }
  }

  for (const auto& want : chains) {
    const core::Json* got = nullptr;
    for (const auto* c : found_chains)
      if (member_equals(*c, "name", want.name)) {
        got = c;
        break;
      }
    if (!got) return std::nullopt;
    if (want.hook) {
      if (!member_equals(*got, "type", "filter") || !member_equals(*got, "hook", *want.hook) ||
          !member_equals(*got, "policy", want.policy))
        return std::nullopt;
    } else if (member(*got, "hook")) {
      return std::nullopt;
    }
    bool has_rule = false;
    // A wanted chain with an empty rule list can never pass this check.
    for (const auto& [chain, expr] : rules) has_rule = has_rule || chain == want.name;
    if (!has_rule) return std::nullopt;
  }
  if (!seen_table) return std::nullopt;
  return rules;
}

namespace {
// Lists the table as the kernel holds it; nullopt when it is missing, unreadable
// or holds another number of rules than the chains ask for.
std::expected<std::optional<NftRuleList>, core::ToolError> read_back_rules(std::string_view name,
                                                                           const std::vector<NftChain>& chains) {
  auto listing = read_table_listing(name);
  if (!listing) return std::unexpected(listing.error());
  // A nonzero nft exit counts as a mismatch, not as a tool error.
  if (!*listing) return std::nullopt;
  auto rules = parse_table_listing(**listing, name, chains);
  if (!rules) return std::nullopt;
  // The expected count is the sum over chains; e.g. chains with 3 and 2 rules need exactly 5 rules
  // in the listing.
  std::size_t expected = 0;
  for (const auto& c : chains) expected += c.rules.size();
  if (rules->size() != expected) return std::nullopt;
  return rules;
}
}  // namespace

// Returns a copy made under the lock, so callers hold no reference into the map.
std::optional<AppliedTable> AppliedTables::lookup(std::string_view name) const {
  std::lock_guard lock(mu_);
  if (auto it = tables_.find(name); it != tables_.end()) return it->second;
  return std::nullopt;
}

void AppliedTables::record(std::string_view name, AppliedTable table) {
  std::lock_guard lock(mu_);
  // Any earlier record under the name is replaced.
  tables_.insert_or_assign(std::string(name), std::move(table));
}

// Forgetting a name with no record does nothing.
void AppliedTables::forget(std::string_view name) {
  std::lock_guard lock(mu_);
  if (auto it = tables_.find(name); it != tables_.end()) tables_.erase(it);
}

// The record is dropped before nft runs, so a failed or mismatched apply leaves no record, and
// compare_live_table then falls back to counting rules. true means the read-back passed; false
// means nft took the script but the table read back differently. Only the body is recorded,
// without the header, which matches what render_nft_table produces at compare time.
std::expected<bool, core::ToolError> apply_nft_table_verified(AppliedTables& applied, std::string_view name,
                                                              const std::vector<NftChain>& chains) {
  applied.forget(name);
  std::string body = render_nft_table(name, chains);
  std::string script = header(name) + body;
  if (auto r = core::run_host_tool_checked("nft", {"-f", "-"}, script); !r) return std::unexpected(r.error());

  auto read = read_back_rules(name, chains);
  if (!read) return std::unexpected(read.error());
  if (!*read) return false;
  auto& rules = *read;
  applied.record(name, AppliedTable{std::move(body), std::move(*rules)});
  return true;
}

// Turns both failure forms into FirewallError: a tool error becomes Tool and a false read-back
// becomes Differs.
std::expected<void, FirewallError> apply_nft_table(AppliedTables& applied, std::string_view action,
                                                   std::string_view name, const std::vector<NftChain>& chains) {
  auto r = apply_nft_table_verified(applied, name, chains);
  if (!r) return std::unexpected(FirewallError::from_tool(std::string(action), r.error()));
  if (!*r) return std::unexpected(FirewallError::differs(std::string(action)));
  return {};
}

// Runs only the add/delete header, so after success the table is gone whether or not it existed.
// The record is dropped even when nft fails.
std::expected<void, FirewallError> delete_nft_table(AppliedTables& applied, std::string_view action,
                                                    std::string_view name) {
  applied.forget(name);
  if (auto r = core::run_host_tool_checked("nft", {"-f", "-"}, header(name)); !r)
    return std::unexpected(FirewallError::from_tool(std::string(action), r.error()));
  return {};
}

// Keeps a table only when its name is one of the four owned names and its family is the one
// table_family gives for that name, so a table with the same name in another family is skipped.
// Items without a table or a string name are skipped, and output that does not parse is
// Unreadable.
std::expected<std::vector<std::string>, FirewallError> list_our_tables(std::string_view action) {
  auto r = core::run_host_tool_checked("nft", {"-j", "list", "tables"});
  if (!r) return std::unexpected(FirewallError::from_tool(std::string(action), r.error()));
  auto parsed = core::parse_strict(r->stdout);
  if (!parsed || !parsed->is_object()) return std::unexpected(FirewallError::unreadable(std::string(action)));
  const auto* items = member(*parsed, "nftables");
  if (!items || !items->is_array()) return std::unexpected(FirewallError::unreadable(std::string(action)));
  std::vector<std::string> names;
  for (const auto& item : *items) {
    const auto* t = member(item, "table");
    if (!t) continue;
    const auto* n = member(*t, "name");
    if (!n || !n->is_string()) continue;
    const auto& name = n->get_ref<const std::string&>();
    for (std::string_view ours : {kKillSwitchTable, kRouteMarkTable, kGuardTable, kBridgeMarkTable})
      if (name == ours && member_equals(*t, "family", table_family(ours))) names.push_back(name);
  }
  return names;
}

// A tool that could not run is an error. A nonzero nft exit gives nullopt; otherwise the result is
// the JSON text.
std::expected<std::optional<std::string>, core::ToolError> read_table_listing(std::string_view name) {
  auto listing = core::run_host_tool("nft", {"-j", "list", "table", std::string(table_family(name)), std::string(name)},
                                     std::nullopt, core::kDefaultToolTimeout);
  if (!listing) return std::unexpected(listing.error());
  if (listing->code != 0) return std::nullopt;
  return std::move(listing->stdout);
}

// With no record, a listing that parses and has the expected rule count counts as InPlace. With a
// record, rules that differ mean Changed. Equal rules with rendered text that no longer matches
// the recorded script, as happens when the wanted chains changed, mean Rerender.
TableState compare_live_table(const AppliedTables& applied, std::string_view listing, std::string_view name,
                              const std::vector<NftChain>& chains) {
  auto rules = parse_table_listing(listing, name, chains);
  auto record = applied.lookup(name);
  if (!record) {
    std::size_t expected = 0;
    for (const auto& c : chains) expected += c.rules.size();
    return rules && rules->size() == expected ? TableState::InPlace : TableState::Changed;
  }
  if (!rules || *rules != record->rules) return TableState::Changed;
  return record->script == render_nft_table(name, chains) ? TableState::InPlace : TableState::Rerender;
}

std::expected<std::optional<TableState>, core::ToolError> verify_nft_table(const AppliedTables& applied,
                                                                           std::string_view name,
                                                                           const std::vector<NftChain>& chains) {
  auto listing = read_table_listing(name);
  if (!listing) return std::unexpected(listing.error());
  // A table that cannot be listed gives nullopt rather than a TableState.
  if (!*listing) return std::nullopt;
  return compare_live_table(applied, **listing, name, chains);
}

}  // namespace qorv::hostnet
