#include "link/src/dns.h"

#include <ares.h>
#include <poll.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstring>
#include <mutex>

namespace derurid::dns {

namespace asio = boost::asio;

namespace {

std::mutex g_servers_mu;
std::string g_servers;  // tests only

struct Outcome {
  bool done = false;
  Addresses addresses;
  std::string error;
};

void on_answer(void* arg, int status, int /*timeouts*/, ares_addrinfo* res) {
  auto* out = static_cast<Outcome*>(arg);
  out->done = true;
  if (status != ARES_SUCCESS) {
    out->error = ares_strerror(status);
  } else {
    for (auto* n = res ? res->nodes : nullptr; n; n = n->ai_next) {
      if (n->ai_family == AF_INET) {
        const auto* sa = reinterpret_cast<const sockaddr_in*>(n->ai_addr);
        asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), &sa->sin_addr, 4);
        out->addresses.emplace_back(asio::ip::address_v4(b));
      } else if (n->ai_family == AF_INET6) {
        const auto* sa = reinterpret_cast<const sockaddr_in6*>(n->ai_addr);
        asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), &sa->sin6_addr, 16);
        out->addresses.emplace_back(asio::ip::address_v6(b, sa->sin6_scope_id));
      }
    }
    if (out->addresses.empty()) out->error = "could not resolve to any address";
  }
  if (res) ares_freeaddrinfo(res);
}

// One channel per lookup; destroying it ends a lookup still running (its callback sees
// ARES_EDESTRUCTION).
struct Channel {
  ares_channel ch = nullptr;
  ~Channel() {
    if (ch) ares_destroy(ch);
  }
};

// The resolver's sockets, watched by the reactor without taking them over: c-ares owns and
// closes them.
struct Watched {
  std::vector<std::unique_ptr<asio::posix::stream_descriptor>> fds;
  ~Watched() {
    for (auto& d : fds) (void)d->release();
  }
};

}  // namespace

void set_test_servers(std::string servers) {
  std::lock_guard lk(g_servers_mu);
  g_servers = std::move(servers);
}

rt::Task<std::variant<Addresses, std::string>> lookup(std::string host) {
  boost::system::error_code numeric;
  auto literal = asio::ip::make_address(host, numeric);
  if (!numeric) co_return Addresses{literal};

  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
  Outcome out;  // before the channel: the channel's end may still call back into it
  Channel c;
  if (int rc = ares_init(&c.ch); rc != ARES_SUCCESS) co_return std::string(ares_strerror(rc));
  std::string servers;
  {
    std::lock_guard lk(g_servers_mu);
    servers = g_servers;
  }
  if (!servers.empty()) {
    if (int rc = ares_set_servers_ports_csv(c.ch, servers.c_str()); rc != ARES_SUCCESS)
      co_return std::string(ares_strerror(rc));
  }
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  ares_getaddrinfo(c.ch, host.c_str(), nullptr, &hints, on_answer, &out);

  auto ex = co_await asio::this_coro::executor;
  while (!out.done) {
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(c.ch, socks, ARES_GETSOCK_MAXNUM);
    timeval tv{};
    timeval* next = ares_timeout(c.ch, nullptr, &tv);
    const auto wait = next ? std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec)
                           : std::chrono::microseconds(std::chrono::seconds(1));
    std::vector<pollfd> polled;
    {
      // Wait until a socket is ready or the resolver's next time-out.
      auto ready = std::make_shared<rt::Signal>();
      Watched w;
      for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
        const bool r = ARES_GETSOCK_READABLE(bits, i), wr = ARES_GETSOCK_WRITABLE(bits, i);
        if (!r && !wr) continue;
        polled.push_back(pollfd{socks[i], static_cast<short>((r ? POLLIN : 0) | (wr ? POLLOUT : 0)), 0});
        auto& d = w.fds.emplace_back(std::make_unique<asio::posix::stream_descriptor>(ex, socks[i]));
        auto notify = [ready](boost::system::error_code) { ready->notify(); };
        if (r) d->async_wait(asio::posix::descriptor_base::wait_read, notify);
        if (wr) d->async_wait(asio::posix::descriptor_base::wait_write, notify);
      }
      co_await rt::first_of(ready->wait(), rt::sleep(wait));
    }
    if (!polled.empty()) (void)::poll(polled.data(), polled.size(), 0);
    bool any = false;
    for (const auto& p : polled) {
      const bool r = p.revents & (POLLIN | POLLERR | POLLHUP), wr = p.revents & POLLOUT;
      if (!r && !wr) continue;
      any = true;
      ares_process_fd(c.ch, r ? p.fd : ARES_SOCKET_BAD, wr ? p.fd : ARES_SOCKET_BAD);
    }
    if (!any) ares_process_fd(c.ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // the resolver's time-outs
  }
  if (!out.error.empty()) co_return out.error;
  co_return std::move(out.addresses);
}

}  // namespace derurid::dns
