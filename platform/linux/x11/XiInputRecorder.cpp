// InputRecorder over XInput 2 raw and gesture events on the root window.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <set>

#include "platform/linux/Handles.h"
#include "platform/InputRecorder.h"
#include "platform/linux/x11/X11Desktop.h"
#include "platform/linux/x11/XDisplay.h"

namespace platform {
namespace {

std::int64_t whole(double v) {
  if (!std::isfinite(v)) return 0;
  if (v >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

void add(RecordedEvent& e, int number, double value) { e.fields.push_back({number, whole(value), value}); }
void addInteger(RecordedEvent& e, int number, std::int64_t value) {
  e.fields.push_back({number, value, static_cast<double>(value)});
}

class XiInputRecorder final : public InputRecorder {
 public:
  XiInputRecorder(platform::UniqueXDisplay d, int opcode, bool gestures)
      : owned_(std::move(d)), d_(owned_.get()), opcode_(opcode) {
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
    XISetMask(bits, XI_RawButtonPress);
    XISetMask(bits, XI_RawButtonRelease);
    XISetMask(bits, XI_RawMotion);
    if (gestures) {
      for (int t : {XI_GesturePinchBegin, XI_GesturePinchUpdate, XI_GesturePinchEnd, XI_GestureSwipeBegin,
                    XI_GestureSwipeUpdate, XI_GestureSwipeEnd})
        XISetMask(bits, t);
    }
    XISelectEvents(d_, DefaultRootWindow(d_), &mask, 1);
    XFlush(d_);
  }

  int fd() const override { return ConnectionNumber(d_); }

  std::vector<RecordedEvent> take() override {
    std::vector<RecordedEvent> out;
    while (XPending(d_)) {
      XEvent ev;
      XNextEvent(d_, &ev);
      XGenericEventCookie* c = &ev.xcookie;
      if (c->type != GenericEvent || c->extension != opcode_ || !XGetEventData(d_, c)) continue;
      if (auto e = read(c)) out.push_back(std::move(*e));
      XFreeEventData(d_, c);
    }
    return out;
  }

 private:
  std::optional<RecordedEvent> read(XGenericEventCookie* c) {
    RecordedEvent e;
    e.type = c->evtype;
    switch (c->evtype) {
      case XI_RawButtonPress:
      case XI_RawButtonRelease:
      case XI_RawMotion: {
        auto* r = static_cast<XIRawEvent*>(c->data);
        const bool wheel = c->evtype != XI_RawMotion && r->detail >= 4 && r->detail <= 7;
        if (c->evtype != XI_RawMotion && !wheel) return std::nullopt;
        if (c->evtype == XI_RawMotion && !touchesScrollValuator(r)) return std::nullopt;
        e.flags = modifiers();
        addInteger(e, 0, r->detail);
        addInteger(e, 1, r->deviceid);
        addInteger(e, 2, r->sourceid);
        addInteger(e, 3, r->flags);
        const double* value = r->raw_values;
        for (int i = 0; i < r->valuators.mask_len * 8; ++i)
          if (XIMaskIsSet(r->valuators.mask, i)) add(e, 100 + i, *value++);
        return e;
      }
      case XI_GesturePinchBegin:
      case XI_GesturePinchUpdate:
      case XI_GesturePinchEnd: {
        auto* g = static_cast<XIGesturePinchEvent*>(c->data);
        gesture(e, *g);
        add(e, 10, g->scale);
        add(e, 11, g->delta_angle);
        return e;
      }
      case XI_GestureSwipeBegin:
      case XI_GestureSwipeUpdate:
      case XI_GestureSwipeEnd:
        gesture(e, *static_cast<XIGestureSwipeEvent*>(c->data));
        return e;
      default:
        return std::nullopt;
    }
  }

  // The fields pinch and swipe events share.
  template <class G>
  static void gesture(RecordedEvent& e, const G& g) {
    e.flags = static_cast<unsigned>(g.mods.effective);
    addInteger(e, 0, g.detail);
    addInteger(e, 1, g.deviceid);
    addInteger(e, 2, g.sourceid);
    addInteger(e, 3, g.flags);
    add(e, 4, g.root_x);
    add(e, 5, g.root_y);
    add(e, 6, g.delta_x);
    add(e, 7, g.delta_y);
    add(e, 8, g.delta_unaccel_x);
    add(e, 9, g.delta_unaccel_y);
  }

  // Whether raw motion moved one of its source device's smooth-scroll valuators.
  bool touchesScrollValuator(const XIRawEvent* r) {
    auto found = scrollValuators_.find(r->sourceid);
    if (found == scrollValuators_.end()) {
      std::set<int> numbers;
      int count = 0;
      if (XIDeviceInfo* info = XIQueryDevice(d_, r->sourceid, &count)) {
        for (int i = 0; i < count; ++i)
          for (int k = 0; k < info[i].num_classes; ++k)
            if (info[i].classes[k]->type == XIScrollClass)
              numbers.insert(reinterpret_cast<XIScrollClassInfo*>(info[i].classes[k])->number);
        XIFreeDeviceInfo(info);
      }
      found = scrollValuators_.emplace(r->sourceid, std::move(numbers)).first;
    }
    for (int n : found->second)
      if (n < r->valuators.mask_len * 8 && XIMaskIsSet(r->valuators.mask, n)) return true;
    return false;
  }

  // Raw events carry no modifier state: the server's current one.
  std::uint64_t modifiers() {
    Window root, child;
    int rx, ry, wx, wy;
    unsigned mask = 0;
    if (!XQueryPointer(d_, DefaultRootWindow(d_), &root, &child, &rx, &ry, &wx, &wy, &mask)) return 0;
    return mask & 0xff;
  }

  platform::UniqueXDisplay owned_;
  Display* d_;
  int opcode_;
  std::map<int, std::set<int>> scrollValuators_;
};

}  // namespace

std::unique_ptr<InputRecorder> x11::openRecorder(const std::string& display, std::string* why) {
  platform::UniqueXDisplay owned{x11::openDisplay(display)};
  Display* d = owned.get();
  if (!d) {
    if (why) *why = "the X display cannot be opened";
    return nullptr;
  }
  int opcode = 0, event = 0, error = 0;
  int major = 2, minor = 4;
  if (!XQueryExtension(d, "XInputExtension", &opcode, &event, &error) || XIQueryVersion(d, &major, &minor) != Success ||
      major < 2) {
    if (why) *why = "the X server has no XInput 2";
    return nullptr;
  }
  return std::make_unique<XiInputRecorder>(std::move(owned), opcode, major > 2 || minor >= 4);
}

}  // namespace platform
