#pragma once
// The clipboard through the toolkit, for windows on a Wayland compositor: there a program
// sees the clipboard only while one of its windows has the keyboard, and the compositor
// hands it the current content each time one does. That hand-over counts as a change only
// when the text or its types differ from what was last seen, as a change count should.
//
// Threads: main thread only (the toolkit's clipboard), unlike the X11 clipboard.
#include <QObject>

#include "platform/Clipboard.h"

namespace vzclient {

class ToolkitClipboard final : public QObject, public platform::Clipboard {
  Q_OBJECT
 public:
  ToolkitClipboard();

  std::int64_t changeCount() override;
  std::vector<std::string> types() override;
  std::optional<std::string> text() override;
  void setText(const std::string& text) override;

 private:
  std::int64_t count_ = 0;
  bool offered_ = true;  // a hand-over not yet looked at
  std::optional<std::string> seenText_;
  std::vector<std::string> seenTypes_;
};

}  // namespace vzclient
