#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace zuzoze {

// One host window.
struct WindowInfo {
  std::uint64_t id = 0;
  std::string title;  // may be empty
  std::string app;
  std::optional<std::uint32_t> display;
  std::optional<bool> focused;
  std::optional<bool> minimized;

  // The name shown in lists: the title, or the application when untitled.
  const std::string& label() const { return title.empty() ? app : title; }

  bool operator==(const WindowInfo&) const = default;
};

// Body of "windows".
struct WindowList {
  std::vector<WindowInfo> windows;

  bool operator==(const WindowList&) const = default;
};

void to_json(nlohmann::json& j, const WindowInfo& w);
void from_json(const nlohmann::json& j, WindowInfo& w);
void to_json(nlohmann::json& j, const WindowList& l);
void from_json(const nlohmann::json& j, WindowList& l);

}  // namespace zuzoze
