// Test fixtures for the transports: a throwaway PKI (a CA, certificates it
// issues, self-signed ones) and a TLS server on loopback that runs a handler
// per connection on its own thread. The server side speaks TLS over any
// ByteStream too, so a handler can open a second TLS server session inside
// the first (a relay's tunnel).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qorv-transport/http.hpp"
#include "qorv-transport/stream.hpp"
#include "qorv-transport/tls.hpp"

namespace qorv::transport::test {

struct KeyAndCert {
  std::string key_pem;
  std::string cert_pem;
};

class TestPki {
 public:
  TestPki();  // a fresh CA
  const std::string& ca_pem() const { return ca_.cert_pem; }
  // A certificate for `names` (DNS names or IP addresses) signed by the CA.
  KeyAndCert issue(const std::vector<std::string>& names) const;
  // A self-signed certificate of a fresh key; `expired`: its validity ended
  // a month ago.
  static KeyAndCert self_signed(const std::string& name, bool expired = false);

 private:
  KeyAndCert ca_;
};

struct ServerIdentity {
  KeyAndCert credentials;
  std::vector<std::string> alpn;  // what the server accepts, in its preference
};

struct AcceptedTls {
  std::string sni;   // the server name the client sent, empty for none
  std::string alpn;  // the protocol chosen, empty for none
};

// A stream that uses `stream` without owning it (for a server session
// nested inside a handler's connection).
StreamPtr borrow(ByteStream& stream);

// Runs the server side of a TLS handshake over `inner`.
std::unique_ptr<ByteStream> accept_tls(StreamPtr inner, const ServerIdentity& identity, AcceptedTls* info = nullptr);

class TlsTestServer {
 public:
  using Handler = std::function<void(ByteStream& conn, const AcceptedTls& info)>;
  // Listens on `ip` (an ephemeral port); each connection gets a TLS
  // handshake with `identity`, then `handler` (plain TCP when `plain`).
  TlsTestServer(ServerIdentity identity, Handler handler, std::string ip = "127.0.0.1", bool plain = false);
  ~TlsTestServer();

  std::uint16_t port() const { return port_; }
  std::vector<AcceptedTls> accepted();
  int handshake_failures() const { return failures_.load(); }

 private:
  void run();
  ServerIdentity identity_;
  Handler handler_;
  bool plain_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> failures_{0};
  std::mutex mu_;
  std::vector<AcceptedTls> accepted_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// Text that a server handler records for the test's thread to read.
class Recorded {
 public:
  void set(std::string value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
  }
  std::string get() const {
    std::lock_guard lock(mu_);
    return value_;
  }

 private:
  mutable std::mutex mu_;
  std::string value_;
};

// Client configurations and requests of the tests.
TlsClientConfig trust(const std::string& ca_pem, std::vector<std::string> alpn = {});
TlsClientConfig pinned(std::vector<SpkiPin> pins);
HttpRequest get_request(std::string_view target, std::string_view host = "api.test.example");

// Helpers for handlers.
std::string read_http_head(ByteStream& conn);  // up to and including the blank line
void write_text(ByteStream& conn, std::string_view text);

}  // namespace qorv::transport::test
