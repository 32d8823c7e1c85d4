#include "kit/update/UpdateFeed.h"

#include <sodium.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url.hpp>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/Handles.h"
#include "kit/link/ServiceURLRule.h"
#include "kit/protocol/Json.h"
#include "kit/update/FileDigest.h"

#ifndef VZ_UPDATE_RELEASE_KEY
#error "the build defines VZ_UPDATE_RELEASE_KEY"
#endif

namespace zuzoze {

namespace fs = std::filesystem;

const char* const UpdateFeed::releasePublicKey = VZ_UPDATE_RELEASE_KEY;

namespace {

constexpr std::chrono::seconds kFetchTimeout{30};
constexpr std::chrono::seconds kDownloadTimeout{60};
// The manifest and its signature are small; a feed file beyond this is refused.
constexpr std::size_t kFeedFileLimit = 8u << 20;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// An URL path segment: a name never adds a segment or a query.
std::string pathSegment(std::string_view name) { return boost::urls::encode(name, boost::urls::pchars); }

// A JSON number (never a boolean) whose value is integral and fits a signed 64-bit integer.
std::optional<std::int64_t> integer(const nlohmann::json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // [-2^63, 2^63): every double in it converts exactly.
    if (!std::isfinite(d) || d != std::floor(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
      return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<UpdateArtifact> artifact(const nlohmann::json& v) {
  if (!v.is_object()) return std::nullopt;
  UpdateArtifact out;
  const auto* file = member(v, "file");
  if (!file || !file->is_string() || !UpdateFeed::isFileName(file->get_ref<const std::string&>())) return std::nullopt;
  out.file = file->get<std::string>();
  const auto* sha = member(v, "sha256");
  if (!sha || !sha->is_string()) return std::nullopt;
  const auto& digest = sha->get_ref<const std::string&>();
  if (digest.size() != 64) return std::nullopt;
  for (unsigned char c : digest) {
    if (!std::isxdigit(c)) return std::nullopt;
    out.sha256 += static_cast<char>(std::tolower(c));
  }
  const auto* size = member(v, "size");
  const auto sizeValue = size ? integer(*size) : std::nullopt;
  if (!sizeValue || *sizeValue < 1) return std::nullopt;
  out.size = *sizeValue;
  if (const auto* plist = member(v, "plist"); plist && plist->is_string()) {
    if (!UpdateFeed::isFileName(plist->get_ref<const std::string&>())) return std::nullopt;
    out.plist = plist->get<std::string>();
  }
  return out;
}

// Fetches one feed file with a size cap.
std::vector<std::uint8_t> fetch(FeedTransfer& transfer, const std::string& url) {
  std::vector<std::uint8_t> body;
  bool tooLarge = false;
  const int status = transfer.get(url, kFetchTimeout, [&](const char* data, std::size_t size) {
    if (body.size() + size > kFeedFileLimit) return !(tooLarge = true);
    body.insert(body.end(), data, data + size);
    return true;
  });
  if (status != 200) throw UpdateError::http(status);
  if (tooLarge) throw UpdateTransferError("The update server sent a feed file that is too large.");
  return body;
}

std::string newUUID() {
  unsigned char b[16];
  randombytes_buf(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  char text[37];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

void removeQuietly(const fs::path& p) {
  std::error_code ignored;
  fs::remove_all(p, ignored);
}

}  // namespace

UpdateError::UpdateError(Kind kind, int status) : kind_(kind), status_(status) {
  switch (kind) {
    case Kind::http: description_ = "The update server answered " + std::to_string(status) + "."; break;
    case Kind::badPublicKey: description_ = "The update key is not valid."; break;
    case Kind::badSignature: description_ = "The update's signature is not valid."; break;
    case Kind::badManifest: description_ = "The update's description cannot be read."; break;
    case Kind::wrongChannel: description_ = "The update is not of the channel this app follows."; break;
    case Kind::sizeMismatch: description_ = "The downloaded update has the wrong size."; break;
    case Kind::hashMismatch: description_ = "The downloaded update does not match its signed checksum."; break;
  }
}

std::string UpdateFeed::platformKey() {
  utsname u{};
  if (uname(&u) != 0) return "linux-x86_64";
  return std::string("linux-") + u.machine;
}

std::optional<UpdateFeed> UpdateFeed::make(std::string_view service, std::string publicKey,
                                           std::optional<std::string_view> channel) {
  const std::string_view text = trim(service);
  if (ServiceURLRule::problem(text)) return std::nullopt;
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return std::nullopt;
  boost::urls::url url(*parsed);
  std::string path(url.encoded_path());
  while (!path.empty() && path.back() == '/') path.pop_back();
  url.set_encoded_path(path + "/v1/updates/");
  url.remove_query();
  url.remove_fragment();
  return UpdateFeed(std::string(url.buffer()), std::move(publicKey), channelNamed(channel));
}

std::string UpdateFeed::manifestURL(std::string_view name) const {
  return base_ + (channel_ == dev ? "dev/" : "") + pathSegment(name);
}

std::string UpdateFeed::fileURL(std::string_view name) const { return base_ + "files/" + pathSegment(name); }

std::optional<std::string> UpdateFeed::installURL(const UpdateOffer& offer) const {
  if (base_.rfind("https:", 0) != 0 || !offer.artifact.plist) return std::nullopt;
  static constexpr auto kept = boost::urls::unreserved_chars + ':' + '/';
  return "itms-services://?action=download-manifest&url=" + boost::urls::encode(fileURL(*offer.artifact.plist), kept);
}

std::string UpdateFeed::channelNamed(std::optional<std::string_view> name) {
  if (!name) return release;
  std::string lowered(trim(*name));
  for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lowered == dev ? dev : release;
}

bool UpdateFeed::checkDue(std::optional<std::chrono::system_clock::time_point> last,
                          std::chrono::system_clock::time_point now) {
  if (!last) return true;
  const auto elapsed = now - *last;
  return elapsed >= checkInterval || elapsed < std::chrono::system_clock::duration::zero();
}

std::optional<std::int64_t> UpdateFeed::currentBuild(const BundleInfo& info) {
  if (!info.build) return std::nullopt;
  std::string_view text = *info.build;
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text.front()))) return std::nullopt;
  // Read the magnitude as unsigned so that -9223372036854775808 still fits.
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > max + 1) return std::nullopt;
    return magnitude == max + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > max) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

std::optional<std::int64_t> UpdateFeed::currentBuild() { return currentBuild(AppBundle::mainInfo()); }

std::string UpdateFeed::versionLine(const BundleInfo& info, std::optional<std::string_view> channelSetting) {
  const auto build = currentBuild(info);
  std::string line = info.version.value_or("?") + " (build " + (build ? std::to_string(*build) : "?") + ")";
  if (channelSetting && channelNamed(channelSetting) == dev) line += " dev channel";
  return line;
}

std::string UpdateFeed::versionLine(std::optional<std::string_view> channelSetting) {
  return versionLine(AppBundle::mainInfo(), channelSetting);
}

std::optional<UpdateManifest> UpdateFeed::verifiedManifest(std::span<const std::uint8_t> manifest,
                                                           std::span<const std::uint8_t> signature,
                                                           std::string_view publicKey, std::string_view channel) {
  if (sodium_init() < 0) throw UpdateError::badSignature();
  // The key first: a bad key is reported before the signature is looked at.
  const auto key = json::base64Decode(trim(publicKey));
  if (!key || key->size() != crypto_sign_PUBLICKEYBYTES || !crypto_core_ed25519_is_valid_point(key->data()))
    throw UpdateError::badPublicKey();
  // Base64 is ASCII, so text that is not UTF-8 fails here as well.
  const auto sig = json::base64Decode(trim(asText(signature)));
  if (!sig || sig->size() != crypto_sign_BYTES) throw UpdateError::badSignature();
  if (crypto_sign_verify_detached(sig->data(), manifest.data(), manifest.size(), key->data()) != 0)
    throw UpdateError::badSignature();
  auto parsed = parse(manifest);  // only signed bytes reach the JSON reader
  if (!parsed) return std::nullopt;
  if (parsed->channel != channel) throw UpdateError::wrongChannel();
  return parsed;
}

std::optional<UpdateManifest> UpdateFeed::parse(std::span<const std::uint8_t> data) {
  const auto json = nlohmann::json::parse(data.begin(), data.end(), nullptr, false);
  if (!json.is_object()) throw UpdateError::badManifest();
  const auto* format = member(json, "format");
  if (!format || integer(*format) != 1) return std::nullopt;
  UpdateManifest out;
  const auto* version = member(json, "version");
  if (!version || !version->is_string() || version->get_ref<const std::string&>().empty())
    throw UpdateError::badManifest();
  out.version = version->get<std::string>();
  const auto* build = member(json, "build");
  const auto buildValue = build ? integer(*build) : std::nullopt;
  if (!buildValue || *buildValue < 1) throw UpdateError::badManifest();
  out.build = *buildValue;
  if (const auto* artifacts = member(json, "artifacts"); artifacts && artifacts->is_object()) {
    for (const auto& [platform, value] : artifacts->items()) {
      if (auto a = artifact(value)) out.artifacts.emplace(platform, std::move(*a));
    }
  }
  out.channel = release;
  if (const auto* channel = member(json, "channel")) {
    if (!channel->is_string()) throw UpdateError::badManifest();
    out.channel = channel->get<std::string>();
  }
  if (const auto* notes = member(json, "notes"); notes && notes->is_string()) out.notes = notes->get<std::string>();
  return out;
}

std::optional<UpdateOffer> UpdateFeed::offer(const UpdateManifest& manifest, std::string_view platform,
                                             std::int64_t currentBuild) {
  if (currentBuild >= manifest.build) return std::nullopt;
  const auto it = manifest.artifacts.find(std::string(platform));
  if (it == manifest.artifacts.end()) return std::nullopt;
  return UpdateOffer{manifest.version, manifest.build, manifest.notes, it->second};
}

bool UpdateFeed::isFileName(std::string_view name) {
  if (name.empty() || name.front() == '.') return false;
  for (unsigned char c : name) {
    if (!(std::isalnum(c) && c < 0x80) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

void UpdateFeed::checkFile(const fs::path& file, const UpdateArtifact& artifact) {
  const auto size = fs::file_size(file);  // a failure passes through
  // The size first: a truncated download is refused without hashing.
  if (size != static_cast<std::uintmax_t>(artifact.size)) throw UpdateError::sizeMismatch();
  if (sha256Hex(file) != artifact.sha256) throw UpdateError::hashMismatch();
}

std::optional<UpdateOffer> UpdateFeed::check(std::string_view platform, std::int64_t currentBuild) const {
  FeedTransfer transfer;  // one session for both files; gone when the check ends
  const auto manifest = fetch(transfer, manifestURL("manifest.json"));
  const auto signature = fetch(transfer, manifestURL("manifest.sig"));
  const auto verified = verifiedManifest(manifest, signature, publicKey_, channel_);
  if (!verified) return std::nullopt;
  return offer(*verified, platform, currentBuild);
}

fs::path UpdateFeed::download(const UpdateOffer& offer) const {
  const UpdateArtifact& artifact = offer.artifact;
  if (!isFileName(artifact.file)) throw UpdateError::badManifest();
  if (sodium_init() < 0) throw UpdateTransferError("The update could not be fetched: no random source.");
  const fs::path temp = fs::temp_directory_path();
  // The transfer writes into a file of its own until the answer has been judged.
  std::string pattern = (temp / "vuzorud-download-XXXXXX").string();
  base::UniqueFd file(::mkstemp(pattern.data()));
  const int fd = file.get();
  if (!file)
    throw fs::filesystem_error("cannot create a temporary file", temp, std::error_code(errno, std::generic_category()));
  const fs::path partial = pattern;
  std::uint64_t written = 0;
  bool tooLong = false, writeFailed = false;
  int status = 0, writeErrno = 0;
  try {
    FeedTransfer transfer;
    status = transfer.get(fileURL(artifact.file), kDownloadTimeout, [&](const char* data, std::size_t size) {
      // More bytes than announced can only end in sizeMismatch: stop at once.
      if (written + size > static_cast<std::uint64_t>(artifact.size)) return !(tooLong = true);
      for (std::size_t done = 0; done < size;) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          writeErrno = n < 0 ? errno : ENOSPC;
          return !(writeFailed = true);
        }
        done += static_cast<std::size_t>(n);
      }
      written += size;
      return true;
    });
  } catch (...) {
    file.reset();
    removeQuietly(partial);
    throw;
  }
  file.reset();
  if (status != 200) {
    removeQuietly(partial);
    throw UpdateError::http(status);
  }
  if (writeFailed) {
    removeQuietly(partial);
    throw fs::filesystem_error("cannot write the download", partial, std::error_code(writeErrno, std::generic_category()));
  }
  if (tooLong) {
    removeQuietly(partial);
    throw UpdateError::sizeMismatch();
  }
  const fs::path folder = temp / ("vuzorud-update-" + newUUID());
  try {
    fs::create_directories(folder);
    const fs::path file = folder / artifact.file;
    fs::rename(partial, file);
    checkFile(file, artifact);
    return file;
  } catch (...) {
    removeQuietly(partial);
    removeQuietly(folder);
    throw;
  }
}

}  // namespace zuzoze
