#include "kit/link/WakePlan.h"

#include "kit/link/WakeKey.h"

namespace zuzoze {

std::optional<WakePlan> WakePlan::make(const std::optional<WakeInfo>& wake, const std::optional<std::string>& service,
                                       const std::vector<IPv4Interface>& interfaces) {
  if (!wake) return std::nullopt;
  WakePlan plan;
  if (auto mac = WakeOnLAN::parseMAC(wake->mac)) {
    auto packet = WakeOnLAN::magicPacket(*mac);
    auto target = WakeOnLAN::unicastTarget(*wake, interfaces);
    if (packet && target) {
      plan.packet = std::move(packet);
      plan.target = std::move(target);
    }
  }
  if (wake->token && service && WakeKey::askURL(*service, *wake->token)) {
    plan.service = service;
    plan.token = wake->token;
  }
  if (!plan.packet && !plan.service) return std::nullopt;
  return plan;
}

WakePlan::Senders WakePlan::realSenders() {
  Senders s;
  s.ask = [](std::string service, std::string token) { return WakeKey::ask(std::move(service), std::move(token)); };
  return s;
}

Async<bool> WakePlan::send(int round, bool told, const Senders& senders) const {
  if (packet && target) senders.sendPacket(*packet, *target);
  if (!told && round <= askRounds) {
    if (service && token) return senders.ask(*service, *token);
    return Async<bool>::ready(false);
  }
  return Async<bool>::ready(told);
}

}  // namespace zuzoze
