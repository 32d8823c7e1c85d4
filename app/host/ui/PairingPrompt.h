#pragma once
// The floating approval panels of pending pairing requests, one per requesting device: a small
// tool window at the top right of the primary screen that stays on top, shows on every
// workspace and never takes the keyboard from the application in front. It shows who asks and
// the six-digit code; Deny works at once, Approve only after the arming delay. Neither Return
// nor Escape answers: the owner has to click.
//
// Main thread. The panels answer nothing themselves: their buttons call the actions given to
// `show`, and the pairing side closes the panel when the request is answered or gone.
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <map>
#include <string>

#include "app/host/pairing/HostPairing.h"
#include "platform/DesktopEnvironment.h"

namespace vzhost {

class PairingPrompt final : public PairingPromptPort {
 public:
  using After = std::function<void(double seconds, std::function<void()> work)>;

  // `desktop`: whose window manager is asked to show the panels on every workspace; none: not asked.
  explicit PairingPrompt(double armDelay = 1.0, After after = {},
                         std::shared_ptr<platform::DesktopEnvironment> desktop = nullptr);
  ~PairingPrompt() override;

  void show(const zuzoze::PairRequest& request, std::function<void()> approve, std::function<void()> deny) override;
  void close(const std::string& deviceID) override;

  // The open panel of a device, or null.
  QWidget* panel(const std::string& deviceID) const;
  QPushButton* approveButton(const std::string& deviceID) const;
  QPushButton* denyButton(const std::string& deviceID) const;

  // What the device's own screen counts down from (the host keeps the request a second longer).
  static constexpr int expirySeconds = 60;
  static std::string expiresIn(int seconds);

 private:
  struct Buttons {
    QPointer<QPushButton> approve, deny;
  };
  static void countDown(const After& after, QPointer<QLabel> label, std::string prefix, int left);

  double armDelay_;
  After after_;
  const std::shared_ptr<platform::DesktopEnvironment> desktop_;
  std::map<std::string, QPointer<QWidget>> panels_;
  std::map<std::string, Buttons> buttons_;
};

}  // namespace vzhost
