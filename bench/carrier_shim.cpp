// One carrier shim as a program, for the carrier throughput run: it takes
// the engine's datagrams on a loopback port and carries them over a
// WebSocket leg to a carrier server.
//
//   qorv-carrier-shim URL CONNECT_ADDR LISTEN_PORT ENGINE_ADDR [CA_PEM_FILE]
//
// CONNECT_ADDR is the carrier server's address (the URL's host is only its
// name); ENGINE_ADDR the engine's loopback UDP address. A "wss://" URL is
// verified against CA_PEM_FILE. Runs until killed.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "qorv-qlink/carrier.hpp"
#include "qorv-qlink/tls_config.hpp"

int main(int argc, char** argv) {
  using qorv::core::SocketAddress;
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s URL CONNECT_ADDR LISTEN_PORT ENGINE_ADDR [CA_PEM_FILE]\n", argv[0]);
    return 2;
  }
  auto connect = SocketAddress::parse(argv[2], qorv::core::SocketText::plain);
  auto engine = SocketAddress::parse(argv[4], qorv::core::SocketText::plain);
  if (!connect || !engine) {
    std::fprintf(stderr, "bad address\n");
    return 2;
  }
  qorv::qlink::ShimConfig config;
  auto url = qorv::qlink::CarrierUrl::parse(argv[1]);
  if (!url) {
    std::fprintf(stderr, "bad URL\n");
    return 2;
  }
  config.url = *url;
  config.candidates = {*connect};
  config.resolver = [a = *connect] { return std::optional(std::vector{a}); };
  config.listen = *SocketAddress::from_ip("127.0.0.1", static_cast<std::uint16_t>(std::atoi(argv[3])));
  config.device = *engine;
  config.connector = qorv::qlink::RoadConnector{qorv::qlink::bypass_stream_dialer(),
                                               std::make_shared<std::atomic<bool>>(false)};
  if (config.url.text().starts_with("wss://")) {
    std::string ca;
    if (argc > 5) {
      std::ifstream in(argv[5]);
      std::stringstream text;
      text << in.rdbuf();
      ca = text.str();
    }
    auto tls = qorv::qlink::carrier_tls_config(qorv::qlink::RootStore{ca}, true);
    if (!tls) {
      std::fprintf(stderr, "tls: %s\n", tls.error().message().c_str());
      return 1;
    }
    config.tls = *tls;
  }
  auto shim = qorv::qlink::carrier_shim_start(std::move(config));
  if (!shim) {
    std::fprintf(stderr, "shim: %s\n", shim.error().message.c_str());
    return 1;
  }
  shim->redial();
  std::printf("ready %s\n", shim->listen_address().to_string().c_str());
  std::fflush(stdout);
  for (;;) ::pause();
}
