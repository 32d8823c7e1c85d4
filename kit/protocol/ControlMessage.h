#pragma once
// The whole vocabulary of the control channel: one tagged value per message,
// written as {"b":<body>,"t":"<type name>"}. Encoding and decoding make a
// fresh encoder or decoder per call, so both run on any thread.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "kit/protocol/Bytes.h"
#include "kit/protocol/ClientHello.h"
#include "kit/protocol/ClipboardContent.h"
#include "kit/protocol/ClockPing.h"
#include "kit/protocol/CursorShape.h"
#include "kit/protocol/DisplayList.h"
#include "kit/protocol/DisplayPreview.h"
#include "kit/protocol/GamepadChange.h"
#include "kit/protocol/GestureEvent.h"
#include "kit/protocol/HostNotice.h"
#include "kit/protocol/HostWelcome.h"
#include "kit/protocol/KeyEvent.h"
#include "kit/protocol/MouseButtonEvent.h"
#include "kit/protocol/PenState.h"
#include "kit/protocol/StatsReport.h"
#include "kit/protocol/StreamDescription.h"
#include "kit/protocol/StreamQuality.h"
#include "kit/protocol/StreamRegion.h"
#include "kit/protocol/Viewport.h"
#include "kit/protocol/VirtualDisplayState.h"
#include "kit/protocol/WakeInfo.h"
#include "kit/protocol/WindowAction.h"
#include "kit/protocol/WindowList.h"
#include "kit/protocol/WindowPreview.h"

namespace zuzoze {

class ControlMessage {
 public:
  // The 40 cases in declaration order (the order is also the case index).
  enum class Kind : std::uint8_t {
    hello, welcome, streamChanged, viewport, videoPaused, mouseButton, key, text, gesture, cursorShape,
    textFocus, wakeInfo, stats, ping, pong, bye, displays, selectDisplay, displayPreviews, displayPreview,
    dataSaver, region, audio, mic, clipboard, gamepad, pen, virtualDisplay, frameRate, hdr,
    quality, chroma444, windows, selectWindow, previewWindow, windowPreview, windowAction, requestKeyframe,
    listWindows, notice,
  };
  static constexpr std::size_t caseCount = 40;

  // Plain-value cases carry bool (the switches), std::string (text, bye),
  // std::uint32_t (selectDisplay), std::int64_t (frameRate) or std::uint64_t
  // (selectWindow); requestKeyframe and listWindows carry nothing.
  using Payload = std::variant<std::monostate, bool, std::string, std::uint32_t, std::int64_t, std::uint64_t,
                               ClientHello, HostWelcome, StreamDescription, Viewport, MouseButtonEvent, KeyEvent,
                               GestureEvent, CursorShape, WakeInfo, StatsReport, ClockPing, ClockPong, DisplayList,
                               DisplayPreviewRequest, DisplayPreview, StreamRegion, ClipboardContent, GamepadChange,
                               PenState, VirtualDisplayState, StreamQuality, WindowList, WindowPreviewRequest,
                               WindowPreview, WindowAction, HostNotice>;

  static ControlMessage hello(ClientHello v) { return {Kind::hello, std::move(v)}; }
  static ControlMessage welcome(HostWelcome v) { return {Kind::welcome, std::move(v)}; }
  static ControlMessage streamChanged(StreamDescription v) { return {Kind::streamChanged, std::move(v)}; }
  static ControlMessage viewport(Viewport v) { return {Kind::viewport, std::move(v)}; }
  static ControlMessage videoPaused(bool paused) { return {Kind::videoPaused, paused}; }
  static ControlMessage mouseButton(MouseButtonEvent v) { return {Kind::mouseButton, v}; }
  static ControlMessage key(KeyEvent v) { return {Kind::key, v}; }
  static ControlMessage text(std::string v) { return {Kind::text, std::move(v)}; }
  static ControlMessage gesture(GestureEvent v) { return {Kind::gesture, v}; }
  static ControlMessage cursorShape(CursorShape v) { return {Kind::cursorShape, std::move(v)}; }
  static ControlMessage textFocus(bool focused) { return {Kind::textFocus, focused}; }
  static ControlMessage wakeInfo(WakeInfo v) { return {Kind::wakeInfo, std::move(v)}; }
  static ControlMessage stats(StatsReport v) { return {Kind::stats, v}; }
  static ControlMessage ping(ClockPing v) { return {Kind::ping, v}; }
  static ControlMessage pong(ClockPong v) { return {Kind::pong, v}; }
  static ControlMessage bye(std::string reason) { return {Kind::bye, std::move(reason)}; }
  // A word from the host for the client's user (input it could not post).
  static ControlMessage notice(HostNotice v) { return {Kind::notice, std::move(v)}; }
  static ControlMessage displays(DisplayList v) { return {Kind::displays, std::move(v)}; }
  static ControlMessage selectDisplay(std::uint32_t id) { return {Kind::selectDisplay, id}; }
  static ControlMessage displayPreviews(DisplayPreviewRequest v) { return {Kind::displayPreviews, v}; }
  static ControlMessage displayPreview(DisplayPreview v) { return {Kind::displayPreview, std::move(v)}; }
  static ControlMessage dataSaver(bool enabled) { return {Kind::dataSaver, enabled}; }
  static ControlMessage region(StreamRegion v) { return {Kind::region, v}; }
  static ControlMessage audio(bool enabled) { return {Kind::audio, enabled}; }
  static ControlMessage mic(bool enabled) { return {Kind::mic, enabled}; }
  static ControlMessage clipboard(ClipboardContent v) { return {Kind::clipboard, std::move(v)}; }
  static ControlMessage gamepad(GamepadChange v) { return {Kind::gamepad, std::move(v)}; }
  static ControlMessage pen(PenState v) { return {Kind::pen, v}; }
  static ControlMessage virtualDisplay(VirtualDisplayState v) { return {Kind::virtualDisplay, std::move(v)}; }
  static ControlMessage frameRate(std::int64_t fps) { return {Kind::frameRate, fps}; }
  static ControlMessage hdr(bool enabled) { return {Kind::hdr, enabled}; }
  static ControlMessage quality(StreamQuality v) { return {Kind::quality, v}; }
  static ControlMessage chroma444(bool enabled) { return {Kind::chroma444, enabled}; }
  static ControlMessage windows(WindowList v) { return {Kind::windows, std::move(v)}; }
  static ControlMessage selectWindow(std::uint64_t id) { return {Kind::selectWindow, id}; }
  static ControlMessage previewWindow(WindowPreviewRequest v) { return {Kind::previewWindow, v}; }
  static ControlMessage windowPreview(WindowPreview v) { return {Kind::windowPreview, std::move(v)}; }
  static ControlMessage windowAction(WindowAction v) { return {Kind::windowAction, v}; }
  static ControlMessage requestKeyframe() { return {Kind::requestKeyframe, std::monostate{}}; }
  static ControlMessage listWindows() { return {Kind::listWindows, std::monostate{}}; }

  // A message must be built from one of the case constructors; this empty
  // one exists for containers and from_json.
  ControlMessage() : ControlMessage(Kind::requestKeyframe, std::monostate{}) {}

  Kind kind() const { return kind_; }
  const Payload& payload() const { return payload_; }
  // The payload of this case; std::bad_variant_access when T is not its type.
  template <class T>
  const T& as() const { return std::get<T>(payload_); }
  template <class T>
  const T* getIf() const { return std::get_if<T>(&payload_); }

  // Wire type name ("stream", "button", "cursor", "wake" and "keyframe" differ from the case name).
  std::string_view typeName() const { return typeName(kind_); }
  static std::string_view typeName(Kind kind);

  // UTF-8 JSON bytes; throws JsonEncodeError for a non-finite number.
  Bytes encoded() const;
  // Throws JsonDecodeError naming the failing key where there is one.
  static ControlMessage decode(ByteView bytes);

  // The envelope's mapping onto a JSON tree, for callers that parse themselves.
  nlohmann::json toJson() const;
  static ControlMessage fromJson(const nlohmann::json& j);

  bool operator==(const ControlMessage&) const = default;

 private:
  ControlMessage(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  Payload payload_;
};

void to_json(nlohmann::json& j, const ControlMessage& m);
void from_json(const nlohmann::json& j, ControlMessage& m);

}  // namespace zuzoze
