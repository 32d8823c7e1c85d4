#include "kit/update/AppBundle.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

namespace zuzoze::AppBundle {

namespace fs = std::filesystem;

bool isBundle(const fs::path& folder) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(folder, ec)) && fs::is_regular_file(folder / infoFile, ec);
}

std::optional<BundleInfo> readInfo(const fs::path& bundle) {
  std::ifstream in(bundle / infoFile, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  const auto json = nlohmann::json::parse(text.str(), nullptr, false);
  if (!json.is_object()) return std::nullopt;
  const auto textOf = [&](const char* key) -> std::optional<std::string> {
    const auto it = json.find(key);
    if (it == json.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  return BundleInfo{textOf("identifier"), textOf("version"), textOf("build")};
}

std::optional<fs::path> mainPath() {
  std::error_code ec;
  const fs::path exe = fs::canonical("/proc/self/exe", ec);
  if (ec || exe.parent_path().filename() != "bin") return std::nullopt;
  fs::path bundle = exe.parent_path().parent_path();
  if (!isBundle(bundle)) return std::nullopt;
  return bundle;
}

BundleInfo mainInfo() {
  const auto path = mainPath();
  if (!path) return {};
  return readInfo(*path).value_or(BundleInfo{});
}

}  // namespace zuzoze::AppBundle
