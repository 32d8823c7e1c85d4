#pragma once
// The small pieces the status sections share: buttons, labels and rows in the views' style, two
// layouts that fit a narrow column, drawn symbols, and the texts of times, figures and what a
// section shows. Main thread.
#include <QBoxLayout>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>
#include <QTextDocument>
#include <QTextEdit>
#include <algorithm>
#include <cmath>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>

#include "app/host/ui/UiStyle.h"
#include "kit/link/LinkRecords.h"

namespace vzhost {

// Takes a widget out of its view now and deletes it later (its own signal may be running).
void retire(QWidget* widget);
// A small round dot: green when on, grey otherwise.
QWidget* statusDot(bool on, int size = 8, const QColor& onColor = {});

namespace statusparts {

QPushButton* button(const std::string& title, QObject* context, std::function<void()> action);
QLabel* secondaryLabel(const std::string& text, ui::Font font = ui::Font::body);
QHBoxLayout* row(std::initializer_list<QWidget*> widgets, bool stretchBeforeLast = false);
// A symbol, lines one above the other and a button at the far end (none: nullptr). A widget of its
// own: as a layout nested in the section's, the row got the height of its lines unwrapped, and a
// line that wrapped in a narrow column overlapped the next.
QWidget* symbolRow(QLabel* mark, std::initializer_list<QWidget*> lines, QWidget* end);
std::string format(const char* pattern, double a, double b = 0, double c = 0);
std::string timeOfDay(zuzoze::Timestamp t);
std::string dateAndTime(zuzoze::Timestamp t);
// Fields of what a section shows, joined by a character no text holds.
std::string fields(std::initializer_list<std::string> parts);
inline std::string flag(bool on) { return on ? "1" : "0"; }
inline std::string stamp(zuzoze::Timestamp t) { return std::to_string(t.time_since_epoch().count()); }
// A coloured symbol drawn here, so the views need no icon theme.
QLabel* symbol(const QString& glyph, const QColor& color);
// A paired device's mark, a small computer drawn here: a glyph for it would need a font that
// has one, and without one it reads as a missing character.
QLabel* deviceSymbol(const QColor& color);

// Two pieces side by side, the second at the far end, where the width holds both; else the first
// above the second. Its smallest width is the wider piece's, so a narrow column never scrolls.
class FittingRow final : public QWidget {
 public:
  FittingRow(QWidget* first, QWidget* second) : first_(first), second_(second) {
    layout_ = new QBoxLayout(QBoxLayout::LeftToRight, this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->addWidget(first_, 1);
    layout_->addWidget(second_, 0, Qt::AlignRight | Qt::AlignVCenter);
  }
  QSize minimumSizeHint() const override {
    const QSize a = first_->minimumSizeHint(), b = second_->minimumSizeHint();
    return {std::max(a.width(), b.width()), a.height() + layout_->spacing() + b.height()};
  }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override {
    const int a = first_->hasHeightForWidth() ? first_->heightForWidth(sideBySide(width) ? firstWidth(width) : width)
                                              : first_->sizeHint().height();
    const int b = second_->sizeHint().height();
    return sideBySide(width) ? std::max(a, b) : a + layout_->spacing() + b;
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    const bool side = sideBySide(event->size().width());
    layout_->setDirection(side ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
    layout_->setAlignment(second_, side ? Qt::AlignRight | Qt::AlignVCenter : Qt::AlignLeft);
    QWidget::resizeEvent(event);
  }

 private:
  int firstWidth(int width) const { return width - layout_->spacing() - second_->sizeHint().width(); }
  bool sideBySide(int width) const {
    // The first piece's words need not all fit on one line: a third of them may wrap.
    return firstWidth(width) >= std::min(first_->sizeHint().width(), 2 * width / 3);
  }
  QWidget *first_, *second_;
  QBoxLayout* layout_;
};

// Text without blanks (a link), read-only and selectable, wrapping anywhere, as high as its lines
// at whatever width the layout gives it.
class WrappedText final : public QTextEdit {
 public:
  explicit WrappedText(const QString& text) {
    setReadOnly(true);
    setPlainText(text);
    setWordWrapMode(QTextOption::WrapAnywhere);
    setFrameShape(QFrame::NoFrame);
    // No Tab stop, which would show nothing: the keyboard copies the link with its button.
    setFocusPolicy(Qt::ClickFocus);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    viewport()->setAutoFillBackground(false);
    document()->setDocumentMargin(0);
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
  }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override {
    std::unique_ptr<QTextDocument> measure(document()->clone());
    measure->setTextWidth(std::max(1, width - 2 * frameWidth()));
    return int(std::ceil(measure->size().height())) + 2 * frameWidth();
  }
  QSize sizeHint() const override { return {minimumSizeHint().width(), heightForWidth(width())}; }
  QSize minimumSizeHint() const override { return {fontMetrics().averageCharWidth() * 8, fontMetrics().height()}; }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QTextEdit::resizeEvent(event);
    if (event->size().width() != event->oldSize().width()) updateGeometry();
  }
};

}  // namespace statusparts
}  // namespace vzhost
