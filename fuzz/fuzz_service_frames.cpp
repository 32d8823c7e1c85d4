// The service's frame reader and message assembly: whatever a client sends, in whatever pieces
// it arrives, reading stays in bounds, gives the same steps as reading it all at once, keeps
// messages within the limit and texts in UTF-8, and reads nothing after a failure.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/Utf8.h"
#include "service/Frames.h"

namespace {

constexpr std::size_t kMaxMessage = 4096;

// Every step as one text; `cuts` splits the input into pieces delivered one after another, as
// the service gets them from its reads.
std::vector<std::string> read_pieces(std::string bytes, const std::vector<std::size_t>& cuts) {
  namespace frames = vzsvc::frames;
  frames::Reader reader(kMaxMessage);
  std::vector<std::string> steps;
  std::string held;
  std::size_t from = 0;
  bool failed = false;
  for (std::size_t c = 0; c <= cuts.size() && !failed; ++c) {
    const std::size_t to = c < cuts.size() ? std::min(bytes.size(), cuts[c]) : bytes.size();
    if (to < from) continue;
    held.append(bytes, from, to - from);
    from = to;
    std::size_t at = 0;
    while (at < held.size() && !failed) {
      frames::Event ev;
      const std::size_t used = reader.next(held.data() + at, held.size() - at, ev);
      if (used == 0) break;
      if (used > held.size() - at) std::abort();
      at += used;
      switch (ev.kind) {
        case frames::Event::Message:
          if (ev.data.size() > kMaxMessage) std::abort();
          if (ev.opcode == frames::Text && !base::validUtf8(ev.data)) std::abort();
          if (ev.opcode != frames::Text && ev.opcode != frames::Binary) std::abort();
          steps.push_back(std::to_string(ev.opcode) + ":" + std::string(ev.data));
          break;
        case frames::Event::Ping:
        case frames::Event::Pong:
          if (ev.data.size() > 125) std::abort();
          steps.push_back("control:" + std::string(ev.data));
          break;
        case frames::Event::Close:
          if (ev.code != 0 && !frames::sendable_close_code(ev.code)) std::abort();
          steps.push_back("close:" + std::to_string(ev.code));
          break;
        case frames::Event::Fail:
          if (ev.code != frames::kProtocolError && ev.code != frames::kNotUtf8 && ev.code != frames::kTooBig)
            std::abort();
          steps.push_back("fail:" + std::to_string(ev.code));
          failed = true;
          break;
        default: break;
      }
      if (reader.held() > kMaxMessage) std::abort();
    }
    held.erase(0, at);
  }
  return steps;
}

}  // namespace

// The first byte picks where the input is cut (a seed for the piece sizes); the rest is what the
// client sends.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::size_t> cuts;
  std::uint32_t r = data[0] * 2654435761u + 1;
  for (std::size_t at = 0; at < bytes.size();) {
    r = r * 1103515245u + 12345u;
    at += 1 + (r >> 16) % 37;
    cuts.push_back(at);
  }
  if (read_pieces(bytes, {}) != read_pieces(bytes, cuts)) std::abort();
  return 0;
}
