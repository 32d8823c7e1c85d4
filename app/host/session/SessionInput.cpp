#include "app/host/session/SessionInput.h"

#include "app/host/common/MainActor.h"
#include "app/host/services/HostWindows.h"
#include "app/host/session/DisplayFollower.h"
#include "base/Utf8.h"

namespace vzhost {

using namespace zuzoze;

SessionInput::SessionInput(const HostOptions& options, InputInjector& injector, DisplayFollower& follower,
                           ServiceOwner& owner)
    : injector_(injector),
      owner_(owner),
      worker_(injector),
      focusNote_(worker_, [&follower] { follower.noteInput(); }),
      gate_([&owner](std::string_view feature) { return owner.negotiated(feature); }, focusNote_),
      // The fake windows are the main actor's: the input thread waits for it, before the key.
      keys_(options.testDisplays >= 1, gate_, [this, &follower] {
        worker_.post([&follower] {
          const auto displays = follower.listDisplays();
          MainActor::call([&displays] { TestWindows::next(displays); });
        });
      }) {
  injector.runsOn(worker_);
}

void SessionInput::releasePen() {
  worker_.post([this] { injector_.releasePen(); });
}

void SessionInput::finish() {
  worker_.post([this] {
    injector_.releasePen();
    for (auto button : injector_.takePressedButtons())
      injector_.handle(hostinput::Button{MouseButtonEvent{button, false, 1, {}}});
  });
  worker_.finish();
}

void SessionInput::reportLostInput() {
  std::weak_ptr<void> session = owner_.keep();
  // The first refusal's reason: the client's user sees why a click or a move did nothing.
  injector_.setOnInputRefused([this, session](const std::string& why) {
    if (const auto alive = session.lock()) owner_.send(ControlMessage::notice({"The host's desktop refused input: " + why, {}}));
  });
  injector_.setOnTextLost([this, session](const std::u32string& lost) {
    const auto alive = session.lock();
    if (!alive) return;
    // Each character once, in the order typed: the client's user sees which to paste instead.
    std::u32string seen;
    std::string untyped;
    for (char32_t c : lost)
      if (seen.find(c) == std::u32string::npos) seen += c, base::appendUtf8(untyped, c);
    const auto n = lost.size();
    owner_.send(ControlMessage::notice({std::to_string(n) + (n == 1 ? " character" : " characters") +
                                            " could not be typed: the host's keyboard layout has no key for " +
                                            (n == 1 ? "it." : "them."),
                                        untyped}));
  });
}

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
