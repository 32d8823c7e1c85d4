// Capture and input on a Wayland desktop through its desktop object's portal session: the screen
// over the PipeWire capture, input through the portal's RemoteDesktop session.
#include "platform/linux/wayland/WaylandBackends.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <set>
#include <tuple>
#include <utility>

#include "kit/input/X11Keys.h"
#include "platform/StartThread.h"
#include "platform/linux/Keysyms.h"
#include "platform/linux/PictureScaler.h"
#include "platform/linux/wayland/LentClipboard.h"
#include "platform/linux/wayland/MutterVirtualMonitor.h"
#include "platform/linux/wayland/PipeWireCapture.h"
#include "platform/linux/wayland/PortalSession.h"
#include "platform/linux/wayland/SeatKeymap.h"
#include "platform/linux/wayland/StreamMotion.h"

namespace platform::wayland {

namespace {

// The longest wait off the main thread for the user's answer at the sharing dialog.
constexpr auto kDialogWait = std::chrono::seconds(60);

}  // namespace

// The parts, kept while the backend or any screen, pointer or input it handed out is.
struct Backend::Parts final : MadeMonitorSink {
  explicit Parts(const DesktopFacts& f)
      : facts(f),
        link(std::make_shared<WaylandLink>()),
        portal(PortalSession::make(f, link)),
        capture(std::make_unique<PipeWireCapture>(*portal, f, link, nullptr)) {}
  ~Parts() {
    // Nothing the session tells reaches a part from here on, nor is any telling under way.
    portal->forgetListeners();
    monitors.reset();
    capture.reset();
    keymap.reset();
  }

  std::optional<MadeMonitor> made() {
    std::lock_guard g(madeLock);
    return madeNow;
  }
  // Where the capture shows the made monitor, if it does.
  std::optional<MadePlace> madePlace(const std::vector<MonitorInfo>& captured) {
    const auto m = made();
    if (!m) return std::nullopt;
    for (const auto& c : captured)
      if (c.id == m->id) return MadePlace{double(c.x), double(c.y), c.width, c.height, std::max(0.01, m->perPoint->load())};
    return std::nullopt;
  }
  std::optional<MadePlace> madePlace() { return madePlace(capture->monitors()); }

  // The capture's monitors in the desktop's points: the made one at its size there.
  std::vector<MonitorInfo> desktopMonitors() {
    auto list = capture->monitors();
    const auto place = madePlace(list);
    const auto m = made();
    for (auto& each : list)
      if (place && m && each.id == m->id)
        each.width = int(std::lround(place->width())), each.height = int(std::lround(place->height()));
    return list;
  }

  // A rectangle of the desktop as the capture has it.
  std::tuple<int, int, int, int> captured(int x, int y, int w, int h) {
    const auto place = madePlace();
    if (!place || !place->onDesktop(x, y)) return {x, y, w, h};
    const auto [cx, cy] = place->toCapture(x, y);
    return {int(std::lround(cx)), int(std::lround(cy)), int(std::lround(w * place->perPoint)),
            int(std::lround(h * place->perPoint))};
  }

  // Where the capture saw the pointer, on the desktop.
  std::optional<std::pair<int, int>> pointerOnDesktop() {
    auto at = capture->pointer();
    if (!at) return at;
    if (const auto place = madePlace()) {
      const auto [x, y] = place->toDesktop(at->first, at->second);
      at = std::pair{int(std::floor(x)), int(std::floor(y))};
    }
    return at;
  }

  std::uint64_t layoutSerial() { return capture->layoutSerial() + madeScales.load(); }

  void setMadeMonitor(std::optional<MadeMonitor> monitor) override {
    {
      std::lock_guard g(madeLock);
      madeNow = monitor;
    }
    madeListedLayout = capture->layoutSerial();
    portal->setMadeMonitor(monitor ? std::optional<std::pair<int, int>>({monitor->width, monitor->height})
                                   : std::nullopt);
    capture->setMade(std::move(monitor));
  }
  void unlistMadeMonitor() override {
    {
      std::lock_guard g(madeLock);
      madeNow.reset();
    }
    capture->setMade(std::nullopt);
  }
  void madeMonitorGone() override {
    std::lock_guard g(madeLock);
    // Unless another one is listed by now.
    if (!madeNow) portal->setMadeMonitor(std::nullopt);
  }
  void madeMonitorScaled() override { ++madeScales; }
  // Connected anew since it was listed, not still the connection before (a kept monitor's stream
  // is the same node).
  bool madeMonitorStreamed() override {
    const auto m = made();
    if (!m || capture->layoutSerial() == madeListedLayout) return false;
    const auto captured = capture->monitors();
    return std::any_of(captured.begin(), captured.end(),
                       [&](const MonitorInfo& c) { return c.id == m->id && c.pixelWidth > 0; });
  }

  SeatKeymap& seatKeymap() {
    std::call_once(keymapMade, [&] { keymap = watchSeatKeymap(link); });
    return *keymap;
  }
  MutterMonitors& mutterMonitors() {
    std::call_once(monitorsMade, [&] { monitors = std::make_unique<MutterMonitors>(portal, *this); });
    return *monitors;
  }

  const DesktopFacts facts;
  const std::shared_ptr<WaylandLink> link;  // the one connection to the compositor its parts share
  const std::shared_ptr<PortalSession> portal;
  // The monitor made for the host while there is one, and a count of its changes of scale.
  std::mutex madeLock;
  std::optional<MadeMonitor> madeNow;
  std::atomic<std::uint64_t> madeScales{0};
  std::atomic<std::uint64_t> madeListedLayout{0};  // the capture's layout when it was listed
  std::unique_ptr<PipeWireCapture> capture;
  std::once_flag keymapMade;
  std::unique_ptr<SeatKeymap> keymap;
  std::once_flag monitorsMade;
  std::unique_ptr<MutterMonitors> monitors;
};

namespace {

using Parts = Backend::Parts;

// One owner's view of the capture: its own damage and layout bookkeeping.
class WaylandScreen final : public DesktopScreen {
 public:
  explicit WaylandScreen(std::shared_ptr<Parts> parts) : parts_(std::move(parts)), layout_(parts_->layoutSerial()) {}
  std::vector<MonitorInfo> monitors() override {
    parts_->capture->sync();
    return parts_->desktopMonitors();
  }
  int rootWidth() const override { return extent().first; }
  int rootHeight() const override { return extent().second; }
  std::shared_ptr<PixelBuffer> grab(int x, int y, int w, int h, int outW, int outH) override {
    if (w <= 0 || h <= 0 || outW <= 0 || outH <= 0) return nullptr;
    if (!parts_->capture->sync()) return nullptr;
    const auto [cx, cy, cw, ch] = parts_->captured(x, y, w, h);
    auto picture = parts_->capture->grab(cx, cy, cw, ch);
    // At the rectangle's own size: the pictures as they come, which a scaled monitor has finer
    // (the encoder scales as it converts). Any other size (a preview) is scaled here.
    if (!picture || (outW == w && outH == h)) return picture;
    return scaler_.scale(picture->data(), picture->stride(), picture->width(), picture->height(), outW, outH);
  }
  bool usesSharedMemory() const override { return true; }
  bool damaged(int x, int y, int w, int h) override {
    const auto [cx, cy, cw, ch] = parts_->captured(x, y, w, h);
    const auto n = parts_->capture->frameCount(cx, cy, cw, ch);
    const bool changed = n != frames_ || std::tuple{x, y, w, h} != rect_ || parts_->capture->broken();
    frames_ = n, rect_ = {x, y, w, h};
    return changed;
  }
  bool monitorsChanged() override {
    const auto serial = parts_->layoutSerial();
    return std::exchange(layout_, serial) != serial;
  }
  bool wait(int timeoutMs) override {
    auto& c = *parts_->capture;
    const auto seen = seen_;
    const bool news = c.wait(timeoutMs, seen, woken_);
    seen_ = c.total();
    return news;
  }
  void wake() override { parts_->capture->wake(woken_); }

 private:
  std::pair<int, int> extent() const {
    int w = 0, h = 0;
    for (const auto& m : parts_->desktopMonitors()) w = std::max(w, m.x + m.width), h = std::max(h, m.y + m.height);
    return {w, h};
  }
  const std::shared_ptr<Parts> parts_;
  std::uint64_t frames_ = ~0ull, layout_, seen_ = 0;
  std::tuple<int, int, int, int> rect_{};
  bool woken_ = false;  // under the capture's frame lock
  PictureScaler scaler_;
};

class WaylandPointer final : public DesktopPointer {
 public:
  explicit WaylandPointer(std::shared_ptr<Parts> parts) : parts_(std::move(parts)) {}
  std::optional<std::pair<int, int>> position() override { return parts_->pointerOnDesktop(); }
  std::optional<CursorImage> cursor() override { return parts_->capture->cursor().image; }
  Watched watch() override { return {}; }  // polled
  int eventFd() const override { return -1; }
  Changes changes() override { return {}; }

 private:
  const std::shared_ptr<Parts> parts_;
};

class WaylandInput final : public DesktopInput {
 public:
  explicit WaylandInput(std::shared_ptr<Parts> parts) : parts_(std::move(parts)), portal_(*parts_->portal) {}
  void moveTo(int x, int y) override { moveToPoint(x, y); }
  // A point in the desktop's logical coordinates, fractions kept: the portal session addresses
  // it in the units the desktop takes for its monitor (StreamMotion.h).
  void moveToPoint(double x, double y) override {
    // The made monitor's own session takes motion from anyone: only under the user's grant, as
    // the portal's input.
    if (!portal_.injects()) return;
    if (moveOntoMade(x, y)) return;
    auto streams = parts_->capture->shownStreams();
    if (streams.empty()) return;
    // The monitor under the point, else the nearest one's edge.
    const PortalStream* on = &streams.front();
    double best = -1;
    for (const auto& s : streams) {
      const double dx = x < s.x ? s.x - x : x >= s.x + s.width ? x - (s.x + s.width - 1) : 0;
      const double dy = y < s.y ? s.y - y : y >= s.y + s.height ? y - (s.y + s.height - 1) : 0;
      if (best < 0 || dx + dy < best) best = dx + dy, on = &s;
    }
    // Fractions kept up to the edge: a scaled monitor's last pixel is within its last point.
    constexpr double kInside = 1.0 / 64;
    const double lx = std::clamp(x - on->x, 0.0, on->width - kInside), ly = std::clamp(y - on->y, 0.0, on->height - kInside);
    portal_.pointerMotion(on->node, lx, ly);
    parts_->capture->pointerMoved(on->x + int(lx), on->y + int(ly));
  }
  // The made monitor's own session takes its points, from its corner: the compositor adds only
  // the monitor's place to them. Through the one rule of every stream (StreamMotion.h).
  bool moveOntoMade(double x, double y) {
    const auto place = parts_->madePlace();
    const auto m = parts_->made();
    if (!place || !m || !place->onDesktop(x, y)) return false;
    PortalStream on;
    on.node = m->node;
    on.x = int(place->x), on.y = int(place->y);
    on.width = int(place->width()), on.height = int(place->height());
    const auto rule = streamMotion(parts_->facts, on, on);
    const auto [px, py] = rule.reaches(x, y) ? std::pair{x, y} : rule.nearest(x, y);
    const auto [ux, uy] = rule.units(px, py);
    if (m->pointerMotion) m->pointerMotion(ux, uy);
    const auto [cx, cy] = place->toCapture(px, py);
    parts_->capture->pointerMoved(int(std::floor(cx)), int(std::floor(cy)));
    return true;
  }
  void button(PointerButton button, bool down) override {
    if (const int code = buttonCode(button)) return portal_.pointerButton(code, down);
    if (!down) return;
    // The wheel's buttons: one step each.
    using B = PointerButton;
    if (button == B::wheelUp || button == B::wheelDown)
      portal_.pointerAxisDiscrete(0, button == B::wheelUp ? -1 : 1);
    if (button == B::wheelLeft || button == B::wheelRight)
      portal_.pointerAxisDiscrete(1, button == B::wheelLeft ? -1 : 1);
  }
  bool scroll(double dx, double dy, bool finish) override {
    portal_.pointerAxis(dx, dy, finish);
    return true;
  }
  std::optional<DesktopKey> keyAt(int usage) const override {
    if (const int code = keyCode(usage)) return DesktopKey{code};
    return std::nullopt;
  }
  void key(DesktopKey key, bool down) override {
    portal_.keyboardKeycode(key.code, down);
    std::lock_guard g(lock_);
    if (down) held_.insert(key.code);
    else held_.erase(key.code);
  }
  void type(const std::u32string& text) override {
    const auto layout = parts_->seatKeymap().layout();
    unchecked_ = !layout;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == U'\r' && i + 1 < text.size() && text[i + 1] == U'\n') continue;  // CR LF is one Return
      const auto sym = keysymToType(text[i], layout.get());
      if (!sym) {
        // Counted instead of sent: the compositor drops a symbol its layout has no key for.
        if (keysymFor(text[i])) untyped_ += text[i];
        continue;
      }
      portal_.keyboardKeysymTap(sym);
    }
  }
  bool typedUnchecked() override { return unchecked_; }
  std::u32string untyped() override { return std::exchange(untyped_, {}); }
  std::size_t refused(std::string* why) override {
    std::size_t n = portal_.takeRefusals(why);
    // The made monitor's own session refuses apart; its reason is said where the portal gave none.
    if (const auto m = parts_->made(); m && m->takeRefusals) {
      std::string madeWhy;
      if (const std::size_t ours = m->takeRefusals(&madeWhy)) {
        if (n == 0 && why) *why = madeWhy;
        n += ours;
      }
    }
    return n;
  }
  std::size_t unanswered(std::string* why) override { return portal_.takeUnanswered(why); }
  void flush() override {}
  std::optional<std::pair<int, int>> pointer() override { return parts_->pointerOnDesktop(); }
  bool keyHeld(DesktopKey key) override {
    std::lock_guard g(lock_);
    return held_.count(key.code) != 0;
  }

 private:
  const std::shared_ptr<Parts> parts_;
  PortalSession& portal_;  // parts_'s
  std::mutex lock_;
  std::set<int> held_;  // the keys this session pressed, by code
  // Only type(), untyped() and typedUnchecked(), on the injector's one thread, use these.
  std::u32string untyped_;
  bool unchecked_ = false;
};

}  // namespace

int buttonCode(PointerButton button) {
  switch (button) {
    case PointerButton::left: return 0x110;     // BTN_LEFT
    case PointerButton::middle: return 0x112;   // BTN_MIDDLE
    case PointerButton::right: return 0x111;    // BTN_RIGHT
    case PointerButton::back: return 0x113;     // BTN_SIDE
    case PointerButton::forward: return 0x114;  // BTN_EXTRA
    default: return 0;
  }
}

// The keymap table counts X keycodes, which are the Linux input codes + 8.
int keyCode(int usage) {
  const int code = zuzoze::X11Keys::keycode(usage).value_or(0);
  return code > 8 ? code - 8 : 0;
}

std::uint32_t keysymToType(char32_t cp, const std::set<std::uint32_t>* layout) {
  const auto sym = std::uint32_t(platform::keysymFor(cp));
  if (!sym) return 0;
  // The layout may know it by its xkb name rather than its code point (€ is EuroSign).
  const std::uint32_t named = cp >= 0x20 ? namedKeysym(cp) : 0;
  if (!layout) return named ? named : sym;
  if (named && layout->count(named)) return named;
  return layout->count(sym) ? sym : 0;
}

Backend::Backend(const DesktopFacts& facts) : parts_(std::make_shared<Parts>(facts)) {}
Backend::~Backend() = default;

const DesktopFacts& Backend::facts() const { return parts_->facts; }
std::shared_ptr<PortalSession> Backend::grant() { return parts_->portal; }

std::shared_ptr<DesktopScreen> Backend::openScreen() {
  // On the main thread the capture connects in the background: the screen is there while the
  // session runs, its monitors once connected.
  if (!parts_->capture->sync(kDialogWait) &&
      !(onStartThread() && parts_->portal->state() == PortalSession::State::running))
    return nullptr;
  return std::make_shared<WaylandScreen>(parts_);
}

std::unique_ptr<DesktopPointer> Backend::openPointer() { return std::make_unique<WaylandPointer>(parts_); }

std::unique_ptr<DesktopInput> Backend::openInput() {
  if (!parts_->portal->injects()) return nullptr;
  parts_->seatKeymap();  // read from now on, before the first text
  return std::make_unique<WaylandInput>(parts_);
}

std::shared_ptr<Clipboard> Backend::openClipboard(std::string* why) {
  return wayland::openClipboard(parts_->portal, parts_->facts, parts_->link, why);
}
std::shared_ptr<Clipboard> Backend::compositorClipboard() { return wayland::compositorClipboard(parts_->portal); }

std::unique_ptr<VirtualMonitor> Backend::makeMonitor(std::string* error) { return parts_->mutterMonitors().make(error); }

SeatKeymap& Backend::keymap() { return parts_->seatKeymap(); }
std::shared_ptr<WaylandLink> Backend::link() { return parts_->link; }

}  // namespace platform::wayland
