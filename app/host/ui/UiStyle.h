#pragma once
// Small helpers shared by the host's views: labels that never read their text as markup, the
// type sizes of the status views, the secondary and signal colours, and action texts with "&"
// kept literal.
#include <QColor>
#include <QLabel>
#include <QString>
#include <string>

namespace vzhost::ui {

enum class Font { body, headline, callout, caption, caption2, title3 };

// A plain-text label (text from a peer, the network or a file is never rich text).
QLabel* label(const QString& text, Font font = Font::body, bool wrap = true);
inline QLabel* label(const std::string& text, Font font = Font::body, bool wrap = true) {
  return label(QString::fromStdString(text), font, wrap);
}
void setFont(QWidget* widget, Font font, bool bold = false, bool monospaced = false);
void setColor(QWidget* widget, const QColor& color);

QColor secondary();
QColor green();
QColor orange();
QColor red();

// A menu or button text with every "&" doubled, so none becomes a mnemonic.
QString actionText(const QString& text);
inline QString actionText(const std::string& text) { return actionText(QString::fromStdString(text)); }

// Keeps a window, its frame included, inside its screen's available area each time it shows:
// the frame the window manager adds (its title bar follows the desktop's font) is known only
// once the window is framed, so the fit is checked again for a moment after it shows.
void keepOnScreen(QWidget* window);

// Shows a window in front of the others. With `takeKeyboard` it becomes the active window (the
// user asked for it); else the keyboard stays with the program the user is typing in.
void showWindow(QWidget* window, bool takeKeyboard);

// The part of a long id the views show: its first `count` characters and "…".
std::string shortened(const std::string& id, std::size_t count = 16);
// A six-character code as two groups of three; any other code unchanged.
std::string groupedCode(const std::string& code);

}  // namespace vzhost::ui
