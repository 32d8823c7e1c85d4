#include "app/client/controls/SessionControls.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "app/client/controls/SessionGeometry.h"
#include "base/ThreadRole.h"
#include "base/Utf8.h"
#include "kit/input/DesktopKeys.h"

namespace vzclient::controls {
namespace {

using zuzoze::PlimCommand;
using zuzoze::StreamDescription;
using zuzoze::DesktopKeys::withChord;
using zuzoze::StreamQuality;

constexpr double wideAspect = 16.0 / 9.0;

std::string join(const std::vector<std::string>& parts, const std::string& glue) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += glue;
    out += p;
  }
  return out;
}

std::string format(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

// The current display's name, worth naming only when the host has two or more.
std::optional<std::string> currentDisplayName(const ControlsInput& in) {
  if (in.displayCount() < 2) return std::nullopt;
  for (const auto& d : in.displays->displays)
    if (d.id == in.displays->current) return d.name;
  return std::nullopt;
}

// The place parts that the subtitle and the strip share: display, then path.
std::vector<std::string> placeParts(const ControlsInput& in) {
  std::vector<std::string> parts;
  if (auto name = currentDisplayName(in)) parts.push_back(*name);
  if (in.path) parts.emplace_back(zuzoze::displayName(*in.path));
  return parts;
}

bool magnified(double scale) { return scale > 1.001; }

std::size_t stepIndex(double step, std::size_t count) {
  auto i = std::llround(step);
  return static_cast<std::size_t>(std::clamp<long long>(i, 0, static_cast<long long>(count) - 1));
}

std::optional<std::size_t> bitrateIndex(std::int64_t bitrate) {
  const auto& choices = StreamQuality::bitrateChoices();
  auto nearest = StreamQuality::nearestBitrateChoice(bitrate);
  auto it = std::find(choices.begin(), choices.end(), nearest);
  if (it == choices.end()) return std::nullopt;
  return static_cast<std::size_t>(it - choices.begin());
}

ControlItem button(std::string title, std::string symbol, bool on, Action action) {
  ControlItem item;
  item.title = std::move(title);
  item.symbol = std::move(symbol);
  item.on = on;
  item.action = action;
  return item;
}

ControlItem ofKind(ControlItem::Kind kind) {
  ControlItem item;
  item.kind = kind;
  return item;
}

}  // namespace

double pictureAspect(const std::optional<StreamDescription>& stream) {
  VZ_MAIN_THREAD();
  if (!stream) return wideAspect;
  if (stream->desktopWidth > 0 && stream->desktopHeight > 0) return stream->desktopWidth / stream->desktopHeight;
  if (stream->width >= 1 && stream->height >= 1)
    return static_cast<double>(stream->width) / static_cast<double>(stream->height);
  return wideAspect;
}

std::optional<double> navigatorAspect(const std::optional<StreamDescription>& stream) {
  VZ_MAIN_THREAD();
  return SessionGeometry::streamAspect(stream);
}

QRectF pictureRect(QSizeF content, bool fullScreen, double aspect) {
  VZ_MAIN_THREAD();
  const double w = content.width(), h = content.height();
  if (!fullScreen) return {0, 0, w, h};
  const double available = std::max(h - stripHeight, 64.0);
  const double pw = std::min(available * aspect, w);
  const double ph = std::min(w / aspect, available);
  const double top = std::max((h - ph - stripHeight) * 0.5, 0.0);
  return {(w - pw) * 0.5, top, pw, ph};
}

std::string magnification(double scale) { return format("%.1f\u00D7", scale); }

std::string subtitle(const ControlsInput& in) {
  VZ_MAIN_THREAD();
  auto parts = placeParts(in);
  if (in.dataSaver && in.has("dataSaver")) parts.emplace_back("Data saver");
  return join(parts, separator);
}

Overlays overlays(const ControlsInput& in, int shownDisplayChange) {
  VZ_MAIN_THREAD();
  Overlays o;
  o.stats = in.showStats && !in.statsText.empty();
  o.displaysCard = in.showDisplays && in.displayCount() >= 2;
  o.qualityCard = in.showQuality;
  o.windowsCard = in.showWindows && in.has("windowList");
  o.navigator = magnified(in.zoomScale) && in.stream && navigatorAspect(in.stream).has_value();
  o.badge = shownDisplayChange == in.displayChanges && in.displayChanges >= 1 && !in.showDisplays;
  o.notice = in.notice.has_value();
  o.untyped = in.untyped.has_value();
  return o;
}

std::string untypedNotice(const std::string& characters, bool hostTakesPastes) {
  VZ_MAIN_THREAD();
  std::string shown;
  std::size_t count = 0;
  for (std::size_t i = 0; i < characters.size();) {
    const auto c = base::decodeUtf8(characters, i);
    if (!c) continue;
    ++count;
    if (!shown.empty()) shown += ' ';
    // A space or a control character would not be seen: its code stands in for it.
    if (*c <= 0x20 || (*c >= 0x7F && *c <= 0xA0) || *c == 0xAD || (*c >= 0x2000 && *c <= 0x200F) || *c == 0x3000) {
      char code[16];
      std::snprintf(code, sizeof code, "U+%04X", unsigned(*c));
      shown += code;
    } else
      base::appendUtf8(shown, *c);
  }
  const bool one = count == 1;
  std::string text = "The host could not type " + shown + ": its keyboard layout has no key for " +
                     (one ? "it. " : "them. ");
  if (hostTakesPastes)
    return text + "Paste " + (one ? "it" : "them") + " instead: copy " + (one ? "it" : "them") +
           " from here and press Ctrl+V in the session.";
  return text + "This host takes no pastes: switch its keyboard layout to one that has " + (one ? "it." : "them.");
}

NoticeTimer::NoticeTimer(std::shared_ptr<PlimClock> clock, std::function<std::optional<std::string>()> current,
                         std::function<void()> clear)
    : clock_(std::move(clock)), current_(std::move(current)), clear_(std::move(clear)) {}

void NoticeTimer::noticeChanged(const std::optional<std::string>& notice) {
  VZ_MAIN_THREAD();
  if (notice == kept_) return;  // the same text again keeps its time
  // A replaced notice's wait ends early: the session no longer holds its text,
  // so it clears nothing.
  fire();
  kept_ = notice;
  if (notice) timer_ = clock_->after(noticeSeconds, [this] { fire(); });
}

void NoticeTimer::screenGone() {
  VZ_MAIN_THREAD();
  fire();
  kept_.reset();
}

void NoticeTimer::fire() {
  timer_.reset();
  if (kept_ && current_() == kept_) clear_();
}

BadgeTimer::BadgeTimer(std::shared_ptr<PlimClock> clock, std::function<void()> changed)
    : clock_(std::move(clock)), changed_(std::move(changed)) {}

void BadgeTimer::displayChangesChanged(int displayChanges) {
  VZ_MAIN_THREAD();
  timer_.reset();  // a cancelled wait leaves the shown value alone
  if (displayChanges < 1) return;
  shown_ = displayChanges;
  if (changed_) changed_();
  timer_ = clock_->after(badgeSeconds, [this] {
    shown_ = 0;
    if (changed_) changed_();
  });
}

std::string stripPlace(const ControlsInput& in) {
  VZ_MAIN_THREAD();
  auto parts = placeParts(in);
  if (magnified(in.zoomScale)) parts.push_back(magnification(in.zoomScale));
  return join(parts, separator);
}

std::vector<ControlItem> stripItems(const ControlsInput& in) {
  VZ_MAIN_THREAD();
  using K = ControlItem::Kind;
  std::vector<ControlItem> items;
  auto name = ofKind(K::nameBlock);
  name.title = in.hostName;
  name.help = stripPlace(in);
  items.push_back(name);
  if (in.micOn) {
    auto badge = ofKind(K::micBadge);
    badge.title = "Mic on";
    badge.symbol = "mic.fill";
    items.push_back(badge);
  }
  items.push_back(ofKind(K::spacer));
  if (in.displayCount() >= 2)
    items.push_back(button("Displays", "rectangle.on.rectangle", in.showDisplays, Action::toggleDisplays));
  if (in.has("windowList"))
    items.push_back(button(withChord("Windows", PlimCommand::toggleWindows), "macwindow.on.rectangle", in.showWindows,
                           Action::toggleWindows));
  if (in.has("audio"))
    items.push_back(
        button("Sound", in.soundOn ? "speaker.wave.2.fill" : "speaker.slash", in.soundOn, Action::sound));
  if (in.has("mic"))
    items.push_back(button("Microphone", in.micOn ? "mic.fill" : "mic.slash", in.micOn, Action::microphone));
  if (in.has("dataSaver")) items.push_back(button("Data saver", "leaf", in.dataSaver, Action::dataSaver));
  if (in.hostTakesPictureChoices)
    items.push_back(button("Picture quality", "slider.horizontal.3", in.showQuality, Action::toggleQuality));
  items.push_back(ofKind(K::divider));
  const bool zoomed = magnified(in.zoomScale);
  items.push_back(button("Reduce", "minus.magnifyingglass", false, Action::reduce));
  items.back().enabled = zoomed;
  items.push_back(button("Magnify", "plus.magnifyingglass", false, Action::magnify));
  items.push_back(button("Whole display", "arrow.down.right.and.arrow.up.left", false, Action::wholeDisplay));
  items.back().enabled = zoomed;
  items.push_back(ofKind(K::divider));
  if (in.platform == "windows")
    items.push_back(button("Windows key (or Super)", "window.vertical.closed", false, Action::windowsKey));
  items.push_back(button("Statistics", "speedometer", in.showStats, Action::toggleStats));
  items.push_back(button(withChord("Capture mouse", PlimCommand::toggleMouseCapture), "cursorarrow.rays", false,
                         Action::captureMouse));
  items.push_back(ofKind(K::spacer));
  items.push_back(button(withChord("Leave full screen", PlimCommand::toggleFullscreen),
                         "arrow.down.right.and.arrow.up.left.rectangle", false, Action::leaveFullScreen));
  items.push_back(button(withChord("Put away in the corner", PlimCommand::stow), "pip.enter", false, Action::stow));
  items.push_back(button(withChord("Disconnect", PlimCommand::disconnect), "xmark.circle", false, Action::disconnect));
  items.back().destructive = true;
  for (auto& item : items)
    if (item.kind == K::button) item.help = item.title;
  return items;
}

std::vector<ControlItem> toolbarItems(const ControlsInput& in) {
  VZ_MAIN_THREAD();
  using K = ControlItem::Kind;
  std::vector<ControlItem> items;
  auto toggle = [&](std::string title, std::string symbol, bool on, Action action, std::string help) {
    auto item = button(std::move(title), std::move(symbol), on, action);
    item.kind = K::toggle;
    item.help = std::move(help);
    items.push_back(item);
  };
  if (in.micOn) {
    auto badge = ofKind(K::micBadge);
    badge.title = "Mic on";
    badge.symbol = "mic.fill";
    badge.help = "This computer's microphone is going to the host";
    items.push_back(badge);
  }
  if (in.displayCount() >= 2)
    toggle("Displays", "rectangle.on.rectangle", in.showDisplays, Action::toggleDisplays,
           "The host's displays (Ctrl+Alt+D; Ctrl+Alt+← and → step through them)");
  if (in.has("windowList"))
    toggle("Windows", "macwindow.on.rectangle", in.showWindows, Action::toggleWindows,
           "The host's windows: pick one to bring it to the front (Ctrl+Alt+L)");
  if (in.hostTakesPictureChoices)
    toggle("Picture Quality", "slider.horizontal.3", in.showQuality, Action::toggleQuality,
           "Picture quality: the bitrate, the resolution, the frame rate");
  if (in.has("audio"))
    toggle("Sound", in.soundOn ? "speaker.wave.2.fill" : "speaker.slash", in.soundOn, Action::sound,
           "Play what the host plays");
  if (in.has("mic"))
    toggle("Microphone", in.micOn ? "mic.fill" : "mic.slash", in.micOn, Action::microphone,
           "Send this computer's microphone to the host, as a microphone its programs can use");
  if (!in.controllers.empty()) {
    auto indicator = ofKind(K::indicator);
    indicator.symbol = "gamecontroller.fill";
    indicator.accent = in.has("gamepad");
    indicator.help = indicator.accent ? "Controllers go to the host: " + join(in.controllers, ", ")
                                      : "The host takes no controllers (on a PC it needs the ViGEmBus driver)";
    items.push_back(indicator);
  }
  auto more = ofKind(K::moreMenu);
  more.title = "More";
  more.symbol = "ellipsis.circle";
  items.push_back(more);
  return items;
}

QualityCardState QualityCardState::initial(const StreamQuality& stored) {
  VZ_MAIN_THREAD();
  const auto& scales = StreamQuality::scaleChoices;
  QualityCardState s;
  s.chosenBitrate = stored.bitrate.has_value();
  s.bitrateStep = static_cast<double>(bitrateIndex(stored.bitrate.value_or(20000000)).value_or(0));
  const double floor = stored.scale ? *stored.scale - 0.001 : 0.999;
  auto it = std::find_if(scales.begin(), scales.end(), [&](double c) { return c >= floor; });
  s.scaleStep = static_cast<double>(it == scales.end() ? scales.size() - 1 : it - scales.begin());
  return s;
}

std::int64_t QualityCardState::bitrate() const {
  VZ_MAIN_THREAD();
  const auto& choices = StreamQuality::bitrateChoices();
  return choices[stepIndex(bitrateStep, choices.size())];
}

double QualityCardState::scale() const {
  VZ_MAIN_THREAD();
  return StreamQuality::scaleChoices[stepIndex(scaleStep, StreamQuality::scaleChoices.size())];
}

StreamQuality QualityCardState::asked() const {
  VZ_MAIN_THREAD();
  StreamQuality q;
  if (chosenBitrate) q.bitrate = bitrate();
  if (scale() < 1) q.scale = scale();
  return q;
}

std::string QualityCardState::bitrateText() const { return StreamQuality::describe(bitrate()); }

QualityCardState::Shown QualityCardState::shownBitrate(const std::optional<StreamDescription>& stream) const {
  VZ_MAIN_THREAD();
  if (!chosenBitrate && stream)
    if (auto index = bitrateIndex(stream->bitrate)) return {int(*index), StreamQuality::describe(stream->bitrate)};
  return {int(std::lround(bitrateStep)), bitrateText()};
}

std::string QualityCardState::scaleText() const { return std::to_string(std::llround(scale() * 100)) + " %"; }

std::string qualityNowLine(const QualityCardInput& in) {
  VZ_MAIN_THREAD();
  if (!in.stream) return "No picture yet.";
  const auto& s = *in.stream;
  std::string line = "Now " + std::to_string(s.width) + " × " + std::to_string(s.height) + " at " +
                     std::to_string(s.fps) + " frames a second";
  if (s.hdr.value_or(false)) line += ", HDR";
  if (s.chroma444.value_or(false)) line += ", 4:4:4";
  line += ", aiming for " + StreamQuality::describe(s.bitrate) + ".";
  if (in.arriving) line += " Arriving: " + StreamQuality::describeRate(in.arriving->second) + ".";
  return line;
}

std::string qualityFootnote(const QualityCardInput& in) {
  VZ_MAIN_THREAD();
  if (!in.features.count("quality"))
    return "This host chooses the bitrate and the resolution itself: it does not take them from a client yet.";
  if (in.dataSaverOn()) return "With the data saver on, the host chooses the bitrate and the resolution.";
  return "Resolution is the share of this window's pixels the host sends, each way. The bitrate is what the host "
         "aims for; it sends less when the link does not keep up.";
}

std::vector<QualityRow> qualityRows(const QualityCardInput& in) {
  VZ_MAIN_THREAD();
  std::vector<QualityRow> rows;
  auto has = [&](const char* f) { return in.features.count(f) > 0; };
  if (has("dataSaver")) rows.push_back({"Data saver", "A smaller picture, at most 30 frames a second, far less data"});
  rows.push_back({"Bitrate", "", in.slidersActive()});
  rows.push_back({"Resolution", "", in.slidersActive()});
  if (has("frameRate")) rows.push_back({"Frame rate", ""});
  if (has("chroma444"))
    rows.push_back(
        {"Full colour", "4:4:4: small coloured text and thin lines stay sharp, for more data", !in.dataSaverOn()});
  if (has("hdr")) rows.push_back({"HDR", "10-bit HDR pictures, when the host's display is in HDR"});
  return rows;
}

QualityCard::QualityCard(std::shared_ptr<PlimClock> clock, std::function<StreamQuality()> settings,
                         std::function<void(const StreamQuality&)> ask)
    : clock_(std::move(clock)),
      settings_(std::move(settings)),
      ask_(std::move(ask)),
      state_(QualityCardState::initial(settings_())) {}

void QualityCard::setChosenBitrate(bool chosen, const std::optional<StreamDescription>& stream) {
  VZ_MAIN_THREAD();
  const auto before = state_.asked();
  const bool switchedOn = chosen && !state_.chosenBitrate;
  state_.chosenBitrate = chosen;
  // Start the slider at what the host aims for now, not at 20 Mbit/s; the setting is read now,
  // as an "Automatic" asked for since the card opened has cleared its bitrate.
  if (switchedOn && !settings_().bitrate && stream)
    state_.bitrateStep = static_cast<double>(bitrateIndex(stream->bitrate).value_or(0));
  changed(before);
}

void QualityCard::setBitrateStep(double step) {
  VZ_MAIN_THREAD();
  const auto before = state_.asked();
  state_.bitrateStep = step;
  changed(before);
}

void QualityCard::setScaleStep(double step) {
  VZ_MAIN_THREAD();
  const auto before = state_.asked();
  state_.scaleStep = step;
  changed(before);
}

void QualityCard::changed(const StreamQuality& before) {
  const auto asked = state_.asked();
  if (asked == before) return;
  auto holder = asking_;
  holder->reset();
  *holder = clock_->after(qualityDebounceSeconds, [holder, ask = ask_, asked] {
    holder->reset();
    ask(asked);
  });
}

}  // namespace vzclient::controls
