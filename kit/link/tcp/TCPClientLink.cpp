#include "kit/link/tcp/TCPClientLink.h"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <cctype>

#include "kit/link/LinkError.h"
#include "kit/link/tcp/OnceFlag.h"
#include "kit/link/tcp/TCPLinkSession.h"

namespace zuzoze {

namespace {
const char* const kExpected = "expected vuzorud://dev?host=<address>&port=<port>";
}

TCPClientLink::TCPClientLink(std::string deviceName, TCPLinkOptions options, std::shared_ptr<IoRuntime> runtime)
    : deviceName_(std::move(deviceName)), options_(options), runtime_(runtime ? runtime : IoRuntime::make()) {}

std::string TCPClientLink::pairCode(const std::string& link) {
  if (!DevPairLink::parse(link)) throw LinkError::invalidLink(kExpected);
  return {};
}

Async<SavedHost> TCPClientLink::pair(const std::string& link) {
  if (auto parsed = DevPairLink::parse(link)) return Async<SavedHost>::ready(savedHost(*parsed));
  std::string lower(link);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower.starts_with("vuzorud://pair"))
    return Async<SavedHost>::failed(LinkError::invalidLink(
        "this is a pairing link for the real link; the development build only accepts vuzorud://dev links"));
  return Async<SavedHost>::failed(LinkError::invalidLink(kExpected));
}

SavedHost TCPClientLink::savedHost(const DevPairLink& link) {
  const auto hostPort = link.host + ":" + std::to_string(link.port);
  SavedHost h;
  h.id = "dev:" + hostPort;
  h.name = link.name.value_or(link.host);
  h.kind = SavedHost::Kind::devTCP;
  h.address = hostPort;
  return h;
}

std::pair<std::string, std::uint16_t> TCPClientLink::split(const std::string& address) {
  const auto bad = [&] { return LinkError::invalidLink("bad address " + address); };
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) throw bad();
  std::string_view portText = std::string_view(address).substr(colon + 1);
  if (!portText.empty() && portText.front() == '+') portText.remove_prefix(1);
  if (portText.empty()) throw bad();
  std::uint32_t port = 0;
  for (char c : portText) {
    if (c < '0' || c > '9') throw bad();
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    if (port > 65535) throw bad();
  }
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host, static_cast<std::uint16_t>(port)};
}

Async<std::shared_ptr<LinkSession>> TCPClientLink::connect(const SavedHost& host) {
  using Result = Async<std::shared_ptr<LinkSession>>;
  if (host.kind != SavedHost::Kind::devTCP) return Result::failed(LinkError::invalidLink("not a development host"));
  std::pair<std::string, std::uint16_t> target;
  try {
    target = split(host.address);
  } catch (const LinkError& e) {
    return Result::failed(e);
  }
  auto session = TCPLinkSession::outgoing(runtime_, target.first, target.second, deviceName_, options_);
  auto once = std::make_shared<OnceFlag>();
  auto timer = std::make_shared<boost::asio::steady_timer>(runtime_->context());
  Promise<std::shared_ptr<LinkSession>> promise;

  session->start(
      [promise, once, timer, session](std::variant<std::string, LinkError> result) mutable {
        if (!once->claim()) return;
        timer->cancel();
        if (auto* error = std::get_if<LinkError>(&result))
          promise.reject(*error);
        else
          promise.resolve(session);
      },
      [] {});
  timer->expires_after(std::chrono::duration_cast<boost::asio::steady_timer::duration>(
      std::chrono::duration<double>(options_.connectTimeout)));
  timer->async_wait([promise, once, weak = std::weak_ptr<TCPLinkSession>(session)](
                        const boost::system::error_code& ec) mutable {
    if (ec || !once->claim()) return;
    if (auto s = weak.lock()) s->close();
    promise.reject(LinkError::timedOut());
  });
  return promise.async();
}

}  // namespace zuzoze
