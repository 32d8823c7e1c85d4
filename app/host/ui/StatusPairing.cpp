#include "app/host/ui/StatusPairing.h"

#include <QClipboard>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPushButton>

#include "app/host/common/HostLog.h"
#include "app/host/ui/QRCode.h"
#include "app/host/ui/StatusParts.h"
#include "app/host/ui/UiStyle.h"

namespace vzhost {

using namespace zuzoze;
using namespace statusparts;
using ui::Font;

HostPairingSection::HostPairingSection(HostController& controller, double codeSize, QWidget* parent)
    : StatusSection(controller, 8, parent), codeSize_(codeSize) {
  refresh();
}

std::string HostPairingSection::shown() const {
  return fields({controller_.pairing().pairingLink().value_or(""), flag(controller_.isRunning())});
}

void HostPairingSection::fill(QVBoxLayout* layout) {
  layout->addWidget(ui::label(std::string("Pairing"), Font::headline));
  auto& pairing = controller_.pairing();
  if (const auto& link = pairing.pairingLink()) {
    const QImage code = QRCode::image(*link, codeSize_);
    if (!code.isNull()) {
      // Stretched to exactly the code size, module edges kept sharp.
      const int pixels = static_cast<int>(codeSize_ * 2);
      QImage sharp = code.scaled(pixels, pixels, Qt::IgnoreAspectRatio, Qt::FastTransformation);
      sharp.setDevicePixelRatio(2);
      auto* picture = new QLabel;
      picture->setObjectName("pairing.qr");
      picture->setPixmap(QPixmap::fromImage(sharp));
      picture->setFixedSize(static_cast<int>(codeSize_), static_cast<int>(codeSize_));
      layout->addWidget(picture, 0, Qt::AlignHCenter);
      layout->addSpacing(4);
    }
    layout->addWidget(ui::label(std::string("Paste this link into Kuv Plim on the other computer:"), Font::callout));
    // The link has no blanks to wrap at: a read-only text that wraps anywhere, selectable.
    auto* text = new WrappedText(QString::fromStdString(*link));
    text->setObjectName("pairing.link");
    ui::setFont(text, Font::caption, false, true);
    layout->addWidget(text);
    const auto copied = *link;
    auto* copy = button("Copy link", this, [copied] { QGuiApplication::clipboard()->setText(QString::fromStdString(copied)); });
    auto* close = button("Close pairing", this, [this] { controller_.pairing().cancelPairing(); });
    layout->addLayout(row({copy, close}));
  } else {
    auto* show = button("Show pairing code", this, [this] { controller_.pairing().beginPairing(); });
    show->setObjectName("pairing.show");
    show->setEnabled(controller_.isRunning());
    layout->addLayout(row({show}));
  }
}

HostPairRequestsSection::HostPairRequestsSection(HostController& controller, QWidget* parent)
    : StatusSection(controller, 10, parent) {
  refresh();
}

std::string HostPairRequestsSection::shown() const {
  std::string out;
  for (const auto& r : controller_.pairRequests()) out += fields({r.deviceID, r.deviceName, r.code, stamp(r.received)});
  return out;
}

void HostPairRequestsSection::fill(QVBoxLayout* layout) {
  layout->addWidget(ui::label(std::string("Pairing request"), Font::headline));
  for (const auto& request : controller_.pairRequests()) {
    auto* block = new QFrame;
    block->setObjectName("pairing.request");
    block->setStyleSheet("QFrame#pairing\\.request { background: rgba(10, 132, 255, 31); border-radius: 10px; }");
    auto* inner = new QVBoxLayout(block);
    inner->setContentsMargins(12, 12, 12, 12);
    inner->setSpacing(6);
    auto* who = ui::label("“" + request.deviceName + "” wants to pair with this computer.");
    ui::setFont(who, Font::body, true);
    inner->addWidget(who);
    inner->addWidget(ui::label(std::string("Approve only if your device shows this code:"), Font::callout));
    auto* code = ui::label(ui::groupedCode(request.code), Font::body, false);
    QFont f("DejaVu Sans Mono");
    f.setPixelSize(30);
    f.setWeight(QFont::DemiBold);
    code->setFont(f);
    inner->addWidget(code);
    inner->addWidget(secondaryLabel("Device " + ui::shortened(request.deviceID) + " · expires 60 seconds after " +
                                        timeOfDay(request.received),
                                    Font::caption));
    const auto r = request;
    auto* deny = button("Deny", this, [this, r] { controller_.pairing().deny(r); });
    ui::setColor(deny, ui::red());
    auto* approve = button("Approve", this, [this, r] { controller_.pairing().approve(r); });
    auto* answers = new QHBoxLayout;
    answers->addStretch(1);
    answers->addWidget(deny);
    answers->addWidget(approve);
    inner->addLayout(answers);
    layout->addWidget(block);
  }
}

HostPairedSection::HostPairedSection(HostController& controller, QWidget* parent)
    : StatusSection(controller, 8, parent) {
  refresh();
}

std::string HostPairedSection::shown() const {
  std::string out;
  for (const auto& p : controller_.pairing().pairedDevices())
    out += fields({p.id, p.name, p.pairedAt ? stamp(*p.pairedAt) : ""});
  return out;
}

void HostPairedSection::fill(QVBoxLayout* layout) {
  layout->addWidget(ui::label(std::string("Paired devices"), Font::headline));
  const auto& devices = controller_.pairing().pairedDevices();
  if (devices.empty()) layout->addWidget(secondaryLabel("None. Show a pairing code and paste its link into Kuv Plim."));
  for (const auto& peer : devices) {
    auto* name = ui::label(peer.name);
    std::string detail = ui::shortened(peer.id);
    if (peer.pairedAt) detail += " · paired " + dateAndTime(*peer.pairedAt);
    auto* id = ui::label(detail, Font::caption);
    ui::setFont(id, Font::caption, false, true);
    ui::setColor(id, ui::secondary());
    const auto p = peer;
    auto* remove = button("Remove", this, [this, p] { controller_.pairing().removePairedDevice(p); });
    ui::setColor(remove, ui::red());
    layout->addWidget(symbolRow(deviceSymbol(ui::secondary()), {name, id}, remove));
  }
}

}  // namespace vzhost
