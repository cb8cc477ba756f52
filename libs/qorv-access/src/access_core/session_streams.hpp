// Session streams: a session request (endpoint session_ws) whose answer
// upgraded the connection stays open as a stream of the host request. The
// service writes to it (SessionWriteCommand) and hears its data (kSessionDataNotice) and its
// end (kSessionEndNotice).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "access_core/common.hpp"

namespace qorv::access {

class SessionStreams {
 public:
  explicit SessionStreams(EffectQueue& effects) : effects_(effects) {}

  void open(std::uint64_t stream, std::uint64_t request_id) { streams_[stream] = request_id; }
  // SessionWriteCommand: bytes for the stream of `request_id`; more than a session
  // message holds ends the stream.
  void write(const std::string& bytes, std::uint64_t request_id);
  // Events of an upgraded session stream; true when the stream is one.
  bool event(std::uint64_t stream, const StreamEvent& event);

 private:
  EffectQueue& effects_;
  std::map<std::uint64_t, std::uint64_t> streams_;  // stream id -> host request id
};

}  // namespace qorv::access
