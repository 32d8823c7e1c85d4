#include "app/host/capture/VirtualDisplay.h"

#include <algorithm>
#include <cmath>

#include "app/host/capture/DisplayCatalog.h"
#include "app/host/common/HostLog.h"
#include "base/ThreadRole.h"

namespace vzhost {
namespace {
// Asked sizes beyond this are no display anyone can show: clamped before anything is made.
constexpr int kLargestSide = 16384;
constexpr int kMillimetresWide = 165, kMillimetresHigh = 116;
}  // namespace

std::atomic<std::int64_t> VirtualDisplay::active_{-1};

VirtualDisplay::VirtualDisplay(Create create) : create_(std::move(create)) {
  // The catalogue flags and names the virtual display by this id.
  DisplayCatalog::activeVirtualID = &VirtualDisplay::activeID;
}

VirtualDisplay::VirtualDisplay(std::shared_ptr<platform::DesktopEnvironment> desktop)
    : VirtualDisplay([desktop = std::move(desktop)](const std::string& name, std::string* error) {
        return desktop->makeMonitor(name, error);
      }) {}

VirtualDisplay::~VirtualDisplay() {
  if (display_) active_ = -1;
}

std::optional<std::uint32_t> VirtualDisplay::activeID() {
  auto v = active_.load();
  if (v < 0) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

std::optional<std::uint32_t> VirtualDisplay::apply(int width, int height, bool hiDPI, int refreshRate, double scale) {
  VZ_MAIN_THREAD();
  width = std::clamp(width, 0, kLargestSide) & ~1;
  height = std::clamp(height, 0, kLargestSide) & ~1;
  if (!display_) {
    std::string error;
    display_ = create_("Kuv Plim", &error);
    if (!display_) {
      trouble_ = error;
      hostLog("virtual display: creation failed (" + error + ")");
      return std::nullopt;
    }
    maxPixels_ = Size{std::max(3840, width), std::max(3840, height)};
  }
  int pw = std::max(640, width), ph = std::max(480, height);
  int w = hiDPI ? pw / 2 : pw, h = hiDPI ? ph / 2 : ph;
  // Any scale but a sane one from 1 to 4 is the HiDPI flag's.
  const bool own = std::isfinite(scale) && scale >= 1 && scale <= 4;
  const double s = own ? std::round(scale * 100) / 100 : hiDPI ? 2 : 1;
  const bool fractional = !hiDPI && s != 1;
  if (fractional) w = int(std::lround(pw / s)), h = int(std::lround(ph / s));
  std::string error;
  display_->setScale(s);
  scale_ = s;
  scaleRefused_ = false;
  bool fits = pw <= maxPixels_->width && ph <= maxPixels_->height;
  if (!fits || !display_->setSize(pw, ph, kMillimetresWide, kMillimetresHigh, &error)) {
    trouble_ = !fits ? "the size asked is larger than the desktop allows" : error;
    hostLog("virtual display: applying " + std::to_string(w) + "x" + std::to_string(h) + " failed" +
            (error.empty() ? "" : " (" + error + ")"));
    return std::nullopt;
  }
  size_ = Size{pw, ph};
  trouble_.clear();
  active_ = display_->id();
  wantedMode_ = hiDPI ? std::optional<Mode>(Mode{pw / 2, pw}) : std::nullopt;
  hostLog("virtual display: " + std::to_string(w) + "x" + std::to_string(h) + " pt" + (hiDPI ? " (HiDPI)" : "") +
          (fractional ? " (at " + std::to_string(std::lround(s * 100)) + " %)" : "") + " at " +
          std::to_string(refreshRate) + " Hz, id " + std::to_string(display_->id()));
  return display_->id();
}

bool VirtualDisplay::settle() {
  VZ_MAIN_THREAD();
  if (!display_ || !size_) return true;
  // A desktop that scales its monitors sets the client's scale after it made the display.
  std::string why;
  const auto scaled = display_->scaled(&why);
  if (scaled == false && !scaleRefused_) {
    scaleRefused_ = true;
    hostLog("virtual display: left at another scale than the client's (" + why + ")");
  }
  // Still on its way: the display's points are not the client's yet.
  if (!scaled && (wantedMode_ || scale_ != 1)) return false;
  if (!wantedMode_) return true;
  // X11 has no scaled modes: the HiDPI mode is in place when the monitor has its pixel size.
  auto now = display_->currentSize();
  if (now && now->width == size_->width && now->height == size_->height) return true;
  std::string error;
  bool ok = display_->setSize(size_->width, size_->height, kMillimetresWide, kMillimetresHigh, &error);
  hostLog("virtual display: HiDPI mode " + std::to_string(wantedMode_->width) + "x" +
          std::to_string(size_->height / 2) + " pt set (" + (ok ? "0" : error) + ")");
  return false;
}

void VirtualDisplay::remove() {
  VZ_MAIN_THREAD();
  if (!display_) return;
  display_.reset();
  size_.reset();
  wantedMode_.reset();
  maxPixels_.reset();
  active_ = -1;
  hostLog("virtual display: removed");
}

}  // namespace vzhost
