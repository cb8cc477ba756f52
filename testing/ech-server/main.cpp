// qorv-ech-test-server: an HTTP/1.1 server over TLS 1.3 with Encrypted
// Client Hello, for tests of the client's ECH sessions. Built on BoringSSL
// (Debian's android-libboringssl) so that the client, on NSS, meets an
// independent implementation; never linked with anything else of qorv.
//
//   qorv-ech-test-server --dir DIR [--listen IP] [--cert PEM --key PEM]
//       [--name DNS]... [--public-name DNS] [--alpn a,b] [--suites all|chacha]
//       [--stale] [--no-ech] [--files DIR] [--delays MS,MS,...]
//
// It writes to DIR:
//   ech.b64    the ECHConfigList it serves (base64), unless --no-ech
//   stale.b64  with --stale: an ECHConfigList for a key it does not hold (a
//              retired key), so a client using it is refused with ech.b64's
//              configuration as the retry configuration
//   cert.pem   its certificate (a self-signed P-256 one for every --name and
//              the public name when --cert is not given)
//   port       the TCP port, written last: the server is ready when it exists
// Every connection gets one answer and is closed:
//   "ech=<0|1> sni=<name> alpn=<protocol> path=<request target>"
// With --files, a request whose target names a file under that directory
// (say "/v3/catalog.json") is answered with the file instead, but only
// when the hello was accepted under ECH (else 421).
// With --delays, the Nth connection accepted (1 the first) waits the Nth
// number of milliseconds before its handshake: a slow path for one attempt
// of a client while its next ones go through at once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/base64.h>
#include <openssl/bytestring.h>
#include <openssl/ec_key.h>
#include <openssl/evp.h>
#include <openssl/hpke.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Options {
  std::string dir;
  std::string listen = "127.0.0.1";
  std::string cert_file, key_file;
  std::vector<std::string> names;
  std::string public_name = "public.test.example";
  std::string alpn;  // comma-separated, empty: none accepted
  std::string suites = "all";
  bool stale = false;
  bool ech = true;
  std::string files;
  std::vector<int> delays;
};

Options g_opt;

[[noreturn]] void die(const std::string& what) {
  std::cerr << "qorv-ech-test-server: " << what << "\n";
  std::exit(2);
}

void write_file(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  std::ofstream(tmp, std::ios::binary) << text;
  if (std::rename(tmp.c_str(), path.c_str()) != 0) die("cannot write " + path);
}

std::string base64(const std::vector<uint8_t>& data) {
  size_t len = 0;
  EVP_EncodedLength(&len, data.size());
  std::string out(len, '\0');
  size_t n = EVP_EncodeBlock(reinterpret_cast<uint8_t*>(out.data()), data.data(), data.size());
  out.resize(n);
  return out;
}

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) out.push_back(item);
  return out;
}

// One ECHConfig (draft 13) for `key`. "all": BoringSSL's own encoding;
// "chacha": hand-built, offering only HKDF-SHA256 with ChaCha20-Poly1305.
std::vector<uint8_t> ech_config(const EVP_HPKE_KEY* key, uint8_t id, const Options& opt) {
  if (opt.suites == "all") {
    uint8_t* out = nullptr;
    size_t len = 0;
    if (!SSL_marshal_ech_config(&out, &len, id, key, opt.public_name.c_str(), 64)) die("SSL_marshal_ech_config");
    std::vector<uint8_t> config(out, out + len);
    OPENSSL_free(out);
    return config;
  }
  if (opt.suites != "chacha") die("--suites: all or chacha");
  uint8_t pub[EVP_HPKE_MAX_PUBLIC_KEY_LENGTH];
  size_t pub_len = 0;
  if (!EVP_HPKE_KEY_public_key(key, pub, &pub_len, sizeof pub)) die("EVP_HPKE_KEY_public_key");
  std::vector<uint8_t> c;
  auto u16 = [&c](size_t v) {
    c.push_back(static_cast<uint8_t>(v >> 8));
    c.push_back(static_cast<uint8_t>(v));
  };
  c.push_back(id);
  u16(0x0020);  // KEM X25519-HKDF-SHA256
  u16(pub_len);
  c.insert(c.end(), pub, pub + pub_len);
  u16(4);
  u16(0x0001);  // HKDF-SHA256
  u16(0x0003);  // ChaCha20-Poly1305
  c.push_back(64);
  c.push_back(static_cast<uint8_t>(opt.public_name.size()));
  c.insert(c.end(), opt.public_name.begin(), opt.public_name.end());
  u16(0);  // no extensions
  std::vector<uint8_t> config{0xfe, 0x0d, static_cast<uint8_t>(c.size() >> 8), static_cast<uint8_t>(c.size())};
  config.insert(config.end(), c.begin(), c.end());
  return config;
}

std::vector<uint8_t> as_list(const std::vector<uint8_t>& config) {
  std::vector<uint8_t> out{static_cast<uint8_t>(config.size() >> 8), static_cast<uint8_t>(config.size())};
  out.insert(out.end(), config.begin(), config.end());
  return out;
}

// A self-signed P-256 certificate naming `names`; PEM of key and cert.
std::pair<std::string, std::string> self_signed(const std::vector<std::string>& names) {
  EC_KEY* ec = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
  if (!ec || !EC_KEY_generate_key(ec)) die("EC key");
  EVP_PKEY* pkey = EVP_PKEY_new();
  EVP_PKEY_assign_EC_KEY(pkey, ec);
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 30L * 24 * 3600);
  X509_NAME* subject = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const uint8_t*>(names[0].c_str()), -1, -1, 0);
  X509_set_issuer_name(x, subject);
  X509_set_pubkey(x, pkey);
  std::string san;
  for (const auto& n : names) san += (san.empty() ? "DNS:" : ",DNS:") + n;
  X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
  if (!ext || !X509_add_ext(x, ext, -1)) die("subjectAltName");
  X509_EXTENSION_free(ext);
  if (!X509_sign(x, pkey, EVP_sha256())) die("X509_sign");
  auto pem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    const uint8_t* data = nullptr;
    size_t len = 0;
    BIO_mem_contents(bio, &data, &len);
    std::string out(reinterpret_cast<const char*>(data), len);
    BIO_free(bio);
    return out;
  };
  auto key_pem = pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, pkey, nullptr, nullptr, 0, nullptr, nullptr); });
  auto cert_pem = pem([&](BIO* b) { PEM_write_bio_X509(b, x); });
  X509_free(x);
  EVP_PKEY_free(pkey);
  return {key_pem, cert_pem};
}

std::string g_alpn_wire;

int select_alpn(SSL*, const uint8_t** out, uint8_t* out_len, const uint8_t* in, unsigned in_len, void*) {
  // The client's first protocol that this server accepts.
  for (unsigned i = 0; i < in_len;) {
    unsigned len = in[i];
    if (i + 1 + len > in_len) break;
    for (size_t j = 0; j < g_alpn_wire.size();) {
      unsigned own = static_cast<uint8_t>(g_alpn_wire[j]);
      if (own == len && std::memcmp(g_alpn_wire.data() + j + 1, in + i + 1, len) == 0) {
        *out = in + i + 1;
        *out_len = static_cast<uint8_t>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      j += 1 + own;
    }
    i += 1 + len;
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

void serve(SSL_CTX* ctx, int fd, int delay_ms) {
  if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    std::string path;
    if (auto sp = head.find(' '); sp != std::string::npos) path = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
    const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    const uint8_t* proto = nullptr;
    unsigned proto_len = 0;
    SSL_get0_alpn_selected(ssl, &proto, &proto_len);
    std::string body = "ech=" + std::to_string(SSL_ech_accepted(ssl)) + " sni=" + (sni ? sni : "") +
                       " alpn=" + std::string(reinterpret_cast<const char*>(proto), proto_len) + " path=" + path;
    std::string status = "200 OK";
    if (!g_opt.files.empty() && path.find("..") == std::string::npos) {
      std::ifstream in(g_opt.files + path);
      if (in && !SSL_ech_accepted(ssl)) {
        status = "421 Misdirected Request";
      } else if (in) {
        std::stringstream text;
        text << in.rdbuf();
        body = text.str();
      }
    }
    std::string answer = "HTTP/1.1 " + status + "\r\nContent-Type: text/plain\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  Options opt;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die(a + " needs a value");
      return argv[++i];
    };
    if (a == "--dir") opt.dir = value();
    else if (a == "--listen") opt.listen = value();
    else if (a == "--cert") opt.cert_file = value();
    else if (a == "--key") opt.key_file = value();
    else if (a == "--name") opt.names.push_back(value());
    else if (a == "--public-name") opt.public_name = value();
    else if (a == "--alpn") opt.alpn = value();
    else if (a == "--suites") opt.suites = value();
    else if (a == "--stale") opt.stale = true;
    else if (a == "--no-ech") opt.ech = false;
    else if (a == "--files") opt.files = value();
    else if (a == "--delays") {
      for (const auto& d : split(value())) opt.delays.push_back(std::atoi(d.c_str()));
    }
    else die("unknown option " + a);
  }
  if (opt.dir.empty()) die("--dir is required");
  g_opt = opt;
  if (opt.cert_file.empty() != opt.key_file.empty()) die("--cert and --key go together");

  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);

  std::string cert_pem;
  if (!opt.cert_file.empty()) {
    if (!SSL_CTX_use_certificate_chain_file(ctx, opt.cert_file.c_str()) ||
        !SSL_CTX_use_PrivateKey_file(ctx, opt.key_file.c_str(), SSL_FILETYPE_PEM))
      die("cannot load --cert/--key");
    std::ifstream in(opt.cert_file, std::ios::binary);
    cert_pem.assign(std::istreambuf_iterator<char>(in), {});
  } else {
    auto names = opt.names.empty() ? std::vector<std::string>{"api.test.example"} : opt.names;
    names.push_back(opt.public_name);
    auto [key_pem, cert] = self_signed(names);
    cert_pem = cert;
    BIO* kb = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
    BIO* cb = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
    EVP_PKEY* pkey = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    if (!pkey || !x || !SSL_CTX_use_certificate(ctx, x) || !SSL_CTX_use_PrivateKey(ctx, pkey)) die("self-signed identity");
    X509_free(x);
    EVP_PKEY_free(pkey);
    BIO_free(kb);
    BIO_free(cb);
  }
  write_file(opt.dir + "/cert.pem", cert_pem);

  for (const auto& p : split(opt.alpn)) {
    g_alpn_wire.push_back(static_cast<char>(p.size()));
    g_alpn_wire += p;
  }
  if (!g_alpn_wire.empty()) SSL_CTX_set_alpn_select_cb(ctx, select_alpn, nullptr);

  if (opt.ech) {
    EVP_HPKE_KEY* key = EVP_HPKE_KEY_new();
    if (!EVP_HPKE_KEY_generate(key, EVP_hpke_x25519_hkdf_sha256())) die("HPKE key");
    SSL_ECH_KEYS* keys = SSL_ECH_KEYS_new();
    auto config = ech_config(key, 1, opt);
    if (!SSL_ECH_KEYS_add(keys, 1, config.data(), config.size(), key)) die("SSL_ECH_KEYS_add");
    uint8_t* list = nullptr;
    size_t list_len = 0;
    if (!SSL_ECH_KEYS_marshal_retry_configs(keys, &list, &list_len)) die("marshal retry configs");
    write_file(opt.dir + "/ech.b64", base64(std::vector<uint8_t>(list, list + list_len)));
    OPENSSL_free(list);
    if (!SSL_CTX_set1_ech_keys(ctx, keys)) die("SSL_CTX_set1_ech_keys");
    SSL_ECH_KEYS_free(keys);
    EVP_HPKE_KEY_free(key);
    if (opt.stale) {
      // A key of an earlier rotation: published once, no longer held.
      EVP_HPKE_KEY* old = EVP_HPKE_KEY_new();
      if (!EVP_HPKE_KEY_generate(old, EVP_hpke_x25519_hkdf_sha256())) die("HPKE key");
      write_file(opt.dir + "/stale.b64", base64(as_list(ech_config(old, 2, opt))));
      EVP_HPKE_KEY_free(old);
    }
  }

  bool v6 = opt.listen.find(':') != std::string::npos;
  int lfd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t ss_len = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    if (inet_pton(AF_INET6, opt.listen.c_str(), &a->sin6_addr) != 1) die("bad --listen");
    ss_len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    if (inet_pton(AF_INET, opt.listen.c_str(), &a->sin_addr) != 1) die("bad --listen");
    ss_len = sizeof *a;
  }
  if (bind(lfd, reinterpret_cast<sockaddr*>(&ss), ss_len) != 0 || listen(lfd, 64) != 0) die("cannot listen");
  if (getsockname(lfd, reinterpret_cast<sockaddr*>(&ss), &ss_len) != 0) die("getsockname");
  int port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  write_file(opt.dir + "/port", std::to_string(port));
  std::cout << "ready port=" << port << std::endl;

  std::size_t accepted = 0;
  for (;;) {
    int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int delay_ms = accepted < opt.delays.size() ? opt.delays[accepted] : 0;
    ++accepted;
    std::thread(serve, ctx, fd, delay_ms).detach();
  }
}
