#include "app/host/services/TextFocusWatcher.h"

#include "app/host/common/HostLog.h"
#include "platform/TextFocus.h"

namespace vzhost {

TextFocusWatcher::TextFocusWatcher()
    : TextFocusWatcher(Source{[](std::function<void(const Answer&)> onAnswer) {
                                return platform::watchTextFocus([onAnswer = std::move(onAnswer)](
                                                                    const platform::TextFocus& focus) {
                                  onAnswer({focus.editable, focus.detail});
                                });
                              },
                              &platform::unwatchTextFocus}) {}

TextFocusWatcher::TextFocusWatcher(Source source) : source_(std::move(source)) {}

TextFocusWatcher::~TextFocusWatcher() { stop(); }

void TextFocusWatcher::start(std::function<void(bool)> onChange) {
  stop();
  {
    std::lock_guard g(lock_);
    onChange_ = std::move(onChange);
    last_.reset();
  }
  const auto id = source_.follow([this](const Answer& answer) { report(answer); });
  std::lock_guard g(lock_);
  watch_ = id;
}

void TextFocusWatcher::stop() {
  std::optional<std::uint64_t> watch;
  {
    std::lock_guard g(lock_);
    watch.swap(watch_);
  }
  if (watch) source_.unfollow(*watch);
}

void TextFocusWatcher::report(const Answer& answer) {
  std::lock_guard g(lock_);
  if (last_ == answer.first) return;
  last_ = answer.first;
  hostLog(std::string("focus: ") + (answer.first ? "text input" : "no text input") + " (" + answer.second + ")");
  if (onChange_) onChange_(answer.first);
}

}  // namespace vzhost
