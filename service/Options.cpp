#include "service/Options.h"

#include <boost/asio/ip/address.hpp>

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace vzsvc {
namespace {

template <class T>
bool parse_number(const std::string& s, T& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

bool parse_positive(const std::string& s, double& out) {
  char* end = nullptr;
  out = std::strtod(s.c_str(), &end);
  return !s.empty() && end == s.c_str() + s.size() && std::isfinite(out) && out > 0;
}

// "host:port", "[v6]:port" or ":port".
bool parse_listen(const std::string& s, std::string& host, std::uint16_t& port) {
  auto colon = s.rfind(':');
  if (colon == std::string::npos) return false;
  std::string h = s.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h.empty()) h = "127.0.0.1";
  boost::system::error_code ec;
  boost::asio::ip::make_address(h, ec);
  if (ec) return false;
  host = h;
  return parse_number(s.substr(colon + 1), port);
}

}  // namespace

std::string usage() {
  return "usage: vuzorud-service [options]\n"
         "  --help, -h                  print this text and exit\n"
         "  --version                   print the version and exit\n"
         "  --listen ADDR:PORT          address to listen on (default 127.0.0.1:8080; port 0 picks one)\n"
         "  --cert FILE --key FILE      serve wss:// with this PEM certificate chain and key;\n"
         "                              without them only ws:// on a loopback address is served\n"
         "  --prefix /PATH              path prefix before /v1/rooms/ (default none)\n"
         "  --room-size N               joiners per room (16)\n"
         "  --max-rooms N               rooms in all (10000)\n"
         "  --rooms-per-address N       rooms one address may hold (8)\n"
         "  --joins-per-address N       join sockets one address may hold (32)\n"
         "  --attempt-rate R            upgrade attempts per second and address (1)\n"
         "  --attempt-burst N           attempts an address may make at once (30)\n"
         "  --clock-window SECONDS      host authorization clock tolerance (120)\n"
         "  --idle-timeout SECONDS      evict sockets silent this long (60)\n"
         "  --max-message BYTES         largest web-socket message (65540)\n"
         "  --max-queued BYTES          unsent bytes per socket before relay frames are dropped\n"
         "                              and a text or ping evicts it (8388608); a ping is answered\n"
         "                              only once earlier output is written, the latest ping only\n"
         "  --handshakes-per-address N  unfinished handshakes (TLS and upgrade) one address may\n"
         "                              have open at once; a new one cuts its oldest (32)\n"
         "  --max-handshakes N          unfinished handshakes in all; a new one cuts the oldest (4096)\n"
         "  --trust-forwarded           behind a proxy on loopback: count addresses by X-Real-IP\n";
}

ParsedOptions parse_options(const std::vector<std::string>& args) {
  Options o;
  auto fail = [](std::string msg) {
    ParsedOptions p;
    p.message = std::move(msg) + "\n" + usage();
    p.exit_code = 2;
    return p;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") {
      ParsedOptions p;
      p.message = usage();
      return p;
    }
    if (a == "--version") {
      ParsedOptions p;
      p.message = std::string("vuzorud-service ") + VZ_VERSION + "\n";
      return p;
    }
    if (a == "--trust-forwarded") {
      o.trust_forwarded = true;
      continue;
    }
    if (i + 1 >= args.size()) return fail("missing value after " + a);
    const std::string& v = args[++i];
    bool ok = true;
    if (a == "--listen") ok = parse_listen(v, o.listen_host, o.listen_port);
    else if (a == "--cert") o.cert_file = v;
    else if (a == "--key") o.key_file = v;
    else if (a == "--prefix") {
      o.prefix = v;
      while (!o.prefix.empty() && o.prefix.back() == '/') o.prefix.pop_back();
      ok = o.prefix.empty() || (o.prefix[0] == '/' && o.prefix.find_first_of("?#") == std::string::npos);
    } else if (a == "--room-size") ok = parse_number(v, o.room_size) && o.room_size > 0;
    else if (a == "--max-rooms") ok = parse_number(v, o.max_rooms) && o.max_rooms > 0;
    else if (a == "--rooms-per-address") ok = parse_number(v, o.rooms_per_address) && o.rooms_per_address > 0;
    else if (a == "--joins-per-address") ok = parse_number(v, o.joins_per_address) && o.joins_per_address > 0;
    else if (a == "--attempt-rate") ok = parse_positive(v, o.attempts_per_second);
    else if (a == "--attempt-burst") ok = parse_positive(v, o.attempt_burst) && o.attempt_burst >= 1;
    else if (a == "--clock-window") ok = parse_number(v, o.clock_window_s);
    else if (a == "--idle-timeout") ok = parse_number(v, o.idle_timeout_s) && o.idle_timeout_s > 0;
    else if (a == "--max-message") ok = parse_number(v, o.max_message) && o.max_message >= 1024;
    else if (a == "--handshakes-per-address")
      ok = parse_number(v, o.handshakes_per_address) && o.handshakes_per_address > 0;
    else if (a == "--max-handshakes") ok = parse_number(v, o.max_handshakes) && o.max_handshakes > 0;
    else if (a == "--max-queued") ok = parse_number(v, o.max_queued_bytes) && o.max_queued_bytes >= 4096;
    else return fail("unknown option " + a);
    if (!ok) return fail("bad value for " + a + ": " + v);
  }
  if (o.cert_file.empty() != o.key_file.empty()) return fail("--cert and --key go together");
  if (o.cert_file.empty()) {
    auto addr = boost::asio::ip::make_address(o.listen_host);
    if (!addr.is_loopback())
      return fail("plain ws:// is served only on a loopback address; give --cert and --key for wss://");
  }
  ParsedOptions p;
  p.options = o;
  return p;
}

}  // namespace vzsvc
