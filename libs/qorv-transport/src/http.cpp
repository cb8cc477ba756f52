/*
 * Checks each piece of an HTTP/1.1 request as it is built: header names and methods must be
 * tokens, and values and targets may not carry line breaks or NUL. http_exchange writes one
 * request and reads one answer over any ByteStream through Beast, using an adapter that runs on a
 * private io_context and applies the deadline. It maps Beast's codes and the stream's own errors
 * to TransportError, and enforces its own head bound because Beast's limits alone let a head grow
 * past it. open_connect_tunnel asks a relay for a CONNECT tunnel and reads its answer byte by
 * byte, so nothing meant for the tunnel is consumed.
 */
#include "qorv-transport/http.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cctype>
#include <string>

#include "beast_adapter.hpp"
#include "qorv-core/encoding.hpp"

namespace qorv::transport {
namespace http = boost::beast::http;

namespace {

// Token characters are letters, digits and the punctuation listed, so a space, colon or any byte
// of 0x80 and above is rejected.
bool is_tchar(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The view is built with an explicit length of three so that the NUL is part of the set; a plain
// literal would end at the NUL.
bool has_line_break_or_nul(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

// The checks run in order: empty, then line break or NUL, then token characters. So "a\r" reports
// line_break_or_nul rather than not_a_token.
std::expected<std::string, HttpTextError> check_token(std::string_view text) {
  if (text.empty()) return std::unexpected(HttpTextError::empty);
  if (has_line_break_or_nul(text)) return std::unexpected(HttpTextError::line_break_or_nul);
  if (!std::all_of(text.begin(), text.end(), [](char c) { return is_tchar(static_cast<unsigned char>(c)); }))
    return std::unexpected(HttpTextError::not_a_token);
  return std::string(text);
}

// ASCII case-insensitive equality. Strings of different lengths fail before any characters are
// compared.
bool ieq(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

TransportError from_beast(boost::system::error_code ec, detail::BeastStream& adapter) {
  // An error the adapter recorded from the underlying stream, such as a timeout, takes precedence
  // over Beast's generic code for the same failure.
  if (auto e = adapter.take_error()) return *e;
  if (ec == http::error::header_limit) return TransportError::of(TransportErrorKind::head_too_large);
  // Here buffer_overflow means the body outgrew the buffer. During the head, http_exchange catches
  // this code itself and reports head_too_large instead.
  if (ec == http::error::body_limit || ec == http::error::buffer_overflow)
    return TransportError::of(TransportErrorKind::body_too_large);
  if (ec == boost::asio::error::eof || ec == http::error::end_of_stream || ec == http::error::partial_message)
    return TransportError::of(TransportErrorKind::closed, "before the whole answer");
  return TransportError::of(TransportErrorKind::http, ec.message());
}

}  // namespace

std::expected<HeaderName, HttpTextError> HeaderName::make(std::string_view text) {
  auto t = check_token(text);
  if (!t) return std::unexpected(t.error());
  return HeaderName(std::move(*t));
}

// Unlike names, values may be empty and may hold any byte except CR, LF and NUL.
std::expected<HeaderValue, HttpTextError> HeaderValue::make(std::string_view text) {
  if (has_line_break_or_nul(text)) return std::unexpected(HttpTextError::line_break_or_nul);
  return HeaderValue(std::string(text));
}

std::expected<Method, HttpTextError> Method::make(std::string_view text) {
  auto t = check_token(text);
  if (!t) return std::unexpected(t.error());
  return Method(std::move(*t));
}

// Only origin-form targets are accepted. Every byte must be printable ASCII above space, so "/a b"
// or any non-ASCII byte gives bad_target and must be percent-encoded first.
std::expected<RequestTarget, HttpTextError> RequestTarget::make(std::string_view text) {
  if (text.empty()) return std::unexpected(HttpTextError::empty);
  if (has_line_break_or_nul(text)) return std::unexpected(HttpTextError::line_break_or_nul);
  if (text.front() != '/') return std::unexpected(HttpTextError::bad_target);
  for (unsigned char c : text)
    if (c <= 0x20 || c >= 0x7f) return std::unexpected(HttpTextError::bad_target);
  return RequestTarget(std::string(text));
}

std::expected<RequestTarget, HttpTextError> RequestTarget::with_query(
    std::string_view path, const std::vector<std::pair<std::string, std::string>>& query) {
  // The path must not already carry a query. Each key and value is percent-encoded, and the first
  // pair follows '?' while later ones follow '&'. With an empty query the path is unchanged, and
  // the result still goes through make, so a bad path is rejected there.
  if (path.find('?') != std::string_view::npos) return std::unexpected(HttpTextError::bad_target);
  std::string text(path);
  char sep = '?';
  for (const auto& [k, v] : query) {
    text += sep;
    text += core::percent_encode(k);
    text += '=';
    text += core::percent_encode(v);
    sep = '&';
  }
  return make(text);
}

// Returns the first header whose name matches, ignoring case. Later duplicates are not seen.
std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (ieq(k, name)) return std::string_view(v);
  return std::nullopt;
}

std::expected<HttpResponse, TransportError> http_exchange(ByteStream& stream, const HttpRequest& request,
                                                          const HttpLimits& limits, Deadline deadline) {
  // Each exchange gets its own io_context, and the adapter applies one deadline to every read and
  // write below.
  boost::asio::io_context io;
  detail::BeastStream adapter(stream, io);
  adapter.set_deadline(deadline);

  http::request<http::string_body> req;
  req.method_string(request.method.text());
  req.target(request.target.text());
  // 11 is Beast's encoding of HTTP/1.1.
  req.version(11);
  req.set(http::field::host, request.host.text());
  // insert appends, so caller headers are sent in their given order after Host, and duplicates are
  // kept.
  for (const auto& h : request.headers) req.insert(h.name.text(), h.value.text());
  // A GET with no body sends no length field. Any other method gets one from prepare_payload even
  // when the body is empty, so a bodyless POST sends a length of 0.
  if (!request.body.empty() || request.method.text() != "GET") {
    req.body() = request.body;
    req.prepare_payload();
  }
  boost::system::error_code ec;
  http::write(adapter, req, ec);
  if (ec) return std::unexpected(from_beast(ec, adapter));

  http::response_parser<http::string_body> parser;
  // Beast's header limit takes a 32-bit value, so larger bounds are clamped.
  parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits.head_max, UINT32_MAX)));
  parser.body_limit(limits.body_max);
  // The head is counted here as a whole, its blank line included. Beast's
  // header limit leaves the status line out, and the buffer's cap counts
  // only what the parser has not taken yet (the status line is taken as soon
  // as it is whole): each alone lets a head of up to twice the bound through.
  boost::beast::flat_buffer buffer(limits.head_max);
  const auto head_too_large = [] { return std::unexpected(TransportError::of(TransportErrorKind::head_too_large)); };
  // Counts the bytes the parser has consumed, the status line included.
  std::size_t head = 0;
  while (!parser.is_header_done()) {
    head += http::read_some(adapter, buffer, parser, ec);
    if (ec == http::error::buffer_overflow) return head_too_large();
    if (ec) return std::unexpected(from_beast(ec, adapter));
    // Until the head is whole, every byte waiting in the buffer is part of it.
    if (head + (parser.is_header_done() ? 0 : buffer.size()) > limits.head_max) return head_too_large();
  }
  // The body is read from the same buffer, which may already hold its first bytes. The parser's
  // body limit turns an oversized body into body_too_large through from_beast.
  http::read(adapter, buffer, parser, ec);
  if (ec) return std::unexpected(from_beast(ec, adapter));

  auto& res = parser.get();
  HttpResponse out;
  out.status = res.result_int();
  out.reason = std::string(res.reason());
  // Headers keep their received order and duplicates.
  for (const auto& f : res) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  out.body = std::move(res.body());
  return out;
}

// Writes a CONNECT request for the authority and succeeds only on a 200 answer. Any headers the
// relay sends are read and dropped.
std::expected<void, TransportError> open_connect_tunnel(ByteStream& relay, const HeaderValue& authority,
                                                        Deadline deadline, std::size_t head_max, bool accept_http10) {
  // The authority is a checked HeaderValue, so it cannot carry CR, LF or NUL that would split the
  // request. It is used both in the request line and as Host.
  std::string request = "CONNECT " + authority.text() + " HTTP/1.1\r\nHost: " + authority.text() + "\r\n\r\n";
  if (auto w = relay.write_all({reinterpret_cast<const std::uint8_t*>(request.data()), request.size()}, deadline); !w)
    return std::unexpected(w.error());
  // One byte per read: the tunnel's first bytes (the target's TLS) must stay
  // in the stream for the next layer.
  std::string head;
  head.reserve(256);
  while (!head.ends_with("\r\n\r\n")) {
    // The size is checked before each byte is read, so a relay that never sends the blank line
    // fails once the head passes head_max.
    if (head.size() > head_max)
      return std::unexpected(TransportError::of(TransportErrorKind::head_too_large, "relay response too large"));
    std::uint8_t byte = 0;
    auto n = relay.read_some({&byte, 1}, deadline);
    if (!n) return std::unexpected(n.error());
    // A zero-byte read means the relay closed the connection.
    if (*n == 0)
      return std::unexpected(TransportError::of(TransportErrorKind::closed, "relay closed before answering CONNECT"));
    head.push_back(static_cast<char>(byte));
  }
  // The status is matched as a fixed prefix. Any other status, or HTTP/1.0 unless accept_http10 is
  // set, is reported as refused.
  if (!head.starts_with("HTTP/1.1 200") && !(accept_http10 && head.starts_with("HTTP/1.0 200")))
    return std::unexpected(TransportError::of(TransportErrorKind::refused, "relay refused CONNECT"));
  return {};
}

}  // namespace qorv::transport
