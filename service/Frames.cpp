#include "service/Frames.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>
#include <utility>

#include "base/Utf8.h"
#include "link/rendezvous.h"

namespace vzsvc::frames {

HeadResult read_head(std::string_view bytes, Head& head) {
  if (bytes.size() < 2) return HeadResult::Incomplete;
  const auto* b = reinterpret_cast<const std::uint8_t*>(bytes.data());
  head.fin = (b[0] & 0x80) != 0;
  head.opcode = b[0] & 0x0F;
  if ((b[0] & 0x70) != 0 || (b[1] & 0x80) == 0) return HeadResult::Bad;
  const bool control = (head.opcode & 0x8) != 0;
  switch (head.opcode) {
    case Continuation: case Text: case Binary: case Close: case Ping: case Pong: break;
    default: return HeadResult::Bad;
  }
  std::uint64_t len = b[1] & 0x7F;
  std::size_t at = 2;
  if (len == 126) {
    if (bytes.size() < 4) return HeadResult::Incomplete;
    len = (std::uint64_t(b[2]) << 8) | b[3];
    if (len < 126) return HeadResult::Bad;
    at = 4;
  } else if (len == 127) {
    if (bytes.size() < 10) return HeadResult::Incomplete;
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | b[2 + i];
    if (len >> 63 || len <= 0xFFFF) return HeadResult::Bad;
    at = 10;
  }
  if (control && (!head.fin || len > 125)) return HeadResult::Bad;
  if (bytes.size() < at + 4) return HeadResult::Incomplete;
  std::memcpy(head.mask.data(), b + at, 4);
  head.length = len;
  head.size = at + 4;
  return HeadResult::Ok;
}

void unmask(char* data, std::size_t size, const std::array<std::uint8_t, 4>& mask) {
  std::uint32_t m32;
  std::memcpy(&m32, mask.data(), 4);
  if (m32 == 0) return;
  // Eight bytes at a time; the mask repeats every four, so it lines up with the data as bytes.
  const std::uint64_t m64 = (std::uint64_t(m32) << 32) | m32;
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t v;
    std::memcpy(&v, data + i, 8);
    v ^= m64;
    std::memcpy(data + i, &v, 8);
  }
  for (; i < size; ++i) data[i] = static_cast<char>(data[i] ^ mask[i & 3]);
}

std::size_t write_head(char* out, std::uint8_t opcode, std::uint64_t length) {
  auto* o = reinterpret_cast<std::uint8_t*>(out);
  o[0] = static_cast<std::uint8_t>(0x80 | opcode);
  if (length < 126) {
    o[1] = static_cast<std::uint8_t>(length);
    return 2;
  }
  if (length <= 0xFFFF) {
    o[1] = 126;
    o[2] = static_cast<std::uint8_t>(length >> 8);
    o[3] = static_cast<std::uint8_t>(length);
    return 4;
  }
  o[1] = 127;
  for (int i = 0; i < 8; ++i) o[2 + i] = static_cast<std::uint8_t>(length >> (56 - 8 * i));
  return 10;
}

std::string accept_key(std::string_view key) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string input(key);
  input += kGuid;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  unsigned char out[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

bool good_key(std::string_view key) {
  static constexpr std::string_view kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (key.size() != 24 || key.substr(22) != "==") return false;
  for (char c : key.substr(0, 22))
    if (kDigits.find(c) == std::string_view::npos) return false;
  // The last digit carries 2 bits of the 16th byte and 4 bits that must be zero.
  return kDigits.find(key[21]) % 16 == 0;
}

bool sendable_close_code(std::uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

std::size_t Reader::next(char* p, std::size_t n, Event& ev) {
  ev = Event{};
  if (std::exchange(pending_clear_, false)) {
    msg_.clear();
    if (msg_.capacity() > 16384) std::string().swap(msg_);
  }
  if (failed_) {
    ev.kind = Event::Fail;
    ev.code = kProtocolError;
    return n;
  }
  auto fail = [&](std::uint16_t code) {
    failed_ = true;
    msg_.clear();
    ev.kind = Event::Fail;
    ev.code = code;
    return n;
  };
  Head h;
  switch (read_head(std::string_view(p, n), h)) {
    case HeadResult::Incomplete: return 0;
    case HeadResult::Bad: return fail(kProtocolError);
    case HeadResult::Ok: break;
  }
  const bool data = (h.opcode & 0x8) == 0;
  if (data) {
    // A continuation needs an open message; a new message may not start inside one.
    if ((h.opcode == Continuation) != (msg_kind_ != 0)) return fail(kProtocolError);
    if (held() + h.length > max_message_) return fail(kTooBig);
  }
  if (n - h.size < h.length) return 0;
  char* payload = p + h.size;
  const auto len = static_cast<std::size_t>(h.length);
  unmask(payload, len, h.mask);
  const std::size_t used = h.size + len;
  std::string_view body(payload, len);
  switch (h.opcode) {
    case Ping: ev.kind = Event::Ping; ev.data = body; return used;
    case Pong: ev.kind = Event::Pong; ev.data = body; return used;
    case Close:
      if (len == 1) return fail(kProtocolError);
      if (len >= 2) {
        ev.code = static_cast<std::uint16_t>((std::uint8_t(payload[0]) << 8) | std::uint8_t(payload[1]));
        ev.data = body.substr(2);
        if (!sendable_close_code(ev.code) || !base::validUtf8(ev.data)) return fail(kProtocolError);
      }
      ev.kind = Event::Close;
      return used;
    default: break;
  }
  if (!h.fin) {
    if (h.opcode != Continuation) msg_kind_ = h.opcode;
    msg_.append(body);
    ev.kind = Event::Fragment;
    return used;
  }
  if (h.opcode == Continuation) {
    msg_.append(body);
    body = msg_;
    ev.opcode = std::exchange(msg_kind_, 0);
  } else {
    ev.opcode = h.opcode;
  }
  if (ev.opcode == Text && !base::validUtf8(body)) return fail(kNotUtf8);
  ev.kind = Event::Message;
  ev.data = body;
  // The joined message stays readable until the next step, which starts by forgetting it.
  if (h.opcode == Continuation) pending_clear_ = true;
  return used;
}

}  // namespace vzsvc::frames
