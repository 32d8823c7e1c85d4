#pragma once
// The desktop's grant as the host's owner sees it: what the host asks of whom (for the input mode
// and the desktop), the log's lines about it, and what the status window shows of it. The grant
// itself is handed out by the host's desktop object and asked by capture and input; this part
// asks it nothing on their behalf. Main thread (checked in development builds, base/ThreadRole.h).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/host/common/HostOptions.h"
#include "platform/DesktopEnvironment.h"
#include "platform/ScreenPermission.h"

namespace vzhost {

class HostGrant {
 public:
  enum class Permission { screen, input };
  // One line of the status window's permissions.
  struct Row {
    std::string title;
    std::string detail;
    bool granted = false;
    Permission which = Permission::screen;
    bool operator==(const Row&) const = default;
  };

  // The grant of `desktop`, which also introduces itself in the log at launch.
  HostGrant(std::shared_ptr<platform::DesktopEnvironment> desktop, const HostOptions& options);

  const std::shared_ptr<platform::ScreenPermission>& permission() const { return grant_; }
  // At launch: where the grant is remembered, what it asks for, and the log's first words on it
  // and on the desktop.
  void launch();
  // Looks at the grant, logging what changed; true when what the status window shows changed.
  bool refresh();
  // Asks the desktop when the display is first the source (the host started listening, or the
  // source was switched to the display), unless it was asked before.
  void askAtStart();
  // The local user asks for `which` (the status window's button, --request-permissions).
  void ask(Permission which);
  // The local user ends the desktop's sharing; it stays ended until they share again.
  void stop();

  bool screenGranted() const { return screen_; }
  bool inputGranted() const { return input_; }
  // Something the host needs is missing: the status window shows the rows.
  bool missing() const { return !screen_ || (options_.inputMode != InputMode::dryRun && !input_); }
  // What the status window lists.
  std::vector<Row> rows();
  // What the user should know of the desktop's way of sharing (where it shares without asking,
  // how to end it); nothing where the desktop asks or nothing is asked.
  std::optional<std::string> note();
  // The desktop shares now and the local user may end it here.
  bool stoppable() const { return grant_->revocable() && screen_; }
  // The desktop does not share now and the local user may ask it to.
  bool askable() const { return grant_->revocable() && !screen_; }

  // What is asked of the desktop, in words: "to share the screen[ and allow remote interaction]".
  std::string asked();

 private:
  // The input mode posts input, and the desktop takes it.
  bool inputAsked() const;
  void logState();

  const std::shared_ptr<platform::DesktopEnvironment> desktop_;
  const std::shared_ptr<platform::ScreenPermission> grant_;
  const HostOptions& options_;
  bool screen_ = false;
  bool input_ = false;
  std::optional<platform::ScreenPermission::State> logged_;  // the state last logged
  std::vector<std::string> leftOut_;  // the monitors the grant leaves out, last logged
  bool inputNotOffered_ = false;  // the desktop has no remote input: logged once
};

}  // namespace vzhost
