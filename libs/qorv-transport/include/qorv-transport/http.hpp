// HTTP/1.1 exchanges over a ByteStream (Boost.Beast underneath), with a
// bound on the answer's head and body.
//
// Every piece of request text that may come from outside is a checked value:
// HeaderName (an RFC 9110 token), HeaderValue and RequestTarget (no CR, LF
// or NUL, so no outside text can end a line or smuggle a header), Method (a
// token). They are made only through their make() check; a request built
// from them cannot be split.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qorv-transport/stream.hpp"

namespace qorv::transport {

enum class HttpTextError : std::uint8_t { empty, line_break_or_nul, not_a_token, bad_target };

class HeaderName {
 public:
  static std::expected<HeaderName, HttpTextError> make(std::string_view text);
  const std::string& text() const { return text_; }

 private:
  explicit HeaderName(std::string t) : text_(std::move(t)) {}
  std::string text_;
};

class HeaderValue {
 public:
  static std::expected<HeaderValue, HttpTextError> make(std::string_view text);
  const std::string& text() const { return text_; }

 private:
  explicit HeaderValue(std::string t) : text_(std::move(t)) {}
  std::string text_;
};

class Method {
 public:
  static std::expected<Method, HttpTextError> make(std::string_view text);
  static Method get() { return Method("GET"); }
  static Method post() { return Method("POST"); }
  const std::string& text() const { return text_; }

 private:
  explicit Method(std::string t) : text_(std::move(t)) {}
  std::string text_;
};

// An origin-form target: "/" followed by visible ASCII (no space, CR, LF,
// NUL or other control).
class RequestTarget {
 public:
  static std::expected<RequestTarget, HttpTextError> make(std::string_view text);
  // `path` followed by "?k=v&..." with every key and value percent-encoded
  // (core::percent_encode).
  static std::expected<RequestTarget, HttpTextError> with_query(
      std::string_view path, const std::vector<std::pair<std::string, std::string>>& query);
  const std::string& text() const { return text_; }

 private:
  explicit RequestTarget(std::string t) : text_(std::move(t)) {}
  std::string text_;
};

struct Header {
  HeaderName name;
  HeaderValue value;
};

struct HttpRequest {
  Method method = Method::get();
  RequestTarget target;
  HeaderValue host;
  std::vector<Header> headers;
  std::string body;  // sent with Content-Length when not empty or not a GET
};

struct HttpResponse {
  unsigned status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first header of that name (case-insensitive).
  std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpLimits {
  std::size_t head_max = 16 * 1024;
  std::size_t body_max = 10 * 1024 * 1024;
};

// Writes the request and reads one whole answer. Bounds give
// head_too_large / body_too_large; a malformed answer http.
std::expected<HttpResponse, TransportError> http_exchange(ByteStream& stream, const HttpRequest& request,
                                                          const HttpLimits& limits, Deadline deadline);

// Opens a tunnel through an HTTP CONNECT relay to `authority` ("host:port",
// itself checked as a HeaderValue): writes
// "CONNECT a HTTP/1.1\r\nHost: a\r\n\r\n" and reads the answer head byte
// by byte up to the blank line, so that nothing of the tunnel is consumed.
// The tunnel is open when the head begins with "HTTP/1.1 200"; any other
// head is refused ("relay refused CONNECT"), a head longer than
// `head_max` without its blank line too ("relay response too large"), and
// an early close ("relay closed before answering CONNECT").
// `accept_http10` also takes a head beginning with "HTTP/1.0 200".
std::expected<void, TransportError> open_connect_tunnel(ByteStream& relay, const HeaderValue& authority,
                                                        Deadline deadline, std::size_t head_max = 8191,
                                                        bool accept_http10 = false);

}  // namespace qorv::transport
