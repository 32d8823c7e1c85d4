#include "app/host/ui/PairingPrompt.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include "app/host/ui/UiStyle.h"

namespace vzhost {

using namespace zuzoze;

namespace {

// A button that only a click answers: never the default, never focused, deaf to keys.
class ActionButton final : public QPushButton {
 public:
  using QPushButton::QPushButton;

 protected:
  void keyPressEvent(QKeyEvent* event) override { event->ignore(); }
  void keyReleaseEvent(QKeyEvent* event) override { event->ignore(); }
};

QPushButton* answerButton(const char* title, const char* identifier, std::function<void()> action) {
  auto* b = new ActionButton(QString::fromUtf8(title));
  b->setObjectName(identifier);
  b->setAccessibleName(QString::fromUtf8(title));
  b->setAutoDefault(false);
  b->setDefault(false);
  b->setFocusPolicy(Qt::NoFocus);
  QObject::connect(b, &QPushButton::clicked, b, [action = std::move(action)] {
    if (action) action();
  });
  return b;
}

}  // namespace

PairingPrompt::PairingPrompt(double armDelay, After after, std::shared_ptr<platform::DesktopEnvironment> desktop)
    : armDelay_(armDelay), after_(std::move(after)), desktop_(std::move(desktop)) {
  if (!after_)
    after_ = [](double seconds, std::function<void()> work) {
      QTimer::singleShot(static_cast<int>(seconds * 1000), QCoreApplication::instance(), std::move(work));
    };
}

PairingPrompt::~PairingPrompt() {
  for (auto& [id, panel] : panels_) delete panel.data();
}

void PairingPrompt::show(const PairRequest& request, std::function<void()> approve, std::function<void()> deny) {
  close(request.deviceID);

  auto* panel = new QWidget(nullptr, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus |
                                         Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  panel->setAttribute(Qt::WA_ShowWithoutActivating);
  panel->setObjectName("pairing.panel");
  panel->setWindowTitle("Kuv Plim: pairing request");
  panel->setAutoFillBackground(true);

  auto* who = ui::label("“" + request.deviceName + "” wants to pair with this computer.");
  QFont f = who->font();
  f.setPixelSize(14);
  f.setBold(true);
  who->setFont(f);
  auto* ask = ui::label(std::string("Approve only if your device shows this code:"));
  f = ask->font();
  f.setPixelSize(12);
  ask->setFont(f);
  auto* code = ui::label(ui::groupedCode(request.code), ui::Font::body, false);
  code->setObjectName("pairing.code");
  code->setAlignment(Qt::AlignCenter);
  code->setAccessibleName(QString::fromStdString("Pairing code " + request.code));
  f = code->font();
  f.setPixelSize(34);
  f.setWeight(QFont::DemiBold);
  f.setStyleHint(QFont::Monospace);
  f.setFamilies({"DejaVu Sans Mono", "monospace"});
  code->setFont(f);
  const std::string deviceText = "Device " + request.deviceID.substr(0, 16) + "…  ·  ";
  auto* device = ui::label(deviceText + expiresIn(expirySeconds));
  device->setObjectName("pairing.expiry");
  f = device->font();
  f.setPixelSize(11);
  device->setFont(f);
  ui::setColor(device, ui::secondary());

  auto* denyButton = answerButton("Deny", "pairing.deny", std::move(deny));
  auto* approveButton = answerButton("Approve", "pairing.approve", std::move(approve));
  approveButton->setEnabled(false);

  auto* row = new QHBoxLayout;
  row->setSpacing(12);
  row->addStretch(1);
  row->addWidget(denyButton);
  row->addWidget(approveButton);

  auto* stack = new QVBoxLayout(panel);
  stack->setSpacing(8);
  stack->setContentsMargins(18, 16, 18, 16);
  for (auto* l : {who, ask, code, device}) stack->addWidget(l);
  stack->addLayout(row);

  auto* screen = QGuiApplication::primaryScreen();
  if (screen) {
    panel->setFixedWidth(360);
    panel->resize(360, std::max(200, stack->totalHeightForWidth(360)));
  } else {
    panel->resize(360, 220);
  }
  panel->show();
  if (screen) {
    // The frame's right edge 16 px inside the screen's work area, its top 8 px below the top.
    // The window manager adds its frame after the window is shown: place it again then.
    QPointer<QWidget> weak(panel);
    auto place = [weak] {
      auto* s = QGuiApplication::primaryScreen();
      if (!weak || !s) return;
      const QRect visible = s->availableGeometry();
      const int frameWidth = weak->frameGeometry().width();
      weak->move(visible.x() + visible.width() - 16 - frameWidth, visible.y() + 8);
    };
    place();
    QTimer::singleShot(150, panel, place);
  }
  // The window list asks only for a window of ours it knows (none when the toolkit's windows are
  // not the X server's).
  if (auto windows = desktop_ ? desktop_->windows() : nullptr) windows->showOnAllDesktops(panel->winId());

  panels_[request.deviceID] = panel;
  buttons_[request.deviceID] = {approveButton, denyButton};

  QPointer<QPushButton> arm(approveButton);
  after_(armDelay_, [arm] {
    if (arm) arm->setEnabled(true);
  });
  countDown(after_, device, deviceText, expirySeconds);
}

// Once a second while the label lives: a closed or replaced panel takes its label, and the
// ticks, with it.
void PairingPrompt::countDown(const After& after, QPointer<QLabel> label, std::string prefix, int left) {
  if (left <= 0) return;
  after(1.0, [after, label, prefix = std::move(prefix), left] {
    if (!label) return;
    label->setText(QString::fromStdString(prefix + expiresIn(left - 1)));
    countDown(after, label, prefix, left - 1);
  });
}

std::string PairingPrompt::expiresIn(int seconds) {
  if (seconds <= 0) return "expiring";
  return "expires in " + std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

void PairingPrompt::close(const std::string& deviceID) {
  buttons_.erase(deviceID);
  auto it = panels_.find(deviceID);
  if (it == panels_.end()) return;
  QPointer<QWidget> panel = it->second;
  panels_.erase(it);
  if (panel) {
    panel->hide();
    panel->deleteLater();
  }
}

QWidget* PairingPrompt::panel(const std::string& deviceID) const {
  auto it = panels_.find(deviceID);
  return it == panels_.end() ? nullptr : it->second.data();
}

QPushButton* PairingPrompt::approveButton(const std::string& deviceID) const {
  auto it = buttons_.find(deviceID);
  return it == buttons_.end() ? nullptr : it->second.approve.data();
}

QPushButton* PairingPrompt::denyButton(const std::string& deviceID) const {
  auto it = buttons_.find(deviceID);
  return it == buttons_.end() ? nullptr : it->second.deny.data();
}

}  // namespace vzhost
