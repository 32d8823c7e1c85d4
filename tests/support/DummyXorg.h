#pragma once
// A private Xorg with the dummy video driver: unlike Xvfb it keeps real RandR CRTCs with gamma
// ramps (Xvfb answers a ramp size but reads back black or stale ramps), so the monitors'
// blanking can be checked. One monitor of 1024x768 at start; a second output (DUMMY1) can be
// switched on to its right. Sets $DISPLAY while it runs. Header-only, with readers of the ramps.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/Peers.h"
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"
#include "tests/support/Xlib.h"

namespace vztest {

// A CRTC's gamma ramps now, red, green and blue in a row; empty when it has none.
inline std::vector<unsigned short> gammaRamps(Display* d, unsigned long crtc) {
  XRRCrtcGamma* g = XRRGetCrtcGamma(d, crtc);
  if (!g) return {};
  std::vector<unsigned short> out(g->red, g->red + g->size);
  out.insert(out.end(), g->green, g->green + g->size);
  out.insert(out.end(), g->blue, g->blue + g->size);
  XRRFreeGamma(g);
  return out;
}

inline bool blackRamps(const std::vector<unsigned short>& r) {
  return !r.empty() && std::all_of(r.begin(), r.end(), [](auto v) { return v == 0; });
}

// The CRTCs that drive a monitor now.
inline std::vector<unsigned long> activeCrtcs(Display* d) {
  std::vector<unsigned long> out;
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(d, DefaultRootWindow(d));
  for (int i = 0; res && i < res->ncrtc; ++i) {
    XRRCrtcInfo* c = XRRGetCrtcInfo(d, res, res->crtcs[i]);
    if (c && c->mode != 0) out.push_back(res->crtcs[i]);
    if (c) XRRFreeCrtcInfo(c);
  }
  if (res) XRRFreeScreenResources(res);
  return out;
}

class DummyXorg {
 public:
  DummyXorg() {
    const std::string xorg = "/usr/lib/xorg/Xorg";
    if (access(xorg.c_str(), X_OK) != 0 ||
        !std::filesystem::exists("/usr/lib/xorg/modules/drivers/dummy_drv.so"))
      return;
    std::filesystem::create_directories(dir_ / "conf.d");
    std::ofstream(dir_ / "xorg.conf") << R"(Section "Device"
  Identifier "card"
  Driver "dummy"
  VideoRam 32768
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0-1000.0
  VertRefresh 5.0-200.0
  Modeline "1024x768" 65.00 1024 1048 1184 1344 768 771 777 806 -hsync -vsync
EndSection
Section "Screen"
  Identifier "screen"
  Device "card"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Modes "1024x768"
    Virtual 2048 768
  EndSubSection
EndSection
Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "DontVTSwitch" "true"
EndSection
)";
    number_ = startXServer(server_, 3300, 2000, 11, [&](const std::string& name) {
      return std::vector<std::string>{xorg, name, "-config", (dir_ / "xorg.conf").string(), "-configdir",
                                      (dir_ / "conf.d").string(), "-logfile", (dir_ / "xorg.log").string(),
                                      "-noreset", "-nolisten", "tcp", "-novtswitch", "-sharevts"};
    }, (dir_ / "xorg.out").string());
    ready_ = number_ > 0;
    if (!ready_) return;
    name_ = ":" + std::to_string(number_);
    setenv("DISPLAY", name_.c_str(), 1);
  }
  ~DummyXorg() {
    server_.stop();
    if (ready_) unsetenv("DISPLAY");
  }
  bool ready() const { return ready_; }
  const std::string& name() const { return name_; }
  // Switches the second monitor on, to the right of the first.
  void addMonitor() {
    run({"xrandr", "--addmode", "DUMMY1", "1024x768"});
    run({"xrandr", "--output", "DUMMY1", "--mode", "1024x768", "--right-of", "DUMMY0"});
  }

 private:
  TempDir dir_;
  Process server_;
  int number_ = 0;
  std::string name_;
  bool ready_ = false;
};

}  // namespace vztest
