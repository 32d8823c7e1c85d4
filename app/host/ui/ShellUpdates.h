#pragma once
// The self-update as the host's views and the updater see the application: it shows the
// updater's offer, install and problem in the views, and answers the updater's questions
// (service address, channel, idle facts, log, quit) from the host controller and the client
// role. Main thread.
#include <functional>

#include "app/host/HostController.h"
#include "app/host/ui/HostUpdates.h"
#include "app/update/Updater.h"

namespace vzhost {

class ShellUpdates final : public HostUpdates, public vzupdate::UpdaterShell {
 public:
  // What only the client role knows; absent parts read as closed and not put away.
  struct ClientFacts {
    std::function<bool()> windowOpen;
    std::function<bool()> sessionStowed;
  };

  // Attaches itself to `updater` as its shell; detaches when destroyed.
  ShellUpdates(HostController& controller, vzupdate::Updater& updater, ClientFacts client);
  ~ShellUpdates() override;

  // HostUpdates
  std::optional<UpdateOfferText> offer() const override;
  bool installing() const override { return updater_.installing(); }
  std::optional<std::string> problem() const override { return updater_.problem(); }
  std::string versionLine() const override { return updater_.versionLine(); }
  void install() override { updater_.install(false); }

  // vzupdate::UpdaterShell
  std::string serviceURL() const override { return controller_.serviceURL(); }
  std::string defaultServiceURL() const override;
  std::optional<std::string> channelSetting() const override;
  vzupdate::IdleFacts idleFacts() const override;
  void log(const std::string& line) override;
  void quit() override { controller_.quit(); }

 private:
  HostController& controller_;
  vzupdate::Updater& updater_;
  ClientFacts client_;
};

}  // namespace vzhost
