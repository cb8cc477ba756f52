/*
 * Turns request envelopes to and from JSON text and writes reply and event frames to a file
 * descriptor. A parse failure and a schema failure on decode are both reported as invalid_data
 * frame errors carrying the underlying message. On writes, the whole text is built before
 * write_frame is called.
 */
#include "qorv-proto/wire.hpp"

namespace qorv::proto {

namespace {
// The envelope is the first level; nothing in a request may need a 128th.
constexpr std::size_t kRequestDepth = 127;
}  // namespace

std::expected<RequestEnvelope, FrameError> decode_request_envelope(std::string_view body) {
  // The depth limit is applied while parsing, before the codec runs, so an over-deep body is
  // refused as invalid_data with the parser's message.
  auto parsed = parse_text(body, kRequestDepth);
  if (!parsed) return std::unexpected(FrameError{FrameErrorKind::invalid_data, 0, parsed.error().message});
  auto envelope = Codec<RequestEnvelope>::read(*parsed);
  if (!envelope) return std::unexpected(FrameError{FrameErrorKind::invalid_data, 0, envelope.error().message});
  return std::move(*envelope);
}

std::string encode_request_envelope(std::uint64_t id, const Request& request) {
  return to_text(RequestEnvelope{id, request});
}

std::expected<void, FrameError> write_reply(int fd, std::uint64_t id, const Response& response) {
  std::string text;
  // Because the text is built inside try, a failure becomes a FrameError and write_frame is never
  // called, so nothing partial reaches the descriptor.
  try {
    text = core::dump_compact(Codec<ResponseEnvelope>::write(ResponseEnvelope{id, response}));
  } catch (const std::exception& e) {  // allocation failure while building the text
    return std::unexpected(FrameError{FrameErrorKind::invalid_data, 0, e.what()});
  }
  return write_frame(fd, text);
}

std::expected<void, FrameError> write_event(int fd, const ServiceEvent& event) {
  std::string text;
  try {
    text = to_text(event);
  } catch (const std::exception& e) {
    return std::unexpected(FrameError{FrameErrorKind::invalid_data, 0, e.what()});
  }
  return write_frame(fd, text);
}

}  // namespace qorv::proto
