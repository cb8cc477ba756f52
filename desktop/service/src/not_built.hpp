// A step this daemon was built without: it logs so (once per step and
// process), changes nothing, and its caller answers a failure.
#pragma once

#include <string_view>

namespace qorv::service {

// Logs once per process and step that `step` is not built in this daemon
// and was skipped.
void note_not_built(std::string_view step);

}  // namespace qorv::service
