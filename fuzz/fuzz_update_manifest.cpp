// The update manifest reader: any bytes give a manifest, no manifest or badManifest,
// and every manifest it gives keeps the rules its fields promise.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "kit/update/UpdateFeed.h"

using namespace zuzoze;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::optional<UpdateManifest> m;
  try {
    m = UpdateFeed::parse({data, size});
  } catch (const UpdateError& e) {
    if (e.kind() != UpdateError::Kind::badManifest) std::abort();
    return 0;
  }
  if (!m) return 0;
  if (m->version.empty() || m->build < 1) std::abort();
  for (const auto& [platform, a] : m->artifacts) {
    if (!UpdateFeed::isFileName(a.file) || a.size < 1 || a.sha256.size() != 64) std::abort();
    for (char c : a.sha256)
      if (!std::isxdigit(static_cast<unsigned char>(c)) || std::isupper(static_cast<unsigned char>(c))) std::abort();
    if (a.plist && !UpdateFeed::isFileName(*a.plist)) std::abort();
    if (UpdateFeed::offer(*m, platform, m->build - 1) != UpdateOffer{m->version, m->build, m->notes, a}) std::abort();
  }
  return 0;
}
