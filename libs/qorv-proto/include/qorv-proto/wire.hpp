// Requests, replies and events on a control-socket connection.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "qorv-proto/envelope.hpp"
#include "qorv-proto/event.hpp"
#include "qorv-proto/frame.hpp"
#include "qorv-proto/request.hpp"
#include "qorv-proto/response.hpp"

namespace qorv::proto {

using RequestEnvelope = Envelope<Request>;
using ResponseEnvelope = Envelope<Response>;

// Decodes one request frame body. Anything that does not decode (bad JSON,
// duplicate members, nesting beyond the cap, unknown variants, wrong types,
// trailing text) is an invalid_data error carrying the reader's message; such
// a body is a protocol error and gets no reply.
std::expected<RequestEnvelope, FrameError> decode_request_envelope(std::string_view body);

// The text of a request frame as a client writes it.
std::string encode_request_envelope(std::uint64_t id, const Request& request);

// Writes {"id": id, "body": response} as one frame.
std::expected<void, FrameError> write_reply(int fd, std::uint64_t id, const Response& response);

// Writes one event as one frame, without an envelope.
std::expected<void, FrameError> write_event(int fd, const ServiceEvent& event);

}  // namespace qorv::proto
