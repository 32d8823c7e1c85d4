#pragma once
// The installed application is a relocatable bundle folder:
//   <bundle>/bin/vuzorud          the executable
//   <bundle>/lib/                 its libraries (found through the executable's run path)
//   <bundle>/bundle-info.json     {"identifier": …, "version": …, "build": …}, all texts
//   <bundle>/bundle-signature     the publisher's signature over the bundle's files
// A release artifact is an archive holding that folder.
#include <filesystem>
#include <optional>
#include <string>

namespace zuzoze {

// What a bundle says about itself; each value only when the file holds it as text.
struct BundleInfo {
  std::optional<std::string> identifier;
  std::optional<std::string> version;  // shown to the user: "1.4"
  std::optional<std::string> build;    // the build number as text: "57"
};

namespace AppBundle {

inline constexpr const char* infoFile = "bundle-info.json";
inline constexpr const char* executable = "bin/vuzorud";

// Whether `folder` is a bundle: a folder (not a link to one) holding the information file.
bool isBundle(const std::filesystem::path& folder);
// The information of a bundle; nothing when the file is missing, unreadable or not a
// JSON object.
std::optional<BundleInfo> readInfo(const std::filesystem::path& bundle);
// The bundle this process runs from, links resolved: the folder above the executable's
// "bin" folder when it is a bundle; nothing for a copy run from elsewhere (a build tree).
std::optional<std::filesystem::path> mainPath();
// The information of the main bundle; empty when there is none.
BundleInfo mainInfo();

}  // namespace AppBundle
}  // namespace zuzoze
