#pragma once
// Whether a laid-out view fits the space it has: every control lies inside its parent and inside
// the visible width of the scroll view that holds it, no scroll view scrolls sideways, and no text
// is cut (a wrapping text has the height its lines need, a one-line text and a button their
// width, a text view its whole document). Each problem comes back as a line naming the widget.
#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextDocument>
#include <QTextEdit>
#include <QWidget>
#include <string>
#include <vector>

namespace vztest {

inline std::vector<std::string> fitProblems(QWidget* root) {
  std::vector<std::string> out;
  auto describe = [](QWidget* w) {
    std::string text;
    if (auto* l = qobject_cast<QLabel*>(w)) text = l->text().left(40).toStdString();
    if (auto* b = qobject_cast<QAbstractButton*>(w)) text = b->text().toStdString();
    return std::string(w->metaObject()->className()) + " " + w->objectName().toStdString() + " \"" + text + "\" " +
           std::to_string(w->width()) + "x" + std::to_string(w->height());
  };
  for (auto* area : root->findChildren<QScrollArea*>())
    if (area->isVisibleTo(root) && area->horizontalScrollBar()->isVisibleTo(root))
      out.push_back("scrolls sideways: " + area->objectName().toStdString());
  for (auto* w : root->findChildren<QWidget*>()) {
    if (!w->isVisibleTo(root)) continue;
    auto* label = qobject_cast<QLabel*>(w);
    auto* button = qobject_cast<QAbstractButton*>(w);
    auto* field = qobject_cast<QLineEdit*>(w);
    auto* text = qobject_cast<QTextEdit*>(w);
    if (!label && !button && !field && !text) continue;
    if (button && qobject_cast<QScrollBar*>(w->parentWidget())) continue;
    if (!w->parentWidget()->rect().contains(w->geometry()))
      out.push_back("outside its parent: " + describe(w));
    // The visible width is the viewport's of the innermost scroll view around it.
    for (QWidget* p = w->parentWidget(); p && p != root; p = p->parentWidget()) {
      auto* area = qobject_cast<QScrollArea*>(p);
      if (!area || !area->widget() || !area->widget()->isAncestorOf(w)) continue;
      const int left = w->mapTo(area->viewport(), QPoint(0, 0)).x();
      if (left < 0 || left + w->width() > area->viewport()->width())
        out.push_back("beyond the visible width: " + describe(w));
      break;
    }
    // A text held to a most height on purpose (the log's two lines) shows its start.
    const bool held = w->maximumHeight() < QWIDGETSIZE_MAX;
    if (label && label->pixmap().isNull() && !label->text().isEmpty() && !held) {
      if (label->wordWrap() ? w->height() < label->heightForWidth(w->width())
                            : w->width() < label->minimumSizeHint().width() ||
                                  w->height() < label->minimumSizeHint().height())
        out.push_back("text cut: " + describe(w) + " needs " +
                      (label->wordWrap() ? std::to_string(label->heightForWidth(w->width())) + " high"
                                         : std::to_string(label->minimumSizeHint().width()) + " wide"));
    } else if (button || field) {
      if (w->width() < w->minimumSizeHint().width() || w->height() < w->minimumSizeHint().height())
        out.push_back("cut: " + describe(w));
    } else if (text) {
      const int needed = int(text->document()->size().height());
      if (text->document()->textWidth() > text->viewport()->width() || needed > text->viewport()->height())
        out.push_back("text cut: " + describe(w) + " needs " + std::to_string(needed) + " high at " +
                      std::to_string(int(text->document()->textWidth())) + " wide");
    }
  }
  return out;
}

}  // namespace vztest
