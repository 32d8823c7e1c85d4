#include "app/host/ui/ShellUpdates.h"

#include "app/host/common/HostLog.h"
#include "app/host/common/HostSettings.h"
#include "kit/update/UpdateFeed.h"

namespace vzhost {

ShellUpdates::ShellUpdates(HostController& controller, vzupdate::Updater& updater, ClientFacts client)
    : controller_(controller), updater_(updater), client_(std::move(client)) {
  updater_.setShell(this);
  connect(&updater_, &vzupdate::Updater::offerChanged, this, &HostUpdates::changed);
  connect(&updater_, &vzupdate::Updater::installingChanged, this, &HostUpdates::changed);
  connect(&updater_, &vzupdate::Updater::problemChanged, this, &HostUpdates::changed);
}

ShellUpdates::~ShellUpdates() { updater_.setShell(nullptr); }

std::optional<UpdateOfferText> ShellUpdates::offer() const {
  const auto& offer = updater_.offer();
  if (!offer) return std::nullopt;
  return UpdateOfferText{offer->version, offer->notes};
}

std::string ShellUpdates::defaultServiceURL() const { return HostSettings::defaultServiceURL; }

std::optional<std::string> ShellUpdates::channelSetting() const {
  const QVariant value = HostSettings::defaults().value(zuzoze::UpdateFeed::channelKey);
  if (value.typeId() != QMetaType::QString) return std::nullopt;
  return value.toString().toStdString();
}

vzupdate::IdleFacts ShellUpdates::idleFacts() const {
  vzupdate::IdleFacts facts;
  facts.hostSession = controller_.session() != nullptr;
  facts.linkSessionCount = static_cast<int>(controller_.linkStatus().sessionCount);
  facts.pairRequests = !controller_.pairRequests().empty();
  facts.pairingWindow = controller_.pairing().pairingLink().has_value();
  facts.clientWindowOpen = client_.windowOpen && client_.windowOpen();
  facts.sessionStowed = client_.sessionStowed && client_.sessionStowed();
  return facts;
}

void ShellUpdates::log(const std::string& line) { hostLog(line); }

}  // namespace vzhost
