// Pairing links come from QR codes and pasted text: any bytes read without crashing, and
// whatever reads writes back to a link that reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "link/src/pairing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto link = derurid::pairing::PairLink::parse(text);
  if (!link.ok()) return 0;
  auto again = derurid::pairing::PairLink::parse(link->to_link());
  if (!again.ok() || again->host_id != link->host_id || again->secret != link->secret ||
      again->service_url != link->service_url || again->host_name != link->host_name)
    std::abort();
  return 0;
}
