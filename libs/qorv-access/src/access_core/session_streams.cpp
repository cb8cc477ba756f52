/*
 * Relays session traffic between a stream id and the host request id it belongs to. Writes go out
 * as stream writes, and incoming data and closes become notices tagged with the request id. An
 * entry leaves streams_ when its stream closes or a write is too large, and after that any writes
 * for that request are silently dropped.
 */
#include "access_core/session_streams.hpp"

#include <algorithm>

#include "qorv-client/requests.hpp"
#include "qorv-access/access_core.hpp"

namespace qorv::access {

void SessionStreams::write(const std::string& bytes, std::uint64_t request_id) {
  auto it = std::find_if(streams_.begin(), streams_.end(), [&](const auto& s) { return s.second == request_id; });
  if (it == streams_.end()) return;
  // The size limit is the answer_cap of a built session_ws request. A larger write closes the
  // stream and sends the same end notice that a remote close produces.
  if (bytes.size() <= client::build_api_request(client::endpoint::session_ws).answer_cap) {
    effects_.push_back(StreamWriteAction{it->first, bytes});
    return;
  }
  const auto stream = it->first;
  streams_.erase(it);
  effects_.push_back(StreamCloseAction{stream});
  effects_.push_back(CoreNotice{kSessionEndNotice, {"10"}, request_id});
}

bool SessionStreams::event(std::uint64_t stream, const StreamEvent& event) {
  auto it = streams_.find(stream);
  if (it == streams_.end()) return false;
  // Any other event kind is still claimed (true is returned) but produces no effect.
  if (event.kind == StreamEvent::Kind::data) {
    effects_.push_back(CoreNotice{kSessionDataNotice, {event.data}, it->second});
  } else if (event.kind == StreamEvent::Kind::closed) {
    const auto id = it->second;
    streams_.erase(it);
    effects_.push_back(CoreNotice{kSessionEndNotice, {"10"}, id});
  }
  return true;
}

}  // namespace qorv::access
