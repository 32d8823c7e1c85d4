#include "app/client/session/SessionClipboard.h"

#include <QGuiApplication>
#include <QString>
#include <QWindow>
#include <algorithm>

#include "app/client/common/PlimLog.h"
#include "base/ThreadRole.h"
#include "kit/protocol/Feature.h"
#include "platform/Clipboard.h"

namespace vzclient {

using namespace zuzoze;

namespace {

bool applicationActive() {
  // qGuiApp casts blindly; a process with only a QCoreApplication has no windows to ask about.
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return false;
  const auto windows = QGuiApplication::topLevelWindows();
  const bool shows = std::any_of(windows.cbegin(), windows.cend(), [](const QWindow* w) { return w->isVisible(); });
  return SessionClipboard::userWorksHere(QGuiApplication::applicationState() == Qt::ApplicationActive, shows);
}

}  // namespace

SessionClipboard::SessionClipboard(SessionCore& core, std::shared_ptr<platform::Clipboard> board,
                                   std::function<bool()> applicationActive)
    : core_(core), board_(std::move(board)), applicationActive_(std::move(applicationActive)) {
  VZ_MAIN_THREAD();
  if (board_) seenCount_ = board_->changeCount();
}

void SessionClipboard::receive(const ClipboardContent& c) {
  VZ_MAIN_THREAD();
  if (core_.options().noClipboard || core_.stowed()) return;
  auto text = sync_.receive(c);
  if (!text) return;
  if (board_) {
    if (board_->text() != *text) board_->setText(*text);
    seenCount_ = board_->changeCount();
  }
  PlimLog::line("clipboard: took " + std::to_string(QString::fromStdString(*text).size()) +
                " character(s) from the host");
}

void SessionClipboard::watch() {
  VZ_MAIN_THREAD();
  // The clipboard goes to the host only while the user works in this application; a
  // headless client, which shows no window to work in, runs for the user who started it.
  const bool active = applicationActive_ ? applicationActive_() : applicationActive();
  if (!active || core_.stowed() || !board_) return;
  auto count = board_->changeCount();
  if (count == seenCount_) return;
  seenCount_ = count;
  offer();
}

void SessionClipboard::offer() {
  VZ_MAIN_THREAD();
  if (core_.options().noClipboard || !core_.hostHas(Feature::clipboard) || !board_) return;
  // Concealed or transient data (passwords) is not shared.
  for (auto& type : board_->types())
    if (type == "org.nspasteboard.ConcealedType" || type == "org.nspasteboard.TransientType" ||
        type == "x-kde-passwordManagerHint")
      return;
  auto text = board_->text();
  if (!text) return;
  auto content = sync_.localChange(*text);
  if (!content) return;
  core_.send(ControlMessage::clipboard(*content));
  PlimLog::line("clipboard: sent " + std::to_string(QString::fromStdString(*text).size()) +
                " character(s) to the host");
}

}  // namespace vzclient
