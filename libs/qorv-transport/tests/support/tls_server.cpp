/*
 * Builds a throwaway PKI in memory and serves the server side of TLS for tests. Keys are P-256 EC
 * keys, and certificates come from make_cert; both travel between calls only as PEM text, so
 * TestPki parses its CA again on every issue. ServerSession runs an OpenSSL server SSL over two
 * memory BIOs and pumps their bytes to and from any inner ByteStream. That lets accept_tls run
 * over a TCP socket or over a stream borrowed from another session. TlsTestServer accepts in one
 * thread and starts a worker thread per connection; the worker handshakes (unless plain), records
 * the AcceptedTls, then calls the handler.
 */
#include "support/tls_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <stdexcept>

#include "qorv-transport/tcp.hpp"

namespace qorv::transport::test {
namespace {

// A new P-256 key pair owned by the caller, who frees it with EVP_PKEY_free.
EVP_PKEY* new_key() { return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"); }

// Writes unencrypted PEM into a memory BIO. The bytes are copied into the string before BIO_free,
// because data points into the BIO's own buffer.
std::string pem_of_key(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// The same memory-BIO round trip as pem_of_key, for a certificate.
std::string pem_of_cert(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// Parses the first private key in the PEM text into a caller-owned key; null if parsing fails.
EVP_PKEY* key_of_pem(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return key;
}

X509* cert_of_pem(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return cert;
}

// Appends one v3 extension written in OpenSSL's config syntax, such as "critical,CA:TRUE". The
// issuer goes into the context for extensions that refer to it. A string OpenSSL cannot turn into
// an extension throws.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) throw std::runtime_error("extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key` named `cn`, signed by issuer_key (self-signed when
// issuer is null).
X509* make_cert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key, bool ca,
                const std::vector<std::string>& names, bool expired = false) {
  // Atomic, so certificates made on different threads still get distinct serials (1, 2, 3, ... in
  // order of creation).
  static std::atomic<long> serial{1};
  X509* cert = X509_new();
  // Version value 2 is X.509 v3, which the extensions added below need.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  // Expired: valid from 60 days ago until 30 days ago. Otherwise the window opens an hour in the
  // past, so a check made right away falls inside it, and it closes 30 days ahead.
  if (expired) {
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600L * 24 * 60);
    X509_gmtime_adj(X509_getm_notAfter(cert), -3600L * 24 * 30);
  } else {
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 30);
  }
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // When issuer is null, the issuer name is the cert's own subject and the cert also acts as
  // signer for extensions.
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : cert;
  if (ca) {
    add_ext(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    std::string san;
    for (const auto& n : names) {
      std::array<unsigned char, 16> buf{};
      bool ip = inet_pton(AF_INET, n.c_str(), buf.data()) == 1 || inet_pton(AF_INET6, n.c_str(), buf.data()) == 1;
      san += (san.empty() ? "" : ",") + std::string(ip ? "IP:" : "DNS:") + n;
    }
    // A leaf made with no names carries no SAN at all.
    if (!san.empty()) add_ext(cert, signer, NID_subject_alt_name, san);
  }
  // Signed by issuer_key when given, otherwise by the certificate's own key.
  X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256());
  return cert;
}

// The server half of a TLS session over a ByteStream, driven like the
// client's: memory BIOs in both directions.
class ServerSession final : public ByteStream {
 public:
  // r holds bytes received from the peer and w holds bytes to send; SSL_set_bio gives both to
  // ssl_. An mem_eof_return of -1 makes an empty r read as retry, not EOF, so OpenSSL reports
  // WANT_READ and drive refills r from inner_.
  ServerSession(StreamPtr inner, SSL_CTX* ctx) : inner_(std::move(inner)), ssl_(SSL_new(ctx)) {
    BIO* r = BIO_new(BIO_s_mem());
    BIO* w = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(r, -1);
    SSL_set_bio(ssl_, r, w);
    SSL_set_accept_state(ssl_);
  }
  ~ServerSession() override { SSL_free(ssl_); }
  SSL* ssl() { return ssl_; }

  // True only when SSL_do_handshake returned 1. A failure, or the peer closing first (0), gives
  // false.
  bool handshake() { return drive([this] { return SSL_do_handshake(ssl_); }) > 0; }

  // Returns 0 after close_notify or when the inner stream ends. The deadline is ignored, and reads
  // block.
  std::expected<std::size_t, TransportError> read_some(std::span<std::uint8_t> out, Deadline) override {
    int r = drive([&] { return SSL_read(ssl_, out.data(), static_cast<int>(out.size())); });
    if (r < 0) return std::unexpected(TransportError::of(TransportErrorKind::tls, "server read"));
    return static_cast<std::size_t>(r);
  }
  // SSL_write may accept only part of the span, so the loop advances by what was written until
  // nothing is left.
  std::expected<void, TransportError> write_all(std::span<const std::uint8_t> data, Deadline) override {
    while (!data.empty()) {
      int r = drive([&] { return SSL_write(ssl_, data.data(), static_cast<int>(data.size())); });
      if (r <= 0) return std::unexpected(TransportError::of(TransportErrorKind::tls, "server write"));
      data = data.subspan(static_cast<std::size_t>(r));
    }
    return {};
  }
  // SSL_shutdown only queues close_notify in the memory BIO; flush sends it.
  void shutdown_send() override {
    SSL_shutdown(ssl_);
    flush();
  }

 private:
  // Sends everything queued in the write BIO through inner_. An empty BIO counts as success.
  // BIO_reset empties it after the write, so the same bytes are never sent twice.
  bool flush() {
    BIO* w = SSL_get_wbio(ssl_);
    char* data = nullptr;
    long n = BIO_get_mem_data(w, &data);
    if (n <= 0) return true;
    bool ok = inner_->write_all({reinterpret_cast<std::uint8_t*>(data), static_cast<std::size_t>(n)}, kNoDeadline).has_value();
    (void)BIO_reset(w);
    return ok;
  }
  // Retries op until it completes and feeds the engine from inner_ whenever it wants input.
  // Returns op's positive result, 0 for a clean close or the end of the inner stream, and -1 for
  // any error.
  template <typename Op>
  int drive(Op op) {
    for (;;) {
      // SSL_get_error consults the thread's error queue, so leftovers from earlier calls must not
      // be there.
      ERR_clear_error();
      int r = op();
      int err = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
      // Output is flushed before the error is acted on. A handshake flight therefore reaches the
      // peer even when the next step waits for the peer's answer.
      if (!flush()) return -1;
      if (err == SSL_ERROR_NONE) return r;
      if (err == SSL_ERROR_ZERO_RETURN) return 0;
      if (err == SSL_ERROR_WANT_WRITE) continue;
      if (err != SSL_ERROR_WANT_READ) return -1;
      // Whatever inner_ returns, up to 16384 bytes, goes into the read BIO, and op is tried again.
      std::array<std::uint8_t, 16384> buf;
      auto n = inner_->read_some(buf, kNoDeadline);
      if (!n) return -1;
      if (*n == 0) return 0;
      BIO_write(SSL_get_rbio(ssl_), buf.data(), static_cast<int>(*n));
    }
  }
  StreamPtr inner_;
  SSL* ssl_;
};

// Walks the server's list in preference order, and for each name scans the client's wire list of
// length-prefixed names. For client "\x02h2\x08http/1.1" and server {"h2", "http/1.1"}, h2 is
// picked. A length that runs past inlen stops the scan for that name. With no match, NOACK lets
// the handshake go on without ALPN.
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                void* arg) {
  const auto* accepted = static_cast<const std::vector<std::string>*>(arg);
  for (const auto& want : *accepted) {
    for (unsigned i = 0; i < inlen;) {
      unsigned len = in[i];
      if (i + 1 + len > inlen) break;
      if (std::string_view(reinterpret_cast<const char*>(in + i + 1), len) == want) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + len;
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

// The CA exists afterwards only as PEM; its OpenSSL objects are freed here.
TestPki::TestPki() {
  EVP_PKEY* key = new_key();
  X509* cert = make_cert(key, "qorv test CA", nullptr, nullptr, true, {});
  ca_ = {pem_of_key(key), pem_of_cert(cert)};
  X509_free(cert);
  EVP_PKEY_free(key);
}

// Parses the CA from PEM on each call, so no OpenSSL objects live as members. The leaf's CN is the
// first name, or "leaf" when there are none.
KeyAndCert TestPki::issue(const std::vector<std::string>& names) const {
  EVP_PKEY* ca_key = key_of_pem(ca_.key_pem);
  X509* ca_cert = cert_of_pem(ca_.cert_pem);
  EVP_PKEY* key = new_key();
  X509* cert = make_cert(key, names.empty() ? "leaf" : names.front(), ca_cert, ca_key, false, names);
  KeyAndCert out{pem_of_key(key), pem_of_cert(cert)};
  X509_free(cert);
  EVP_PKEY_free(key);
  X509_free(ca_cert);
  EVP_PKEY_free(ca_key);
  return out;
}

// A self-signed leaf, not a CA, whose SAN holds only `name`.
KeyAndCert TestPki::self_signed(const std::string& name, bool expired) {
  EVP_PKEY* key = new_key();
  X509* cert = make_cert(key, name, nullptr, nullptr, false, {name}, expired);
  KeyAndCert out{pem_of_key(key), pem_of_cert(cert)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

// Forwards reads and writes to `stream` by reference. `stream` must outlive the returned object.
StreamPtr borrow(ByteStream& stream) {
  struct Borrowed final : ByteStream {
    ByteStream& s;
    explicit Borrowed(ByteStream& x) : s(x) {}
    std::expected<std::size_t, TransportError> read_some(std::span<std::uint8_t> o, Deadline d) override {
      return s.read_some(o, d);
    }
    std::expected<void, TransportError> write_all(std::span<const std::uint8_t> b, Deadline d) override {
      return s.write_all(b, d);
    }
  };
  return std::make_unique<Borrowed>(stream);
}

// Builds a fresh SSL_CTX from the identity's PEM key and certificate. Returns null when the
// handshake fails. `info` is filled only after a successful handshake.
std::unique_ptr<ByteStream> accept_tls(StreamPtr inner, const ServerIdentity& identity, AcceptedTls* info) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  EVP_PKEY* key = key_of_pem(identity.credentials.key_pem);
  X509* cert = cert_of_pem(identity.credentials.cert_pem);
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!identity.alpn.empty())
    SSL_CTX_set_alpn_select_cb(ctx, select_alpn, const_cast<std::vector<std::string>*>(&identity.alpn));
  auto session = std::make_unique<ServerSession>(std::move(inner), ctx);
  SSL_CTX_free(ctx);  // the session keeps its own reference
  if (!session->handshake()) return nullptr;
  if (info) {
    const char* sni = SSL_get_servername(session->ssl(), TLSEXT_NAMETYPE_host_name);
    info->sni = sni ? sni : "";
    const unsigned char* p = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(session->ssl(), &p, &len);
    info->alpn = p ? std::string(reinterpret_cast<const char*>(p), len) : "";
  }
  return session;
}

// Binding port 0 lets the kernel pick a free port, and getsockname reads it back into port_. The
// acceptor thread starts last, once every member it reads is set.
TlsTestServer::TlsTestServer(ServerIdentity identity, Handler handler, std::string ip, bool plain)
    : identity_(std::move(identity)), handler_(std::move(handler)), plain_(plain) {
  auto addr = core::SocketAddress::from_ip(ip, 0);
  if (!addr) throw std::runtime_error("bad ip " + ip);
  listen_fd_ = ::socket(addr->family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len = addr->to_sockaddr(ss);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(listen_fd_, 64) != 0)
    throw std::runtime_error(std::string("listen: ") + std::strerror(errno));
  len = sizeof ss;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len);
  port_ = core::SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&ss))->port;
  acceptor_ = std::thread([this] { run(); });
}

TlsTestServer::~TlsTestServer() {
  // shutdown wakes a poll in progress, and run also checks stop_ every 100 ms. Only the acceptor
  // adds to workers_, so workers are joined after it. A handler that never returns blocks
  // destruction.
  stop_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  for (auto& w : workers_) w.join();
  ::close(listen_fd_);
}

// Returns a copy under the lock, because workers append concurrently.
std::vector<AcceptedTls> TlsTestServer::accepted() {
  std::lock_guard lock(mu_);
  return accepted_;
}

void TlsTestServer::run() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 100 ms timeout bounds how long run takes to notice stop_.
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // One joinable thread per connection, which owns the TcpStream. In plain mode the handler gets
    // the raw stream and an empty AcceptedTls. A failed handshake only counts a failure. A
    // successful one is recorded before the handler runs, so accepted() lists it even while the
    // handler is still working.
    workers_.emplace_back([this, fd] {
      StreamPtr tcp = std::make_unique<TcpStream>(fd);
      AcceptedTls info;
      if (plain_) {
        handler_(*tcp, info);
        return;
      }
      auto tls = accept_tls(std::move(tcp), identity_, &info);
      if (!tls) {
        ++failures_;
        return;
      }
      {
        std::lock_guard lock(mu_);
        accepted_.push_back(info);
      }
      handler_(*tls, info);
    });
  }
}

// A client config anchored only on ca_pem, with the given ALPN list.
TlsClientConfig trust(const std::string& ca_pem, std::vector<std::string> alpn) {
  TlsClientConfig c;
  c.ca_pem = ca_pem;
  c.alpn = std::move(alpn);
  return c;
}

// A client config that carries only SPKI pins and no CA.
TlsClientConfig pinned(std::vector<SpkiPin> pins) {
  TlsClientConfig c;
  c.pins = std::move(pins);
  return c;
}

HttpRequest get_request(std::string_view target, std::string_view host) {
  // The results of make are dereferenced, so target and host must be accepted by those parsers.
  return {Method::get(), *RequestTarget::make(target), *HeaderValue::make(host), {}, {}};
}

// Reads one byte at a time, so nothing after the blank line is consumed from conn. An error or end
// of stream ends the loop early and returns the partial head.
std::string read_http_head(ByteStream& conn) {
  std::string head;
  while (!head.ends_with("\r\n\r\n")) {
    std::uint8_t b = 0;
    auto n = conn.read_some({&b, 1}, kNoDeadline);
    if (!n || *n == 0) break;
    head.push_back(static_cast<char>(b));
  }
  return head;
}

// Write errors are ignored.
void write_text(ByteStream& conn, std::string_view text) {
  (void)conn.write_all({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, kNoDeadline);
}

}  // namespace qorv::transport::test
