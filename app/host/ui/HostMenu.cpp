#include "app/host/ui/HostMenu.h"

#include <QActionGroup>
#include <QPainter>
#include <QPointer>
#include <optional>

#include "app/host/ui/UiStyle.h"

namespace vzhost {

using namespace zuzoze;

HostMenu::HostMenu(HostController& controller, HostUpdates& updates, MenuServices services)
    : controller_(controller), updates_(updates), services_(std::move(services)) {
  menu_.setObjectName("host.menu");
  connect(&controller_, &HostController::changed, this, &HostMenu::refresh);
  connect(&updates_, &HostUpdates::changed, this, &HostMenu::refresh);
  connect(&menu_, &QMenu::aboutToShow, this, &HostMenu::rebuild);
  rebuild();
}

std::string HostMenu::shown() const {
  std::string out;
  auto add = [&out](const std::string& field) { out += field + '\x1f'; };
  if (services_.shortcuts)
    for (const auto& s : services_.shortcuts()) add(s.id + '\x1e' + s.name);
  add(controller_.linkStatus().serviceConnected ? "reachable" : "not reachable");
  add(controller_.clientName() ? "connected: " + *controller_.clientName() : "none");
  add(rawValue(controller_.sourceKind()));
  add(controller_.grant().stoppable() ? "stoppable" : controller_.grant().askable() ? "askable" : "");
  if (auto offer = updates_.offer())
    add(offer->version + (updates_.installing() ? " installing" : "") + (updates_.problem() ? " failed" : ""));
  add(updates_.versionLine());
  return out;
}

void HostMenu::refresh() {
  // An open menu stays as it is until something it shows changed.
  if (shown() != shown_) rebuild();
}

void HostMenu::rebuild() {
  shown_ = shown();
  // Old actions go later: one of them may be running the handler that changed the state.
  for (auto* a : menu_.actions()) {
    menu_.removeAction(a);
    if (a->parent() == &menu_) a->deleteLater();
  }
  for (auto* m : menu_.findChildren<QMenu*>(Qt::FindDirectChildrenOnly)) m->deleteLater();
  auto add = [this](const QString& text, std::function<void()> action) {
    auto* a = new QAction(ui::actionText(text), &menu_);
    QObject::connect(a, &QAction::triggered, this, std::move(action));
    menu_.addAction(a);
    return a;
  };
  auto note = [this](const QString& text) {
    auto* a = new QAction(ui::actionText(text), &menu_);
    a->setEnabled(false);
    menu_.addAction(a);
    return a;
  };
  auto open = [this] {
    if (services_.openStatusWindow) services_.openStatusWindow();
  };

  menu_.addSection("Connect")->setParent(&menu_);
  const auto shortcuts = services_.shortcuts ? services_.shortcuts() : std::vector<MenuServices::Shortcut>{};
  for (const auto& s : shortcuts)
    add(QString::fromStdString("Connect " + s.name), [this, id = s.id] {
      if (services_.requestClientWindow) services_.requestClientWindow();
      if (services_.connect) services_.connect(id);
    });
  add(shortcuts.empty() ? "Connect to a Computer…" : "Open Kuv Plim…", [this] {
    if (services_.requestClientWindow) services_.requestClientWindow();
  })->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
  menu_.addSeparator()->setParent(&menu_);

  menu_.addSection("Hosting This Computer")->setParent(&menu_);
  note(!controller_.linkStatus().serviceConnected ? "Not reachable"
       : controller_.options().useDevLink         ? "Reachable on the development link"
                                                  : "Reachable through the service");
  if (auto name = controller_.clientName()) {
    note(QString::fromStdString("Connected: " + *name));
    add(QString::fromStdString("Disconnect " + *name), [this] {
      if (auto s = controller_.session()) s->close("disconnected from the host");
    });
  }
  auto* source = new QMenu("Source", &menu_);
  auto* group = new QActionGroup(source);
  for (auto [kind, title] : {std::pair{CaptureSourceKind::testPattern, "Test pattern"},
                             std::pair{CaptureSourceKind::display, "Display"}}) {
    auto* a = source->addAction(title);
    a->setCheckable(true);
    a->setChecked(controller_.sourceKind() == kind);
    a->setActionGroup(group);
    QObject::connect(a, &QAction::triggered, this, [this, k = kind] {
      if (controller_.sourceKind() != k) controller_.setSourceKind(k);
    });
  }
  menu_.addMenu(source);
  // The desktop's sharing, where the desktop decides: ended here as from the desktop's own control, and only started
  // again by the local user.
  if (controller_.grant().stoppable()) add("Stop Sharing the Screen", [this] { controller_.stopSharing(); });
  else if (controller_.grant().askable())
    add("Share the Screen Again", [this] { controller_.openPermission(HostGrant::Permission::screen); });
  add("Show Pairing Code…", [this, open] {
    // The window first; pairing starts once this action has returned.
    QPointer<HostController> c(&controller_);
    QMetaObject::invokeMethod(
        &controller_, [c] { if (c) c->pairing().beginPairing(); }, Qt::QueuedConnection);
    open();
  });
  add("Hosting Settings…", open);
  menu_.addSeparator()->setParent(&menu_);

  if (auto offer = updates_.offer()) {
    const bool installing = updates_.installing();
    add(QString::fromStdString((installing ? "Updating to " : "Update to ") + offer->version + "…"), [this] {
      updates_.install();
    })->setEnabled(!installing);
    if (updates_.problem()) add("The update could not be installed…", open);
  }
  note(QString::fromStdString("Kuv Plim " + updates_.versionLine()));
  auto* login = add("Open at Login", [] {});
  login->setCheckable(true);
  login->setChecked(services_.loginItemEnabled && services_.loginItemEnabled());
  QObject::connect(login, &QAction::toggled, this, [this](bool on) {
    if (services_.setLoginItem) services_.setLoginItem(on);
  });
  add("Quit Kuv Plim", [this] { controller_.quit(); })->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
}

HostMenu::IconState HostMenu::iconState(const HostController& c) {
  if (!c.pairRequests().empty()) return IconState::request;
  if (c.summary()) return IconState::inUse;
  return IconState::idle;
}

QIcon HostMenu::icon(IconState state) {
  // Two overlapping screens; filled while a device is connected; a question badge while a
  // pairing request waits.
  QIcon icon;
  for (int size : {16, 22, 24, 32, 48}) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const double u = size / 16.0;
    const QColor ink(0x30, 0x30, 0x30);
    p.setPen(QPen(ink, 1.2 * u));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(1.5 * u, 2.5 * u, 9 * u, 7 * u), 1.2 * u, 1.2 * u);
    p.setBrush(state == IconState::inUse ? QBrush(ink) : QBrush(Qt::white));
    p.drawRoundedRect(QRectF(5.5 * u, 6.5 * u, 9 * u, 7 * u), 1.2 * u, 1.2 * u);
    if (state == IconState::request) {
      p.setPen(Qt::NoPen);
      p.setBrush(QColor(0xe6, 0x7e, 0x00));
      p.drawEllipse(QRectF(8 * u, 0, 8 * u, 8 * u));
      p.setPen(QPen(Qt::white));
      QFont f = p.font();
      f.setPixelSize(static_cast<int>(7 * u));
      f.setBold(true);
      p.setFont(f);
      p.drawText(QRectF(8 * u, 0, 8 * u, 8 * u), Qt::AlignCenter, "?");
    }
    p.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

HostTrayIcon::HostTrayIcon(HostController& controller, HostUpdates& updates, MenuServices services)
    : controller_(controller), menu_(controller, updates, std::move(services)) {
  tray_.setToolTip("Kuv Plim");
  tray_.setContextMenu(menu_.menu());
  auto update = [this, shown = std::optional<HostMenu::IconState>()]() mutable {
    const auto state = HostMenu::iconState(controller_);
    if (state == shown) return;
    shown = state;
    tray_.setIcon(HostMenu::icon(state));
  };
  connect(&controller_, &HostController::changed, this, update);
  update();
  // A left click opens the same menu (the tray's menu-bar behaviour).
  connect(&tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger) menu_.menu()->popup(QCursor::pos());
  });
  tray_.show();
}

}  // namespace vzhost
