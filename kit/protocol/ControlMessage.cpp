#include "kit/protocol/ControlMessage.h"

#include <array>

#include "kit/protocol/Json.h"

namespace zuzoze {

namespace {

using Kind = ControlMessage::Kind;
using Payload = ControlMessage::Payload;
using Reader = Payload (*)(const Json& body, std::string_view key);

// A record case reads the body itself; a plain-value case reads the one key
// of its wrapper.
template <class T>
Payload readBody(const Json& body, std::string_view key) {
  if (key.empty()) return json::value<T>(body);
  json::expectObject(body);
  return json::get<T>(body, key);
}

struct Case {
  Kind kind;
  std::string_view name;
  std::string_view key;  // wrapper key of a plain-value case, empty for a record
  Reader read;           // null: the body is not read at all
};

// In declaration order: kCases[index] describes Kind(index).
constexpr std::array<Case, ControlMessage::caseCount> kCases{{
    {Kind::hello, "hello", "", readBody<ClientHello>},
    {Kind::welcome, "welcome", "", readBody<HostWelcome>},
    {Kind::streamChanged, "stream", "", readBody<StreamDescription>},
    {Kind::viewport, "viewport", "", readBody<Viewport>},
    {Kind::videoPaused, "videoPaused", "paused", readBody<bool>},
    {Kind::mouseButton, "button", "", readBody<MouseButtonEvent>},
    {Kind::key, "key", "", readBody<KeyEvent>},
    {Kind::text, "text", "text", readBody<std::string>},
    {Kind::gesture, "gesture", "", readBody<GestureEvent>},
    {Kind::cursorShape, "cursor", "", readBody<CursorShape>},
    {Kind::textFocus, "textFocus", "focused", readBody<bool>},
    {Kind::wakeInfo, "wake", "", readBody<WakeInfo>},
    {Kind::stats, "stats", "", readBody<StatsReport>},
    {Kind::ping, "ping", "", readBody<ClockPing>},
    {Kind::pong, "pong", "", readBody<ClockPong>},
    {Kind::bye, "bye", "reason", readBody<std::string>},
    {Kind::displays, "displays", "", readBody<DisplayList>},
    {Kind::selectDisplay, "selectDisplay", "id", readBody<std::uint32_t>},
    {Kind::displayPreviews, "displayPreviews", "", readBody<DisplayPreviewRequest>},
    {Kind::displayPreview, "displayPreview", "", readBody<DisplayPreview>},
    {Kind::dataSaver, "dataSaver", "enabled", readBody<bool>},
    {Kind::region, "region", "", readBody<StreamRegion>},
    {Kind::audio, "audio", "enabled", readBody<bool>},
    {Kind::mic, "mic", "enabled", readBody<bool>},
    {Kind::clipboard, "clipboard", "", readBody<ClipboardContent>},
    {Kind::gamepad, "gamepad", "", readBody<GamepadChange>},
    {Kind::pen, "pen", "", readBody<PenState>},
    {Kind::virtualDisplay, "virtualDisplay", "", readBody<VirtualDisplayState>},
    {Kind::frameRate, "frameRate", "fps", readBody<std::int64_t>},
    {Kind::hdr, "hdr", "enabled", readBody<bool>},
    {Kind::quality, "quality", "", readBody<StreamQuality>},
    {Kind::chroma444, "chroma444", "enabled", readBody<bool>},
    {Kind::windows, "windows", "", readBody<WindowList>},
    {Kind::selectWindow, "selectWindow", "id", readBody<std::uint64_t>},
    {Kind::previewWindow, "previewWindow", "", readBody<WindowPreviewRequest>},
    {Kind::windowPreview, "windowPreview", "", readBody<WindowPreview>},
    {Kind::windowAction, "windowAction", "", readBody<WindowAction>},
    {Kind::requestKeyframe, "keyframe", "", nullptr},
    {Kind::listWindows, "listWindows", "", nullptr},
    {Kind::notice, "notice", "", readBody<HostNotice>},
}};

constexpr bool casesInOrder() {
  for (std::size_t i = 0; i < kCases.size(); ++i)
    if (static_cast<std::size_t>(kCases[i].kind) != i) return false;
  return true;
}
static_assert(casesInOrder());

const Case& caseOf(Kind kind) { return kCases[static_cast<std::size_t>(kind)]; }

}  // namespace

std::string_view ControlMessage::typeName(Kind kind) { return caseOf(kind).name; }

Json ControlMessage::toJson() const {
  const Case& c = caseOf(kind_);
  Json body = std::visit(
      [](const auto& v) -> Json {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::monostate>)
          return Json::object();
        else
          return json::toJson(v);
      },
      payload_);
  if (!c.key.empty()) body = Json::object({{std::string(c.key), std::move(body)}});
  Json top = Json::object();
  top["t"] = c.name;
  top["b"] = std::move(body);
  return top;
}

ControlMessage ControlMessage::fromJson(const Json& j) {
  json::expectObject(j);
  const auto name = json::get<std::string>(j, "t");
  for (const Case& c : kCases) {
    if (c.name != name) continue;
    if (!c.read) return {c.kind, std::monostate{}};
    auto it = j.find("b");
    if (it == j.end()) throw JsonDecodeError("b", "missing key");
    try {
      return {c.kind, c.read(*it, c.key)};
    } catch (const JsonDecodeError& e) {
      throw e.under("b");
    }
  }
  throw JsonDecodeError("t", "unknown control message " + name);
}

Bytes ControlMessage::encoded() const { return json::dumpBytes(toJson()); }

ControlMessage ControlMessage::decode(ByteView bytes) { return fromJson(json::parse(bytes)); }

void to_json(Json& j, const ControlMessage& m) { j = m.toJson(); }
void from_json(const Json& j, ControlMessage& m) { m = ControlMessage::fromJson(j); }

}  // namespace zuzoze
