/*
 * Maps an errno value to a short, fixed description. EACCES and EPERM share one text, and every
 * code not listed falls to a catch-all.
 */
#include "qorv-hostnet/io_kind.hpp"

#include <cerrno>

namespace qorv::hostnet {

std::string io_kind_text(int err) {
  switch (err) {
    case ENOENT: return "entity not found";
    case EACCES:
    case EPERM: return "permission denied";
    case EEXIST: return "entity already exists";
    case EINVAL: return "invalid input parameter";
    case EBADMSG: return "invalid data";
    case EBUSY: return "resource busy";
    case EISDIR: return "is a directory";
    case ENOTDIR: return "not a directory";
    case ENOSPC: return "no storage space";
    case EROFS: return "read-only filesystem or storage medium";
    case ELOOP: return "filesystem loop or indirection limit";
    case ETIMEDOUT: return "timed out";
    case EINTR: return "operation interrupted";
    // Any value not listed, including 0 and negative numbers, lands here, so the result is never
    // empty.
    default: return "other error";
  }
}

}  // namespace qorv::hostnet
