/*
 * Runs a TLS client over any ByteStream using OpenSSL with memory BIOs, so the engine never
 * touches a socket itself. drive runs one SSL call, sends what it queued to the inner stream, and
 * feeds the read BIO from inner reads until the call no longer waits. TlsContext is built once
 * from the config and either pins the end-entity key through a callback that replaces chain
 * building, or loads trust anchors. In the anchor case, open_tls sets a per-session host or IP
 * check. ServerName normalises the name used for SNI and that check, and spki_pin_of_certificate
 * computes the pin of a PEM or DER certificate.
 */
#include "qorv-transport/tls.hpp"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include "x509_verify.hpp"

namespace qorv::transport {
namespace {

using detail::pin_of;

bool is_ip_literal(const std::string& text) {
  std::array<unsigned char, 16> buf{};
  // The 16-byte buffer fits either an IPv4 or an IPv6 address.
  return inet_pton(AF_INET, text.c_str(), buf.data()) == 1 || inet_pton(AF_INET6, text.c_str(), buf.data()) == 1;
}

// Applies the DNS length rules: at most 253 characters in all, labels of 1 to 63 letters, digits
// or hyphens, with no hyphen at either end. An empty label rejects "a..b" and ".a"; underscores
// are rejected too.
bool is_dns_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    auto dot = name.find('.', start);
    auto label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

// The first queued OpenSSL reason, the queue cleared.
std::string take_ssl_error() {
  unsigned long e = ERR_get_error();
  std::string text;
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text = buf;
  }
  // Only the first reason is kept. The rest of the queue is dropped so it cannot leak into the
  // next call's diagnosis.
  ERR_clear_error();
  return text.empty() ? "handshake failed" : text;
}

// Replaces chain building when pins are configured: only the end-entity
// key counts.
int verify_pins(X509_STORE_CTX* store, void* arg) {
  // arg points at the context's own copy of the config, which the session keeps alive through its
  // shared pointer to the context.
  const auto* config = static_cast<const TlsClientConfig*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  // Only the pin is checked: no chain, expiry or name is examined on this path. The two error
  // codes set below are markers that classify_failure maps to bad_certificate and pin_mismatch.
  // Returning 0 fails the handshake.
  auto pin = leaf ? pin_of(leaf) : std::nullopt;
  if (!pin) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY);
    return 0;
  }
  if (std::find(config->pins.begin(), config->pins.end(), *pin) == config->pins.end()) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  X509_STORE_CTX_set_error(store, X509_V_OK);
  return 1;
}

// Owns the SSL object and the inner stream, and holds the context so the pin callback's config
// outlives the session.
class OpensslSession final : public TlsClientSession {
 public:
  OpensslSession(StreamPtr inner, std::shared_ptr<const TlsContext> context)
      : inner_(std::move(inner)), context_(std::move(context)) {
    ssl_ = SSL_new(static_cast<SSL_CTX*>(context_->native()));
    // On failure ssl_ stays null, and open_tls checks ok() before any other use.
    if (ssl_ == nullptr) return;
    BIO* rbio = BIO_new(BIO_s_mem());
    BIO* wbio = BIO_new(BIO_s_mem());
    // An empty read BIO means "no bytes yet", not the end of the stream.
    BIO_set_mem_eof_return(rbio, -1);
    // The SSL object takes ownership of both BIOs and frees them in SSL_free.
    SSL_set_bio(ssl_, rbio, wbio);
    SSL_set_connect_state(ssl_);
  }
  ~OpensslSession() override {
    if (ssl_) SSL_free(ssl_);
  }

  bool ok() const { return ssl_ != nullptr; }
  SSL* ssl() { return ssl_; }

  std::expected<void, TransportError> handshake(Deadline deadline) {
    auto r = drive([this] { return SSL_do_handshake(ssl_); }, deadline);
    if (!r) return std::unexpected(r.error());
    // A clean end from drive during the handshake is still a failure to connect.
    if (*r <= 0) return std::unexpected(TransportError::of(TransportErrorKind::closed, "during the handshake"));
    return {};
  }

  // Like the TCP stream's, a deadline that has passed still takes what is
  // already decrypted or waiting on the socket.
  std::expected<std::size_t, TransportError> read_some(std::span<std::uint8_t> out, Deadline deadline) override {
    // An empty buffer returns 0 without calling OpenSSL.
    if (out.empty()) return 0;
    // SSL_read takes an int length, so the request is capped at 2^30 and the caller gets a partial
    // read.
    auto size = static_cast<int>(std::min<std::size_t>(out.size(), 1 << 30));
    auto r = drive([&] { return SSL_read(ssl_, out.data(), size); }, deadline);
    if (!r) return std::unexpected(r.error());
    // 0 stands for a clean close_notify, or for the inner stream ending after the handshake.
    return static_cast<std::size_t>(std::max(*r, 0));
  }

  std::expected<void, TransportError> write_all(std::span<const std::uint8_t> data, Deadline deadline) override {
    if (Clock::now() >= deadline) return std::unexpected(TransportError::of(TransportErrorKind::timed_out));
    while (!data.empty()) {
      auto size = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30));
      auto r = drive([&] { return SSL_write(ssl_, data.data(), size); }, deadline);
      if (!r) return std::unexpected(r.error());
      if (*r <= 0) return std::unexpected(TransportError::of(TransportErrorKind::closed));
      data = data.subspan(static_cast<std::size_t>(*r));
    }
    return {};
  }

  void shutdown_send() override {
    // Queues close_notify and sends it with a 100 ms budget, ignoring errors. It does not wait for
    // the peer's close_notify and does not half-close the inner stream.
    SSL_shutdown(ssl_);
    (void)flush(Clock::now() + std::chrono::milliseconds(100));
  }

  std::string alpn() const override {
    const unsigned char* p = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(ssl_, &p, &len);
    // Empty when no protocol was negotiated.
    return p ? std::string(reinterpret_cast<const char*>(p), len) : std::string();
  }

  ByteStream& inner() override { return *inner_; }

 private:
  // Sends whatever the engine queued for the peer.
  std::expected<void, TransportError> flush(Deadline deadline) {
    BIO* wbio = SSL_get_wbio(ssl_);
    char* data = nullptr;
    // Returns the count of pending bytes and points data at them inside the BIO.
    long pending = BIO_get_mem_data(wbio, &data);
    if (pending <= 0) return {};
    auto r = inner_->write_all({reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(pending)}, deadline);
    (void)BIO_reset(wbio);
    return r;
  }

  // Runs one OpenSSL call until it no longer waits for bytes: its result
  // (0 for a clean end of the stream), or the error.
  template <typename Op>
  std::expected<int, TransportError> drive(Op op, Deadline deadline) {
    for (;;) {
      // The queue is cleared before each call so that SSL_get_error judges only this call.
      ERR_clear_error();
      int r = op();
      int err = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
      // Flushing comes before any wait for input: a handshake message this call produced must
      // reach the peer before its reply can arrive.
      if (auto f = flush(deadline); !f) return std::unexpected(f.error());
      switch (err) {
        case SSL_ERROR_NONE: return r;
        case SSL_ERROR_ZERO_RETURN: return 0;
        // With a memory write BIO the flush above has already drained it, so the call is simply
        // retried.
        case SSL_ERROR_WANT_WRITE: continue;
        case SSL_ERROR_WANT_READ: {
          std::array<std::uint8_t, 16 * 1024> buf;
          auto n = inner_->read_some(buf, deadline);
          if (!n) return std::unexpected(n.error());
          // End of the inner stream is an error during the handshake. After it, the end is
          // reported as end of stream even without a close_notify.
          if (*n == 0) {
            if (!SSL_is_init_finished(ssl_))
              return std::unexpected(TransportError::of(TransportErrorKind::closed, "during the handshake"));
            return 0;
          }
          BIO_write(SSL_get_rbio(ssl_), buf.data(), static_cast<int>(*n));
          continue;
        }
        default: return std::unexpected(classify_failure());
      }
    }
  }

  TransportError classify_failure() {
    // The verify result is read first, since a failed certificate check also shows up as a generic
    // SSL error. take_ssl_error runs in every case, so the queue is always cleared.
    long verify = SSL_get_verify_result(ssl_);
    std::string reason = take_ssl_error();
    if (verify == X509_V_ERR_APPLICATION_VERIFICATION) return TransportError::of(TransportErrorKind::pin_mismatch);
    if (verify == X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY)
      return TransportError::of(TransportErrorKind::bad_certificate);
    if (verify != X509_V_OK) return TransportError::of(TransportErrorKind::tls, X509_verify_cert_error_string(verify));
    return TransportError::of(TransportErrorKind::tls, reason);
  }

  StreamPtr inner_;
  std::shared_ptr<const TlsContext> context_;
  SSL* ssl_ = nullptr;
};

}  // namespace

// IP literals are kept verbatim. Other names lose one trailing dot, are checked, then lowercased:
// "Example.COM." becomes "example.com", while "a.." becomes "a." and fails on its empty label.
std::expected<ServerName, TransportError> ServerName::parse(std::string_view text) {
  std::string name(text);
  if (is_ip_literal(name)) return ServerName(name, true);
  if (name.ends_with('.')) name.pop_back();
  if (!is_dns_name(name)) return std::unexpected(TransportError::of(TransportErrorKind::invalid_dns_name));
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  return ServerName(name, false);
}

TlsContext::~TlsContext() {
  if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::expected<std::shared_ptr<const TlsContext>, TransportError> TlsContext::create(const TlsClientConfig& config) {
  std::shared_ptr<TlsContext> out(new TlsContext());
  // The config is copied into the context before its address goes to the pin callback, so the
  // callback never points at the caller's object.
  out->config_ = config;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return std::unexpected(TransportError::of(TransportErrorKind::tls, take_ssl_error()));
  // Stored at once so the destructor frees the context on every later error return.
  out->ctx_ = ctx;
  // Only a floor is set: TLS 1.3 when tls13_only is set, otherwise TLS 1.2.
  SSL_CTX_set_min_proto_version(ctx, config.tls13_only ? TLS1_3_VERSION : TLS1_2_VERSION);
  // With no session cache and no tickets, every connection runs a full handshake, so verification
  // or the pin check happens each time.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (!config.pins.empty()) {
    SSL_CTX_set_cert_verify_callback(ctx, verify_pins, &out->config_);
  } else if (detail::add_configured_anchors(SSL_CTX_get_cert_store(ctx), config) == 0) {
    return std::unexpected(TransportError::of(TransportErrorKind::bad_certificate, "no trust anchor"));
  }
  if (!config.alpn.empty()) {
    // ALPN wire format puts each name after its length byte: {"h2", "http/1.1"} becomes
    // "\x02h2\x08http/1.1". Names must be 1 to 255 bytes long.
    std::string wire;
    for (const auto& p : config.alpn) {
      if (p.empty() || p.size() > 255) return std::unexpected(TransportError::of(TransportErrorKind::tls, "bad ALPN name"));
      wire.push_back(static_cast<char>(p.size()));
      wire += p;
    }
    // This OpenSSL call returns 0 on success, unlike most others.
    if (SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                                static_cast<unsigned>(wire.size())) != 0)
      return std::unexpected(TransportError::of(TransportErrorKind::tls, take_ssl_error()));
  }
  return std::shared_ptr<const TlsContext>(std::move(out));
}

std::expected<std::unique_ptr<TlsClientSession>, TransportError> open_tls(StreamPtr inner,
                                                                          std::shared_ptr<const TlsContext> context,
                                                                          const ServerName& name, Deadline deadline) {
  if (!inner) return std::unexpected(TransportError::of(TransportErrorKind::closed, "no stream to run TLS over"));
  if (!context) return std::unexpected(TransportError::of(TransportErrorKind::tls, "no TLS configuration"));
  auto session = std::make_unique<OpensslSession>(std::move(inner), context);
  if (!session->ok()) return std::unexpected(TransportError::of(TransportErrorKind::tls, take_ssl_error()));
  SSL* ssl = session->ssl();
  // SNI is sent only for DNS names and only when the config asks for it.
  if (!name.is_ip() && context->config().send_server_name) SSL_set_tlsext_host_name(ssl, name.text().c_str());
  // The host or IP check is set only without pins, because the pin callback replaces all
  // verification.
  if (context->config().pins.empty()) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    int set = name.is_ip() ? X509_VERIFY_PARAM_set1_ip_asc(param, name.text().c_str())
                           : X509_VERIFY_PARAM_set1_host(param, name.text().c_str(), 0);
    if (set != 1) return std::unexpected(TransportError::of(TransportErrorKind::invalid_dns_name));
  }
  // Blocks through drive until the handshake completes, fails or the deadline passes.
  if (auto r = session->handshake(deadline); !r) return std::unexpected(r.error());
  return std::unique_ptr<TlsClientSession>(std::move(session));
}

std::optional<SpkiPin> spki_pin_of_certificate(std::string_view pem_or_der) {
  X509* cert = nullptr;
  // The input is treated as PEM if a BEGIN marker appears anywhere, and only its first certificate
  // is read. Otherwise it is parsed as DER from the start.
  if (pem_or_der.find("-----BEGIN") != std::string_view::npos) {
    BIO* bio = BIO_new_mem_buf(pem_or_der.data(), static_cast<int>(pem_or_der.size()));
    cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
  } else {
    const auto* p = reinterpret_cast<const unsigned char*>(pem_or_der.data());
    cert = d2i_X509(nullptr, &p, static_cast<long>(pem_or_der.size()));
  }
  // Input that does not parse as a certificate gives no pin.
  if (cert == nullptr) return std::nullopt;
  auto pin = pin_of(cert);
  X509_free(cert);
  return pin;
}

}  // namespace qorv::transport
