#include "kit/protocol/Json.h"

#include <algorithm>
#include <array>

namespace zuzoze {

namespace {
std::string describe(const std::string& path, const std::string& description) {
  return path.empty() ? description : path + ": " + description;
}
}  // namespace

JsonDecodeError::JsonDecodeError(std::string path, std::string description)
    : path_(std::move(path)), description_(std::move(description)), what_(describe(path_, description_)) {}

JsonDecodeError JsonDecodeError::under(std::string_view key) const {
  std::string p(key);
  if (!path_.empty()) p += path_.front() == '[' ? path_ : "." + path_;
  return JsonDecodeError(std::move(p), description_);
}

JsonDecodeError JsonDecodeError::underIndex(std::size_t index) const {
  std::string p = "[" + std::to_string(index) + "]";
  if (!path_.empty()) p += path_.front() == '[' ? path_ : "." + path_;
  return JsonDecodeError(std::move(p), description_);
}

namespace json {

void fail(std::string description) { throw JsonDecodeError({}, std::move(description)); }

void expectObject(const Json& j) {
  if (!j.is_object()) fail("expected an object");
}

namespace {
// The deepest nesting of arrays and objects in `bytes`, counted outside texts; stops counting
// past `limit`. A scan without allocations, so a refused document costs next to nothing.
std::size_t nesting(ByteView bytes, std::size_t limit) {
  std::size_t depth = 0, deepest = 0;
  bool inText = false, escaped = false;
  for (const auto b : bytes) {
    if (inText) {
      if (escaped) escaped = false;
      else if (b == '\\') escaped = true;
      else if (b == '"') inText = false;
    } else if (b == '"') {
      inText = true;
    } else if (b == '[' || b == '{') {
      deepest = std::max(deepest, ++depth);
      if (deepest > limit) break;
    } else if ((b == ']' || b == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}
}  // namespace

Json parse(ByteView bytes) {
  if (nesting(bytes, kMaxDepth) > kMaxDepth) fail("nested deeper than " + std::to_string(kMaxDepth));
  Json j = Json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) fail("not valid JSON");
  return j;
}

namespace {
// Iterative, so a deeply nested tree cannot exhaust the stack.
void checkFinite(const Json& root) {
  std::vector<const Json*> todo{&root};
  while (!todo.empty()) {
    const Json* j = todo.back();
    todo.pop_back();
    if (j->is_number_float()) {
      if (!std::isfinite(j->get<double>())) throw JsonEncodeError("non-finite number");
    } else if (j->is_structured()) {
      for (const auto& child : *j) todo.push_back(&child);
    }
  }
}
}  // namespace

std::string dump(const Json& j) {
  checkFinite(j);
  // nlohmann keeps object keys in a std::map (sorted) and never escapes "/".
  return j.dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
}

Bytes dumpBytes(const Json& j) { return toBytes(dump(j)); }

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> makeDecodeTable() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kDecode = makeDecodeTable();
}  // namespace

std::string base64Encode(ByteView in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const std::size_t left = in.size() - i;
  if (left == 1) {
    const std::uint32_t n = std::uint32_t{in[i]} << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (left == 2) {
    const std::uint32_t n = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<Bytes> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  const std::size_t body = text.size() - pad;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < body; ++i) {
    const std::int8_t d = kDecode[static_cast<unsigned char>(text[i])];
    if (d < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // Bits left over from the last group must be zero: only one text per byte string.
  if (acc != 0) return std::nullopt;
  return out;
}

}  // namespace json
}  // namespace zuzoze
