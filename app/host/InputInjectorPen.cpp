// The client's pen through the host's pen state machine.
#include "app/host/InputInjector.h"

namespace vzhost {

void InputInjector::handlePen(const zuzoze::PenState& state) {
  std::lock_guard g(lock_);
  pen_.state(state);
}

void InputInjector::handlePenSample(std::uint16_t sequence, const zuzoze::PenSample& sample) {
  std::lock_guard g(lock_);
  pen_.sample(sequence, sample, now());
}

void InputInjector::handlePenDatagram(const zuzoze::PenDatagram& datagram) {
  std::lock_guard g(lock_);
  pen_.datagram(datagram, now());
}

void InputInjector::releasePen() {
  std::lock_guard g(lock_);
  pen_.leave();
}

}  // namespace vzhost
