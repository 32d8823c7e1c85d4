#pragma once
// Turns the local keyboard (HID usages going down and up) into key events for
// the host and into local commands, settling Mac and PC conventions when
// client and host differ: which host modifier each key becomes, lazy modifiers,
// chords rewritten for the other platform, and the Control+Alt shortcuts.
//
// One translator per session and mapping, used from the client's UI thread
// only. It remembers what it pressed on the host so key-ups match key-downs.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kit/input/ModifierKeys.h"
#include "kit/input/PlimCommand.h"
#include "kit/protocol/KeyEvent.h"

namespace zuzoze {

// What this build's client passes as `clientIsApple`. It runs on Linux, whose
// keyboards follow PC conventions: with `false`, a same-kind host (Windows,
// Linux) gets every key as itself, and a Mac host gets Control as Command and
// the PC chords as their Mac counterparts, so Control+C copies on every host.
inline constexpr bool clientIsAppleHere = false;

// The user's choice of how modifiers map when client and host platforms differ.
enum class KeyMapping { shortcuts, literal, position };
inline constexpr std::array<KeyMapping, 3> allKeyMappings{KeyMapping::shortcuts, KeyMapping::literal,
                                                          KeyMapping::position};
std::string_view rawValue(KeyMapping m);
std::optional<KeyMapping> keyMappingFromRaw(std::string_view raw);
void to_json(nlohmann::json& j, const KeyMapping& m);
void from_json(const nlohmann::json& j, KeyMapping& m);

// Control and Command (GUI) exchanged, on either side: what an older Windows
// host does itself on arrival, undone beforehand. Other usages stay.
int controlCommandSwapped(int usage);

// One key event for the host.
struct KeyOut {
  int usage = 0;
  bool down = false;
  KeyModifiers modifiers;
  bool operator==(const KeyOut&) const = default;
};

// One row of a chord table: `kinds` (Shift excluded) plus `key` becomes
// `hostModifiers` plus `hostKey` on the host.
struct KeyChord {
  std::uint8_t kinds = 0;
  int key = 0;
  ModifierKeys hostModifiers;
  int hostKey = 0;
  bool withShift = false;  // also applies with Shift held, which goes along
  bool operator==(const KeyChord&) const = default;

  static const std::array<KeyChord, 6> pcToMac;   // a PC client driving a Mac host
  static const std::array<KeyChord, 11> macToPC;  // a Mac client driving a PC host
};

class KeyTranslator {
 public:
  struct Result {
    std::vector<KeyOut> keys;  // in sending order
    std::optional<PlimCommand> command;
    bool operator==(const Result&) const = default;
  };

  // `hostPlatform` is the welcome's platform text (nothing before the welcome);
  // `hostKeys` whether the host offered the "hostKeys" feature.
  KeyTranslator(bool clientIsApple, std::optional<std::string_view> hostPlatform, bool hostKeys,
                KeyMapping mapping);

  Result key(int usage, bool down);
  // Keys to send before a mouse-button, wheel or scroll event: presses any lazy
  // modifier held.
  std::vector<KeyOut> beforePointer();
  // The wire modifiers of what is held on the host now.
  KeyModifiers modifiers() const { return wire(sent_); }
  bool anythingDown() const { return !keysDown_.empty() || !sent_.empty(); }
  // Releases everything held on the host and forgets every local key.
  std::vector<KeyOut> releaseAll();

  KeyMapping mapping() const { return mapping_; }
  bool crossing() const { return crossing_; }
  bool clientIsApple() const { return clientIsApple_; }
  bool hostIsApple() const { return hostIsApple_; }
  bool hostSwaps() const { return hostSwaps_; }

 private:
  struct Chord {
    std::uint8_t trigger;
    ModifierKeys hostModifiers;
    bool withShift;
  };
  struct Wanted {
    ModifierKeys now;
    ModifierKeys lazy;
  };

  Wanted desired() const;
  void sync(bool withAKey, std::vector<KeyOut>& out);
  void sendKey(int usage, bool down, std::vector<KeyOut>& out) const;
  const KeyChord* findChord(int usage) const;
  KeyModifiers wire(ModifierKeys held) const;

  KeyMapping mapping_;
  bool crossing_;
  bool clientIsApple_;
  bool hostIsApple_;
  bool hostSwaps_;
  ModifierKeys physical_;
  ModifierKeys sent_;  // as sent, before the host-swap exchange
  std::map<int, int> keysDown_;  // local usage -> host usage
  std::set<int> swallowed_;
  std::optional<Chord> chord_;
};

}  // namespace zuzoze
