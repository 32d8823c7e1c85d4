// vuzorud-service: the rendezvous service, self-hosted. Prints one line "listening on URL"
// on standard output once it accepts connections; logs go to standard error.
#include <sodium.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdio>
#include <functional>
#include <iostream>

#include "service/Options.h"
#include "service/Server.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = vzsvc::parse_options(args);
  if (!parsed.options) {
    (parsed.exit_code ? std::cerr : std::cout) << parsed.message;
    return parsed.exit_code;
  }
  const vzsvc::Options& opts = *parsed.options;
  if (sodium_init() < 0) {
    std::cerr << "vuzorud-service: libsodium failed to start\n";
    return 1;
  }
  auto log = spdlog::stderr_color_st("service");
  log->set_pattern("%H:%M:%S.%e %v");
  spdlog::set_default_logger(log);

  boost::asio::io_context io(1);
  std::shared_ptr<boost::asio::ssl::context> tls;
  if (!opts.cert_file.empty()) {
    try {
      tls = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
      tls->set_options(boost::asio::ssl::context::default_workarounds | boost::asio::ssl::context::no_sslv2 |
                       boost::asio::ssl::context::no_sslv3 | boost::asio::ssl::context::no_tlsv1 |
                       boost::asio::ssl::context::no_tlsv1_1 | boost::asio::ssl::context::single_dh_use);
      tls->use_certificate_chain_file(opts.cert_file);
      tls->use_private_key_file(opts.key_file, boost::asio::ssl::context::pem);
    } catch (const std::exception& e) {
      std::cerr << "vuzorud-service: cannot load the certificate or key: " << e.what() << "\n";
      return 1;
    }
  }

  vzsvc::Server server(io, opts, tls);
  boost::asio::ip::tcp::endpoint ep;
  try {
    ep = server.listen();
  } catch (const std::exception& e) {
    std::cerr << "vuzorud-service: cannot listen on " << opts.listen_host << ":" << opts.listen_port << ": "
              << e.what() << "\n";
    return 1;
  }
  std::string host = ep.address().is_v6() ? "[" + ep.address().to_string() + "]" : ep.address().to_string();
  std::cout << "listening on " << (tls ? "wss://" : "ws://") << host << ":" << ep.port() << opts.prefix
            << std::endl;
  spdlog::info("listening on {}:{}{}", host, ep.port(), opts.prefix);

  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  boost::asio::steady_timer poll(io);
  auto deadline = std::chrono::steady_clock::now();
  std::function<void()> wait_idle = [&] {
    // Sockets say goodbye with 1001; stop once they are gone, or after 3 seconds.
    if (server.connections() == 0 || std::chrono::steady_clock::now() > deadline) return io.stop();
    poll.expires_after(std::chrono::milliseconds(20));
    poll.async_wait([&](const boost::system::error_code&) { wait_idle(); });
  };
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    spdlog::info("stopping");
    server.stop();
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    wait_idle();
  });
  io.run();
  return 0;
}
