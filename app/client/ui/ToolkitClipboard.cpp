#include "app/client/ui/ToolkitClipboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include "base/ThreadRole.h"

namespace vzclient {

ToolkitClipboard::ToolkitClipboard() {
  VZ_MAIN_THREAD();
  connect(QGuiApplication::clipboard(), &QClipboard::changed, this, [this](QClipboard::Mode mode) {
    if (mode == QClipboard::Clipboard) offered_ = true;
  });
}

std::int64_t ToolkitClipboard::changeCount() {
  VZ_MAIN_THREAD();
  if (offered_) {
    offered_ = false;
    auto text = this->text();
    auto types = this->types();
    if (text != seenText_ || types != seenTypes_) {
      seenText_ = std::move(text);
      seenTypes_ = std::move(types);
      ++count_;
    }
  }
  return count_;
}

std::vector<std::string> ToolkitClipboard::types() {
  VZ_MAIN_THREAD();
  std::vector<std::string> out;
  if (const QMimeData* data = QGuiApplication::clipboard()->mimeData())
    for (auto& format : data->formats()) out.push_back(format.toStdString());
  return out;
}

std::optional<std::string> ToolkitClipboard::text() {
  VZ_MAIN_THREAD();
  const QMimeData* data = QGuiApplication::clipboard()->mimeData();
  if (!data || !data->hasText()) return std::nullopt;
  return data->text().toStdString();
}

void ToolkitClipboard::setText(const std::string& text) {
  VZ_MAIN_THREAD();
  QGuiApplication::clipboard()->setText(QString::fromStdString(text));
  seenText_ = text;
  seenTypes_ = types();
  offered_ = false;
  ++count_;
}

}  // namespace vzclient
