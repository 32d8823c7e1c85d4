#include "app/host/session/SessionInput.h"

#include "app/host/common/MainActor.h"
#include "app/host/services/HostWindows.h"
#include "app/host/session/DisplayFollower.h"

namespace vzhost {

using namespace zuzoze;

SessionInput::SessionInput(const HostOptions& options, InputInjector& injector, DisplayFollower& follower,
                           ServiceOwner& owner)
    : worker_(injector),
      focusNote_(worker_, [&follower] { follower.noteInput(); }),
      gate_([&owner](std::string_view feature) { return owner.negotiated(feature); }, focusNote_),
      keys_(options.testDisplays >= 1, gate_, [&follower] {
        const auto displays = follower.listDisplays();
        MainActor::call([&displays] { TestWindows::next(displays); });
      }) {}

void SessionInput::handle(const Datagram& datagram) {
  using namespace zuzoze::datagram;
  const auto& m = datagram.message;
  if (auto* r = std::get_if<PointerRelative>(&m)) {
    keys_.handle(hostinput::Move{r->dx, r->dy});
  } else if (auto* a = std::get_if<PointerAbsolute>(&m)) {
    {
      std::lock_guard g(lock_);
      if (lastAbsoluteSequence_ && !Datagram::isNewer(datagram.sequence, *lastAbsoluteSequence_)) return;
      lastAbsoluteSequence_ = datagram.sequence;
    }
    keys_.handle(hostinput::MoveTo{a->point});
  } else if (auto* s = std::get_if<Scroll>(&m)) {
    keys_.handle(hostinput::Scroll{s->dx, s->dy, s->phase, s->momentum});
  } else if (auto* z = std::get_if<Zoom>(&m)) {
    keys_.handle(hostinput::Gesture{GestureEvent{GestureEvent::Kind::zoom, z->magnification, z->phase}});
  } else if (auto* w = std::get_if<Wheel>(&m)) {
    keys_.handle(hostinput::Wheel{w->dx, w->dy});
  } else if (auto* mm = std::get_if<MouseMotion>(&m)) {
    keys_.handle(hostinput::MouseMotion{mm->dx, mm->dy});
  }
  // Gamepad, pen samples and cursor positions are not taken from a client.
}

}  // namespace vzhost
