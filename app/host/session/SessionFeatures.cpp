#include "app/host/session/SessionFeatures.h"

#include <algorithm>

#include "kit/protocol/Feature.h"

namespace vzhost {

using namespace zuzoze;

std::vector<std::string> SessionFeatures::names(const Offer& offer, bool extra) {
  std::vector<std::string> o;
  auto add = [&](std::string_view name, bool when = true) {
    if (when) o.emplace_back(name);
  };
  add(Feature::displays);
  add(Feature::dataSaver);
  add(Feature::region);
  add(Feature::mouse);
  add(Feature::hostKeys);
  add(Feature::virtualDisplay, offer.virtualDisplay);
  add(Feature::frameRate);
  add(Feature::hdr);
  add(Feature::quality);
  add(Feature::chroma444, offer.fullChroma);
  add(Feature::clipboard, offer.clipboard);
  add(Feature::audio, offer.audio);
  add(Feature::mic, offer.mic);
  add(Feature::extraDisplays, offer.extraDisplays);
  add(Feature::pen, offer.pen);
  add(Feature::windowList, offer.windows);
  add(Feature::windowPreviews, offer.windows);
  add(Feature::windowActions, offer.windows);
  add(Feature::privacyScreen, offer.privacyScreen);
  if (!extra) return o;
  std::vector<std::string> reduced;
  for (const auto& name : o)
    if (std::find(Feature::forExtraDisplays.begin(), Feature::forExtraDisplays.end(), name) !=
        Feature::forExtraDisplays.end())
      reduced.push_back(name);
  return reduced;
}

std::vector<std::string> SessionFeatures::negotiate(const std::vector<std::string>& offer,
                                                    const std::optional<std::vector<std::string>>& asked) {
  std::vector<std::string> out;
  if (!asked) return out;
  for (const auto& name : *asked)
    if (std::find(offer.begin(), offer.end(), name) != offer.end()) out.push_back(name);
  return out;
}

void SessionFeatures::agree(const std::vector<std::string>& names) {
  std::lock_guard g(lock_);
  agreed_ = std::set<std::string>(names.begin(), names.end());
}

void SessionFeatures::withdraw(std::string_view feature) {
  std::lock_guard g(lock_);
  agreed_.erase(std::string(feature));
}

bool SessionFeatures::has(std::string_view feature) const {
  std::lock_guard g(lock_);
  return agreed_.count(std::string(feature)) != 0;
}

std::set<std::string> SessionFeatures::agreed() const {
  std::lock_guard g(lock_);
  return agreed_;
}

// The one table of what the client's messages need; a message that needs a feature or changes
// the stream must be placed here.
SessionFeatures::Route SessionFeatures::routeOf(ControlMessage::Kind kind) {
  using K = ControlMessage::Kind;
  constexpr bool changes = true, awaited = true;
  switch (kind) {
    case K::hello:
      return {{}, changes, awaited};
    case K::viewport:
    case K::videoPaused:
      return {{}, changes};
    case K::selectDisplay:
      return {Feature::displays, changes};
    case K::displayPreviews:
      return {Feature::displays};
    case K::dataSaver:
      return {Feature::dataSaver, changes};
    case K::region:
      return {Feature::region, changes};
    case K::audio:
      return {Feature::audio};
    case K::mic:
      return {Feature::mic};
    case K::clipboard:
      return {Feature::clipboard};
    case K::virtualDisplay:
      return {Feature::virtualDisplay, changes};
    case K::frameRate:
      return {Feature::frameRate, changes};
    case K::hdr:
      return {Feature::hdr, changes};
    case K::quality:
      return {Feature::quality, changes};
    case K::chroma444:
      return {Feature::chroma444, changes};
    case K::selectWindow:
      return {Feature::windowList, changes};
    case K::listWindows:
      return {Feature::windowList};
    case K::previewWindow:
      return {Feature::windowPreviews};
    case K::windowAction:
      return {Feature::windowActions};
    default:  // any client may send it, or the host never takes it
      return {};
  }
}

}  // namespace vzhost
