// The source revision the status report names. Alone in its file: the
// revision is a definition of this file only, so a new commit rebuilds this
// line and not the status report.
#include "session/status_report.hpp"

namespace qorv::service::session {

#ifndef QORV_SERVICE_COMMIT
#define QORV_SERVICE_COMMIT "0000000"
#endif

std::string_view service_commit() { return QORV_SERVICE_COMMIT; }

}  // namespace qorv::service::session
