// Short descriptions of I/O error kinds, as the host-control error texts
// print them ("entity not found", "permission denied", "other error").
#pragma once

#include <string>

namespace qorv::hostnet {

// The errno value the host-control code uses for content that does not
// parse ("invalid data").
inline constexpr int kInvalidData = 74;  // EBADMSG

std::string io_kind_text(int err);

}  // namespace qorv::hostnet
