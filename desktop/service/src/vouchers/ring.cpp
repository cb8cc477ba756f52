/*
 * Reads and writes the voucher ring's JSON file while keeping private keys out of buffers that are
 * not wiped. encode_ring builds the text inside a SecretText and splices each key's base64 between
 * two compact JSON halves. decode_ring first runs cut_ring_keys to lift every 32-byte key out of
 * the text, then parses the rest strictly. It reads each record, either by position or by member
 * name, through read_voucher, and puts each lifted key back by record index. load_voucher_ring and
 * the forget/keep helpers change the ring in memory and then rewrite the whole file through
 * persist_voucher_ring.
 */
#include "vouchers/ring.hpp"

#include <algorithm>
#include <array>

#include "qorv-core/encoding.hpp"
#include "qorv-core/json.hpp"
#include "qorv-core/secret_text.hpp"
#include "qorv-core/state_file.hpp"
#include "quorvane-log/log.hpp"

namespace qorv::service::vouchers {

namespace {
constexpr std::string_view kTarget = "qorv_service::vouchers";

using core::Json;
using core::OrderedJson;

// The fields in their declared order: the order written and the order of
// the values in the array form.
constexpr std::array<std::string_view, 10> kFields = {"epoch_id", "nonce",    "sig", "sk_priv",      "sk_pub",
                                                      "minted_at", "ttl_secs", "tag", "budget_bytes", "presented"};
// The first seven fields, epoch_id through ttl_secs, must be present; tag, budget_bytes and
// presented may be missing, so an array record holds 7 to 10 values.
constexpr std::size_t kRequired = 7;

// The inverse of read_stamp; Unset gives null, though encode_ring leaves "presented" out entirely
// for Unset.
OrderedJson stamp_json(const Voucher& v) {
  switch (v.binding) {
    case Stamp::General: return "Never";
    case Stamp::Target: return OrderedJson{{"At", v.target}};
    case Stamp::Sibling: return OrderedJson{{"SiblingAt", v.target}};
    case Stamp::Unset: break;
  }
  return nullptr;
}

// False when the value is not a stamp.
bool read_stamp(const Json& value, Voucher& v) {
  if (value.is_null()) {
    v.binding = Stamp::Unset;
    return true;
  }
  if (value.is_string()) {
    if (value.get_ref<const std::string&>() != "Never") return false;
    v.binding = Stamp::General;
    return true;
  }
  // Any other form must be an object with exactly one member whose value is a string location,
  // e.g. {"At":"x"}; an extra member, an unknown name or a non-string location rejects the record.
  if (!value.is_object() || value.size() != 1) return false;
  auto it = value.begin();
  if (!it.value().is_string()) return false;
  if (it.key() == "At") v.binding = Stamp::Target;
  else if (it.key() == "SiblingAt") v.binding = Stamp::Sibling;
  else return false;
  v.target = it.value().get<std::string>();
  return true;
}

template <std::size_t N>
bool read_fixed(const Json& value, std::array<std::uint8_t, N>& out) {
  if (!value.is_string()) return false;
  // Only base64 that decodes to exactly N bytes is accepted, and the temporary is zeroed once it
  // is copied into out.
  auto bytes = core::base64_decode_exact<N>(value.get_ref<const std::string&>());
  if (!bytes) return false;
  out = *bytes;
  core::secure_zero(*bytes);
  return true;
}

bool read_i64(const Json& value, std::int64_t& out) {
  auto n = core::as_i64(value, "number");
  if (!n) return false;
  out = *n;
  return true;
}

// Reads field `index` from `value` into v.
bool read_field(std::size_t index, const Json& value, Voucher& v) {
  // The index follows kFields, so array position i and the member named kFields[i] take the same
  // branch; an index past 9 fails.
  switch (index) {
    case 0:
      if (!value.is_string()) return false;
      v.epoch_id = value.get<std::string>();
      return true;
    case 1: return read_fixed(value, v.id);
    case 2: {
      if (!value.is_string()) return false;
      // Unlike the nonce, keys and tag, the signature has no fixed length.
      auto bytes = core::base64_decode(value.get_ref<const std::string&>());
      if (!bytes) return false;
      v.sig.assign(bytes->begin(), bytes->end());
      return true;
    }
    // For a record handled by cut_ring_keys this reads the placeholder text; decode_ring then
    // overwrites it with the lifted key.
    case 3: return read_fixed(value, v.secret.bytes());
    case 4: return read_fixed(value, v.key);
    case 5: return read_i64(value, v.minted_at);
    case 6: return read_i64(value, v.ttl_secs);
    case 7: return read_fixed(value, v.tag);
    case 8: {
      auto n = core::as_u64(value, "budget_bytes");
      if (!n) return false;
      v.budget_bytes = *n;
      return true;
    }
    case 9: return read_stamp(value, v);
  }
  return false;
}

std::optional<Voucher> read_voucher(const Json& element) {
  Voucher v;
  v.binding = Stamp::Unset;  // a record without "presented" has no stamp
  if (element.is_array()) {
    // The array form is positional: with 8 values, epoch_id through tag are filled and
    // budget_bytes and presented keep their defaults.
    if (element.size() < kRequired || element.size() > kFields.size()) return std::nullopt;
    for (std::size_t i = 0; i < element.size(); ++i)
      if (!read_field(i, element[i], v)) return std::nullopt;
    return v;
  }
  if (!element.is_object()) return std::nullopt;
  // The object form looks each field up by name, so member order is free and members outside
  // kFields are ignored.
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    auto it = element.find(kFields[i]);
    if (it == element.end()) {
      if (i < kRequired) return std::nullopt;
      continue;
    }
    if (!read_field(i, *it, v)) return std::nullopt;
  }
  return v;
}

// The parsed document's own copy of a private key's text, where the cut
// below did not take it out (a member name written with escapes).
void wipe_key_text(Json& element) {
  Json* text = nullptr;
  // Position 3 is sk_priv in the array form.
  if (element.is_array() && element.size() > 3) {
    text = &element[3];
  } else if (element.is_object()) {
    auto it = element.find(kFields[3]);
    if (it != element.end()) text = &*it;
  }
  if (!text || !text->is_string()) return;
  auto& s = text->get_ref<std::string&>();
  core::secure_zero(s.data(), s.size());
}

bool same_key(const Voucher& v, std::span<const std::uint8_t, 32> key) { return client::ticket_matches_key(v, key); }

}  // namespace

RingKeysCut cut_ring_keys(std::string_view in) {
  constexpr std::string_view kZeroKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  RingKeysCut out;
  // depth 1 is the top-level array and depth 2 a record; record counts commas between records and
  // member counts values inside an array record, giving the record index and field position of
  // each key.
  std::size_t depth = 0, record = 0, member = 0, copied = 0;
  bool record_is_object = false, name_position = false, names_key = false;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c != '"') {
      if (c == '{' || c == '[') {
        ++depth;
        if (depth == 2) {
          // name_position says the next string in an object record is a member name rather than a
          // value.
          record_is_object = c == '{';
          name_position = record_is_object;
          member = 0;
        }
      } else if ((c == '}' || c == ']') && depth > 0) {
        --depth;
      } else if (c == ',') {
        if (depth == 1) ++record;
        if (depth == 2) {
          ++member;
          name_position = record_is_object;
        }
      } else if (c == ':' && depth == 2) {
        name_position = false;
      }
      continue;
    }
    std::size_t end = i + 1;
    while (end < in.size() && in[end] != '"') end += in[end] == '\\' ? 2 : 1;
    if (end >= in.size()) break;  // unterminated: the reader refuses it
    const std::string_view content = in.substr(i + 1, end - i - 1);
    if (depth == 2 && record_is_object && name_position) {
      names_key = content == kFields[3];
    } else if (depth == 2 && (record_is_object ? names_key : member == 3)) {
      names_key = false;
      // Only a string that decodes to exactly 32 bytes is lifted: text up to and including its
      // opening quote is copied, the placeholder replaces the content, and copying resumes at the
      // closing quote.
      if (auto bytes = core::base64_decode_exact<32>(content)) {
        out.text.append(in.substr(copied, i + 1 - copied));
        out.text.append(kZeroKey);
        copied = end;
        // keys grows only up to the last record holding a key, so later records have no entry and
        // decode_ring checks the size.
        if (out.keys.size() <= record) out.keys.resize(record + 1);
        out.keys[record].emplace(*bytes);
        core::secure_zero(*bytes);
      }
    }
    i = end;
  }
  out.text.append(in.substr(copied));
  return out;
}

std::uint64_t voucher_id(const Voucher& voucher) {
  std::uint64_t id = 0;
  // Bytes are folded from index 7 down to 0, so byte 0 ends lowest: nonce bytes 01 02 00 00 00 00
  // 00 00 give 0x0201 = 513.
  for (int i = 7; i >= 0; --i) id = (id << 8) | voucher.id[static_cast<std::size_t>(i)];
  return id;
}

core::SecretText encode_ring(std::span<const Voucher> ring) {
  // The JSON writer writes each record's members before and after the
  // private key; the key's text goes straight into the wiped buffer, so no
  // string of the writer ever holds it.
  core::SecretText text;
  text.push_back('[');
  for (const Voucher& v : ring) {
    // A size of 1 means only the '[' so far, so a comma goes before every record except the first.
    if (text.view().size() > 1) text.push_back(',');
    OrderedJson head;
    head["epoch_id"] = v.epoch_id;
    head["nonce"] = core::base64_encode(v.id);
    head["sig"] = core::base64_encode(v.sig);
    OrderedJson tail;
    tail["sk_pub"] = core::base64_encode(v.key);
    tail["minted_at"] = v.minted_at;
    tail["ttl_secs"] = v.ttl_secs;
    tail["tag"] = core::base64_encode(v.tag);
    tail["budget_bytes"] = v.budget_bytes;
    if (v.binding != Stamp::Unset) tail["presented"] = stamp_json(v);
    const std::string before = core::dump_compact(head);  // {...}
    const std::string after = core::dump_compact(tail);   // {...}
    // Dropping head's closing brace and tail's opening brace joins the two halves around sk_priv;
    // both halves always have members, so the joining commas are valid and the output follows
    // kFields order.
    text.append(std::string_view(before).substr(0, before.size() - 1));
    text.append(",\"sk_priv\":\"");
    // The key's base64 is held in its own SecretText, so that temporary is wiped as well.
    text.append(core::SecretText(core::base64_encode(v.secret.span())).view());
    text.append("\",");
    text.append(std::string_view(after).substr(1));
  }
  text.push_back(']');
  return text;
}

std::optional<std::vector<Voucher>> decode_ring(std::string_view text) {
  const RingKeysCut cut = cut_ring_keys(text);
  auto doc = core::parse_strict(cut.text.view());
  // The strict parser refuses the text as a whole, e.g. for a repeated member.
  if (!doc || !doc->is_array()) return std::nullopt;
  // in_place starts an engaged empty vector, so an empty array gives an empty ring rather than
  // nothing.
  std::optional<std::vector<Voucher>> ring(std::in_place);
  ring->reserve(doc->size());
  for (const Json& element : *doc) {
    auto v = read_voucher(element);
    if (!v) {
      // One bad record discards the whole ring, but the loop breaks so the wiping below still
      // runs.
      ring.reset();
      break;
    }
    const std::size_t record = ring->size();
    // ring->size() before the push is this element's index in the top-level array, the same index
    // cut_ring_keys gave its key.
    if (record < cut.keys.size() && cut.keys[record]) v->secret = *cut.keys[record];
    ring->push_back(std::move(*v));
  }
  // This runs after success and failure alike.
  for (Json& element : *doc) wipe_key_text(element);
  return ring;
}

VoucherRing load_voucher_ring(const std::string& state_dir, std::int64_t now) {
  VoucherRing ring;
  ring.state_dir = state_dir;
  auto text = core::read_secret_file_in_dir_nofollow(state_dir, kRingFile);
  // A failed read or an empty result leaves the ring empty and the file untouched.
  if (!text || !*text) return ring;
  auto decoded = decode_ring((*text)->view());
  if (!decoded) return ring;
  ring.vouchers = std::move(*decoded);
  std::vector<std::string> dropped;
  std::erase_if(ring.vouchers, [&](const Voucher& v) { return !client::ticket_prune_unset(v, dropped); });
  auto expired = client::tickets_drop_expired(ring.vouchers, now);
  // The file is rewritten only when pruning or expiry removed a voucher.
  if (!dropped.empty() || !expired.empty()) persist_voucher_ring(ring);
  return ring;
}

bool persist_voucher_ring(const VoucherRing& ring) {
  const core::SecretText text = encode_ring(ring.vouchers);
  auto w = core::write_state_file(ring.state_dir, kRingFile, text.view());
  if (!w) {
    QORV_ERROR(kTarget, "persisting the voucher ring failed", {"error", w.error().message()});
    return false;
  }
  return true;
}

const Voucher* find_voucher(std::span<const Voucher> ring, std::uint64_t id) {
  // A linear scan; if ids repeat, the first match wins.
  auto it = std::find_if(ring.begin(), ring.end(), [&](const Voucher& v) { return voucher_id(v) == id; });
  return it == ring.end() ? nullptr : &*it;
}

bool key_presented_elsewhere(std::span<const Voucher> ring, std::span<const std::uint8_t, 32> key,
                             std::string_view location) {
  return std::any_of(ring.begin(), ring.end(), [&](const Voucher& v) {
    // A General or Unset stamp never counts, and neither does a stamp at location itself.
    return same_key(v, key) && (v.binding == Stamp::Target || v.binding == Stamp::Sibling) && v.target != location;
  });
}

void forget_voucher(VoucherRing& ring, std::uint64_t id) {
  const Voucher* v = find_voucher(ring.vouchers, id);
  if (!v) return;
  // The nonce is copied first because v points into the vector that tickets_remove_id modifies.
  const auto nonce = v->id;
  client::tickets_remove_id(ring.vouchers, nonce);
  persist_voucher_ring(ring);
}

void forget_session_vouchers(VoucherRing& ring, std::span<const std::uint8_t, 32> key) {
  std::erase_if(ring.vouchers, [&](const Voucher& v) { return same_key(v, key); });
  // The file is written even when no voucher matched.
  persist_voucher_ring(ring);
}

void keep_unpresented_vouchers(VoucherRing& ring) {
  std::vector<std::string> removed;
  std::erase_if(ring.vouchers, [&](const Voucher& v) { return !client::ticket_prune_flagged(v, removed); });
  // The file is written even when nothing was removed.
  persist_voucher_ring(ring);
}

}  // namespace qorv::service::vouchers
