#include "app/host/ui/StatusSections.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QPushButton>

#include "app/host/common/HostLog.h"
#include "app/host/ui/StatusParts.h"
#include "app/host/ui/UiStyle.h"
#include "kit/link/ServiceURLRule.h"

namespace vzhost {

using namespace zuzoze;
using namespace statusparts;
using ui::Font;

StatusSection::StatusSection(HostController& controller, int spacing, QWidget* parent)
    : QWidget(parent), controller_(controller), layout_(new QVBoxLayout(this)) {
  layout_->setContentsMargins(0, 0, 0, 0);
  layout_->setSpacing(spacing);
  layout_->setAlignment(Qt::AlignTop);
  connect(&controller_, &HostController::changed, this, &StatusSection::refresh);
}

void StatusSection::refresh() {
  auto now = shown();
  if (now == shown_) return update();
  shown_ = std::move(now);
  // The keyboard stays in the section: a focused widget that goes would hand it to the next one in
  // the window (the service field, its text selected for the next key to replace).
  QWidget* focused = QApplication::focusWidget();
  const bool hadFocus = focused && isAncestorOf(focused) && !keeps(focused);
  const QString focusedName = hadFocus ? focused->objectName() : QString();
  if (hadFocus) setFocus(Qt::OtherFocusReason);
  // Old widgets go later: a button may be running the handler that changed the state.
  while (auto* item = layout_->takeAt(0)) {
    if (auto* w = item->widget()) {
      if (!keeps(w)) retire(w);
    } else if (auto* l = item->layout()) {
      while (auto* inner = l->takeAt(0)) {
        if (auto* w = inner->widget(); w && !keeps(w)) retire(w);
        delete inner;
      }
    }
    delete item;
  }
  fill(layout_);
  update();
  if (hadFocus && hasFocus()) {
    // The same control when it is still there, else the section's first button.
    QWidget* next = focusedName.isEmpty() ? nullptr : findChild<QWidget*>(focusedName);
    if (!next || !next->isEnabled())
      for (auto* b : findChildren<QAbstractButton*>())
        if (b->isEnabled() && (b->focusPolicy() & Qt::TabFocus)) {
          next = b;
          break;
        }
    if (next) {
      if (isVisible()) next->show();  // not at the layout's later turn: a hidden widget takes no focus
      next->setFocus(Qt::OtherFocusReason);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Update and link

HostUpdateSection::HostUpdateSection(HostController& controller, HostUpdates& updates, QWidget* parent)
    : StatusSection(controller, 6, parent), updates_(updates) {
  connect(&updates_, &HostUpdates::changed, this, &StatusSection::refresh);
  refresh();
}

std::string HostUpdateSection::shown() const {
  const auto offer = updates_.offer();
  if (!offer) return {};
  return fields({offer->version, offer->notes, flag(updates_.installing()), flag(updates_.problem().has_value()),
                 updates_.problem().value_or("")});
}

void HostUpdateSection::fill(QVBoxLayout* layout) {
  const auto offer = updates_.offer();
  if (!offer) return;
  const bool installing = updates_.installing();
  auto* title = ui::label(installing ? "Updating to Kuv Plim " + offer->version + "…"
                                     : "Kuv Plim " + offer->version + " is available",
                          Font::headline);
  auto* now = button("Update Now", this, [this] { updates_.install(); });
  now->setEnabled(!installing);
  layout->addWidget(new FittingRow(title, now));
  if (!offer->notes.empty()) layout->addWidget(ui::label(offer->notes, Font::callout));
  if (auto problem = updates_.problem()) {
    auto* l = ui::label(*problem, Font::callout);
    ui::setColor(l, ui::red());
    layout->addWidget(l);
  } else {
    layout->addWidget(
        secondaryLabel("It installs by itself when nothing is connected, and Kuv Plim starts again.", Font::caption));
  }
}

HostLinkSection::HostLinkSection(HostController& controller, QWidget* parent)
    : StatusSection(controller, 6, parent), field_(new QLineEdit) {
  field_->setObjectName("link.service");
  field_->setPlaceholderText("http://127.0.0.1:8797");
  ui::setFont(field_, Font::callout, false, true);
  connect(field_, &QLineEdit::textEdited, this, [this](const QString& t) { setDraft(t.toStdString()); });
  connect(field_, &QLineEdit::returnPressed, this, &HostLinkSection::applyService);
  refresh();
}

std::string HostLinkSection::shownAddress() const { return draft_.value_or(controller_.serviceURL()); }

void HostLinkSection::setDraft(const std::string& text) {
  draft_ = text;
  refresh();
}

void HostLinkSection::applyService() {
  if (!draft_) return;
  const auto text = *draft_;
  draft_.reset();
  controller_.setServiceURL(text);
  refresh();
}

std::string HostLinkSection::shown() const {
  const auto& status = controller_.linkStatus();
  return fields({controller_.linkDescription(), controller_.serviceURL(), flag(draft_.has_value()),
                 draft_.value_or(""), controller_.pairing().hostDeviceID().value_or(""),
                 controller_.pairing().identityPlace().value_or(""),
                 flag(controller_.isRunning()), flag(status.serviceConnected), std::to_string(status.sessionCount),
                 status.serviceError.value_or(""), flag(controller_.keepAwakeEnabled()),
                 flag(controller_.linkError().has_value()), controller_.linkError().value_or("")});
}

void HostLinkSection::fill(QVBoxLayout* layout) {
  layout->addWidget(ui::label(std::string("Link"), Font::headline));
  layout->addWidget(secondaryLabel(controller_.linkDescription(), Font::callout));

  // The field lives on across refreshes (it holds the keyboard while the user types).
  const auto shown = QString::fromStdString(shownAddress());
  if (field_->text() != shown) {
    field_->setText(shown);
    // A field narrower than the address shows its start, the scheme, unless the user is typing.
    if (!field_->hasFocus()) field_->setCursorPosition(0);
  }
  auto* service = ui::label(std::string("Service"), Font::callout, false);
  auto* apply = button("Apply", this, [this] { applyService(); });
  apply->setObjectName("link.apply");
  const auto problem = ServiceURLRule::problem(shownAddress());
  apply->setEnabled(shownAddress() != controller_.serviceURL() && !problem);
  auto* serviceRow = new QHBoxLayout;
  serviceRow->addWidget(service);
  serviceRow->addWidget(field_, 1);
  serviceRow->addWidget(apply);
  layout->addLayout(serviceRow);
  field_->show();
  if (draft_ && problem) {
    auto* l = ui::label(*problem, Font::caption);
    l->setObjectName("link.problem");
    ui::setColor(l, ui::red());
    layout->addWidget(l);
  }
  if (const auto& id = controller_.pairing().hostDeviceID()) {
    auto* l = ui::label("This computer's device id: " + ui::shortened(*id), Font::caption);
    ui::setFont(l, Font::caption, false, true);
    ui::setColor(l, ui::secondary());
    l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(l);
  }
  // Where no keyring keeps it, the identity (and every pairing with it) lives in a folder or only
  // for this run: the owner sees which.
  if (const auto& place = controller_.pairing().identityPlace()) {
    auto* l = ui::label("Identity kept " + *place, Font::caption);
    l->setObjectName("link.identityPlace");
    ui::setColor(l, ui::secondary());
    l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(l);
  }

  const auto& status = controller_.linkStatus();
  // The development link listens itself; it reaches no service.
  const bool dev = controller_.options().useDevLink;
  const char* state = !controller_.isRunning()        ? "Stopped"
                      : status.serviceConnected ? (dev ? "Listening on the development link" : "Connected to the service")
                      : dev                     ? "Starting the development link…"
                                                : "Connecting to the service…";
  // One text that wraps as needed; the count's words stay together.
  auto* stateText = new QLabel(QString(state).toHtmlEscaped() + " <span style=\"color:" + ui::secondary().name() +
                               "\">·&nbsp;" + QString::number(status.sessionCount) + "&nbsp;session(s)</span>");
  stateText->setTextFormat(Qt::RichText);
  stateText->setWordWrap(true);
  ui::setFont(stateText, Font::body);
  stateText->setObjectName("link.state");
  QPushButton* run;
  if (controller_.isRunning() && status.serviceError == "replaced") {
    run = button("Restart", this, [this] {
      controller_.stop();
      controller_.start();
    });
  } else if (controller_.isRunning()) {
    run = button("Stop", this, [this] { controller_.stop(); });
  } else {
    run = button("Start", this, [this] { controller_.start(); });
  }
  run->setObjectName("link.run");
  auto* stateLine = new QWidget;
  auto* stateRow = new QHBoxLayout(stateLine);
  stateRow->setContentsMargins(0, 0, 0, 0);
  stateRow->addWidget(statusDot(status.serviceConnected), 0, Qt::AlignTop);
  stateRow->addWidget(stateText, 1);
  layout->addWidget(new FittingRow(stateLine, run));

  auto* awake = new QCheckBox("Keep this computer awake while listening");
  awake->setObjectName("link.keepAwake");
  awake->setChecked(controller_.keepAwakeEnabled());
  connect(awake, &QCheckBox::toggled, this, [this](bool on) { controller_.setKeepAwakeEnabled(on); });
  layout->addWidget(awake);
  layout->addWidget(secondaryLabel(
      "The display can still sleep and lock. A computer that sleeps anyway (lid closed, low battery) can only be "
      "woken by Kuv Plim from the same network, with Wake-on-LAN on.",
      Font::caption));
  if (auto sentence = status.serviceErrorDescription()) {
    auto* l = ui::label(*sentence, Font::callout);
    l->setObjectName("link.serviceError");
    ui::setColor(l, ui::red());
    auto* errorRow = new QHBoxLayout;
    errorRow->addWidget(symbol("⛔", ui::red()), 0, Qt::AlignTop);
    errorRow->addWidget(l, 1);
    layout->addLayout(errorRow);
  }
  if (const auto& error = controller_.linkError()) {
    auto* l = ui::label(*error, Font::caption);
    l->setObjectName("link.error");
    ui::setColor(l, ui::red());
    layout->addWidget(l);
  }
}

}  // namespace vzhost
