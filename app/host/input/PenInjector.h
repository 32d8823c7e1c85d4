#pragma once
// The injector's part for the client's pen: the host's pen state machine, posted on a tablet
// device where the system offers one (uinput), otherwise as the pointer through the injector.
//
// Threads: the handlers and release() on the injector's input thread (checked), one input at a
// time; takeRecovered() from any (the move summary's timer).
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/host/input/InputPosting.h"
#include "kit/input/Geometry.h"
#include "kit/input/HostPen.h"
#include "kit/input/PenDatagram.h"
#include "kit/protocol/PenState.h"
#include "platform/DesktopScreen.h"
#include "platform/PenTablet.h"

namespace vzhost {

// What the pen posts through: the injector's answer whether to post, its pointer's place, its
// move summary and its connection to the desktop.
class PenPosting : public InputPosting {
 public:
  // The point on the desktop for a pen sample; the injector's pointer goes there.
  virtual zuzoze::Point placePen(zuzoze::NormalizedPoint point) = 0;
  // Counts a move for the summary; whether it is posted.
  virtual bool noteMove() = 0;
  // A pen touch leaves whatever overview was open.
  virtual void penTouched() = 0;
  // Runs `post` as the one poster on the desktop, with its input connection (null: none yet).
  virtual void postExclusively(const std::function<void(platform::DesktopInput*)>& post) = 0;

 protected:
  ~PenPosting() = default;
};

class PenInjector {
 public:
  using OpenTablet = std::function<std::unique_ptr<platform::PenTablet>(std::string* why)>;

  // `spaced`: samples rebuilt from one datagram are posted a little apart (inject mode);
  // `now`: seconds on a monotonic clock.
  PenInjector(PenPosting& posting, bool spaced, std::function<double()> now, OpenTablet openTablet);

  void handle(const zuzoze::PenState& state);
  void handleSample(std::uint16_t sequence, const zuzoze::PenSample& sample);
  void handleDatagram(const zuzoze::PenDatagram& datagram);
  // Lifts a held pen and takes it out of range (session start and end).
  void release();
  // The moves brought by a later datagram since last asked, for the move summary.
  int takeRecovered();

  // What the tablet is told for one pen event at a point on the desktop (root-window pixels).
  static platform::PenReport penReport(const zuzoze::HostPenEvent& event, zuzoze::Point at);

 private:
  void post(const zuzoze::HostPenEvent& event);

  PenPosting& posting_;
  const bool spaced_;
  const std::function<double()> now_;
  const OpenTablet openTablet_;

  std::mutex lock_;  // guards the two below; never held while posting
  zuzoze::HostPen pen_;
  int recovered_ = 0;
  // Touched only under the injector's post lock (postExclusively).
  std::unique_ptr<platform::PenTablet> tablet_;
  bool opened_ = false;
};

}  // namespace vzhost
