// ECH client sessions on NSS. NSS reads and writes through an I/O layer of
// our own whose "socket" is a pair of byte buffers: the session feeds the
// receive buffer from the inner ByteStream when NSS would block and sends
// whatever NSS queued, so NSS never touches a socket (as the OpenSSL
// sessions use memory BIOs). NSS keeps no certificate database here: the
// server's chain goes to the same X.509 checks as the OpenSSL sessions.
#include <cert.h>
#include <nss.h>
#include <prerror.h>
#include <prio.h>
#include <ssl.h>
#include <sslerr.h>
#include <sslexp.h>
#include <sslproto.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "qorv-transport/ech.hpp"
#include "x509_verify.hpp"

namespace qorv::transport {

struct EchTlsContext::State {
  detail::ChainVerifier verifier;
  std::string alpn_wire;  // length-prefixed names
  std::vector<std::uint8_t> ech_list;
};

namespace {

// NSS without a database, once per process, before any other NSS call.
bool start_nss() {
  static const bool started = [] {
    if (!NSS_IsInitialized() && NSS_NoDB_Init(nullptr) != SECSuccess) return false;
    return NSS_SetDomesticPolicy() == SECSuccess;
  }();
  return started;
}

std::string nss_error_text(PRErrorCode code) {
  const char* name = PR_ErrorToName(code);
  return name ? std::string(name) : "NSS error " + std::to_string(code);
}

TransportError nss_error(PRErrorCode code) { return TransportError::of(TransportErrorKind::tls, nss_error_text(code)); }

// ---- the buffer layer -----------------------------------------------------

struct Buffers {
  std::vector<std::uint8_t> in;  // from the peer, not yet read by NSS
  std::size_t in_pos = 0;
  bool in_closed = false;         // the inner stream ended
  std::vector<std::uint8_t> out;  // from NSS, not yet sent
};

Buffers* buffers_of(PRFileDesc* fd) { return reinterpret_cast<Buffers*>(fd->secret); }

PRInt32 PR_CALLBACK layer_recv(PRFileDesc* fd, void* buf, PRInt32 amount, PRIntn, PRIntervalTime) {
  Buffers* b = buffers_of(fd);
  if (b == nullptr) {
    PR_SetError(PR_BAD_DESCRIPTOR_ERROR, 0);
    return -1;
  }
  std::size_t available = b->in.size() - b->in_pos;
  if (available == 0) {
    if (b->in_closed) return 0;
    PR_SetError(PR_WOULD_BLOCK_ERROR, 0);
    return -1;
  }
  auto n = std::min<std::size_t>(available, static_cast<std::size_t>(std::max<PRInt32>(amount, 0)));
  std::memcpy(buf, b->in.data() + b->in_pos, n);
  b->in_pos += n;
  if (b->in_pos == b->in.size()) {
    b->in.clear();
    b->in_pos = 0;
  }
  return static_cast<PRInt32>(n);
}

PRInt32 PR_CALLBACK layer_send(PRFileDesc* fd, const void* buf, PRInt32 amount, PRIntn, PRIntervalTime) {
  Buffers* b = buffers_of(fd);
  if (b == nullptr) {
    PR_SetError(PR_BAD_DESCRIPTOR_ERROR, 0);
    return -1;
  }
  const auto* p = static_cast<const std::uint8_t*>(buf);
  b->out.insert(b->out.end(), p, p + std::max<PRInt32>(amount, 0));
  return amount;
}

PRInt32 PR_CALLBACK layer_read(PRFileDesc* fd, void* buf, PRInt32 amount) {
  return layer_recv(fd, buf, amount, 0, PR_INTERVAL_NO_WAIT);
}
PRInt32 PR_CALLBACK layer_write(PRFileDesc* fd, const void* buf, PRInt32 amount) {
  return layer_send(fd, buf, amount, 0, PR_INTERVAL_NO_WAIT);
}
PRInt32 PR_CALLBACK layer_available(PRFileDesc* fd) {
  Buffers* b = buffers_of(fd);
  return b ? static_cast<PRInt32>(b->in.size() - b->in_pos) : 0;
}
PRInt64 PR_CALLBACK layer_available64(PRFileDesc* fd) { return layer_available(fd); }

PRStatus PR_CALLBACK layer_close(PRFileDesc* fd) {
  // The buffers belong to the session.
  fd->secret = nullptr;
  fd->dtor(fd);
  return PR_SUCCESS;
}

PRStatus PR_CALLBACK layer_address(PRFileDesc*, PRNetAddr* addr) {
  // NSS asks for addresses (to key its session cache, unused here); there
  // is no socket, so it gets the unspecified address.
  std::memset(addr, 0, sizeof *addr);
  addr->inet.family = PR_AF_INET;
  return PR_SUCCESS;
}

PRStatus PR_CALLBACK layer_connect(PRFileDesc*, const PRNetAddr*, PRIntervalTime) { return PR_SUCCESS; }
PRStatus PR_CALLBACK layer_shutdown(PRFileDesc*, PRIntn) { return PR_SUCCESS; }

PRStatus PR_CALLBACK layer_get_option(PRFileDesc*, PRSocketOptionData* data) {
  // Non-blocking, so that NSS returns PR_WOULD_BLOCK_ERROR when it needs
  // bytes the session has not fed in yet.
  if (data->option == PR_SockOpt_Nonblocking) {
    data->value.non_blocking = PR_TRUE;
    return PR_SUCCESS;
  }
  PR_SetError(PR_OPERATION_NOT_SUPPORTED_ERROR, 0);
  return PR_FAILURE;
}
PRStatus PR_CALLBACK layer_set_option(PRFileDesc*, const PRSocketOptionData*) { return PR_SUCCESS; }

PRInt16 PR_CALLBACK layer_poll(PRFileDesc*, PRInt16 in_flags, PRInt16* out_flags) {
  *out_flags = 0;
  return in_flags;
}

const PRIOMethods* layer_methods() {
  static const PRIOMethods methods = [] {
    // Defaults for the calls NSS never makes on its lower layer; every call
    // it makes is answered here.
    PRIOMethods m = *PR_GetDefaultIOMethods();
    m.file_type = PR_DESC_LAYERED;
    m.close = layer_close;
    m.read = layer_read;
    m.write = layer_write;
    m.available = layer_available;
    m.available64 = layer_available64;
    m.connect = layer_connect;
    m.shutdown = layer_shutdown;
    m.recv = layer_recv;
    m.send = layer_send;
    m.poll = layer_poll;
    m.getsockname = layer_address;
    m.getpeername = layer_address;
    m.getsocketoption = layer_get_option;
    m.setsocketoption = layer_set_option;
    return m;
  }();
  return &methods;
}

PRDescIdentity layer_identity() {
  static const PRDescIdentity id = PR_GetUniqueIdentity("qorv-bytestream");
  return id;
}

// An NSS client socket over `buffers` (none: a socket that only holds
// settings), configured for ECH; closed by PR_Close.
std::expected<PRFileDesc*, TransportError> new_socket(Buffers* buffers, const EchTlsContext::State& state) {
  PRFileDesc* layer = PR_CreateIOLayerStub(layer_identity(), layer_methods());
  if (layer == nullptr) return std::unexpected(nss_error(PR_GetError()));
  layer->secret = reinterpret_cast<PRFilePrivate*>(buffers);
  PRFileDesc* fd = SSL_ImportFD(nullptr, layer);
  if (fd == nullptr) {
    auto error = nss_error(PR_GetError());
    PR_Close(layer);
    return std::unexpected(error);
  }
  // Full handshakes only: no session cache, no tickets, no early data.
  // ECH needs TLS 1.3.
  const SSLVersionRange tls13{SSL_LIBRARY_VERSION_TLS_1_3, SSL_LIBRARY_VERSION_TLS_1_3};
  bool ok = SSL_OptionSet(fd, SSL_SECURITY, PR_TRUE) == SECSuccess &&
            SSL_OptionSet(fd, SSL_HANDSHAKE_AS_CLIENT, PR_TRUE) == SECSuccess &&
            SSL_OptionSet(fd, SSL_HANDSHAKE_AS_SERVER, PR_FALSE) == SECSuccess &&
            SSL_OptionSet(fd, SSL_NO_CACHE, PR_TRUE) == SECSuccess &&
            SSL_OptionSet(fd, SSL_ENABLE_SESSION_TICKETS, PR_FALSE) == SECSuccess &&
            SSL_OptionSet(fd, SSL_ENABLE_FALSE_START, PR_FALSE) == SECSuccess &&
            SSL_OptionSet(fd, SSL_ENABLE_0RTT_DATA, PR_FALSE) == SECSuccess &&
            SSL_OptionSet(fd, SSL_ENABLE_ALPN, state.alpn_wire.empty() ? PR_FALSE : PR_TRUE) == SECSuccess &&
            SSL_VersionRangeSet(fd, &tls13) == SECSuccess;
  if (ok && !state.alpn_wire.empty())
    ok = SSL_SetNextProtoNego(fd, reinterpret_cast<const unsigned char*>(state.alpn_wire.data()),
                              static_cast<unsigned>(state.alpn_wire.size())) == SECSuccess;
  if (ok)
    ok = SSL_SetClientEchConfigs(fd, state.ech_list.data(), static_cast<unsigned>(state.ech_list.size())) == SECSuccess;
  if (!ok) {
    auto error = nss_error(PR_GetError());
    PR_Close(fd);
    return std::unexpected(error);
  }
  return fd;
}

// ---- the session ----------------------------------------------------------

class NssSession final : public TlsClientSession {
 public:
  NssSession(StreamPtr inner, std::shared_ptr<const EchTlsContext> context, const ServerName& name)
      : inner_(std::move(inner)), context_(std::move(context)), name_(name) {}
  ~NssSession() override {
    if (fd_) PR_Close(fd_);
  }

  std::expected<void, EchTlsFailure> handshake(Deadline deadline) {
    auto fd = new_socket(&buffers_, context_->state());
    if (!fd) return std::unexpected(EchTlsFailure{fd.error(), std::nullopt});
    fd_ = *fd;
    bool ok = SSL_AuthCertificateHook(fd_, &NssSession::authenticate, this) == SECSuccess;
    if (ok && !name_.is_ip() && context_->config().send_server_name) ok = SSL_SetURL(fd_, name_.text().c_str()) == SECSuccess;
    if (ok) ok = SSL_ResetHandshake(fd_, PR_FALSE) == SECSuccess;
    if (!ok) return std::unexpected(EchTlsFailure{nss_error(PR_GetError()), std::nullopt});

    auto r = drive([this] { return SSL_ForceHandshake(fd_) == SECSuccess ? 0 : -1; }, deadline);
    if (!r) {
      EchTlsFailure failure{r.error(), std::nullopt};
      if (!auth_error_ && last_error_ == SSL_ERROR_ECH_RETRY_WITH_ECH) {
        // NSS keeps only the retry configurations it can use, and only
        // after the server authenticated for the public name.
        SECItem item{siBuffer, nullptr, 0};
        if (SSL_GetEchRetryConfigs(fd_, &item) == SECSuccess && item.len > 0)
          failure.retry_configs.emplace(item.data, item.data + item.len);
        SECITEM_FreeItem(&item, PR_FALSE);
      }
      return std::unexpected(std::move(failure));
    }
    SSLChannelInfo info{};
    if (SSL_GetChannelInfo(fd_, &info, sizeof info) != SECSuccess || !info.echAccepted) {
      // NSS fails a declined handshake itself; this is a second guard so
      // that a session without ECH is never handed out as one.
      return std::unexpected(EchTlsFailure{TransportError::of(TransportErrorKind::tls, "ech not accepted"), std::nullopt});
    }
    ech_accepted_ = true;
    return {};
  }

  std::expected<std::size_t, TransportError> read_some(std::span<std::uint8_t> out, Deadline deadline) override {
    if (out.empty()) return 0;
    if (Clock::now() >= deadline) return std::unexpected(TransportError::of(TransportErrorKind::timed_out));
    auto size = static_cast<PRInt32>(std::min<std::size_t>(out.size(), 1 << 30));
    auto r = drive([&] { return PR_Recv(fd_, out.data(), size, 0, PR_INTERVAL_NO_WAIT); }, deadline);
    if (!r) {
      // The inner stream ended without close_notify: the end, as the
      // OpenSSL sessions see it.
      if (last_error_ == PR_END_OF_FILE_ERROR) return 0;
      return std::unexpected(r.error());
    }
    return static_cast<std::size_t>(*r);
  }

  std::expected<void, TransportError> write_all(std::span<const std::uint8_t> data, Deadline deadline) override {
    if (Clock::now() >= deadline) return std::unexpected(TransportError::of(TransportErrorKind::timed_out));
    while (!data.empty()) {
      auto size = static_cast<PRInt32>(std::min<std::size_t>(data.size(), 1 << 30));
      auto r = drive([&] { return PR_Send(fd_, data.data(), size, 0, PR_INTERVAL_NO_WAIT); }, deadline);
      if (!r) return std::unexpected(r.error());
      if (*r <= 0) return std::unexpected(TransportError::of(TransportErrorKind::closed));
      data = data.subspan(static_cast<std::size_t>(*r));
    }
    return {};
  }

  void shutdown_send() override {
    // Queues close_notify; the inner stream stays open, as with OpenSSL.
    PR_Shutdown(fd_, PR_SHUTDOWN_SEND);
    (void)flush(Clock::now() + std::chrono::milliseconds(100));
  }

  std::string alpn() const override {
    SSLNextProtoState state;
    std::array<unsigned char, 256> buf{};
    unsigned int len = 0;
    if (SSL_GetNextProto(fd_, &state, buf.data(), &len, buf.size()) != SECSuccess) return {};
    if (state != SSL_NEXT_PROTO_SELECTED && state != SSL_NEXT_PROTO_NEGOTIATED) return {};
    return std::string(reinterpret_cast<const char*>(buf.data()), len);
  }

  ByteStream& inner() override { return *inner_; }
  bool ech_accepted() const override { return ech_accepted_; }

 private:
  static SECStatus PR_CALLBACK authenticate(void* arg, PRFileDesc* fd, PRBool, PRBool) {
    return static_cast<NssSession*>(arg)->check_server(fd);
  }

  SECStatus check_server(PRFileDesc* fd) {
    std::vector<std::vector<std::uint8_t>> chain;
    if (CERTCertList* list = SSL_PeerCertificateChain(fd)) {
      for (auto* node = CERT_LIST_HEAD(list); !CERT_LIST_END(node, list); node = CERT_LIST_NEXT(node))
        chain.emplace_back(node->cert->derCert.data, node->cert->derCert.data + node->cert->derCert.len);
      CERT_DestroyCertList(list);
    }
    // A server that declined ECH answered the outer ClientHello and must
    // prove itself for the configuration's public name; its retry
    // configurations are trusted only then.
    std::string name = name_.text();
    bool is_ip = name_.is_ip();
    SSLPreliminaryChannelInfo info{};
    if (SSL_GetPreliminaryChannelInfo(fd, &info, sizeof info) != SECSuccess) {
      auth_error_ = nss_error(PR_GetError());
      PR_SetError(SSL_ERROR_BAD_CERTIFICATE, 0);
      return SECFailure;
    }
    if (!info.echAccepted) {
      if (info.echPublicName == nullptr) {
        auth_error_ = TransportError::of(TransportErrorKind::tls, "ech declined without a public name");
        PR_SetError(SSL_ERROR_BAD_CERTIFICATE, 0);
        return SECFailure;
      }
      name = info.echPublicName;
      is_ip = false;
    }
    auto verified = context_->state().verifier.verify(chain, name, is_ip);
    if (!verified) {
      auth_error_ = verified.error();
      PR_SetError(SSL_ERROR_BAD_CERTIFICATE, 0);
      return SECFailure;
    }
    return SECSuccess;
  }

  std::expected<void, TransportError> flush(Deadline deadline) {
    if (buffers_.out.empty()) return {};
    auto r = inner_->write_all(buffers_.out, deadline);
    buffers_.out.clear();
    return r;
  }

  // Runs one NSS call until it no longer waits for bytes: its result, or
  // the error (last_error_ keeps NSS's code).
  template <typename Op>
  std::expected<PRInt32, TransportError> drive(Op op, Deadline deadline) {
    last_error_ = 0;
    for (;;) {
      PRInt32 r = op();
      PRErrorCode err = r < 0 ? PR_GetError() : 0;
      if (auto f = flush(deadline); !f) return std::unexpected(f.error());
      if (r >= 0) return r;
      last_error_ = err;
      if (err != PR_WOULD_BLOCK_ERROR) return std::unexpected(classify(err));
      std::array<std::uint8_t, 16 * 1024> buf;
      auto n = inner_->read_some(buf, deadline);
      if (!n) return std::unexpected(n.error());
      if (*n == 0)
        buffers_.in_closed = true;
      else
        buffers_.in.insert(buffers_.in.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
  }

  TransportError classify(PRErrorCode err) const {
    if (auth_error_) return *auth_error_;
    if (err == PR_END_OF_FILE_ERROR && !ech_accepted_)
      return TransportError::of(TransportErrorKind::closed, "during the handshake");
    return nss_error(err);
  }

  StreamPtr inner_;
  std::shared_ptr<const EchTlsContext> context_;
  ServerName name_;
  Buffers buffers_;
  PRFileDesc* fd_ = nullptr;
  std::optional<TransportError> auth_error_;
  PRErrorCode last_error_ = 0;
  bool ech_accepted_ = false;
};

}  // namespace

EchTlsContext::~EchTlsContext() = default;

std::expected<std::shared_ptr<const EchTlsContext>, TransportError> EchTlsContext::create(const TlsClientConfig& config,
                                                                                        const EchConfig& ech) {
  if (!start_nss()) return std::unexpected(TransportError::of(TransportErrorKind::tls, "NSS did not start"));
  auto verifier = detail::ChainVerifier::create(config);
  if (!verifier) return std::unexpected(verifier.error());
  std::string wire;
  for (const auto& p : config.alpn) {
    if (p.empty() || p.size() > 255) return std::unexpected(TransportError::of(TransportErrorKind::tls, "bad ALPN name"));
    wire.push_back(static_cast<char>(p.size()));
    wire += p;
  }
  // NSS moves the first protocol of its list to the end when it sends ALPN
  // (a leftover of NPN's fallback protocol); handing it the last one first
  // puts the offer on the wire in the configured order.
  if (config.alpn.size() > 1) {
    const auto& last = config.alpn.back();
    std::size_t cut = wire.size() - last.size() - 1;
    wire = wire.substr(cut) + wire.substr(0, cut);
  }
  std::shared_ptr<EchTlsContext> out(new EchTlsContext());
  out->config_ = config;
  out->ech_ = ech;
  out->state_ = std::make_unique<State>(State{std::move(*verifier), std::move(wire), ech.as_list()});
  // A socket that is never used: NSS checks the settings, the ECH
  // configuration above all, as each session will apply them.
  auto probe = new_socket(nullptr, *out->state_);
  if (!probe) return std::unexpected(probe.error());
  PR_Close(*probe);
  return std::shared_ptr<const EchTlsContext>(std::move(out));
}

std::expected<std::unique_ptr<TlsClientSession>, EchTlsFailure> open_tls_ech(StreamPtr inner,
                                                                             std::shared_ptr<const EchTlsContext> context,
                                                                             const ServerName& name, Deadline deadline) {
  if (!inner) return std::unexpected(EchTlsFailure{TransportError::of(TransportErrorKind::closed, "no stream to run TLS over"), {}});
  if (!context) return std::unexpected(EchTlsFailure{TransportError::of(TransportErrorKind::tls, "no TLS configuration"), {}});
  auto session = std::make_unique<NssSession>(std::move(inner), std::move(context), name);
  if (auto r = session->handshake(deadline); !r) return std::unexpected(std::move(r.error()));
  return std::unique_ptr<TlsClientSession>(std::move(session));
}

}  // namespace qorv::transport
