#include "app/client/ui/ClientViews.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QMenuBar>
#include <QMessageBox>
#include <QProgressBar>
#include <QResizeEvent>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "app/client/ui/PlimCommands.h"
#include "app/client/ui/SessionView.h"
#include "app/client/ui/StowController.h"

namespace vzclient {

namespace {

QLabel* plainLabel(const std::string& text, QWidget* parent) {
  auto* l = new QLabel(QString::fromStdString(text), parent);
  l->setTextFormat(Qt::PlainText);
  return l;
}

QFont sized(QFont f, double points, QFont::Weight weight = QFont::Normal) {
  f.setPointSizeF(points);
  f.setWeight(weight);
  return f;
}

void secondary(QLabel* l) {
  QPalette p = l->palette();
  p.setColor(QPalette::WindowText, p.color(QPalette::PlaceholderText));
  l->setPalette(p);
}

// A button whose text ends in "…" where its width does not hold all of it (a host's long name);
// the whole text is its tool tip then. Its text is plain: "&" is no mnemonic.
class EllipsisButton final : public QPushButton {
 public:
  EllipsisButton(QString text, QWidget* parent) : QPushButton(parent), full_(std::move(text)) { display(full_); }
  QSize sizeHint() const override { return withText(full_); }
  QSize minimumSizeHint() const override { return withText(QString::fromUtf8("Connect …")); }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QPushButton::resizeEvent(event);
    const int room = width() - (withText({}).width());
    display(fontMetrics().elidedText(full_, Qt::ElideRight, std::max(0, room)));
  }

 private:
  QSize withText(const QString& text) const {
    const QSize chrome = QPushButton::sizeHint() - QSize(fontMetrics().horizontalAdvance(shown_), 0);
    return chrome + QSize(fontMetrics().horizontalAdvance(text), 0);
  }
  void display(const QString& text) {
    shown_ = text;
    setText(QString(text).replace("&", "&&"));
    setToolTip(text == full_ ? QString() : full_);
  }
  QString full_, shown_;
};

}  // namespace

// --- start view ---

void StartView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  link_->setFocus();  // ready for a pasted link
}

std::string StartView::kind(const PlimHost& host) {
  const auto& platform = host.platform;
  if (platform == "windows") return " (PC)";
  if (platform == "macos") return " (Mac)";
  return "";
}

StartView::StartView(PlimModel& model, std::string versionLine, QWidget* parent) : QWidget(parent), model_(model) {
  // One centred column that takes the width it is given up to its own: nothing in it has a fixed
  // width, so the smallest window holds it as well as the widest.
  auto* outer = new QHBoxLayout(this);
  outer->setContentsMargins(24, 40, 24, 40);
  auto* column = new QWidget(this);
  column->setMaximumWidth(560);
  column->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  outer->addStretch(1);
  outer->addWidget(column, 1000);
  outer->addStretch(1);
  auto* stack = new QVBoxLayout(column);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(14);
  stack->addStretch(1);
  auto* title = plainLabel("Kuv Plim", column);
  title->setFont(sized(font(), 26, QFont::Bold));
  title->setAlignment(Qt::AlignCenter);
  title->setWordWrap(true);
  stack->addWidget(title);

  hostList_ = new QWidget(column);
  auto* rows = new QVBoxLayout(hostList_);
  rows->setContentsMargins(0, 8, 0, 8);
  rows->setSpacing(8);
  stack->addWidget(hostList_);

  auto* hint = plainLabel("Pair with a host: paste the vuzorud://pair link it shows.", column);
  secondary(hint);
  hint->setAlignment(Qt::AlignCenter);
  hint->setWordWrap(true);
  stack->addWidget(hint);

  auto* field = new QWidget(column);
  auto* fieldRow = new QHBoxLayout(field);
  fieldRow->setContentsMargins(0, 0, 0, 0);
  link_ = new QLineEdit(field);
  link_->setPlaceholderText(QString::fromUtf8("vuzorud://pair?…"));
  link_->setAccessibleName("Pairing link");
  pair_ = new QPushButton("Pair", field);
  fieldRow->addWidget(link_, 1);
  fieldRow->addWidget(pair_);
  stack->addWidget(field);
  auto blank = [this] { return link_->text().remove(' ').remove('\t').isEmpty(); };
  pair_->setEnabled(!blank());
  connect(link_, &QLineEdit::textChanged, this, [this, blank] { pair_->setEnabled(!blank()); });
  // Return is not guarded by the blank test: the model gets whatever the field holds.
  connect(link_, &QLineEdit::returnPressed, this, [this] { model_.pair(link_->text().toStdString()); });
  connect(pair_, &QPushButton::clicked, this, [this] { model_.pair(link_->text().toStdString()); });

  message_ = plainLabel("", column);
  message_->setWordWrap(true);
  message_->setAlignment(Qt::AlignCenter);
  QPalette orange = message_->palette();
  orange.setColor(QPalette::WindowText, messageColour(orange.color(QPalette::Window)));
  message_->setPalette(orange);
  stack->addWidget(message_);

  auto* version = plainLabel(versionLine, column);
  version->setFont(sized(font(), 9));
  secondary(version);
  version->setAlignment(Qt::AlignCenter);
  version->setWordWrap(true);
  stack->addWidget(version);
  stack->addStretch(1);

  connect(&model_, &PlimModel::changed, this, &StartView::refresh);
  refresh();
}

QColor StartView::messageColour(const QColor& background) {
  auto luminance = [](const QColor& c) {
    auto linear = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
  };
  const double ground = luminance(background);
  auto contrast = [&](const QColor& c) {
    const double l = luminance(c);
    return (std::max(l, ground) + 0.05) / (std::min(l, ground) + 0.05);
  };
  const bool light = ground > 0.18;  // where black and white read equally well
  QColor colour(255, 149, 0);
  for (int step = 0; step < 50 && contrast(colour) < 4.6; ++step)
    colour = light ? colour.darker(104) : colour.lighter(104);
  return colour;
}

void StartView::refresh() {
  const auto& msg = model_.message();
  message_->setVisible(msg.has_value());
  message_->setText(msg ? QString::fromStdString(*msg) : QString());

  const auto& hosts = model_.hosts();
  const auto names = distinctNames(hosts);
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < hosts.size(); ++i) ids.push_back(hosts[i].saved.id + "\n" + names[i] + kind(hosts[i]));
  if (ids == shownHosts_ && hostList_->layout()->count() == int(ids.size())) return;
  shownHosts_ = ids;
  auto* rows = static_cast<QVBoxLayout*>(hostList_->layout());
  while (auto* item = rows->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    const auto& host = hosts[i];
    auto* row = new QWidget(hostList_);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    // Button texts are plain: "&" in a host's name is not a mnemonic.
    auto* connectButton = new EllipsisButton(QString::fromStdString("Connect " + names[i] + kind(host)), row);
    connectButton->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connectButton->setMinimumHeight(32);
    auto* forget = new QPushButton("Forget", row);
    forget->setMinimumHeight(32);
    layout->addWidget(connectButton);
    layout->addWidget(forget);
    connect(connectButton, &QPushButton::clicked, this, [this, host] { model_.connecting().connect(host); });
    connect(forget, &QPushButton::clicked, this, [this, host, name = names[i]] { askToForget(host, name); });
    rows->addWidget(row);
  }
  hostList_->setVisible(!hosts.empty());
}

// A pairing cannot be taken back from here: forgetting asks first.
void StartView::askToForget(const PlimHost& host, const std::string& name) {
  if (forgetQuestion_) forgetQuestion_->close();
  auto* box = new QMessageBox(QMessageBox::Question, "Forget " + QString::fromStdString(name) + "?",
                              "Forget " + QString::fromStdString(name) + "?", QMessageBox::NoButton, this);
  box->setTextFormat(Qt::PlainText);
  box->setInformativeText(
      "This computer will no longer list it. To connect to it again, pair with it again using a new link from the "
      "host.");
  auto* forget = box->addButton("Forget", QMessageBox::DestructiveRole);
  box->setDefaultButton(box->addButton(QMessageBox::Cancel));
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::WindowModal);
  connect(box, &QMessageBox::finished, this, [this, box, forget, host] {
    if (box->clickedButton() == forget) model_.forget(host);
  });
  forgetQuestion_ = box;
  box->open();
}

// --- waiting view ---

std::string WaitingView::formatCode(const std::string& code) {
  if (code.size() != 6) return code;
  return code.substr(0, 3) + " " + code.substr(3);
}

WaitingView::WaitingView(PlimModel& model, const std::string& title, std::optional<std::string> code, QWidget* parent)
    : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setSpacing(18);
  layout->addStretch(1);
  auto* heading = plainLabel(title, this);
  heading->setFont(sized(font(), 18));
  heading->setAlignment(Qt::AlignCenter);
  heading->setWordWrap(true);
  layout->addWidget(heading);
  if (code) {
    auto* same = plainLabel("The host should show the same code:", this);
    secondary(same);
    same->setAlignment(Qt::AlignCenter);
    layout->addWidget(same);
    auto* digits = plainLabel(formatCode(*code), this);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSizeF(44);
    mono.setWeight(QFont::Medium);
    digits->setFont(mono);
    digits->setAlignment(Qt::AlignCenter);
    digits->setObjectName("code");
    layout->addWidget(digits);
  }
  auto* progress = new QProgressBar(this);
  progress->setRange(0, 0);
  progress->setFixedWidth(160);
  progress->setTextVisible(false);
  layout->addWidget(progress, 0, Qt::AlignHCenter);
  auto* cancel = new QPushButton("Cancel", this);
  connect(cancel, &QPushButton::clicked, this, [&model] { model.connecting().cancel(); });
  layout->addWidget(cancel, 0, Qt::AlignHCenter);
  layout->addStretch(1);
}

// --- the window's content ---

ClientWindowContent::ClientWindowContent(PlimModel& model, QWidget* parent,
                                         std::function<QWidget*(QWidget*, QWidget*)> startScreen_,
                                         std::string versionLine_)
    : QWidget(parent), startScreen(std::move(startScreen_)), versionLine(std::move(versionLine_)), model_(model) {
  setMinimumSize(640, 400);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  if (!startScreen) startScreen = [](QWidget* start, QWidget*) { return start; };
  connect(&model_, &PlimModel::changed, this, &ClientWindowContent::modelChanged);
  rebuild();
}

void ClientWindowContent::modelChanged() {
  if (model_.screen() == shownScreen_ && model_.session().get() == shownSession_ && built_) return;
  rebuild();
}

void ClientWindowContent::rebuild() {
  built_ = true;
  shownScreen_ = model_.screen();
  shownSession_ = model_.session().get();
  if (current_) {
    layout()->removeWidget(current_);
    current_->hide();
    current_->deleteLater();  // later: the change may come from inside the old page; its view leaves as it goes
  }
  using K = PlimModel::Screen::Kind;
  QWidget* page = nullptr;
  switch (shownScreen_.kind) {
    case K::start: page = startScreen(new StartView(model_, versionLine), this); break;
    case K::pairing:
      page = new WaitingView(model_, "Waiting for the host to approve this computer", shownScreen_.value, this);
      break;
    case K::connecting: page = new WaitingView(model_, "Connecting to " + shownScreen_.value, std::nullopt, this); break;
    case K::waiting: page = new WaitingView(model_, shownScreen_.value, std::nullopt, this); break;
    case K::session:
      page = model_.session() ? static_cast<QWidget*>(new SessionScreen(model_, model_.session(), this)) : new QWidget(this);
      break;
  }
  current_ = page;
  layout()->addWidget(page);
}

void ClientWindowContent::showEvent(QShowEvent*) {
  if (window_ == window()) return;
  if (window_) window_->removeEventFilter(this);
  window_ = window();
  window_->installEventFilter(this);
  if (window_->isVisible()) {
    isOpen_ = true;
    model_.launch();
    emit opened();
  }
}

bool ClientWindowContent::eventFilter(QObject* watched, QEvent* event) {
  if (watched != window_) return false;
  switch (event->type()) {
    case QEvent::Show:
      if (isOpen_) return false;
      isOpen_ = true;
      model_.launch();  // acts on the first appearance only
      emit opened();
      return false;
    case QEvent::Close:
      // Whether the close went through is known once every filter and the window had their say:
      // a close that the guard turned into stowing leaves the window hidden but the session put away.
      QTimer::singleShot(0, this, [this] {
        if (!window_ || window_->isVisible() || !isOpen_ || model_.stowed()) return;
        isOpen_ = false;
        model_.windowClosed();
        emit closed();
        QTimer::singleShot(1000, this, [this] {
          if (!isOpen_) model_.clearMessage();
        });
      });
      return false;
    case QEvent::Hide:
      // Stowing hides the window without closing it: the session goes on.
      return false;
    case QEvent::WindowStateChange:
      // In full screen the picture takes the whole screen: the menu bar comes back with the frame.
      if (auto* bar = layout()->menuBar()) bar->setVisible(!window_->isFullScreen());
      return false;
    default: return false;
  }
}

QWidget* makeClientWindowContent(PlimModel& model, std::function<QWidget*(QWidget*, QWidget*)> startScreen,
                                 std::string versionLine) {
  auto* content = new ClientWindowContent(model, nullptr, std::move(startScreen), std::move(versionLine));
  auto* bar = new QMenuBar(content);
  bar->addMenu(new PlimCommands(model, bar));
  static_cast<QVBoxLayout*>(content->layout())->setMenuBar(bar);
  return content;
}

bool resumeStowed(PlimModel& model) {
  if (!StowController::shared().isStowed()) return false;
  model.resume();
  return true;
}

void connectTo(PlimModel& model, const std::string& id) {
  for (auto& host : model.hosts())
    if (host.id() == id) return model.connecting().connect(host);
}

}  // namespace vzclient
