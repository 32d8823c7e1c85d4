#include "app/host/session/TestWindowKeys.h"

namespace vzhost {

namespace {
constexpr std::int64_t tabUsage = 43;
}

void TestWindowKeys::handle(const HostInputEvent& event) {
  if (const auto* key = std::get_if<hostinput::Key>(&event); on_ && key) {
    const auto& k = key->event;
    if (k.down && k.usage == tabUsage && k.modifiers.contains(zuzoze::KeyModifiers::command)) next_();
  }
  sink_.handle(event);
}

}  // namespace vzhost
