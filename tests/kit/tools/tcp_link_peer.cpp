// A development-link host in a process of its own, for the two-process test.
// Prints its link text, takes one session and echoes every control message,
// video frame and datagram. A control message "bye" makes it close the session.
// When the session ends it prints "closed: <reason>" and "stats: <rtt> <sent> <received>".
#include <cstdio>
#include <string>

#include "kit/link/tcp/TCPHostLink.h"

using namespace zuzoze;

int main(int argc, char** argv) {
  const std::string name = argc > 1 ? argv[1] : "Peer";
  auto host = TCPHostLink::make(name, 0, std::nullopt, std::nullopt, {1 << 24, 0.05, 5.0});
  host->start().get();
  std::printf("%s\n", host->beginPairing().get().c_str());
  std::fflush(stdout);
  auto session = host->sessions()->next();
  if (!session) return 1;
  auto& s = **session;
  while (auto event = s.events()->next()) {
    if (auto* c = event->as<LinkEvent::Control>()) {
      if (c->bytes == toBytes("bye"))
        s.close();
      else
        s.sendControl(c->bytes).get();
    } else if (auto* v = event->as<LinkEvent::VideoFrame>()) {
      s.sendVideoFrame(v->bytes, v->isKeyframe);
    } else if (auto* d = event->as<LinkEvent::Datagram>()) {
      s.sendDatagram(d->bytes);
    } else if (auto* closed = event->as<LinkEvent::Closed>()) {
      const auto st = s.stats();
      std::printf("closed: %s\nstats: %s %llu %llu\n", closed->reason.c_str(), st.rttMs ? "rtt" : "none",
                  static_cast<unsigned long long>(st.bytesSent), static_cast<unsigned long long>(st.bytesReceived));
    }
  }
  host->stop();
  return 0;
}
