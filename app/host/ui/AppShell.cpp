#include "app/host/ui/AppShell.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QScreen>
#include <QVBoxLayout>
#include <cstdlib>

#include "app/host/common/HostLog.h"
#include "app/host/ui/StatusView.h"
#include "app/host/ui/UiStyle.h"
#include "platform/Autostart.h"

namespace vzhost {

void ClientWindow::request() {
  if (resumeStowed && resumeStowed()) return;
  ++requests_;
  emit requested();
}

void ClientWindow::opened(bool open) {
  if (open == isOpen_) return;
  isOpen_ = open;
  emit openChanged(open);
}

bool ClientWindow::openAtLaunch(const std::vector<std::string>& arguments, bool clientAction, const char* relaunch,
                                bool loginLaunch) {
  bool plain = false;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const auto& a = arguments[i];
    if (a.starts_with("-NS") || a.starts_with("-Apple") || a == "YES" || a == "NO") continue;
    plain = true;
  }
  const bool quiet = relaunch && std::string(relaunch) == "quiet";
  return (!plain || clientAction) && !quiet && !loginLaunch;
}

// ---------------------------------------------------------------------------------------------

namespace LoginItem {

std::string entryPath() {
  QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
  if (config.isEmpty()) config = QDir::homePath() + "/.config";
  return (config + "/autostart/vuzorud.desktop").toStdString();
}

bool enabled() {
  QFile file(QString::fromStdString(entryPath()));
  if (!file.open(QIODevice::ReadOnly)) return false;
  const QString text = QString::fromUtf8(file.readAll());
  return text.contains(QString(marker) + "=1") && !text.contains("\nHidden=true");
}

void set(bool on, const std::string& program) {
  const QString path = QString::fromStdString(entryPath());
  const char* word = on ? "on" : "off";
  QString error;
  if (on) {
    QDir().mkpath(QFileInfo(path).path());
    QSaveFile file(path);
    // The program path is quoted for the desktop-entry Exec rules.
    QString quoted = QString::fromStdString(program);
    quoted.replace("\\", "\\\\").replace("\"", "\\\"").replace("`", "\\`").replace("$", "\\$");
    const QString entry = QString::fromStdString(
        platform::autostartEntry("Kuv Plim", "env " + std::string(marker) + "=1 \"" + quoted.toStdString() + "\""));
    if (!file.open(QIODevice::WriteOnly) || file.write(entry.toUtf8()) < 0 || !file.commit())
      error = file.errorString();
  } else if (QFile::exists(path) && !QFile::remove(path)) {
    error = "the autostart entry could not be removed";
  }
  if (error.isEmpty())
    hostLog(std::string("login item: ") + word);
  else
    hostLog(std::string("login item: could not be turned ") + word + " (" + error.toStdString() + ")");
}

bool launchedAtLogin() {
  const char* value = std::getenv(marker);
  return value && std::string(value) == "1";
}

}  // namespace LoginItem

// ---------------------------------------------------------------------------------------------

namespace {

// The client window's frame: reports its showing and closing, hosts the client's content.
class ClientFrame final : public QWidget {
 public:
  explicit ClientFrame(ClientWindow& state) : state_(state) {
    setObjectName("client.window");
    setWindowTitle("Kuv Plim");
    setMinimumSize(640, 400);
    // 1440 by 900, or less on a smaller screen, centred on it: the frame the window manager adds
    // must fit too.
    QSize size(1440, 900);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
      const QRect available = screen->availableGeometry();
      size = size.boundedTo(available.size() * 0.9).expandedTo(minimumSize());
      move(available.center() - QPoint(size.width() / 2, size.height() / 2));
    }
    resize(size);
    ui::keepOnScreen(this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
  }
  std::function<void()> onClosed;

 protected:
  void showEvent(QShowEvent* e) override {
    QWidget::showEvent(e);
    state_.opened(true);
  }
  void hideEvent(QHideEvent* e) override {
    QWidget::hideEvent(e);
    if (onClosed) onClosed();
    state_.opened(false);
  }

 private:
  ClientWindow& state_;
};

}  // namespace

AppShell::AppShell(HostController& controller, HostUpdates& updates, Client client, std::string program)
    : controller_(controller), updates_(updates), client_(std::move(client)), prompt_(1.0, {}, controller.desktop()) {
  controller_.pairing().setPrompt(&prompt_);
  controller_.renderStatusSnapshot = [&updates](HostController& c, const std::string& path) {
    return renderStatusSnapshot(c, updates, path);
  };
  MenuServices services;
  services.shortcuts = client_.shortcuts;
  services.requestClientWindow = [this] { clientWindow_.request(); };
  services.connect = client_.connect;
  services.openStatusWindow = [this] { showStatusWindow(true); };
  services.loginItemEnabled = [] { return LoginItem::enabled(); };
  services.setLoginItem = [program](bool on) { LoginItem::set(on, program); };
  tray_ = std::make_unique<HostTrayIcon>(controller_, updates_, std::move(services));
  // A request comes from the network: the window shows it without taking the keyboard.
  connect(&controller_.pairing(), &HostPairing::requestReceived, this, [this] { showStatusWindow(false); });
  connect(&clientWindow_, &ClientWindow::requested, this, &AppShell::showClientWindow);
}

AppShell::~AppShell() {
  controller_.pairing().setPrompt(nullptr);
  controller_.renderStatusSnapshot = nullptr;
  delete statusWindow_.data();
  delete clientFrame_.data();
}

void AppShell::showStatusWindow(bool takeKeyboard) {
  if (!statusWindow_) statusWindow_ = new StatusView(controller_, updates_);
  ui::showWindow(statusWindow_, takeKeyboard);
}

void AppShell::showClientWindow() {
  if (!clientFrame_) {
    auto* frame = new ClientFrame(clientWindow_);
    frame->onClosed = client_.windowClosed;
    ClientStart start;
    start.screen = [this](QWidget* startView, QWidget* parent) -> QWidget* {
      return new StartWithHostingPanel(startView, controller_, updates_, [this] { showStatusWindow(true); }, parent);
    };
    start.versionLine = updates_.versionLine();
    if (client_.content) frame->layout()->addWidget(client_.content(start));
    clientFrame_ = frame;
  }
  ui::showWindow(clientFrame_, true);
}

}  // namespace vzhost
