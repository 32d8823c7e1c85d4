#pragma once
// The signed update feed: where its files live for a service address, proving the
// manifest's Ed25519 signature before a single field is read, reading the manifest,
// deciding whether it offers something newer, and downloading an offered file with
// its size and SHA-256 test.
//
// A feed is an immutable value, usable from any thread. `check` and `download` block
// while the network works (run them off the event loop); each call has its own HTTP
// handle, so concurrent calls share nothing. The feed logs nothing: every failure is
// thrown (`UpdateError`, `UpdateTransferError`, or std::filesystem::filesystem_error).
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "kit/update/AppBundle.h"
#include "kit/update/FeedTransfer.h"

namespace zuzoze {

struct UpdateArtifact {
  std::string file;    // a file name (UpdateFeed::isFileName) in the feed's "files" folder
  std::string sha256;  // 64 hexadecimal digits, lower-case
  std::int64_t size = 0;
  std::optional<std::string> plist;  // install manifest for over-the-air installs

  bool operator==(const UpdateArtifact&) const = default;
};

struct UpdateManifest {
  std::string version;
  std::int64_t build = 0;
  std::string notes;
  std::map<std::string, UpdateArtifact> artifacts;  // platform key -> artifact
  std::string channel;

  bool operator==(const UpdateManifest&) const = default;
};

struct UpdateOffer {
  std::string version;
  std::int64_t build = 0;
  std::string notes;
  UpdateArtifact artifact;

  bool operator==(const UpdateOffer&) const = default;
};

class UpdateError : public std::exception {
 public:
  enum class Kind { http, badPublicKey, badSignature, badManifest, wrongChannel, sizeMismatch, hashMismatch };

  // `status`: the HTTP status, 0 when the answer was not an HTTP response.
  static UpdateError http(int status) { return {Kind::http, status}; }
  static UpdateError badPublicKey() { return {Kind::badPublicKey, 0}; }
  static UpdateError badSignature() { return {Kind::badSignature, 0}; }
  static UpdateError badManifest() { return {Kind::badManifest, 0}; }
  static UpdateError wrongChannel() { return {Kind::wrongChannel, 0}; }
  static UpdateError sizeMismatch() { return {Kind::sizeMismatch, 0}; }
  static UpdateError hashMismatch() { return {Kind::hashMismatch, 0}; }

  Kind kind() const { return kind_; }
  int status() const { return status_; }
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }
  bool operator==(const UpdateError& o) const { return kind_ == o.kind_ && status_ == o.status_; }

 private:
  UpdateError(Kind kind, int status);
  Kind kind_;
  int status_;
  std::string description_;
};


class UpdateFeed {
 public:
  static constexpr const char* release = "release";
  static constexpr const char* dev = "dev";
  static constexpr const char* channelKey = "updateChannel";
  static constexpr std::chrono::seconds checkInterval{21600};
  // Base64 of the raw Ed25519 key that signs release manifests; the build sets it.
  static const char* const releasePublicKey;
  // The hosted service that serves the feed by default (also the host's default service).
  static constexpr const char* defaultService = "https://rendezvous.vuzorud.org";
  // The key under which a manifest lists this machine's artifact ("linux-x86_64" …).
  static std::string platformKey();

  // Nothing when the service address is refused by the service address rule or cannot
  // be parsed.
  static std::optional<UpdateFeed> make(std::string_view service, std::string publicKey,
                                        std::optional<std::string_view> channel);

  const std::string& base() const { return base_; }  // always ends in "/v1/updates/"
  const std::string& publicKey() const { return publicKey_; }
  const std::string& channel() const { return channel_; }

  // Fetches, proves and reads the manifest; the offer for `platform`, or nothing.
  std::optional<UpdateOffer> check(std::string_view platform, std::int64_t currentBuild) const;
  // Downloads the offer's file into a fresh "vuzorud-update-<UUID>" folder of the
  // temporary directory and returns its path after the size and digest test. The caller
  // owns the file and its folder; on failure neither is left behind.
  std::filesystem::path download(const UpdateOffer& offer) const;

  std::string manifestURL(std::string_view name) const;
  std::string fileURL(std::string_view name) const;
  std::optional<std::string> installURL(const UpdateOffer& offer) const;

  // "dev" for a trimmed, lower-cased "dev"; "release" for anything else.
  static std::string channelNamed(std::optional<std::string_view> name);
  static bool checkDue(std::optional<std::chrono::system_clock::time_point> last,
                       std::chrono::system_clock::time_point now);
  // The bundle's build text read as a decimal integer (optional leading sign).
  static std::optional<std::int64_t> currentBuild(const BundleInfo& info);
  static std::optional<std::int64_t> currentBuild();  // of the main bundle
  // "1.4 (build 57)", "?" for what the bundle lacks, then " dev channel" when the
  // stored channel setting reads as dev.
  static std::string versionLine(const BundleInfo& info, std::optional<std::string_view> channelSetting);
  static std::string versionLine(std::optional<std::string_view> channelSetting);  // of the main bundle

  static std::optional<UpdateManifest> verifiedManifest(std::span<const std::uint8_t> manifest,
                                                        std::span<const std::uint8_t> signature,
                                                        std::string_view publicKey, std::string_view channel);
  // Nothing for a manifest of another format; badManifest for one that cannot be read.
  static std::optional<UpdateManifest> parse(std::span<const std::uint8_t> data);
  static std::optional<UpdateOffer> offer(const UpdateManifest& manifest, std::string_view platform,
                                          std::int64_t currentBuild);
  // The size test, then the SHA-256 of the file read in 1 MiB chunks.
  static void checkFile(const std::filesystem::path& file, const UpdateArtifact& artifact);
  static bool isFileName(std::string_view name);

 private:
  UpdateFeed(std::string base, std::string publicKey, std::string channel)
      : base_(std::move(base)), publicKey_(std::move(publicKey)), channel_(std::move(channel)) {}

  std::string base_;
  std::string publicKey_;
  std::string channel_;
};

}  // namespace zuzoze
