#pragma once
// How to wake one saved host: the magic packet to its address on a directly
// attached subnet, asking its wake key through the rendezvous service, or both.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kit/link/Async.h"
#include "kit/link/WakeOnLAN.h"
#include "kit/protocol/Bytes.h"
#include "kit/protocol/WakeInfo.h"

namespace zuzoze {

struct WakePlan {
  // Only the first attempts ask the wake key.
  static constexpr int askRounds = 2;

  // `packet` and `target` are both present or both absent; so are `service` and
  // `token`; a plan has at least one pair.
  std::optional<Bytes> packet;
  std::optional<std::string> target;
  std::optional<std::string> service;
  std::optional<std::string> token;

  bool asksWakeKey() const { return token.has_value(); }

  // Nothing without a WakeInfo or when neither way of waking applies.
  static std::optional<WakePlan> make(const std::optional<WakeInfo>& wake, const std::optional<std::string>& service,
                                      const std::vector<IPv4Interface>& interfaces);

  // The two ways out, replaceable in tests.
  struct Senders {
    std::function<void(Bytes packet, std::string host)> sendPacket = WakeOnLAN::send;
    std::function<Async<bool>(std::string service, std::string token)> ask;
  };
  static Senders realSenders();

  // One attempt (1-based `round`): sends the packet when the plan has one and, in
  // the first `askRounds` rounds while not yet `told`, asks the wake key. Gives
  // whether the wake key has been told now or before.
  Async<bool> send(int round, bool told, const Senders& senders = realSenders()) const;

  bool operator==(const WakePlan&) const = default;
};

}  // namespace zuzoze
