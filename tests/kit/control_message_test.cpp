#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "kit/protocol/ControlMessage.h"
#include "kit/protocol/Json.h"

using namespace zuzoze;
using Kind = ControlMessage::Kind;

namespace {

std::string encode(const ControlMessage& m) { return toString(m.encoded()); }
ControlMessage decode(std::string_view s) { return ControlMessage::decode(toBytes(s)); }

StreamDescription sampleStream() {
  return StreamDescription{"hevc", 1920, 1080, 60, 8000000, "Display 1", 1728, 1117, 3,
                           StreamRegion{0.25, 0.5, 0.5, 0.25}, true, std::nullopt};
}

// One message of every case, with payloads that use the optional fields.
std::vector<ControlMessage> everyCase() {
  const Viewport vp{2560, 1600, 2, "window"};
  return {
      ControlMessage::hello(ClientHello(1, "Desk", vp, {"hevc"}, {"displays", "audio"}, "linux", 7u)),
      ControlMessage::welcome(HostWelcome(1, "Studio", sampleStream(), "inject", {"audio"}, "linux")),
      ControlMessage::streamChanged(sampleStream()),
      ControlMessage::viewport(vp),
      ControlMessage::videoPaused(false),
      ControlMessage::mouseButton({MouseButton::forward, true, 2, KeyModifiers::command}),
      ControlMessage::key({0x04, true, KeyModifiers::shift}),
      ControlMessage::text("a/b \"c\" \u00e9\u2318"),
      ControlMessage::gesture({GestureEvent::Kind::swipeHorizontal, -0.5, GesturePhase::changed}),
      ControlMessage::cursorShape({3, 16, 24.5, 1, 2, Bytes{0x89, 0x50, 0x4E, 0x47}}),
      ControlMessage::textFocus(true),
      ControlMessage::wakeInfo({"aa:bb:cc:dd:ee:ff", "192.168.1.5", std::nullopt}),
      ControlMessage::stats({59.5, 8123.25, 0, 4.5, std::nullopt, 12}),
      ControlMessage::ping({4294967295u, -5}),
      ControlMessage::pong({1, 1700000000000000, 1700000000000123}),
      ControlMessage::bye("host quitting"),
      ControlMessage::displays({{{1, "Built-in", 0, 0, 1728, 1117, true, std::nullopt},
                                 {2, "Virtual", 1728, -200, 1280, 800, false, true}},
                                2}),
      ControlMessage::selectDisplay(std::numeric_limits<std::uint32_t>::max()),
      ControlMessage::displayPreviews({true, 480, 6000}),
      ControlMessage::displayPreview({1, 320, 200, Bytes{0xFF, 0xD8, 0xFF, 0xD9}}),
      ControlMessage::dataSaver(true),
      ControlMessage::region({0.1, 0.2, 0.3, 0.4}),
      ControlMessage::audio(true),
      ControlMessage::mic(false),
      ControlMessage::clipboard({"copied \u00fc"}),
      ControlMessage::gamepad({3, true, "Pad"}),
      ControlMessage::pen({{100, 200, 65535, -90, 45, 359}, true, true, false, true, 5}),
      ControlMessage::virtualDisplay({false, "This computer could not make a display."}),
      ControlMessage::frameRate(-30),
      ControlMessage::hdr(true),
      ControlMessage::quality({3000000, 0.5}),
      ControlMessage::chroma444(false),
      ControlMessage::windows({{{std::numeric_limits<std::uint64_t>::max(), "", "Term", 1u, true, false},
                                {9, "Doc", "Editor", std::nullopt, std::nullopt, std::nullopt}}}),
      ControlMessage::selectWindow(std::numeric_limits<std::uint64_t>::max()),
      ControlMessage::previewWindow({42, 100}),
      ControlMessage::windowPreview({42, 64, 48, Bytes{1, 2, 3}}),
      ControlMessage::windowAction({42, WindowAction::Kind::close}),
      ControlMessage::requestKeyframe(),
      ControlMessage::listWindows(),
      ControlMessage::notice({"2 characters could not be typed", "€ñ"}),
  };
}

}  // namespace

TEST(ControlMessage, EveryCaseRoundTripsUnderItsTypeName) {
  const auto messages = everyCase();
  const char* names[] = {"hello", "welcome", "stream", "viewport", "videoPaused", "button", "key", "text",
                         "gesture", "cursor", "textFocus", "wake", "stats", "ping", "pong", "bye", "displays",
                         "selectDisplay", "displayPreviews", "displayPreview", "dataSaver", "region", "audio",
                         "mic", "clipboard", "gamepad", "pen", "virtualDisplay", "frameRate", "hdr", "quality",
                         "chroma444", "windows", "selectWindow", "previewWindow", "windowPreview", "windowAction",
                         "keyframe", "listWindows", "notice"};
  ASSERT_EQ(messages.size(), ControlMessage::caseCount);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto& m = messages[i];
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(static_cast<std::size_t>(m.kind()), i);
    EXPECT_EQ(m.typeName(), names[i]);
    const Json j = json::parse(m.encoded());
    EXPECT_EQ(j["t"], names[i]);
    EXPECT_EQ(decode(encode(m)), m);
  }
}

TEST(ControlMessage, ExactBytes) {
  struct Case {
    ControlMessage message;
    const char* bytes;
  } cases[] = {
      {ControlMessage::bye("host quitting"), R"({"b":{"reason":"host quitting"},"t":"bye"})"},
      {ControlMessage::requestKeyframe(), R"({"b":{},"t":"keyframe"})"},
      {ControlMessage::listWindows(), R"({"b":{},"t":"listWindows"})"},
      {ControlMessage::videoPaused(false), R"({"b":{"paused":false},"t":"videoPaused"})"},
      {ControlMessage::text("a/b"), R"({"b":{"text":"a/b"},"t":"text"})"},
      {ControlMessage::key({4, true, KeyModifiers::shift}), R"({"b":{"down":true,"modifiers":1,"usage":4},"t":"key"})"},
      {ControlMessage::selectWindow(18446744073709551615u), R"({"b":{"id":18446744073709551615},"t":"selectWindow"})"},
      {ControlMessage::frameRate(-1), R"({"b":{"fps":-1},"t":"frameRate"})"},
      {ControlMessage::gesture({GestureEvent::Kind::zoom, 0.1, GesturePhase::began}),
       R"({"b":{"kind":"zoom","phase":1,"value":0.1},"t":"gesture"})"},
      {ControlMessage::cursorShape({1, 8, 8, 0, 0, Bytes{0x89, 0x50, 0x4E, 0x47}}),
       R"({"b":{"height":8.0,"hotX":0.0,"hotY":0.0,"id":1,"png":"iVBORw==","width":8.0},"t":"cursor"})"},
      {ControlMessage::stats({}), R"({"b":{},"t":"stats"})"},
      {ControlMessage::displayPreviews({false, std::nullopt, std::nullopt}),
       R"({"b":{"enabled":false},"t":"displayPreviews"})"},
      {ControlMessage::windowPreview(WindowPreview::unavailable(7)), R"({"b":{"id":7},"t":"windowPreview"})"},
      {ControlMessage::virtualDisplay({true, std::nullopt}), R"({"b":{"enabled":true},"t":"virtualDisplay"})"},
      {ControlMessage::gamepad({1, false, std::nullopt}), R"({"b":{"connected":false,"id":1},"t":"gamepad"})"},
      {ControlMessage::wakeInfo({"aa:bb:cc:dd:ee:ff", std::nullopt, std::nullopt}),
       R"({"b":{"mac":"aa:bb:cc:dd:ee:ff"},"t":"wake"})"},
      // The notice's body is the one an older peer writes and reads, with the characters beside it.
      {ControlMessage::notice({"No key.", std::nullopt}), R"({"b":{"text":"No key."},"t":"notice"})"},
      {ControlMessage::notice({"No key.", "é"}), R"({"b":{"text":"No key.","untyped":"é"},"t":"notice"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(encode(c.message), c.bytes);
    EXPECT_EQ(decode(c.bytes), c.message);
  }
  EXPECT_EQ(encode(ControlMessage::bye("host quitting")).size(), 42u);
}

TEST(ControlMessage, LenientWhereTheProtocolAllows) {
  struct Case {
    const char* bytes;
    ControlMessage expected;
  } cases[] = {
      {R"({"t":"keyframe"})", ControlMessage::requestKeyframe()},
      {R"({"t":"keyframe","b":5})", ControlMessage::requestKeyframe()},
      {R"({"t":"listWindows","b":null})", ControlMessage::listWindows()},
      {R"({"t":"bye","b":{"reason":"x","extra":[1,{}]},"z":true})", ControlMessage::bye("x")},
      {R"({"t":"quality","b":{"bitrate":null,"scale":1e-1}})", ControlMessage::quality({std::nullopt, 0.1})},
      {R"({"t":"welcome","b":{"protocolVersion":2,"hostName":"h","inputMode":"dry-run","features":null,"stream":)"
       R"({"codec":"hevc","width":1,"height":1,"fps":30,"bitrate":1,"source":"s","desktopWidth":1,)"
       R"("desktopHeight":1,"generation":1,"hdr":null}}})",
       ControlMessage::welcome(HostWelcome(2, "h", {"hevc", 1, 1, 30, 1, "s", 1, 1, 1, {}, {}, {}}, "dry-run", {}))},
      {R"({"t":"displays","b":{"displays":[],"current":0}})", ControlMessage::displays({{}, 0})},
      {R"({"t":"windowPreview","b":{"id":3,"jpeg":"AAAA"}})", ControlMessage::windowPreview({3, 0, 0, Bytes{0, 0, 0}})},
      // Out-of-range pen values are clamped, not refused.
      {R"({"t":"pen","b":{"x":1,"y":2,"pressure":3,"tiltX":-128,"tiltY":127,"twist":400,)"
       R"("inRange":true,"contact":false,"eraser":false,"barrel":false}})",
       ControlMessage::pen({{1, 2, 3, -90, 90, 40}, true, false, false, false, std::nullopt})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(decode(c.bytes), c.expected);
  }
  // An empty features array stays an empty list.
  auto hello = decode(R"({"t":"hello","b":{"protocolVersion":1,"deviceName":"d","codecs":[],"features":[],)"
                      R"("viewport":{"width":1,"height":2,"scale":1,"layout":"window"}}})");
  EXPECT_EQ(hello.as<ClientHello>().features, std::vector<std::string>{});
}

TEST(ControlMessage, DecodingFailsNamingTheKey) {
  struct Case {
    const char* bytes;
    const char* path;
    const char* description;  // nullptr: any
  } cases[] = {
      {R"({"t":"Bye","b":{"reason":"x"}})", "t", "unknown control message Bye"},
      {R"({"t":"nope"})", "t", "unknown control message nope"},
      {R"({"t":" bye","b":{"reason":"x"}})", "t", "unknown control message  bye"},
      {R"({"b":{}})", "t", "missing key"},
      {R"({"t":5})", "t", nullptr},
      {R"([1])", "", nullptr},
      {R"("bye")", "", nullptr},
      {R"({"t":"bye"})", "b", "missing key"},
      {R"({"t":"bye","b":null})", "b", nullptr},
      {R"({"t":"bye","b":"host quitting"})", "b", nullptr},
      {R"({"t":"bye","b":{}})", "b.reason", "missing key"},
      {R"({"t":"videoPaused","b":{"paused":0}})", "b.paused", nullptr},
      {R"({"t":"selectDisplay","b":{"id":-1}})", "b.id", "integer out of range"},
      {R"({"t":"selectDisplay","b":{"id":4294967296}})", "b.id", "integer out of range"},
      {R"({"t":"selectDisplay","b":{"id":1.5}})", "b.id", "expected an integer"},
      {R"({"t":"selectWindow","b":{"id":18446744073709551616}})", "b.id", nullptr},
      {R"({"t":"ping","b":{"id":4294967296,"clientTime":0}})", "b.id", nullptr},
      {R"({"t":"pong","b":{"id":1,"clientTime":0}})", "b.hostTime", "missing key"},
      {R"({"t":"gamepad","b":{"id":256,"connected":true}})", "b.id", nullptr},
      {R"({"t":"key","b":{"usage":4,"down":true,"modifiers":4294967296}})", "b.modifiers", nullptr},
      {R"({"t":"button","b":{"button":"Left","down":true,"clickCount":1,"modifiers":0}})", "b.button", nullptr},
      {R"({"t":"gesture","b":{"kind":"zoom","value":1,"phase":0}})", "b.phase", nullptr},
      {R"({"t":"gesture","b":{"kind":"zoom","value":1,"phase":5}})", "b.phase", nullptr},
      {R"({"t":"gesture","b":{"kind":"pinch","value":1,"phase":1}})", "b.kind", nullptr},
      {R"({"t":"cursor","b":{"id":1,"width":1,"height":1,"hotX":0,"hotY":0,"png":"iVBORw="}})", "b.png", "invalid base64"},
      {R"({"t":"windowAction","b":{"id":1,"action":"Minimize"}})", "b.action", nullptr},
      {R"({"t":"windowAction","b":{"id":1,"action":1}})", "b.action", nullptr},
      {R"({"t":"windowAction","b":{"id":1}})", "b.action", "missing key"},
      {R"({"t":"displays","b":{"displays":[{"id":1,"name":"a","x":0,"y":0,"width":1,"height":1}],"current":1}})",
       "b.displays[0].primary", "missing key"},
      {R"({"t":"displayPreview","b":{"id":1,"width":1,"height":1}})", "b.jpeg", "missing key"},
      {R"({"t":"stream","b":{"codec":"hevc","width":1,"height":1,"fps":30,"bitrate":1,"source":"s",)"
       R"("desktopWidth":1,"desktopHeight":1}})",
       "b.generation", "missing key"},
      {R"({"t":"hello","b":{"protocolVersion":1,"deviceName":"d",)"
       R"("viewport":{"width":1,"height":2,"scale":1,"layout":"window"}}})",
       "b.codecs", "missing key"},
      {R"({"t":"hello","b":{"protocolVersion":1,"deviceName":"d","codecs":["hevc"],)"
       R"("viewport":{"width":1,"height":2,"layout":"window"}}})",
       "b.viewport.scale", "missing key"},
      {R"({"t":"pen","b":{"x":1,"y":2,"pressure":3,"tiltX":0,"tiltY":0,"twist":0,"inRange":true}})", "b.contact", nullptr},
      {R"({"t":"clipboard","b":{"text":null}})", "b.text", nullptr},
      {R"({"t":"frameRate","b":{"fps":9223372036854775808}})", "b.fps", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    try {
      decode(c.bytes);
      ADD_FAILURE() << "decoded";
    } catch (const JsonDecodeError& e) {
      EXPECT_EQ(e.path(), c.path);
      if (c.description) {
        EXPECT_EQ(e.description(), c.description);
      }
    }
  }
  EXPECT_THROW(decode("not json"), JsonDecodeError);
}

TEST(ControlMessage, NonFiniteNumbersFailToEncode) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  for (const auto& m : {ControlMessage::gesture({GestureEvent::Kind::zoom, nan, GesturePhase::changed}),
                        ControlMessage::stats({std::nullopt, inf}),
                        ControlMessage::quality({std::nullopt, nan}),
                        ControlMessage::viewport({1, 1, nan, "window"})}) {
    SCOPED_TRACE(m.typeName());
    EXPECT_THROW(m.encoded(), JsonEncodeError);
  }
}

TEST(ControlMessage, OptionalFieldsAreLeftOutNeverNull) {
  const auto messages = everyCase();
  std::vector<const Json*> todo;
  std::vector<Json> docs;
  for (const auto& m : messages) docs.push_back(json::parse(m.encoded()));
  for (const auto& d : docs) todo.push_back(&d);
  while (!todo.empty()) {
    const Json* j = todo.back();
    todo.pop_back();
    EXPECT_FALSE(j->is_null());
    if (j->is_structured())
      for (const auto& child : *j) todo.push_back(&child);
  }
  const auto keys = [](const ControlMessage& m) {
    std::set<std::string> out;
    const Json doc = json::parse(m.encoded());
    for (const auto& [k, v] : doc["b"].items()) out.insert(k);
    return out;
  };
  EXPECT_EQ(keys(ControlMessage::hello(ClientHello(1, "d", {}, {"hevc"}, {}))),
            (std::set<std::string>{"codecs", "deviceName", "protocolVersion", "viewport"}));
  StreamDescription plain = sampleStream();
  plain.region.reset();
  plain.hdr.reset();
  EXPECT_EQ(keys(ControlMessage::streamChanged(plain)).size(), 9u);
  EXPECT_EQ(keys(ControlMessage::cursorShape({1, 1, 1, 0, 0, std::nullopt})).size(), 5u);
  PenState pen{{1, 2, 3, 0, 0, 0}, true, false, false, false, std::nullopt};
  EXPECT_EQ(keys(ControlMessage::pen(pen)).size(), 10u);
  pen.index = 5;
  EXPECT_EQ(keys(ControlMessage::pen(pen)).size(), 11u);
  // A window preview without a picture drops its size on the wire.
  const auto noPicture = ControlMessage::windowPreview({7, 100, 50, std::nullopt});
  EXPECT_EQ(keys(noPicture), std::set<std::string>{"id"});
  EXPECT_EQ(decode(encode(noPicture)), ControlMessage::windowPreview(WindowPreview::unavailable(7)));
}
