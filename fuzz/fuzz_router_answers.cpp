// Everything a device on the LAN can send the router-mapping code: SSDP answers, HTTP
// answers (plain and chunked), device descriptions, SOAP answers and NAT-PMP answers.
// None may crash, read outside its input or produce a control URL on another host.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "link/src/portmap.h"

using namespace derurid;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView in(data, size);
  std::string text(reinterpret_cast<const char*>(data), size);
  const auto source = portmap::Ipv4(std::array<std::uint8_t, 4>{192, 168, 1, 1});

  if (auto loc = portmap::usable_location(in, source))
    if (portmap::url_ip(*loc) != source) std::abort();
  (void)portmap::ssdp_location(in);
  (void)portmap::parse_response(in);
  if (auto ctl = portmap::find_control(text, "http://192.168.1.1:5000/rootDesc.xml", source); ctl.ok())
    if (portmap::url_ip(ctl.value().control_url) != source) std::abort();
  (void)portmap::tag(text, "NewExternalIPAddress");
  (void)portmap::split_url(text);
  (void)portmap::url_ip(text);
  (void)portmap::natpmp_mapped_port(in);
  (void)portmap::natpmp_external(in);
  return 0;
}
