// "mesh.json" in the state directory: whether the user switched the mesh
// on, which mesh exit they chose, and whether the account offers the mesh.
// A missing, unreadable or undecodable file reads as the default (off,
// nothing chosen, not offered); it is never repaired on reading, the next
// save replaces it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qorv-core/state_file.hpp"

namespace qorv::service::mesh {

inline constexpr std::string_view kMeshStateFile = "mesh.json";

struct MeshSelection {
  enum class Kind : std::uint8_t { own, shared };
  Kind kind = Kind::own;
  std::string id;  // own: the member id; shared: the grant id
  bool operator==(const MeshSelection&) const = default;
};

struct MeshState {
  bool enabled = false;
  std::optional<MeshSelection> selection;
  bool offered = false;
  bool operator==(const MeshState&) const = default;
};

// Reads as the default on any failure; unreadable and undecodable files are
// logged at debug level.
MeshState load_mesh_state(const std::string& state_dir);
// {"enabled":..,"selection":null|{"k":"own","member":..}|{"k":"shared","grant_id":..},"offered":..}
std::string mesh_state_text(const MeshState& state);
std::expected<void, core::StateError> save_mesh_state(const std::string& state_dir, const MeshState& state);

}  // namespace qorv::service::mesh
