#include "app/client/ClientRole.h"
#include "BuildConfig.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QPointer>
#include <cstdlib>

#include "app/client/ClientLinks.h"
#include "app/client/ui/ExtraDisplay.h"
#include "app/client/ui/ToolkitClipboard.h"
#include "app/client/ui/WaylandWindows.h"
#include "kit/link/KeptIdentity.h"
#include "kit/link/tcp/LocalAddress.h"
#include "kit/link/tcp/TCPClientLink.h"
#include "link-bindings/ZuzOzeLink/KuvClientLink.h"
#include "platform/Clipboard.h"
#include "platform/Desktop.h"
#include "platform/Gamepads.h"
#include "platform/SecretServiceKeychain.h"

namespace vzclient {

using namespace zuzoze;

bool ClientRole::wanted(const std::vector<std::string>& arguments) {
  const char* relaunch = std::getenv("VUZORUD_RELAUNCH");
  if (relaunch && std::string(relaunch) == "quiet") return false;
  PlimOptions options(arguments);
  if (options.link || options.host || options.connectLast) return true;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const auto& a = arguments[i];
    if (a.starts_with("-NS") || a.starts_with("-Apple") || a == "YES" || a == "NO") continue;
    // The desktop entry's "--link %u" started from the menu, without a link.
    if (a == "--link" && i + 1 == arguments.size()) continue;
    // Where the windows go is no request of either role.
    if (wayland::isWindowSystemOption(a)) {
      ++i;
      continue;
    }
    return false;
  }
  return true;
}

namespace {

// What the client asks of the desktop is its windows' and its clipboard: through XWayland those are
// the X server's, so a Wayland desktop's object (and its sharing grant) is made only where the
// windows are the compositor's own.
std::shared_ptr<platform::DesktopEnvironment> clientDesktop() {
  const char* display = std::getenv("DISPLAY");
  return platform::makeDesktop(wayland::throughXWayland() && display ? display : "");
}

}  // namespace

ClientRole::ClientRole(const std::vector<std::string>& arguments, std::function<void()> quit)
    : desktop_(clientDesktop()) {
  PlimOptions::setProcessArguments(arguments);
  const auto& options = PlimOptions::current();
  PlimModel::Services s;
  std::shared_ptr<ClientLink> development;
#ifdef VUZORUD_DEV
  development = std::make_shared<TCPClientLink>(options.deviceName.value_or(PlimSession::defaultDeviceName()),
                                                TCPLinkOptions{8'000'000, 1.0, 10.0});
#endif
  std::optional<std::filesystem::path> fallback;
  if (auto state = zuzoze::userStateFolder(applicationIdentifier)) fallback = *state / "client";
  s.store = std::make_unique<PlimStore>(options.stateDirectory,
                                        options.stateDirectory ? nullptr : platform::makeSecretServiceKeychain(),
                                        options.stateDirectory ? std::nullopt : fallback);
  // A pairing's session is kept 30 seconds for the connect that follows it.
  auto library = std::make_shared<KuvClientLink>(options.deviceName.value_or(PlimSession::defaultDeviceName()),
                                                 s.store->identitySecret(), options.allowLoopback, options.forceRelay,
                                                 30.0);
  s.link = std::make_shared<ClientLinks>(std::move(library), development);
  // On Wayland the clipboard is the compositor's, which a program reads through its windows.
  if (wayland::running()) s.session.clipboard = std::make_shared<ToolkitClipboard>();
  else s.session.clipboard = desktop_->clipboard(nullptr);
  s.session.gamepads = platform::GamepadHub::shared();
  // Without windows (a headless client) nobody sees the statistics text: it goes to the log.
  const QString platformName = QGuiApplication::platformName();
  s.session.logsStats = platformName != "xcb" && !platformName.startsWith("wayland");
  s.interfaces = [] { return LocalAddress::ipv4Interfaces(); };
  s.quit = std::move(quit);
  model_ = std::make_unique<PlimModel>(options, std::move(s));
  // Each further host display shown in a window of its own.
  // The window manager's list, opened at the first use. The application owns its connection,
  // which closes with it rather than after, when its X server may have gone.
  struct Holder : QObject {
    std::unique_ptr<platform::DesktopWindows> windows;
    bool opened = false;
  };
  QPointer<Holder> holder = new Holder;
  holder->setParent(QCoreApplication::instance());
  auto windows = [holder, desktop = desktop_]() -> platform::DesktopWindows* {
    if (!holder) return nullptr;
    if (!holder->opened) holder->opened = true, holder->windows = desktop->windows();
    return holder->windows.get();
  };
  model_->extras().make = [model = model_.get(), windows](std::uint32_t id,
                                                          const std::string& name) -> std::shared_ptr<ExtraDisplayControl> {
    return std::make_shared<ExtraDisplay>(id, name, *model, windows);
  };
}

ClientRoleSlot::ClientRoleSlot(std::vector<std::string> arguments, std::function<void()> quit)
    : arguments_(std::move(arguments)), quit_(std::move(quit)) {}

void ClientRoleSlot::launch(bool loginLaunch) {
  if (loginLaunch || !ClientRole::wanted(arguments_)) return;
  get().model().launch();
}

ClientRole& ClientRoleSlot::get() {
  if (!role_) role_ = std::make_unique<ClientRole>(arguments_, quit_);
  return *role_;
}

}  // namespace vzclient
