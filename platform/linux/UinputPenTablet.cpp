// The pen as a uinput tablet: pen and eraser tools, touch, one stylus button, absolute
// position over the whole screen, pressure, tilt and twist. Marked as a direct (display)
// tablet, so the X input driver maps it onto the screen rather than moving the pointer
// relatively.
#include <X11/Xlib.h>
#include <fcntl.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

#include "base/Handles.h"
#include "platform/linux/Handles.h"
#include "platform/linux/UinputPenTablet.h"

namespace platform {
namespace {

constexpr int kAxisMax = 65535;

class UinputPenTablet final : public PenTablet {
 public:
  explicit UinputPenTablet(base::UniqueFd fd) : fd_(std::move(fd)) {}
  ~UinputPenTablet() override {
    // Take the pen away before the device goes, so nothing stays pressed.
    if (last_.inRange) post({});
    ioctl(fd_.get(), UI_DEV_DESTROY);
  }

  void post(const PenReport& r) override {
    if (r.inRange && !last_.inRange) readScreenSize();
    std::vector<input_event> out;
    auto add = [&](int type, int code, int value) {
      input_event e{};
      e.type = static_cast<__u16>(type);
      e.code = static_cast<__u16>(code);
      e.value = value;
      out.push_back(e);
    };
    const int x = axis(r.x, width_), y = axis(r.y, height_);
    if (r.inRange) {
      add(EV_ABS, ABS_X, x);
      add(EV_ABS, ABS_Y, y);
      add(EV_ABS, ABS_PRESSURE, r.tip ? static_cast<int>(std::lround(std::clamp(r.pressure, 0.0, 1.0) * kAxisMax)) : 0);
      add(EV_ABS, ABS_TILT_X, std::clamp(r.tiltX, -90, 90));
      add(EV_ABS, ABS_TILT_Y, std::clamp(r.tiltY, -90, 90));
      add(EV_ABS, ABS_Z, ((r.twist % 360) + 360) % 360);
    }
    // A tool that changes ends first leaves, then the other comes.
    const bool tip = r.inRange && r.tip, barrel = r.inRange && r.barrel;
    if (last_.inRange && (!r.inRange || last_.eraser != r.eraser)) {
      if (last_.tip) add(EV_KEY, BTN_TOUCH, 0);
      if (last_.barrel) add(EV_KEY, BTN_STYLUS, 0);
      add(EV_KEY, last_.eraser ? BTN_TOOL_RUBBER : BTN_TOOL_PEN, 0);
      last_.tip = last_.barrel = false;
    }
    if (r.inRange && (!last_.inRange || last_.eraser != r.eraser)) add(EV_KEY, r.eraser ? BTN_TOOL_RUBBER : BTN_TOOL_PEN, 1);
    if (tip != (last_.inRange && last_.tip)) add(EV_KEY, BTN_TOUCH, tip);
    if (barrel != (last_.inRange && last_.barrel)) add(EV_KEY, BTN_STYLUS, barrel);
    add(EV_SYN, SYN_REPORT, 0);
    const auto bytes = out.size() * sizeof(input_event);
    if (write(fd_.get(), out.data(), bytes) != static_cast<ssize_t>(bytes)) return;
    last_ = r;
  }

 private:
  int axis(double v, int size) const {
    if (size <= 1 || !std::isfinite(v)) return 0;
    return static_cast<int>(std::lround(std::clamp(v / (size - 1), 0.0, 1.0) * kAxisMax));
  }
  void readScreenSize() {
    if (platform::UniqueXDisplay owned{XOpenDisplay(nullptr)}) {
      Display* d = owned.get();
      width_ = DisplayWidth(d, DefaultScreen(d));
      height_ = DisplayHeight(d, DefaultScreen(d));
    }
  }

  base::UniqueFd fd_;
  int width_ = 0, height_ = 0;
  PenReport last_;
};

bool setBit(int fd, unsigned long request, int bit) { return ioctl(fd, request, bit) == 0; }

bool setAxis(int fd, int code, int min, int max, int resolution) {
  uinput_abs_setup a{};
  a.code = static_cast<__u16>(code);
  a.absinfo.minimum = min;
  a.absinfo.maximum = max;
  a.absinfo.resolution = resolution;
  return ioctl(fd, UI_ABS_SETUP, &a) == 0;
}

}  // namespace

std::unique_ptr<PenTablet> openUinputPenTablet(std::string* why) {
  base::UniqueFd owned(open("/dev/uinput", O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  const int fd = owned.get();
  if (!owned) {
    if (why) *why = std::string("/dev/uinput: ") + std::strerror(errno);
    return nullptr;
  }
  bool ok = setBit(fd, UI_SET_EVBIT, EV_KEY) && setBit(fd, UI_SET_EVBIT, EV_ABS) && setBit(fd, UI_SET_EVBIT, EV_SYN);
  for (int key : {BTN_TOOL_PEN, BTN_TOOL_RUBBER, BTN_TOUCH, BTN_STYLUS}) ok = ok && setBit(fd, UI_SET_KEYBIT, key);
  for (int abs : {ABS_X, ABS_Y, ABS_PRESSURE, ABS_TILT_X, ABS_TILT_Y, ABS_Z}) ok = ok && setBit(fd, UI_SET_ABSBIT, abs);
  ok = ok && setBit(fd, UI_SET_PROPBIT, INPUT_PROP_DIRECT);
  ok = ok && setAxis(fd, ABS_X, 0, kAxisMax, 200) && setAxis(fd, ABS_Y, 0, kAxisMax, 200) &&
       setAxis(fd, ABS_PRESSURE, 0, kAxisMax, 0) && setAxis(fd, ABS_TILT_X, -90, 90, 57) &&
       setAxis(fd, ABS_TILT_Y, -90, 90, 57) && setAxis(fd, ABS_Z, 0, 359, 0);
  uinput_setup setup{};
  setup.id.bustype = BUS_VIRTUAL;
  setup.id.vendor = 0x4455;
  setup.id.product = 0x0001;
  std::snprintf(setup.name, sizeof setup.name, "vuzorud pen");
  ok = ok && ioctl(fd, UI_DEV_SETUP, &setup) == 0 && ioctl(fd, UI_DEV_CREATE) == 0;
  if (!ok) {
    if (why) *why = std::string("/dev/uinput refused the tablet: ") + std::strerror(errno);
    return nullptr;
  }
  return std::make_unique<UinputPenTablet>(std::move(owned));
}

}  // namespace platform
