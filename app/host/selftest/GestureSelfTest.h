#pragma once
// The host's gesture self-test and gesture recording: diagnostic modes of the host role,
// started from its command line in place of the host link. The self-test feeds pinches,
// rotations, swipes and a two-finger scroll into the host's own InputInjector, watches what
// arrived (a probe window, screen thumbnails, the desktop number, a notification banner) and
// logs one line per step; the recording logs the session's scroll and gesture input for a
// while. Both end the application themselves. Everything runs on the main thread.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/host/input/InputInjector.h"
#include "platform/DesktopEnvironment.h"
#include "platform/DesktopNotifications.h"
#include "platform/InputRecorder.h"

namespace vzhost {

class GestureSelfTest {
 public:
  // An 8-bit grey picture of the main display, rows from the top; empty when none could be taken.
  using Thumbnail = std::vector<std::uint8_t>;
  // The same in colour: red, green and blue bytes a pixel.
  using Picture = std::vector<std::uint8_t>;

  // What the self-test needs of the system; tests give it a recording fake (FakeGestureSystem.h).
  class System {
   public:
    virtual ~System() = default;
    virtual void input(const HostInputEvent& event) = 0;  // the injector's handle()
    virtual bool trusted() = 0;                            // the injector's cached trust answer
    // Waits on a monotonic clock while the application goes on handling its events.
    virtual void wait(double seconds) = 0;
    virtual zuzoze::Point pointer() = 0;       // global display coordinates, y downwards
    virtual zuzoze::Rect mainDisplay() = 0;    // the same coordinates
    // The probe window: shown with this content rectangle, floating, in front.
    virtual void showProbe(zuzoze::Rect content) = 0;
    virtual void moveProbe(zuzoze::Rect content) = 0;
    virtual bool probeContains(zuzoze::Point point) = 0;  // its frame, title bar included
    // A window can place itself and the pointer's place is told (X11). Where not (Wayland), the
    // probe fills the main display, the pointer is put in its middle, and whether it is over the
    // probe is what the window was told of it.
    virtual bool placesWindows() { return true; }
    virtual bool probeHasPointer() { return false; }
    virtual void activateProbe() = 0;
    virtual void closeProbe() = 0;
    virtual Thumbnail thumbnail(int width, int height) = 0;
    virtual Picture picture(int width, int height) = 0;
    // The active workspace's number as the desktop tells it; nothing where it tells none.
    virtual std::optional<std::uint64_t> space() = 0;
    virtual void notify() = 0;          // asks for a banner; does not wait
    // Where the desktop shows banners on the main display; nothing where it cannot tell.
    virtual std::optional<platform::BannerPlace> bannerPlace() = 0;
    virtual void terminate() = 0;       // the application's normal quit
  };

  GestureSelfTest() = delete;

  // On the host's desktop object, the one of the process. `includeDock`: also the four vertical
  // and two horizontal swipes. Returns at once.
  static void run(bool includeDock, std::shared_ptr<platform::DesktopEnvironment> desktop);
  // The banner variant. Returns at once.
  static void runNotification(std::shared_ptr<platform::DesktopEnvironment> desktop);
  // Logs the session's scroll and gesture events for `seconds`, then quits. Returns at once.
  static void record(double seconds, platform::DesktopEnvironment& desktop);

  // The scripts themselves, on the calling thread. runScript is openProbe (the trust line and
  // the probe window) followed by probeScript (the steps, from the first wait to the quit).
  static void runScript(System& system, bool includeDock);
  static void openProbe(System& system);
  static void probeScript(System& system, bool includeDock);
  static void notificationScript(System& system);

  // Share (0...1) of pixels that differ by 25 grey levels or more; -1 when not comparable.
  static double difference(const Thumbnail& a, const Thumbnail& b);
  // Percentage of changed pixels where banners show in two 160 x 100 colour pictures, 50 columns
  // by 30 rows: at the top right columns 110-159 of rows 0-29, at the top centre columns 55-104,
  // at the bottom right rows 70-99; -1 when not comparable. A pixel changed when one of its
  // colours moved by 25 or more: a dark grey banner on a blue of about its brightness counts.
  static double bannerChange(const Picture& base, const Picture& now, platform::BannerPlace place);
  // What the banner swipe did, from the banner's values before and after it.
  static std::string verdict(double banner, double after);
  // One recording line, without the "record: " area word's time stamp.
  static std::string recordLine(const platform::RecordedEvent& event);
  // The announced recording time; nothing when the time cannot be kept (not finite, or longer
  // than a timer can wait).
  static std::optional<long long> recordSeconds(double seconds);
};

}  // namespace vzhost
