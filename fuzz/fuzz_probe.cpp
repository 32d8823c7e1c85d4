// Sorting and checking received datagrams as probes never reads outside them, and only a
// correctly authenticated probe passes the check.
#include <cstdint>
#include <cstdlib>

#include "link/src/probe.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace derurid;
  ByteView d(data, size);
  auto cls = probe::classify(d);
  auto id = probe::key_id(d);
  if (id.has_value() != (size == probe::kSize && cls == probe::Class::Probe)) std::abort();
  const probe::Key key{1, 2, 3};
  const probe::KeyId kid{0x0D, 0x51, 0x5A, 0x58};
  if (auto ok = probe::check(d, kid, key)) {
    auto again = probe::build(kid, key, ok->kind, ok->sequence);
    if (!std::equal(again.begin(), again.end(), d.begin())) std::abort();
  }
  return 0;
}
