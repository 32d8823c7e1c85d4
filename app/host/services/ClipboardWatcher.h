#pragma once
// Clipboard text between host and client: new text on the host's clipboard goes to the session
// (never what a password manager marks private, never the client's own text back), and the
// client's text is put on the clipboard. Main thread: a 0.4 s poll timer on its event loop.
#include <QObject>
#include <QTimer>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kit/protocol/ClipboardContent.h"
#include "kit/protocol/ClipboardSync.h"
#include "platform/Clipboard.h"

namespace vzhost {

class ClipboardWatcher : public QObject {
 public:
  // Types whose presence marks the content private, transient or generated: it is never sent.
  static const std::vector<std::string>& privateTypes();

  // By default the process's system clipboard; null (no X display): nothing happens.
  explicit ClipboardWatcher(std::shared_ptr<platform::Clipboard> clipboard);
  ~ClipboardWatcher() override;

  using OnText = std::function<void(const zuzoze::ClipboardContent&)>;
  // What is on the clipboard now is not sent; later changes are, through `onText`.
  void start(OnText onText);
  void stop();
  // The client's text: put on the clipboard unless over the limit.
  void receive(const zuzoze::ClipboardContent& content);
  // One tick of the timer.
  void poll();

 private:
  std::shared_ptr<platform::Clipboard> clipboard_;
  QTimer* timer_ = nullptr;
  OnText onText_;
  std::int64_t lastChangeCount_ = 0;
  zuzoze::ClipboardSync sync_;
};

}  // namespace vzhost
