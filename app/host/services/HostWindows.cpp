#include "app/host/services/HostWindows.h"

#include <QPainter>
#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/ThreadRole.h"

namespace vzhost {

namespace HostWindows {
namespace {

platform::DesktopWindows* use(Desk* desk) { return desk ? desk->windows() : nullptr; }

std::vector<Seen> onScreen(platform::DesktopWindows& windows) {
  std::vector<Seen> out;
  for (auto& w : windows.onScreen())
    if (auto s = seen(w)) out.push_back(*s);
  return out;
}

// Whether a window belongs to the application of the active window (the frontmost one).
struct Front {
  std::optional<std::uint64_t> window;
  std::int32_t pid = 0;
  bool holds(const Seen& s) const { return window && (pid > 0 ? s.pid == pid : s.id == *window); }
};
Front front(platform::DesktopWindows& windows) {
  Front f;
  f.window = windows.active();
  if (f.window)
    if (auto w = windows.window(*f.window)) f.pid = w->pid;
  return f;
}

}  // namespace

Desk::Desk(std::shared_ptr<platform::DesktopEnvironment> desktop) : desktop_(std::move(desktop)) {}

Desk::Desk(platform::DesktopWindows& windows) : windows_(&windows), opened_(true) {}

platform::DesktopWindows* Desk::windows() {
  if (!opened_) {
    VZ_MAIN_THREAD();
    opened_ = true;
    own_ = desktop_->windows();
    windows_ = own_.get();
  }
  return windows_;
}

// It starts telling at the first question.
platform::DesktopEnvironment* Desk::focusTeller() {
  return desktop_ && desktop_->compositorTellsFocus(nullptr) ? desktop_.get() : nullptr;
}

std::optional<Seen> seen(const platform::DesktopWindow& w) {
  if (w.layer != 0) return std::nullopt;
  if (w.width < 80 || w.height < 60) return std::nullopt;
  if (w.alpha && *w.alpha <= 0.05) return std::nullopt;
  return Seen{w.id, w.pid, w.title, w.app, {w.x, w.y, w.width, w.height}};
}

std::optional<std::uint32_t> display(const zuzoze::Rect& frame, const std::vector<HostDisplay>& displays) {
  std::optional<std::uint32_t> best;
  double bestArea = 0;
  for (auto& d : displays) {
    double w = std::min(frame.maxX(), d.frame.maxX()) - std::max(frame.minX(), d.frame.minX());
    double h = std::min(frame.maxY(), d.frame.maxY()) - std::max(frame.minY(), d.frame.minY());
    double area = w > 0 && h > 0 ? w * h : 0;
    if (area > bestArea) {
      bestArea = area;
      best = d.id;
    }
  }
  return best;
}

std::vector<zuzoze::WindowInfo> list(const std::vector<HostDisplay>& displays, bool test,
                                     Desk* desk) {
  if (test) return TestWindows::list(displays);
  auto* ws = use(desk);
  if (!ws) return {};
  auto f = front(*ws);
  std::vector<zuzoze::WindowInfo> out;
  bool marked = false;
  for (auto& s : onScreen(*ws)) {
    zuzoze::WindowInfo info{s.id, s.title, s.app, display(s.frame, displays), std::nullopt, std::nullopt};
    if (!marked && f.holds(s)) {
      info.focused = true;
      marked = true;
    }
    out.push_back(std::move(info));
  }
  return out;
}

std::optional<zuzoze::FocusFollow::Focus> focused(const std::vector<HostDisplay>& displays, bool test,
                                                  Desk* desk) {
  if (test) {
    for (auto& w : TestWindows::list(displays))
      if (w.focused.value_or(false) && w.display) return zuzoze::FocusFollow::Focus{w.id, *w.display};
    return std::nullopt;
  }
  // A compositor that tells its focused window tells every window, its own and
  // XWayland's; the X server there knows only XWayland's.
  if (auto* teller = desk ? desk->focusTeller() : nullptr) {
    const auto w = teller->focusedWindow();
    if (!w) return std::nullopt;
    const auto d = display({w->x, w->y, w->width, w->height}, displays);
    if (!d) return std::nullopt;
    return zuzoze::FocusFollow::Focus{w->id, *d};
  }
  auto* ws = use(desk);
  if (!ws) return std::nullopt;
  auto f = front(*ws);
  if (!f.window) return std::nullopt;
  for (auto& s : onScreen(*ws))
    if (f.holds(s)) {
      auto d = display(s.frame, displays);
      if (!d) return std::nullopt;
      return zuzoze::FocusFollow::Focus{s.id, *d};
    }
  return std::nullopt;
}

std::optional<std::uint32_t> raise(std::uint64_t id, const std::vector<HostDisplay>& displays, bool test,
                                   Desk* desk) {
  if (test) return TestWindows::focus(id, displays);
  auto* ws = use(desk);
  if (!ws) return std::nullopt;
  auto w = ws->window(id);
  auto s = w ? seen(*w) : std::nullopt;
  if (!s) return std::nullopt;
  ws->activate(id);
  return display(s->frame, displays);
}

std::string act(zuzoze::WindowAction::Kind kind, std::uint64_t id, const std::vector<HostDisplay>& displays, bool test,
                Desk* desk) {
  if (test) return TestWindows::act(kind, id, displays) ? "done" : "is not there";
  auto* ws = use(desk);
  if (!ws) return "needs a window list this desktop does not give";
  auto seenNow = onScreen(*ws);
  if (std::none_of(seenNow.begin(), seenNow.end(), [&](const Seen& s) { return s.id == id; }))
    return "is not in the list";
  using R = platform::DesktopWindows::Result;
  if (kind == zuzoze::WindowAction::Kind::close) {
    auto r = ws->close(id);
    return r == R::done ? "done" : r == R::notOffered ? "has no close button" : "refused (the window manager failed)";
  }
  auto r = ws->minimize(id);
  return r == R::done ? "done"
         : r == R::notOffered ? "refused (the window does not allow it)"
                              : "refused (the window manager failed)";
}

}  // namespace HostWindows

namespace TestWindows {
namespace {
struct State {
  std::uint64_t focused = 1;
  std::set<std::uint64_t> minimized, closed;
};
// Every fake window operation comes through here: checked once for all.
State& state() {
  VZ_MAIN_THREAD();
  static State s;
  return s;
}
const std::pair<const char*, const char*> kFakes[] = {{"Notes", "Shopping list"}, {"Terminal", "zsh"},
                                                      {"Safari", "Kuv Plim"},     {"Mail", "Inbox"},
                                                      {"Music", ""},              {"Preview", "plan.pdf"}};
}  // namespace

void reset() { state() = State{}; }

std::vector<zuzoze::WindowInfo> list(const std::vector<HostDisplay>& displays) {
  auto& st = state();
  std::vector<zuzoze::WindowInfo> made;
  for (size_t j = 0; j < displays.size(); ++j) {
    if (displays[j].virtualDisplay) continue;
    for (std::uint64_t i = 0; i < 2; ++i) {
      std::uint64_t id = 2 * j + i + 1;
      if (st.closed.count(id)) continue;
      auto& [app, title] = kFakes[(2 * j + i) % 6];
      zuzoze::WindowInfo w{id, title, app, displays[j].id, std::nullopt, std::nullopt};
      if (id == st.focused) w.focused = true;
      if (st.minimized.count(id)) w.minimized = true;
      made.push_back(std::move(w));
    }
  }
  std::stable_partition(made.begin(), made.end(), [](const zuzoze::WindowInfo& w) { return w.focused.value_or(false); });
  return made;
}

std::optional<std::uint32_t> focus(std::uint64_t id, const std::vector<HostDisplay>& displays) {
  for (auto& w : list(displays))
    if (w.id == id) {
      state().minimized.erase(id);
      state().focused = id;
      return w.display;
    }
  return std::nullopt;
}

bool act(zuzoze::WindowAction::Kind kind, std::uint64_t id, const std::vector<HostDisplay>& displays) {
  auto before = list(displays);
  if (std::none_of(before.begin(), before.end(), [&](auto& w) { return w.id == id; })) return false;
  auto& st = state();
  (kind == zuzoze::WindowAction::Kind::close ? st.closed : st.minimized).insert(id);
  if (st.focused == id) {
    st.focused = 0;
    for (auto& w : list(displays))
      if (!w.minimized.value_or(false)) {
        st.focused = w.id;
        break;
      }
  }
  return true;
}

void next(const std::vector<HostDisplay>& displays) {
  std::vector<std::uint64_t> ids;
  for (auto& w : list(displays)) ids.push_back(w.id);
  std::sort(ids.begin(), ids.end());
  auto& st = state();
  if (ids.empty()) {
    st.focused = 1;
    return;
  }
  auto at = std::find(ids.begin(), ids.end(), st.focused);
  st.focused = at == ids.end() ? ids.front() : ids[(static_cast<size_t>(at - ids.begin()) + 3) % ids.size()];
}

}  // namespace TestWindows

namespace WindowPreviewer {

std::pair<int, int> scaledSize(int width, int height, int edge) {
  double s = std::min(static_cast<double>(edge) / std::max(width, height), 1.0);
  return {std::max(1, static_cast<int>(std::lround(width * s))), std::max(1, static_cast<int>(std::lround(height * s)))};
}

QImage flattened(const QImage& image) {
  QImage out(image.size(), QImage::Format_RGB32);
  if (out.isNull()) return image;
  out.fill(QColor::fromRgbF(0.1f, 0.1f, 0.11f));
  QPainter p(&out);
  p.drawImage(0, 0, image);
  return out;
}

std::optional<zuzoze::Bytes> jpeg(const QImage& image) {
  std::optional<zuzoze::Bytes> last;
  for (double q : {0.5, 0.35, 0.2, 0.1}) {
    last = DisplayPreviewer::jpeg(image, q);
    if (!last) return std::nullopt;
    if (last->size() <= 40000) return last;
  }
  if (last->size() <= zuzoze::WindowPreview::maxJPEG) return last;
  return std::nullopt;
}

namespace {
QImage capture(std::uint64_t id, int edge, platform::DesktopWindows& windows) {
  auto seenNow = windows.onScreen();
  if (std::none_of(seenNow.begin(), seenNow.end(), [&](auto& w) { return w.id == id; })) return {};
  auto picture = windows.capture(id);
  if (!picture || picture->width() < 1 || picture->height() < 1) return {};
  QImage image(picture->width(), picture->height(), QImage::Format_ARGB32);
  for (int y = 0; y < picture->height(); ++y)
    std::memcpy(image.scanLine(y), picture->row(y), static_cast<size_t>(picture->width()) * 4);
  auto [w, h] = scaledSize(image.width(), image.height(), edge);
  if (w != image.width() || h != image.height())
    image = image.scaled(w, h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  return flattened(image);
}
}  // namespace

QImage picture(std::uint64_t id, int edge, const std::vector<HostDisplay>& displays, bool test,
               HostWindows::Desk* desk) {
  if (test) {
    for (auto& w : TestWindows::list(displays))
      if (w.id == id && !w.minimized.value_or(false))
        return DisplayPreviewer::plate(w.label(), edge, edge * 5 / 8, static_cast<double>(id % 7) / 7.0);
  } else if (auto* ws = desk ? desk->windows() : nullptr) {
    return capture(id, edge, *ws);
  }
  return {};
}

zuzoze::WindowPreview preview(std::uint64_t id, int edge, const std::vector<HostDisplay>& displays, bool test,
                              HostWindows::Desk* desk) {
  return answer(id, picture(id, edge, displays, test, desk));
}

zuzoze::WindowPreview answer(std::uint64_t id, const QImage& picture) {
  if (picture.isNull()) return zuzoze::WindowPreview::unavailable(id);
  auto bytes = jpeg(picture);
  if (!bytes) return zuzoze::WindowPreview::unavailable(id);
  return zuzoze::WindowPreview{id, picture.width(), picture.height(), std::move(bytes)};
}

}  // namespace WindowPreviewer
}  // namespace vzhost
