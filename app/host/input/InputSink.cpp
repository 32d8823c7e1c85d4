#include "app/host/input/InputSink.h"

#include "kit/protocol/Feature.h"

namespace vzhost {

using zuzoze::Feature;

void FeatureGate::handle(const HostInputEvent& event) {
  const bool allowed = std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, hostinput::Wheel> || std::is_same_v<T, hostinput::MouseMotion>)
          return negotiated_(Feature::mouse);
        else if constexpr (std::is_same_v<T, hostinput::Pen> || std::is_same_v<T, hostinput::PenDatagram>)
          return negotiated_(Feature::pen);
        else
          return true;
      },
      event);
  if (allowed) next_.handle(event);
}

void FocusNote::handle(const HostInputEvent& event) {
  next_.handle(event);
  if (std::holds_alternative<hostinput::Button>(event) || std::holds_alternative<hostinput::Key>(event) ||
      std::holds_alternative<hostinput::Gesture>(event))
    note_();
}

}  // namespace vzhost
