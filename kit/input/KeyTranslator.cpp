#include "kit/input/KeyTranslator.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "kit/input/DesktopKeys.h"

namespace zuzoze {

int controlCommandSwapped(int usage) {
  switch (usage) {
    case 224: return 227;
    case 227: return 224;
    case 228: return 231;
    case 231: return 228;
    default: return usage;
  }
}

std::string_view rawValue(KeyMapping m) {
  switch (m) {
    case KeyMapping::shortcuts: return "shortcuts";
    case KeyMapping::literal: return "literal";
    case KeyMapping::position: return "position";
  }
  return "shortcuts";
}

std::optional<KeyMapping> keyMappingFromRaw(std::string_view raw) {
  for (auto m : allKeyMappings) {
    if (rawValue(m) == raw) return m;
  }
  return std::nullopt;
}

void to_json(nlohmann::json& j, const KeyMapping& m) { j = std::string(rawValue(m)); }

void from_json(const nlohmann::json& j, KeyMapping& m) {
  auto parsed = keyMappingFromRaw(j.get<std::string>());
  if (!parsed) throw nlohmann::json::other_error::create(501, "unknown key mapping", &j);
  m = *parsed;
}

namespace {

constexpr std::uint8_t kControl = ModifierKeys::kindControl;
constexpr std::uint8_t kAlt = ModifierKeys::kindAlt;
constexpr std::uint8_t kGUI = ModifierKeys::kindGUI;
const ModifierKeys leftControl = ModifierKeys::of(HIDUsage::leftControl);
const ModifierKeys leftOption = ModifierKeys::of(HIDUsage::leftOption);
const ModifierKeys leftCommand = ModifierKeys::of(HIDUsage::leftCommand);
const ModifierKeys shiftKeys = ModifierKeys::of(HIDUsage::leftShift) | ModifierKeys::of(HIDUsage::rightShift);
constexpr std::uint8_t rightOptionBit = 1u << (HIDUsage::rightOption - 224);

ModifierKeys swapped(ModifierKeys keys) {
  ModifierKeys out;
  for (int u : keys.usages()) out.insert(ModifierKeys::of(controlCommandSwapped(u)));
  return out;
}

struct HostModifier {
  int usage;
  bool lazyCandidate;
};

HostModifier hostModifier(KeyMapping mapping, bool crossing, int u) {
  if (crossing && mapping == KeyMapping::shortcuts) {
    switch (u) {
      case 224: return {227, true};
      case 228: return {231, true};
      case 227: return {224, false};
      case 231: return {228, false};
      case 226:
      case 230: return {u, true};
      default: break;
    }
  } else if (crossing && mapping == KeyMapping::position) {
    switch (u) {
      case 226: return {227, true};
      case 230: return {231, true};
      case 227: return {226, false};
      case 231: return {230, false};
      default: break;
    }
  }
  return {u, false};
}

}  // namespace

const std::array<KeyChord, 6> KeyChord::pcToMac{{
    {kAlt, 43, leftCommand, 43, true},      // Alt+Tab: Command+Tab
    {kAlt, 61, leftCommand, 20, false},     // Alt+F4: Command+Q
    {kControl, 80, leftOption, 80, true},   // word left
    {kControl, 79, leftOption, 79, true},   // word right
    {kControl, 42, leftOption, 42, false},  // delete word backward
    {kControl, 76, leftOption, 76, false},  // delete word forward
}};

const std::array<KeyChord, 11> KeyChord::macToPC{{
    {kGUI, 43, leftOption, 43, true},       // Command+Tab: Alt+Tab
    {kGUI, 20, leftOption, 61, false},      // Command+Q: Alt+F4
    {kAlt, 80, leftControl, 80, true},      // word left
    {kAlt, 79, leftControl, 79, true},      // word right
    {kAlt, 42, leftControl, 42, false},     // delete word backward
    {kAlt, 76, leftControl, 76, false},     // delete word forward
    {kGUI, 80, ModifierKeys{}, 74, true},   // line start: Home
    {kGUI, 79, ModifierKeys{}, 77, true},   // line end: End
    {kGUI, 82, leftControl, 74, true},      // document start
    {kGUI, 81, leftControl, 77, true},      // document end
    {kGUI, 44, ModifierKeys{}, 227, false}, // Command+Space taps the Windows key
}};

KeyTranslator::KeyTranslator(bool clientIsApple, std::optional<std::string_view> hostPlatform, bool hostKeys,
                             KeyMapping mapping)
    : mapping_(mapping),
      clientIsApple_(clientIsApple),
      hostIsApple_(!(hostPlatform == "windows" || hostPlatform == "linux")),
      hostSwaps_(hostPlatform == "windows" && clientIsApple && !hostKeys) {
  crossing_ = clientIsApple_ != hostIsApple_;
}

KeyModifiers KeyTranslator::wire(ModifierKeys held) const { return (hostSwaps_ ? swapped(held) : held).bits(); }

KeyTranslator::Wanted KeyTranslator::desired() const {
  if (chord_) {
    ModifierKeys now = chord_->hostModifiers;
    if (chord_->withShift) now |= physical_ & shiftKeys;
    return {now, {}};
  }
  // Lazy modifiers press on the host only with a key or a click: a Mac user's
  // Option or Control alone would otherwise open menus on a PC host.
  const bool lazyAllowed = clientIsApple_ && crossing_ && !hostIsApple_;
  Wanted w;
  for (int u : physical_.usages()) {
    const auto h = hostModifier(mapping_, crossing_, u);
    (h.lazyCandidate && lazyAllowed ? w.lazy : w.now).insert(ModifierKeys::of(h.usage));
  }
  return w;
}

void KeyTranslator::sync(bool withAKey, std::vector<KeyOut>& out) {
  const Wanted w = desired();
  const ModifierKeys target = w.now | (withAKey ? w.lazy : (w.lazy & sent_));
  for (int u : (sent_ - target).usages()) {
    sent_.remove(ModifierKeys::of(u));
    sendKey(u, false, out);
  }
  for (int u : (target - sent_).usages()) {
    sent_.insert(ModifierKeys::of(u));
    sendKey(u, true, out);
  }
}

void KeyTranslator::sendKey(int usage, bool down, std::vector<KeyOut>& out) const {
  out.push_back({hostSwaps_ ? controlCommandSwapped(usage) : usage, down, wire(sent_)});
}

const KeyChord* KeyTranslator::findChord(int usage) const {
  if (mapping_ != KeyMapping::shortcuts || !crossing_) return nullptr;
  const std::uint8_t kinds = physical_.kinds() & static_cast<std::uint8_t>(~ModifierKeys::kindShift);
  const bool shiftHeld = !(physical_ & shiftKeys).empty();
  auto match = [&](const KeyChord& row) {
    return row.kinds == kinds && row.key == usage && (row.withShift || !shiftHeld);
  };
  if (clientIsApple_) {
    auto it = std::find_if(KeyChord::macToPC.begin(), KeyChord::macToPC.end(), match);
    return it == KeyChord::macToPC.end() ? nullptr : &*it;
  }
  auto it = std::find_if(KeyChord::pcToMac.begin(), KeyChord::pcToMac.end(), match);
  return it == KeyChord::pcToMac.end() ? nullptr : &*it;
}

KeyTranslator::Result KeyTranslator::key(int usage, bool down) {
  Result r;
  if (HIDUsage::isModifier(usage)) {
    if (down) {
      physical_.insert(ModifierKeys::of(usage));
    } else {
      physical_.remove(ModifierKeys::of(usage));
    }
    if (chord_ && (chord_->trigger & physical_.kinds()) != chord_->trigger) chord_.reset();
    sync(false, r.keys);
    return r;
  }
  if (!down) {
    if (swallowed_.erase(usage)) return r;
    auto it = keysDown_.find(usage);
    if (it == keysDown_.end()) return r;
    const int hostKey = it->second;
    keysDown_.erase(it);
    // The chord stays in force until its modifiers are released.
    sendKey(hostKey, false, r.keys);
    return r;
  }
  if (auto it = keysDown_.find(usage); it != keysDown_.end()) {
    sendKey(it->second, true, r.keys);  // local auto-repeat
    return r;
  }
  if (swallowed_.count(usage)) return r;
  if (auto command = DesktopKeys::localCommand(physical_.kinds(), (physical_.rawValue & rightOptionBit) != 0, usage)) {
    swallowed_.insert(usage);
    r.command = command;
    return r;
  }
  int hostKey = usage;
  if (const KeyChord* row = findChord(usage)) {
    chord_ = Chord{row->kinds, row->hostModifiers, row->withShift};
    hostKey = row->hostKey;
  } else {
    chord_.reset();
  }
  sync(true, r.keys);
  sendKey(hostKey, true, r.keys);
  keysDown_[usage] = hostKey;
  return r;
}

std::vector<KeyOut> KeyTranslator::beforePointer() {
  std::vector<KeyOut> out;
  sync(true, out);
  return out;
}

std::vector<KeyOut> KeyTranslator::releaseAll() {
  std::vector<KeyOut> out;
  std::vector<int> hostKeys;
  for (const auto& [local, host] : keysDown_) hostKeys.push_back(host);
  std::sort(hostKeys.begin(), hostKeys.end());
  for (int h : hostKeys) sendKey(h, false, out);
  keysDown_.clear();
  physical_ = {};
  swallowed_.clear();
  chord_.reset();
  sync(false, out);
  return out;
}

}  // namespace zuzoze
