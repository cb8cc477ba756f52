/*
 * Reads and writes "mesh.json". decode accepts either an object keyed by "enabled", "selection"
 * and "offered" or a three-element array in that order, and checks each value's type;
 * load_mesh_state turns any read, parse or decode failure into the default state. mesh_state_text
 * always writes the object form with all three keys, and save_mesh_state hands that text to
 * write_state_file.
 */
#include "mesh/state.hpp"

#include "qorv-core/state_file.hpp"
#include "qorv-core/json.hpp"
#include "quorvane-log/log.hpp"

namespace qorv::service::mesh {
namespace {

constexpr std::string_view kMeshStateTarget = "qorv_service::mesh::store";

// "k" picks the id field: "own" reads "member" and keeps the default kind own, "shared" reads
// "grant_id"; any other "k", or a missing id, rejects the selection and with it the whole file.
std::optional<MeshSelection> read_selection(const core::Json& value) {
  auto r = core::FieldReader::of(value);
  if (!r) return std::nullopt;
  auto k = r->string("k");
  if (!k) return std::nullopt;
  std::string_view field;
  MeshSelection out;
  if (*k == "own") {
    field = "member";
  } else if (*k == "shared") {
    field = "grant_id";
    out.kind = MeshSelection::Kind::shared;
  } else {
    return std::nullopt;
  }
  auto id = r->string(field);
  if (!id) return std::nullopt;
  out.id = std::move(*id);
  return out;
}

// The three values, from an object or from an array in field order.
std::optional<MeshState> decode(const core::Json& doc) {
  const core::Json* enabled = nullptr;
  const core::Json* selection = nullptr;
  const core::Json* offered = nullptr;
  if (doc.is_object()) {
    auto get = [&](const char* key) { auto it = doc.find(key); return it == doc.end() ? nullptr : &*it; };
    enabled = get("enabled");
    selection = get("selection");
    offered = get("offered");
  } else if (doc.is_array() && doc.size() == 3) {
    enabled = &doc[0];
    selection = &doc[1];
    offered = &doc[2];
  } else {
    return std::nullopt;
  }
  MeshState state;
  // A missing key keeps the default; a present key of the wrong type, such as "enabled":1, rejects
  // the file.
  if (enabled) {
    if (!enabled->is_boolean()) return std::nullopt;
    state.enabled = enabled->get<bool>();
  }
  if (offered) {
    if (!offered->is_boolean()) return std::nullopt;
    state.offered = offered->get<bool>();
  }
  // A null selection reads as nothing chosen, like a missing one.
  if (selection && !selection->is_null()) {
    state.selection = read_selection(*selection);
    if (!state.selection) return std::nullopt;
  }
  return state;
}

}  // namespace

MeshState load_mesh_state(const std::string& state_dir) {
  auto bytes = core::read_file_in_dir_nofollow(state_dir, kMeshStateFile);
  if (!bytes) {
    QORV_DEBUG(kMeshStateTarget, "mesh: reading the state file failed; mesh reads as off", {"error", bytes.error().message()});
    return {};
  }
  // A read that succeeded but returned no contents gives the default without a log line.
  if (!*bytes) return {};
  auto doc = core::parse_strict(**bytes);
  std::optional<MeshState> state;
  if (doc) state = decode(*doc);
  if (!state) {
    QORV_DEBUG(kMeshStateTarget, "mesh: the state file did not decode; mesh reads as off");
    return {};
  }
  return *state;
}

std::string mesh_state_text(const MeshState& state) {
  core::OrderedJson doc;
  doc["enabled"] = state.enabled;
  if (state.selection) {
    core::OrderedJson sel;
    const bool own = state.selection->kind == MeshSelection::Kind::own;
    sel["k"] = own ? "own" : "shared";
    sel[own ? "member" : "grant_id"] = state.selection->id;
    doc["selection"] = std::move(sel);
  } else {
    doc["selection"] = nullptr;
  }
  doc["offered"] = state.offered;
  return core::dump_compact(doc);
}

std::expected<void, core::StateError> save_mesh_state(const std::string& state_dir, const MeshState& state) {
  return core::write_state_file(state_dir, kMeshStateFile, mesh_state_text(state));
}

}  // namespace qorv::service::mesh
