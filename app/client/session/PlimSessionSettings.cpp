// The picture choices of a session: stored in the user's settings (or in memory
// for a separate instance with a state folder), sent when the host takes them;
// the key mapping and the put-away state.
#include <cstdio>

#include "app/client/common/PlimLog.h"
#include "app/client/session/PlimSession.h"
#include "app/client/store/PlimSettings.h"
#include "kit/protocol/Feature.h"

namespace vzclient {

using namespace zuzoze;

namespace {
void settingsChanged(const std::function<void()>& callback) {
  if (callback) callback();
}
}  // namespace

void PlimSession::setQuality(const StreamQuality& quality, bool keep) {
  auto q = quality.normalized();
  if (q == PlimSettings::quality()) return;
  if (keep && !core_.options().stateDirectory) {
    PlimSettings::qualityOverride.reset();
    UserDefaults::standard().set("bitrate", q.bitrate.value_or(0));
    UserDefaults::standard().set("scale", q.scale.value_or(0.0));
  } else {
    PlimSettings::qualityOverride = q;
  }
  publish();
  if (core_.hostHas(Feature::quality)) core_.send(ControlMessage::quality(q));
  settingsChanged(onSettingsChanged);
  if (q.isAutomatic()) {
    PlimLog::line("video: quality left to the host");
    return;
  }
  std::string parts;
  if (q.bitrate) parts = StreamQuality::describe(*q.bitrate);
  if (q.scale) {
    char s[32];
    std::snprintf(s, sizeof s, "scale %.2f", *q.scale);
    parts += (parts.empty() ? "" : ", ") + std::string(s);
  }
  PlimLog::line("video: quality " + parts + " asked for");
}

void PlimSession::setFrameRate(std::int64_t rate) {
  if (rate == PlimSettings::frameRate()) return;
  UserDefaults::standard().set("frameRate", rate);
  publish();
  if (core_.hostHas(Feature::frameRate)) core_.send(ControlMessage::frameRate(rate));
  settingsChanged(onSettingsChanged);
  core_.setNotice(std::to_string(rate) + " frames a second" +
                  (rate > 60 ? ", if the host's display shows that many" : "") + ".");
  PlimLog::line("video: " + std::to_string(rate) + " fps asked for");
  publish();
}

void PlimSession::setHDR(bool on) {
  if (PlimSettings::flag("hdr") == on) return;
  UserDefaults::standard().set("hdr", on);
  publish();
  if (core_.hostHas(Feature::hdr)) core_.send(ControlMessage::hdr(on));
  settingsChanged(onSettingsChanged);
  core_.setNotice(on ? "HDR on: the host sends 10-bit HDR pictures." : "HDR off.");
  PlimLog::line(std::string("video: HDR ") + (on ? "asked for" : "off"));
  publish();
}

void PlimSession::setFullColour(bool on) {
  if (PlimSettings::fullColour() == on) return;
  if (core_.options().stateDirectory) PlimSettings::chroma444Override = on;
  else UserDefaults::standard().set("chroma444", on);
  publish();
  if (core_.hostHas(Feature::chroma444)) core_.send(ControlMessage::chroma444(on));
  settingsChanged(onSettingsChanged);
  core_.setNotice(on ? "Full colour on: the host sends 4:4:4 pictures." : "Full colour off.");
  PlimLog::line(std::string("video: 4:4:4 ") + (on ? "asked for" : "off"));
  publish();
}

void PlimSession::setDataSaver(bool on) {
  UserDefaults::standard().set("dataSaver", on);
  publish();
  if (core_.hostHas(Feature::dataSaver)) core_.send(ControlMessage::dataSaver(on));
  displays_.sendPreviewRequest();
  settingsChanged(onSettingsChanged);
  core_.setNotice(on ? "Data saver on: a smaller picture, at most 30 frames a second." : "Data saver off.");
  publish();
}

void PlimSession::setVirtualDisplay(bool on) {
  if (!displays_.setVirtualDisplayWanted(on)) return;
  if (services_.store) services_.store->setVirtualDisplay(host_.id(), on);
  if (core_.hostHas(Feature::virtualDisplay)) {
    input_.releaseAll();
    core_.send(ControlMessage::virtualDisplay(VirtualDisplayState{on, std::nullopt}));
    core_.setNotice(on ? "The host makes a display of this window's shape." : "Back to the host's own displays.");
    PlimLog::line(std::string("session: asked for ") + (on ? "a display of this window's shape" : "no display of its own"));
  }
  publish();
}

void PlimSession::resendSettings() {
  if (!core_.welcome()) return;
  if (core_.hostHas(Feature::dataSaver)) core_.send(ControlMessage::dataSaver(PlimSettings::flag("dataSaver")));
  if (core_.hostHas(Feature::frameRate))
    core_.send(ControlMessage::frameRate(core_.options().frameRate.value_or(PlimSettings::frameRate())));
  if (core_.hostHas(Feature::hdr)) core_.send(ControlMessage::hdr(PlimSettings::flag("hdr") || core_.options().hdr));
  if (core_.hostHas(Feature::quality)) core_.send(ControlMessage::quality(PlimSettings::quality()));
  if (core_.hostHas(Feature::chroma444))
    core_.send(ControlMessage::chroma444(PlimSettings::fullColour()));
}

bool PlimSession::hostTakesPictureChoices() const {
  for (auto f : {Feature::quality, Feature::dataSaver, Feature::frameRate, Feature::hdr, Feature::chroma444})
    if (core_.hostHas(f)) return true;
  return false;
}

void PlimSession::setKeyMapping(KeyMapping mapping) {
  if (!input_.setKeyMapping(mapping)) return;
  if (services_.store) services_.store->setKeyMapping(host_.id(), mapping);
  // The mapping acts only where this keyboard's keys cross over to a Mac host's.
  core_.setNotice(input_.keys().crossing() ? "Keys: " + keyMappingTitle(mapping) + "."
                                           : std::string("Keys reach this host as they are."));
  PlimLog::line("keys: " + std::string(rawValue(mapping)));
  publish();
}

std::string PlimSession::keyMappingTitle(KeyMapping mapping) {
  switch (mapping) {
    case KeyMapping::shortcuts: return "Ctrl is ⌘, as PC shortcuts";
    case KeyMapping::literal: return "Ctrl ⌃, Alt ⌥, Super ⌘";
    case KeyMapping::position: return "Ctrl ⌃, Super ⌥, Alt ⌘, as on a Mac keyboard";
  }
  return "";
}

void PlimSession::applyStowed() {
  if (!core_.welcome()) return;
  if (core_.stowed()) input_.releaseAll();
  core_.send(ControlMessage::videoPaused(core_.stowed()));
  displays_.setPreviews(core_.stowed() ? std::optional<std::int64_t>(640) : std::nullopt, "stowed");
  sound_.apply();
  if (core_.stowed()) {
    std::string line = "session: put away; video paused";
    if (!core_.extraDisplay())
      line += std::string(", a small picture every ") + (PlimSettings::flag("dataSaver") ? "6" : "1") + " s";
    PlimLog::line(line);
  } else {
    PlimLog::line("session: taken up again; video resumed");
  }
}

}  // namespace vzclient
