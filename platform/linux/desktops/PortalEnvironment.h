#pragma once
// A Wayland compositor's desktop: capture and input through the portals' one session, the X
// server's windows only (XWayland), no blanking. The desktops of each kind say what differs: each
// hands its facts to the backend it owns, which makes its parts for them.
#include <string>

#include "platform/DesktopEnvironment.h"
#include "platform/linux/wayland/WaylandBackends.h"
#include "platform/linux/desktops/KeptClipboard.h"

namespace platform::desktops {

class PortalEnvironment : public DesktopEnvironment {
 public:
  PortalEnvironment(std::string reason, const wayland::DesktopFacts& facts)
      : reason_(std::move(reason)), backend_(facts) {}

  std::shared_ptr<ScreenPermission> grant() override;
  std::shared_ptr<DesktopScreen> screen() override;
  std::unique_ptr<DesktopPointer> pointer() override;
  std::unique_ptr<DesktopInput> input() override;
  std::unique_ptr<DesktopGestures> gestures() override;
  std::shared_ptr<Clipboard> clipboard(std::string* why) override;
  bool lendsClipboard(std::string* why) override;
  std::unique_ptr<DesktopWindows> windows() override;
  bool listsWindows() override { return false; }
  bool compositorTellsFocus(std::string* why) override;
  std::optional<FocusedWindow> focusedWindow() override { return std::nullopt; }
  std::unique_ptr<MonitorBlanking> covers(const std::string& stateFolder, std::string* why) override;
  std::unique_ptr<InputRecorder> recorder(std::string* why) override;
  // GNOME's compositor's monitors, where its screencast interface answers; the kinds that have
  // none say why.
  std::unique_ptr<VirtualMonitor> makeMonitor(const std::string& name, std::string* error) override;
  bool makesMonitors(std::string* why) override;
  std::unique_ptr<PenTablet> penTablet(std::string* why) override;
  // A compositor of no known kind: which notification service runs beside it is not known.
  std::optional<BannerPlace> bannerPlace() override { return std::nullopt; }
  std::string windowManager() override { return {}; }
  std::vector<std::string> introduction(ScreenPermission& grant) override;

  wayland::Backend& backend() { return backend_; }

 private:
  const std::string reason_;
  wayland::Backend backend_;
  KeptClipboard clipboard_;
};

}  // namespace platform::desktops
