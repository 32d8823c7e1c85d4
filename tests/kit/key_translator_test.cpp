#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kit/input/KeyTranslator.h"

// The file's own helpers, apart from those of the files it compiles with in a batch.
namespace key_translator_test {

using namespace zuzoze;

namespace {

constexpr std::uint32_t S = 1, C = 2, O = 4, M = 8;  // shift, control, option, command

KeyOut K(int usage, bool down, std::uint32_t mods) { return {usage, down, KeyModifiers(mods)}; }

// One step of a script: a key going down or up, a pointer event, or releaseAll.
struct Step {
  enum Op { key, pointer, release } op;
  int usage = 0;
  bool down = false;
};
Step D(int u) { return {Step::key, u, true}; }
Step U(int u) { return {Step::key, u, false}; }
const Step P{Step::pointer};
const Step R{Step::release};

struct Setup {
  bool clientIsApple;
  std::optional<std::string_view> host;
  bool hostKeys;
  KeyMapping mapping;
};
const Setup macToMac{true, "macos", true, KeyMapping::shortcuts};
const Setup macToWin{true, "windows", true, KeyMapping::shortcuts};
const Setup macToOldWin{true, "windows", false, KeyMapping::shortcuts};
const Setup macToWinPosition{true, "windows", true, KeyMapping::position};
const Setup macToWinLiteral{true, "windows", true, KeyMapping::literal};
const Setup linuxToMac{clientIsAppleHere, "macos", true, KeyMapping::shortcuts};
const Setup linuxToLinux{clientIsAppleHere, "linux", true, KeyMapping::shortcuts};
const Setup linuxToWin{clientIsAppleHere, "windows", true, KeyMapping::shortcuts};

struct Case {
  const char* name;
  Setup setup;
  std::vector<Step> steps;
  std::vector<KeyOut> keys;
  std::vector<PlimCommand> commands = {};
};

}  // namespace

TEST(KeyTranslator, ChordSequences) {
  const Case cases[] = {
      {"same platform: every modifier at once, as itself", macToMac,
       {D(227), D(20), U(20), U(227)},
       {K(227, 1, M), K(20, 1, M), K(20, 0, M), K(227, 0, 0)}},
      {"Command+Tab twice to a PC: Alt held between the taps", macToWin,
       {D(227), D(43), U(43), D(43), U(43), U(227)},
       {K(224, 1, C), K(224, 0, 0), K(226, 1, O), K(43, 1, O), K(43, 0, O), K(43, 1, O), K(43, 0, O),
        K(226, 0, 0)}},
      {"lazy Option alone sends nothing", macToWin, {D(226), U(226)}, {}},
      {"lazy Option goes with a key", macToWin,
       {D(226), D(8), U(8), U(226)},
       {K(226, 1, O), K(8, 1, O), K(8, 0, O), K(226, 0, 0)}},
      {"Control+Option+F is local; repeat and key-up swallowed", macToWin,
       {D(224), D(226), D(9), D(9), U(9), U(226), U(224)}, {}, {PlimCommand::toggleFullscreen}},
      {"Control+Option+F on a Mac host: modifiers go, F does not", macToMac,
       {D(224), D(226), D(9), U(9)}, {K(224, 1, C), K(226, 1, C | O)}, {PlimCommand::toggleFullscreen}},
      {"right Option: no command, F goes to the host", macToMac,
       {D(224), D(230), D(9)}, {K(224, 1, C), K(230, 1, C | O), K(9, 1, C | O)}},
      {"with Shift: no command", macToMac,
       {D(224), D(226), D(225), D(9)},
       {K(224, 1, C), K(226, 1, C | O), K(225, 1, C | O | S), K(9, 1, C | O | S)}},
      {"Command+Space taps the Windows key", macToWin,
       {D(227), D(44), U(44), U(227)}, {K(224, 1, C), K(224, 0, 0), K(227, 1, 0), K(227, 0, 0)}},
      {"Shift+Command+Q: no chord without withShift", macToWin,
       {D(225), D(227), D(20)}, {K(225, 1, S), K(224, 1, S | C), K(20, 1, S | C)}},
      {"Shift+Command+Tab: the chord takes Shift along", macToWin,
       {D(225), D(227), D(43)},
       {K(225, 1, S), K(224, 1, S | C), K(224, 0, S), K(226, 1, S | O), K(43, 1, S | O)}},
      {"Command+Q: Alt+F4, key-up matches after the chord ended", macToWin,
       {D(227), D(20), U(227), U(20)},
       {K(224, 1, C), K(224, 0, 0), K(226, 1, O), K(61, 1, O), K(226, 0, 0), K(61, 0, 0)}},
      {"auto-repeat resends the host key without a sync", macToWin,
       {D(227), D(43), D(43)}, {K(224, 1, C), K(224, 0, 0), K(226, 1, O), K(43, 1, O), K(43, 1, O)}},
      {"a plain key after a chord ends it", macToWin,
       {D(227), D(43), U(43), D(4)},
       {K(224, 1, C), K(224, 0, 0), K(226, 1, O), K(43, 1, O), K(43, 0, O), K(226, 0, 0), K(224, 1, C),
        K(4, 1, C)}},
      {"position: Option is a lazy GUI pressed before a click", macToWinPosition,
       {D(226), P, D(227)}, {K(227, 1, M), K(226, 1, O | M)}},
      {"position: Command goes at once as Alt", macToWinPosition, {D(227)}, {K(226, 1, O)}},
      {"literal: no chord, no lazy modifier", macToWinLiteral,
       {D(224), D(227), D(20)}, {K(224, 1, C), K(227, 1, C | M), K(20, 1, C | M)}},
      {"older Windows host: usages and modifiers pre-swapped", macToOldWin,
       {D(227), D(6), U(6), U(227)}, {K(227, 1, M), K(6, 1, M), K(6, 0, M), K(227, 0, 0)}},
      {"releaseAll: keys ascending, then modifiers; a second one is empty", macToMac,
       {D(224), D(5), D(4), R, R}, {K(224, 1, C), K(5, 1, C), K(4, 1, C), K(4, 0, C), K(5, 0, C), K(224, 0, 0)}},
      {"key-ups of keys never pressed send nothing", macToMac, {U(225), U(4)}, {}},
      // A Linux keyboard: Control+C copies whatever the host.
      {"Linux client, Mac host: Control+C is Command+C", linuxToMac,
       {D(224), D(6), U(6), U(224)}, {K(227, 1, M), K(6, 1, M), K(6, 0, M), K(227, 0, 0)}},
      {"Linux client, Linux host: Control+C as itself", linuxToLinux,
       {D(224), D(6), U(6), U(224)}, {K(224, 1, C), K(6, 1, C), K(6, 0, C), K(224, 0, 0)}},
      {"Linux client, Windows host: Control+C as itself", linuxToWin,
       {D(224), D(6)}, {K(224, 1, C), K(6, 1, C)}},
      {"Linux client, Mac host: Super becomes Control", linuxToMac, {D(227), D(4)}, {K(224, 1, C), K(4, 1, C)}},
      {"Linux client, Mac host: Alt+Tab is Command+Tab", linuxToMac,
       {D(226), D(43), U(43), U(226)},
       {K(226, 1, O), K(226, 0, 0), K(227, 1, M), K(43, 1, M), K(43, 0, M), K(227, 0, 0)}},
      {"Linux client, Mac host: Alt+F4 is Command+Q", linuxToMac,
       {D(226), D(61), U(61)}, {K(226, 1, O), K(226, 0, 0), K(227, 1, M), K(20, 1, M), K(20, 0, M)}},
      {"Linux client, Mac host: Control+Backspace deletes a word", linuxToMac,
       {D(224), D(42)}, {K(227, 1, M), K(227, 0, 0), K(226, 1, O), K(42, 1, O)}},
      {"Linux client, Mac host: Control+Shift+Left selects a word", linuxToMac,
       {D(224), D(225), D(80)},
       {K(227, 1, M), K(225, 1, M | S), K(227, 0, S), K(226, 1, S | O), K(80, 1, S | O)}},
      {"Linux client: Control+Alt+Q disconnects", linuxToWin,
       {D(224), D(226), D(20)}, {K(224, 1, C), K(226, 1, C | O)}, {PlimCommand::disconnect}},
  };
  for (const auto& c : cases) {
    KeyTranslator t(c.setup.clientIsApple, c.setup.host, c.setup.hostKeys, c.setup.mapping);
    std::vector<KeyOut> keys;
    std::vector<PlimCommand> commands;
    for (const auto& st : c.steps) {
      std::vector<KeyOut> got;
      if (st.op == Step::key) {
        auto r = t.key(st.usage, st.down);
        got = r.keys;
        if (r.command) commands.push_back(*r.command);
      } else if (st.op == Step::pointer) {
        got = t.beforePointer();
      } else {
        got = t.releaseAll();
        EXPECT_FALSE(t.anythingDown()) << c.name;
      }
      keys.insert(keys.end(), got.begin(), got.end());
    }
    EXPECT_EQ(keys, c.keys) << c.name;
    EXPECT_EQ(commands, c.commands) << c.name;
  }
}

TEST(KeyTranslator, PlatformRules) {
  const struct {
    bool clientIsApple;
    std::optional<std::string_view> host;
    bool hostKeys;
    bool hostIsApple, crossing, hostSwaps;
  } cases[] = {
      {true, std::nullopt, false, true, false, false},  // before the welcome
      {true, "macos", false, true, false, false},
      {true, "windows", false, false, true, true},
      {true, "windows", true, false, true, false},
      {true, "linux", false, false, true, false},
      {true, "Windows", false, true, false, false},  // exact texts only
      {false, "windows", false, false, false, false},
      {false, "macos", true, true, true, false},
  };
  for (const auto& c : cases) {
    KeyTranslator t(c.clientIsApple, c.host, c.hostKeys, KeyMapping::shortcuts);
    EXPECT_EQ(t.hostIsApple(), c.hostIsApple);
    EXPECT_EQ(t.crossing(), c.crossing);
    EXPECT_EQ(t.hostSwaps(), c.hostSwaps);
  }
}

TEST(KeyTranslator, ModifiersAndAnythingDownTrackTheHost) {
  KeyTranslator t(true, "windows", true, KeyMapping::shortcuts);
  t.key(226, true);  // lazy: nothing on the host yet
  EXPECT_FALSE(t.anythingDown());
  EXPECT_EQ(t.modifiers(), KeyModifiers{});
  t.beforePointer();
  EXPECT_EQ(t.modifiers(), KeyModifiers::option);
  EXPECT_TRUE(t.anythingDown());
  // The lazy modifier, once pressed, stays pressed until released.
  EXPECT_TRUE(t.key(225, true).keys == std::vector<KeyOut>{K(225, true, O | S)});
}

TEST(KeyMapping, RawValuesAndJson) {
  for (auto m : allKeyMappings) {
    EXPECT_EQ(keyMappingFromRaw(rawValue(m)), m);
    EXPECT_EQ(nlohmann::json(m).get<KeyMapping>(), m);
  }
  EXPECT_EQ(nlohmann::json(KeyMapping::position).dump(), "\"position\"");
  EXPECT_EQ(keyMappingFromRaw("Literal"), std::nullopt);
  EXPECT_THROW(nlohmann::json("keys").get<KeyMapping>(), nlohmann::json::exception);
  EXPECT_THROW(nlohmann::json(3).get<KeyMapping>(), nlohmann::json::exception);
}

TEST(ModifierKeys, BitsKindsAndUsages) {
  EXPECT_EQ(ModifierKeys::of(225).rawValue, 2);
  EXPECT_TRUE(ModifierKeys::of(57).empty());
  const struct {
    std::uint8_t raw;
    std::vector<int> usages;
    std::uint8_t kinds;
    std::uint32_t bits;
  } cases[] = {
      {0x00, {}, 0, 0},
      {0x11, {224, 228}, 1, C},   // both Control keys
      {0x82, {225, 231}, 10, S | M},
      {0x22, {225, 229}, 2, S},
      {0x44, {226, 230}, 4, O},
      {0xFF, {224, 225, 226, 227, 228, 229, 230, 231}, 15, S | C | O | M},
  };
  for (const auto& c : cases) {
    const ModifierKeys m(c.raw);
    EXPECT_EQ(m.usages(), c.usages);
    EXPECT_EQ(m.kinds(), c.kinds);
    EXPECT_EQ(m.bits(), KeyModifiers(c.bits));
  }
}

}  // namespace key_translator_test
