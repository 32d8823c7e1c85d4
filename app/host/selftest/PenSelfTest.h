#pragma once
// The host's pen self-test, a diagnostic mode of the host role started from its command line
// in place of the host link. It drives the host's own pen path (HostPen in the InputInjector)
// through a fixed script of pen states and samples against a probe window on each display,
// records what the window receives and compares it field by field with what the script
// wants; then it logs a summary and ends the process with status 0 when every check held.
//
// The pen reaches the window as a tablet only through a uinput device on X11: without
// /dev/uinput, and on Wayland, the pen's steps are skipped with the reason, and the plain-pointer
// steps still run. Everything runs on the main thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/host/input/InputInjector.h"
#include "platform/DesktopEnvironment.h"

namespace vzhost {

class PenSelfTest {
 public:
  // Event types, numbered as the log lines show them.
  enum Type : int {
    leftDown = 1,
    leftUp = 2,
    rightDown = 3,
    rightUp = 4,
    moved = 5,
    leftDragged = 6,
    rightDragged = 7,
    tabletPoint = 23,
    tabletProximity = 24,
    otherDown = 25,
    otherUp = 26,
    otherDragged = 27,
  };
  // The end of the pen a proximity event names.
  enum Pointing : int { pen = 1, eraser = 3 };
  // The device name of the host's tablet (the uinput device); X input drivers may add a suffix.
  static constexpr const char* tabletName = "vuzorud pen";

  // One event the script expects.
  struct Want {
    int type = moved;
    std::optional<zuzoze::PenSample> sample;  // absent for proximity events
    bool contact = false;
    bool barrel = false;
    int clicks = 0;
    std::optional<int> pointing;  // proximity events only
    bool entering = false;
    bool plain = false;  // a plain mouse event without tablet data
  };
  // One event as the probe window received it.
  struct Got {
    int type = moved;
    bool tabletPoint = false;  // it carries tablet data
    zuzoze::Point place;       // global display coordinates
    float pressure = 0;
    zuzoze::Point tilt;  // -1...1
    float rotation = 0;  // degrees
    int buttons = 0;     // bit 0 the tip, bit 1 the barrel button
    std::string device;
    int clicks = 0;
    std::optional<int> pointing;
    bool entering = false;
    std::string description() const;
  };
  struct Screen {
    std::optional<std::uint32_t> id;  // the display's id; nothing for a screen that is no display
    std::string name;
    zuzoze::Rect bounds;
    std::optional<zuzoze::Size> pixels;
    double scale = 1;
  };

  // What the test needs of the system; tests give it a recording fake (FakePenSystem.h).
  class System {
   public:
    virtual ~System() = default;
    virtual bool trusted() = 0;
    virtual zuzoze::Point cursor() = 0;
    virtual void warpCursor(zuzoze::Point at) = 0;
    virtual std::optional<std::uint32_t> makeVirtualDisplay() = 0;  // 1600 x 1000, not HiDPI, 60 Hz
    virtual void removeVirtualDisplay() = 0;
    // Whether the pen can reach applications as a tablet; the reason when not.
    virtual bool tablet(std::string* why) = 0;
    virtual std::vector<Screen> screens() = 0;
    virtual std::shared_ptr<InputInjector> makeInjector(zuzoze::Rect bounds) = 0;
    // The probe window, 480 x 360 centred on screen `index` of the last screens(); false
    // when it is not on that screen.
    virtual void showProbe(std::size_t index) = 0;
    virtual bool probeOnScreen(std::size_t index) = 0;
    virtual void closeProbe() = 0;
    // The probe window's events since the last clearRecorded().
    virtual void clearRecorded() = 0;
    virtual std::vector<Got> recorded() = 0;
    virtual void wait(double seconds) = 0;
    virtual void exit(int status) = 0;
  };

  // One scripted step: its name, the events it wants and whether it needs the tablet.
  struct Step {
    std::string name;
    std::vector<Want> wants;
    std::function<void(InputInjector&)> action;
    bool needsTablet = true;
    std::optional<zuzoze::PenSample> pointerCheck;  // where the pointer must be afterwards
  };

  PenSelfTest() = delete;

  // On the host's desktop object, the one of the process. Returns at once; the test runs from
  // the event loop and ends the process.
  static void run(bool withVirtualDisplay, std::shared_ptr<platform::DesktopEnvironment> desktop);
  // The whole test on the calling thread, ending with system.exit().
  static void runScript(System& system, bool withVirtualDisplay);

  // The script for a display with these bounds.
  static std::vector<Step> script(zuzoze::Rect bounds);
  // What differs between the rows and the wants, in the order the log lists it.
  static std::vector<std::string> problems(const std::vector<Got>& got, const std::vector<Want>& wants,
                                           zuzoze::Rect bounds);
  // The events the tablet reports of a pen turned into, as applications read a tablet.
  static std::vector<Got> tabletEvents(const std::vector<zuzoze::HostPenEvent>& events, zuzoze::Point at);
  // Checks that the injector's tablet reports carry the values they were built from; logs its
  // lines and returns whether it held.
  static bool readBack();
};

}  // namespace vzhost
