// The daemon's own log as one text, for DumpLog: the rotated file
// "qorv-service.log.1" followed directly by the current "qorv-service.log".
// A missing, unreadable or oversized file, or one not valid UTF-8 as a whole,
// contributes nothing; the reader never fails and takes no lock.
#pragma once

#include <string>

namespace qorv::service::ipc {

std::string read_log_dump(const std::string& log_dir);

}  // namespace qorv::service::ipc
