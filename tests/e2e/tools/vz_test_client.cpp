// A small client for end-to-end tests of the host: connects over the development link, or with
// a pairing link over the real transport (the kit's client link through the rendezvous service
// the link names, loopback paths allowed, a fresh identity that the host must approve), then
// follows commands on standard input and reports what arrives on standard output, one line each.
//
//   vz_test_client <vuzorud://dev?... or vuzorud://pair?... link> [--name N] [--hevc PATH]
//                  [--quiet-frames] [--hello WxH] [--report] [--sound PATH] [--force-relay]
//                  [--identity DIR]
//   vz_test_client saved --identity DIR [...]
//
// --hello sends a hello for a WxH view at once; --report sends a statistics report to the host
// every second, prints one "client:" line a second (with the longest wait between two decoded
// pictures that ended in that second or is still going on: a frozen picture) and leaves out
// the per-frame lines;
// --sound decodes the host's sound packets and appends their samples to PATH (16-bit,
// interleaved as sent) instead of printing them as datagrams. --identity keeps the device's
// identity (made on first use) and the host it paired with in DIR, so that a later run with
// the link "saved" comes back as the same device by that host alone.
//
// Commands (stdin):   send <json>           a control message, sent byte for byte
//                     datagram <hex>        datagram bytes
//                     probe <x> <y> <w> <h> mean Y, Cb, Cr of a rectangle of the newest picture
//                     mic <hz> <ms>         a sine of <hz> as the microphone for <ms>, paced as
//                                           recorded (20 ms Opus packets); "mic done" after it
//                     flood <s> <n> [<d>]   for <s> seconds, <n> malformed control messages and <d>
//                                           (or <n>) malformed datagrams a second, paced every 10 ms;
//                                           "flood done <controls> <datagrams>" after it
//                     close                 closes the session
// Reports (stdout):   connected <peer name>
//                     control <json>
//                     frame <number> <keyframe 0|1> <width> <height> <capture time> <bytes>
//                     decoded <number> <capture-to-decoded microseconds> <decode microseconds>
//                     undecodable <number>
//                     datagram <hex>
//                     sound <first packet's channels>  (once, with --sound)
//                     probe <Y> <Cb> <Cr>     (or "probe none")
//                     closed <reason>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kit/link/LinkError.h"
#include "kit/link/LinkRecords.h"
#include "kit/link/tcp/DevPairLink.h"
#include "kit/link/tcp/TCPClientLink.h"
#include "kit/media/OpusCodec.h"
#include "kit/media/SoundPacket.h"
#include "kit/media/VideoFrame.h"
#include "kit/media/WallClock.h"
#include "kit/protocol/ControlMessage.h"
#include "platform/VideoDecoder.h"
#include "tests/support/Hex.h"
#ifdef VZ_REAL_TRANSPORT
#include "link-bindings/DerUrid/DerUrid.h"
#include "link-bindings/ZuzOzeLink/KuvClientLink.h"
#endif

using namespace zuzoze;
using vztest::hex;
using vztest::unhex;

namespace {

std::mutex outLock;
void say(const std::string& line) {
  std::lock_guard g(outLock);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

struct Decoder {
  std::unique_ptr<VideoDecoderFactory> factory = platform::makeHevcDecoderFactory();
  std::unique_ptr<VideoDecoder> decoder;
  std::optional<VideoFormatDescription> format;
  std::mutex lock;
  std::shared_ptr<const DecodedPicture> newest;
  std::ofstream hevc;
  bool quiet = false;
  struct Second {
    int frames = 0;
    double decodeMs = 0;  // mean
    double ageMs = 0;     // mean
    double longestGapMs = 0;
  };
  int frames = 0;
  double decodeTotal = 0, ageTotal = 0;
  std::optional<std::chrono::steady_clock::time_point> lastDecoded;
  double longestGapMs = 0;
  Second takeSecond() {
    std::lock_guard g(lock);
    Second s{frames, frames ? decodeTotal / frames : 0, frames ? ageTotal / frames : 0, longestGapMs};
    if (lastDecoded)
      s.longestGapMs = std::max(
          s.longestGapMs, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - *lastDecoded).count());
    frames = 0;
    decodeTotal = ageTotal = longestGapMs = 0;
    return s;
  }

  void take(const VideoFrame& frame) {
    if (hevc.is_open()) {
      static const std::uint8_t start[4] = {0, 0, 0, 1};
      for (const auto& ps : frame.parameterSets) {
        hevc.write(reinterpret_cast<const char*>(start), 4);
        hevc.write(reinterpret_cast<const char*>(ps.data()), static_cast<std::streamsize>(ps.size()));
      }
      for (std::size_t i = 0; i + 4 <= frame.accessUnit.size();) {
        const std::size_t n = (std::size_t(frame.accessUnit[i]) << 24) | (std::size_t(frame.accessUnit[i + 1]) << 16) |
                              (std::size_t(frame.accessUnit[i + 2]) << 8) | frame.accessUnit[i + 3];
        i += 4;
        if (i + n > frame.accessUnit.size()) break;
        hevc.write(reinterpret_cast<const char*>(start), 4);
        hevc.write(reinterpret_cast<const char*>(frame.accessUnit.data() + i), static_cast<std::streamsize>(n));
        i += n;
      }
      hevc.flush();
    }
    if (!frame.parameterSets.empty()) {
      auto described = factory->describe(frame.parameterSets);
      if (described && (!format || !(*format == *described))) {
        format = described;
        decoder = factory->create(*described, PictureFormat::yuv420p).decoder;
      }
    }
    if (!decoder) return say("undecodable " + std::to_string(frame.frameNumber));
    const auto started = WallClock::nowMicros();
    auto result = decoder->decode(frame.accessUnit);
    const auto finished = WallClock::nowMicros();
    if (result.status != DecodeStatus::ok || !result.picture) return say("undecodable " + std::to_string(frame.frameNumber));
    {
      std::lock_guard g(lock);
      newest = result.picture;
      const auto now = std::chrono::steady_clock::now();
      if (lastDecoded)
        longestGapMs = std::max(longestGapMs, std::chrono::duration<double, std::milli>(now - *lastDecoded).count());
      lastDecoded = now;
      ++frames;
      decodeTotal += (finished - started) / 1000.0;
      ageTotal += (finished - frame.captureTime) / 1000.0;
    }
    if (!quiet)
      say("decoded " + std::to_string(frame.frameNumber) + " " + std::to_string(finished - frame.captureTime) + " " +
          std::to_string(finished - started));
  }

  void probe(int x, int y, int w, int h) {
    std::shared_ptr<const DecodedPicture> p;
    {
      std::lock_guard g(lock);
      p = newest;
    }
    if (!p || w <= 0 || h <= 0) return say("probe none");
    double sum[3] = {0, 0, 0};
    int count[3] = {0, 0, 0};
    for (int yy = y; yy < y + h && yy < p->height; ++yy)
      for (int xx = x; xx < x + w && xx < p->width; ++xx) {
        sum[0] += p->sample(0, xx, yy);
        ++count[0];
        if ((xx % 2) == 0 && (yy % 2) == 0) {
          sum[1] += p->sample(1, xx / 2, yy / 2);
          sum[2] += p->sample(2, xx / 2, yy / 2);
          ++count[1];
          ++count[2];
        }
      }
    if (!count[0] || !count[1]) return say("probe none");
    char buf[128];
    std::snprintf(buf, sizeof buf, "probe %.1f %.1f %.1f", sum[0] / count[0], sum[1] / count[1], sum[2] / count[2]);
    say(buf);
  }
};

// The host's sound, decoded into a file of samples.
struct SoundSink {
  std::ofstream out;
  std::optional<OpusDecoder> decoder;
  std::optional<std::uint16_t> last;

  bool take(const Bytes& bytes) {
    if (!out.is_open()) return false;
    auto packet = SoundPacket::decode(bytes);
    if (!packet || packet->source != SoundPacket::Source::computer) return false;
    if (!decoder) {
      decoder.emplace(packet->channels);
      say("sound " + std::to_string(packet->channels));
    }
    if (packet->channels != decoder->channels()) return true;
    if (last) {
      const std::uint16_t gap = packet->sequence - *last;
      if (gap == 0 || gap > 32768) return true;  // repeated or late
      // A lost packet becomes one frame of silence, so the samples keep their timing.
      for (int i = 1; i < gap && i <= 50; ++i) write(decoder->decode(std::nullopt));
    }
    last = packet->sequence;
    write(decoder->decode(packet->packet));
    return true;
  }
  void write(const std::optional<Samples>& samples) {
    if (!samples) return;
    out.write(reinterpret_cast<const char*>(samples->data()), static_cast<std::streamsize>(samples->size() * 2));
    out.flush();
  }
};

// Control messages and datagrams no host should take: broken JSON, wrong types and fields,
// messages only a host sends, deep nesting, bytes that are not text, datagrams of every
// unknown or cut-short shape.
std::vector<Bytes> malformedControls() {
  std::vector<std::string> texts{"{not json",
                                 "",
                                 "null",
                                 "[]",
                                 "\"text\"",
                                 "{\"t\":\"teleport\",\"b\":{}}",
                                 "{\"t\":\"key\"}",
                                 "{\"t\":\"key\",\"b\":{\"usage\":\"x\",\"down\":1}}",
                                 "{\"t\":7,\"b\":null}",
                                 "{\"t\":\"gamepad\",\"b\":{\"id\":0,\"connected\":true}}",
                                 "{\"t\":\"welcome\",\"b\":{}}",
                                 "\xff\xfe\x00\x01"};
  texts.push_back(std::string(4000, '[') + std::string(4000, ']'));
  std::vector<Bytes> out;
  for (const auto& t : texts) out.emplace_back(t.begin(), t.end());
  return out;
}

std::vector<Bytes> malformedDatagrams() {
  std::vector<Bytes> out{{}, {0x00}, {0xff}, {0x01, 0xff, 0xff}, {0x09, 0x00}, {0x02, 0x00, 0x01, 0xff, 0xff, 0xff, 0xff}};
  for (std::uint8_t kind = 0; kind < 32; ++kind) out.push_back(Bytes{kind, 0x00, 0x01});
  Bytes big(1100);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 131 + 7);
  out.push_back(big);
  return out;
}

void flood(const std::shared_ptr<LinkSession>& session, double seconds, int controlsPerSecond,
           int datagramsPerSecond) {
  const auto controls = malformedControls();
  const auto datagrams = malformedDatagrams();
  long sentControls = 0, sentDatagrams = 0;
  auto next = std::chrono::steady_clock::now();
  for (int tick = 0; tick < static_cast<int>(seconds * 100); ++tick) {
    for (int i = 0; i < controlsPerSecond / 100; ++i)
      session->sendControl(controls[static_cast<std::size_t>(sentControls++) % controls.size()]);
    for (int i = 0; i < datagramsPerSecond / 100; ++i)
      session->sendDatagram(datagrams[static_cast<std::size_t>(sentDatagrams++) % datagrams.size()]);
    next += std::chrono::milliseconds(10);
    std::this_thread::sleep_until(next);
  }
  say("flood done " + std::to_string(sentControls) + " " + std::to_string(sentDatagrams));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: vz_test_client <link> [--name N] [--hevc PATH] [--quiet-frames]\n");
    return 2;
  }
  std::string name = "test client";
  std::string hevcPath;
  bool quietFrames = false;
  bool report = false;
  std::string helloSize;
  std::string soundPath;
  bool forceRelay = false;
  std::string identityDir;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--name" && i + 1 < argc) name = argv[++i];
    else if (a == "--hevc" && i + 1 < argc) hevcPath = argv[++i];
    else if (a == "--quiet-frames") quietFrames = true;
    else if (a == "--hello" && i + 1 < argc) helloSize = argv[++i];
    else if (a == "--report") report = true;
    else if (a == "--sound" && i + 1 < argc) soundPath = argv[++i];
    else if (a == "--force-relay") forceRelay = true;
    else if (a == "--identity" && i + 1 < argc) identityDir = argv[++i];
  }
  if (report) quietFrames = true;
  const std::string link = argv[1];
  std::unique_ptr<ClientLink> client;
  std::optional<SavedHost> host;
  if (auto dev = DevPairLink::parse(link)) {
    client = std::make_unique<TCPClientLink>(name, TCPLinkOptions{64 << 20, 1.0, 10.0});
    host = TCPClientLink::savedHost(*dev);
  }
#ifdef VZ_REAL_TRANSPORT
  const std::string savedPath = identityDir + "/host.json";
  if (link.starts_with("vuzorud://pair?") || (link == "saved" && !identityDir.empty())) {
    Bytes secret;
    if (!identityDir.empty()) {
      std::ifstream in(identityDir + "/identity.bin", std::ios::binary);
      secret.assign(std::istreambuf_iterator<char>(in), {});
    }
    if (secret.empty()) {
      secret = DerUrid::generateIdentity().secret;
      if (!identityDir.empty())
        std::ofstream(identityDir + "/identity.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(secret.data()), static_cast<std::streamsize>(secret.size()));
    }
    client = std::make_unique<KuvClientLink>(name, secret, true, forceRelay, 30);
    if (link == "saved") {
      std::ifstream in(savedPath);
      try {
        host = Json::parse(in).get<SavedHost>();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "no saved host in %s: %s\n", savedPath.c_str(), e.what());
        return 2;
      }
    }
  }
#endif
  if (!client) {
    std::fprintf(stderr, "not a link this client speaks: %s\n", argv[1]);
    return 2;
  }
  std::shared_ptr<LinkSession> session;
  try {
    if (!host) {
      host = client->pair(link).get();  // the pairing's session is the first connect's
      if (!identityDir.empty()) std::ofstream(identityDir + "/host.json") << Json(*host).dump();
    }
    session = client->connect(*host).get();
  } catch (const LinkError& e) {
    std::fprintf(stderr, "connect: %s\n", e.description().c_str());
    return 1;
  }
  say("connected " + session->peerName());

  Decoder decoder;
  decoder.quiet = report;
  if (!hevcPath.empty()) decoder.hevc.open(hevcPath, std::ios::binary);
  SoundSink sound;
  if (!soundPath.empty()) sound.out.open(soundPath, std::ios::binary);
  if (!helloSize.empty()) {
    int w = 1920, h = 1080;
    std::sscanf(helloSize.c_str(), "%dx%d", &w, &h);
    session->sendControl(ControlMessage::hello(ClientHello(1, name, Viewport{w, h, 1.0, "window"}, {"hevc"},
                                                           {"displays", "mouse", "clipboard", "frameRate", "quality"},
                                                           std::string("linux")))
                             .encoded());
  }
  std::thread reporter;
  std::atomic<bool> done{false};
  if (report) {
    reporter = std::thread([&] {
      while (!done) {
        for (int i = 0; i < 10 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        auto r = decoder.takeSecond();
        if (done) break;
        StatsReport stats;
        stats.fps = r.frames;
        stats.codecMs = r.decodeMs;
        stats.frameAgeMs = r.ageMs;
        session->sendControl(ControlMessage::stats(stats).encoded());
        char line[200];
        std::snprintf(line, sizeof line,
                      "client: %d frames decoded, decode %.1f ms, capture to decoded %.1f ms, longest gap %.0f ms",
                      r.frames, r.decodeMs, r.ageMs, r.longestGapMs);
        say(line);
      }
    });
  }

  std::thread commands([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      std::istringstream in(line);
      std::string verb;
      in >> verb;
      if (verb == "send") {
        std::string rest = line.size() > 5 ? line.substr(5) : "";
        session->sendControl(Bytes(rest.begin(), rest.end()));
      } else if (verb == "datagram") {
        std::string h;
        in >> h;
        session->sendDatagram(unhex(h));
      } else if (verb == "probe") {
        int x, y, w, h;
        in >> x >> y >> w >> h;
        decoder.probe(x, y, w, h);
      } else if (verb == "mic") {
        double hz = 440;
        int ms = 1000;
        in >> hz >> ms;
        std::thread([session, hz, ms] {
          OpusEncoder encoder(1, SoundFormat::micBitrate);
          std::uint16_t sequence = 0;
          long n = 0;
          auto next = std::chrono::steady_clock::now();
          for (int f = 0; f < ms / 20; ++f) {
            Samples frame(SoundFormat::frameSamples);
            for (auto& v : frame) v = int16Samples(0.5f * float(std::sin(2 * M_PI * hz * double(n++) / SoundFormat::sampleRate)));
            if (auto packet = encoder.encode(frame))
              session->sendDatagram(SoundPacket{SoundPacket::Source::microphone, sequence++, 1, *packet}.encoded());
            next += std::chrono::milliseconds(20);
            std::this_thread::sleep_until(next);
          }
          say("mic done");
        }).detach();
      } else if (verb == "flood") {
        double seconds = 10;
        int controls = 10000, datagrams = -1;
        in >> seconds >> controls >> datagrams;
        if (datagrams < 0) datagrams = controls;
        std::thread([session, seconds, controls, datagrams] { flood(session, seconds, controls, datagrams); }).detach();
      } else if (verb == "close") {
        session->close();
      }
    }
  });
  commands.detach();

  auto events = session->events();
  while (auto event = events->next()) {
    if (auto* c = event->as<LinkEvent::Control>()) {
      say("control " + std::string(c->bytes.begin(), c->bytes.end()));
    } else if (auto* v = event->as<LinkEvent::VideoFrame>()) {
      VideoFrame frame;
      try {
        frame = VideoFrame::decode(v->bytes);
      } catch (const std::exception&) {
        say("undecodable frame bytes");
        continue;
      }
      if (!quietFrames)
        say("frame " + std::to_string(frame.frameNumber) + " " + (frame.isKeyframe() ? "1" : "0") + " " +
            std::to_string(frame.width) + " " + std::to_string(frame.height) + " " + std::to_string(frame.captureTime) +
            " " + std::to_string(v->bytes.size()));
      decoder.take(frame);
    } else if (auto* d = event->as<LinkEvent::Datagram>()) {
      if (!sound.take(d->bytes)) say("datagram " + hex(d->bytes));
    } else if (auto* closed = event->as<LinkEvent::Closed>()) {
      say("closed " + closed->reason);
    }
  }
  done = true;
  if (reporter.joinable()) reporter.join();
  return 0;
}
