/*
 * Runs the server on one io_context: an optional TLS context from the certificate and key files,
 * the acceptor, an optional SIGUSR1 handler, then an accept loop handing each socket to serve_tls
 * or serve_plain. Both loops re-arm themselves from their own completion handlers and capture the
 * acceptor, signal set and handler by reference, so those locals must live until io.run() returns.
 */
#include "ws_server.hpp"

// Boost 1.74's Asio headers use std::exchange without including <utility>.
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <optional>

#include "conn.hpp"
#include "tls.hpp"

namespace qorv::testing {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

void signal_loop(asio::signal_set& signals, const std::function<void()>& handler) {
  // Re-armed after each signal, so every SIGUSR1 runs the handler; an error, such as the set being
  // cancelled, ends the loop.
  signals.async_wait([&signals, &handler](boost::system::error_code ec, int) {
    if (ec) return;
    handler();
    signal_loop(signals, handler);
  });
}

void accept_loop(tcp::acceptor& acceptor, asio::ssl::context* ctx, const MakeSession& make) {
  acceptor.async_accept([&acceptor, ctx, &make](boost::system::error_code ec, tcp::socket socket) {
    if (!ec) {
      if (ctx)
        detail::serve_tls(std::move(socket), *ctx, make);
      else
        detail::serve_plain(std::move(socket), make);
    }
    // Re-armed even after a failed accept, so one bad connection does not stop the server.
    accept_loop(acceptor, ctx, make);
  });
}

}  // namespace

int run_websocket_server(const WsServerOptions& options, MakeSession make, std::string_view name) {
  try {
    asio::io_context io;
    std::optional<asio::ssl::context> ctx;
    if (!options.cert.empty()) {
      ctx.emplace(asio::ssl::context::tls_server);
      ctx->use_certificate_chain_file(options.cert);
      ctx->use_private_key_file(options.key, asio::ssl::context::pem);
    }
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address(options.listen), options.port));
    // Caught before the port is printed: a test may signal as soon as it
    // reads it.
    std::optional<asio::signal_set> usr1;
    if (options.on_sigusr1) {
      usr1.emplace(io, SIGUSR1);
      signal_loop(*usr1, options.on_sigusr1);
    }
    std::printf("port %u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
    std::fflush(stdout);
    accept_loop(acceptor, ctx ? &*ctx : nullptr, make);
    io.run();
  } catch (const std::exception& e) {
    std::cerr << name << ": " << e.what() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace qorv::testing
