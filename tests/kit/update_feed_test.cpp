// The update feed: where its files live, proving and reading manifests, offers, and
// checks and downloads against a loopback server serving feeds these tests sign.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kit/update/UpdateFeed.h"
#include "tests/support/UpdateFixtures.h"

// The file's own helpers, apart from those of the files it compiles with in a batch.
namespace update_feed_test {

using namespace zuzoze;
namespace fs = std::filesystem;
using vztest::HttpFileServer;
using vztest::SigningKey;

namespace {

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

const std::string kSha = std::string(64, 'a');

// The error a call throws, or nothing.
template <class F>
std::optional<UpdateError> errorOf(F&& f) {
  try {
    f();
  } catch (const UpdateError& e) {
    return e;
  }
  return std::nullopt;
}

std::optional<UpdateManifest> parseText(const std::string& text) { return UpdateFeed::parse(bytes(text)); }

std::string manifestText(const nlohmann::json& artifacts, std::optional<std::string> channel, std::int64_t build = 58) {
  nlohmann::json m = {{"format", 1}, {"version", "1.5"}, {"build", build}, {"notes", "Faster."}, {"artifacts", artifacts}};
  if (channel) m["channel"] = *channel;
  return m.dump();
}

}  // namespace

TEST(UpdateFeedAddress, BaseAndFileLocations) {
  struct Case {
    const char* service;
    std::optional<std::string> base;
  } cases[] = {
      {"https://svc.example.net", "https://svc.example.net/v1/updates/"},
      {" https://svc.example.net/a/b///?q=1#top \n", "https://svc.example.net/a/b/v1/updates/"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/v1/updates/"},
      {"http://[::1]/x", "http://[::1]/x/v1/updates/"},
      {"http://10.0.0.2", std::nullopt},
      {"ftp://svc.example.net", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto feed = UpdateFeed::make(c.service, "k", std::nullopt);
    ASSERT_EQ(feed.has_value(), c.base.has_value()) << c.service;
    if (feed) {
      EXPECT_EQ(feed->base(), *c.base) << c.service;
    }
  }

  const auto release = *UpdateFeed::make("https://s.example.net", "k", "release");
  const auto dev = *UpdateFeed::make("https://s.example.net", "k", " DEV\n");
  EXPECT_EQ(dev.channel(), "dev");
  EXPECT_EQ(release.manifestURL("manifest.sig"), "https://s.example.net/v1/updates/manifest.sig");
  EXPECT_EQ(dev.manifestURL("manifest.json"), "https://s.example.net/v1/updates/dev/manifest.json");
  EXPECT_EQ(dev.fileURL("a.tar.gz"), "https://s.example.net/v1/updates/files/a.tar.gz");
  // A name cannot add a path segment or a query.
  EXPECT_EQ(release.fileURL("../x?y"), "https://s.example.net/v1/updates/files/..%2Fx%3Fy");
}

TEST(UpdateFeedRules, ChannelsChecksBuildsAndVersionLine) {
  EXPECT_EQ(UpdateFeed::channelNamed(" DEV \n"), "dev");
  for (auto other : {std::optional<std::string_view>("beta"), std::optional<std::string_view>(""),
                     std::optional<std::string_view>()})
    EXPECT_EQ(UpdateFeed::channelNamed(other), "release");

  using namespace std::chrono;
  const system_clock::time_point t0{seconds(1'000'000)};
  EXPECT_TRUE(UpdateFeed::checkDue(std::nullopt, t0));
  EXPECT_FALSE(UpdateFeed::checkDue(t0, t0 + seconds(21599)));
  EXPECT_TRUE(UpdateFeed::checkDue(t0, t0 + seconds(21600)));
  EXPECT_TRUE(UpdateFeed::checkDue(t0 + seconds(1), t0));  // the clock was set back

  struct Build {
    std::optional<std::string> text;
    std::optional<std::int64_t> value;
  } builds[] = {{"57", 57},   {"+57", 57},         {"-3", -3},          {"", std::nullopt}, {"5 7", std::nullopt},
                {"+-5", std::nullopt}, {"0x10", std::nullopt}, {"99999999999999999999", std::nullopt},
                {std::nullopt, std::nullopt}};
  for (const auto& b : builds) EXPECT_EQ(UpdateFeed::currentBuild(BundleInfo{{}, {}, b.text}), b.value) << b.text.value_or("(none)");

  EXPECT_EQ(UpdateFeed::versionLine(BundleInfo{"id", std::nullopt, "57"}, std::nullopt), "? (build 57)");
  EXPECT_EQ(UpdateFeed::versionLine(BundleInfo{"id", "1.4", "x"}, " Dev"), "1.4 (build ?) dev channel");
  EXPECT_EQ(UpdateFeed::versionLine(BundleInfo{"id", "1.4", "57"}, "release"), "1.4 (build 57)");
}

TEST(UpdateFeedRules, FileNames) {
  for (auto good : {"vuzorud-1.5.tar.gz", "A_b-9"}) EXPECT_TRUE(UpdateFeed::isFileName(good)) << good;
  for (auto bad : {"", ".hidden", "..", "a/b", "a b", "a\\b", "caf\xc3\xa9"}) EXPECT_FALSE(UpdateFeed::isFileName(bad)) << bad;
}

TEST(UpdateManifestParse, TopLevelRules) {
  // Another format is no manifest and no error.
  for (auto other : {R"({"format":2,"version":"1","build":5})", R"({"format":"1","version":"1","build":5})",
                     R"({"version":"1","build":5})", R"({"format":true,"version":"1","build":5})"})
    EXPECT_EQ(parseText(other), std::nullopt) << other;

  for (auto bad : {R"([1])", R"(not json)", R"({"format":1,"version":"","build":5})",
                   R"({"format":1,"version":"1","build":0})", R"({"format":1,"version":"1","build":-3})",
                   R"({"format":1,"version":"1","build":true})", R"({"format":1,"version":"1","build":5.5})",
                   R"({"format":1,"version":"1","build":1e30})", R"({"format":1,"version":1,"build":5})",
                   R"({"format":1,"version":"1","build":5,"channel":7})"})
    EXPECT_EQ(errorOf([&] { parseText(bad); }), UpdateError::badManifest()) << bad;

  const auto m = parseText(R"({"format":1.0,"version":"1.5","build":57.0,"notes":3,"artifacts":[],"x":1})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->build, 57);
  EXPECT_EQ(m->channel, "release");
  EXPECT_EQ(m->notes, "");
  EXPECT_TRUE(m->artifacts.empty());
}

TEST(UpdateManifestParse, BadArtifactMembersAreDroppedAlone) {
  const nlohmann::json good = {{"file", "v.tar.gz"}, {"sha256", std::string(64, 'A')}, {"size", 10}};
  nlohmann::json artifacts = {{"keep", good}};
  const auto with = [&](const char* key, nlohmann::json value) {
    auto a = good;
    a[key] = std::move(value);
    return a;
  };
  const std::pair<const char*, nlohmann::json> dropped[] = {
      {"emptyFile", with("file", "")},          {"dotFile", with("file", ".v")},
      {"slash", with("file", "a/b")},           {"blank", with("file", "a b")},
      {"sha63", with("sha256", kSha.substr(1))}, {"shaNotHex", with("sha256", std::string(63, 'a') + "g")},
      {"size0", with("size", 0)},               {"sizeText", with("size", "10")},
      {"plistPath", with("plist", "../x.plist")}, {"notObject", 5},
  };
  for (const auto& [k, v] : dropped) artifacts[k] = v;
  artifacts["plistNumber"] = with("plist", 3);
  artifacts["plist"] = with("plist", "i.plist");

  const auto m = parseText(manifestText(artifacts, std::nullopt));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->artifacts.size(), 3u);
  EXPECT_EQ(m->artifacts.at("keep"), (UpdateArtifact{"v.tar.gz", kSha, 10, std::nullopt}));
  EXPECT_EQ(m->artifacts.at("plistNumber").plist, std::nullopt);
  EXPECT_EQ(m->artifacts.at("plist").plist, "i.plist");
}

TEST(UpdateManifestVerify, KeyThenSignatureThenChannel) {
  const SigningKey key;
  const std::string text = manifestText({{"linux-x86_64", {{"file", "a.tgz"}, {"sha256", kSha}, {"size", 1}}}}, std::nullopt);
  const std::string sig = key.sign(text);

  // A trailing line end and surrounding blanks are allowed on both texts.
  const auto m = UpdateFeed::verifiedManifest(bytes(text), bytes(sig + "\r\n"), " " + key.publicBase64() + "\n", "release");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->version, "1.5");

  std::string tampered = text;
  tampered[tampered.find("1.5")] = '2';
  EXPECT_EQ(errorOf([&] { UpdateFeed::verifiedManifest(bytes(tampered), bytes(sig), key.publicBase64(), "release"); }),
            UpdateError::badSignature());
  for (const std::string& badSig : {std::string(""), std::string("not base64!"), sig.substr(4), std::string("\xff\xfe")})
    EXPECT_EQ(errorOf([&] { UpdateFeed::verifiedManifest(bytes(text), bytes(badSig), key.publicBase64(), "release"); }),
              UpdateError::badSignature());

  // The key is judged before the signature: 31 bytes, not base64, not a curve point.
  const std::string shortKey = json::base64Encode(ByteView(key.pk, 31));
  for (const std::string& badKey : {shortKey, std::string("%%%"), json::base64Encode(Bytes(32, 0))})
    EXPECT_EQ(errorOf([&] { UpdateFeed::verifiedManifest(bytes(text), bytes("junk"), badKey, "release"); }),
              UpdateError::badPublicKey());

  // Without "channel" a manifest is a release one.
  EXPECT_EQ(errorOf([&] { UpdateFeed::verifiedManifest(bytes(text), bytes(sig), key.publicBase64(), "dev"); }),
            UpdateError::wrongChannel());
  const std::string devText = manifestText(nlohmann::json::object(), "Dev");
  EXPECT_EQ(errorOf([&] { UpdateFeed::verifiedManifest(bytes(devText), bytes(key.sign(devText)), key.publicBase64(), "dev"); }),
            UpdateError::wrongChannel());

  // A signed manifest of another format is no manifest, whatever its channel.
  const std::string v2 = R"({"format":2,"channel":"x"})";
  EXPECT_EQ(UpdateFeed::verifiedManifest(bytes(v2), bytes(key.sign(v2)), key.publicBase64(), "dev"), std::nullopt);
}

TEST(UpdateManifestVerify, OffersAndInstallLinks) {
  UpdateManifest m{"1.5", 58, "n", {{"linux-x86_64", UpdateArtifact{"a.tgz", kSha, 3, "i.plist"}}}, "release"};
  EXPECT_EQ(UpdateFeed::offer(m, "linux-x86_64", 58), std::nullopt);
  EXPECT_EQ(UpdateFeed::offer(m, "linux-aarch64", 57), std::nullopt);
  const auto offer = UpdateFeed::offer(m, "linux-x86_64", 57);
  ASSERT_TRUE(offer);
  EXPECT_EQ(*offer, (UpdateOffer{"1.5", 58, "n", m.artifacts.begin()->second}));

  EXPECT_EQ(UpdateFeed::make("https://s.example.net/a%20b", "k", std::nullopt)->installURL(*offer),
            "itms-services://?action=download-manifest&url=https://s.example.net/a%2520b/v1/updates/files/i.plist");
  EXPECT_EQ(UpdateFeed::make("http://127.0.0.1:1", "k", std::nullopt)->installURL(*offer), std::nullopt);
  auto noPlist = *offer;
  noPlist.artifact.plist.reset();
  EXPECT_EQ(UpdateFeed::make("https://s.example.net", "k", std::nullopt)->installURL(noPlist), std::nullopt);
}

// A feed served from loopback, signed by a key of the test's own.
class ServedFeed : public ::testing::Test {
 protected:
  void publish(const std::string& prefix, const std::string& text) {
    server.put(prefix + "manifest.json", text);
    server.put(prefix + "manifest.sig", key.sign(text) + "\n");
  }
  UpdateFeed feed(std::optional<std::string> channel = std::nullopt, std::optional<std::string> publicKey = std::nullopt) {
    return *UpdateFeed::make(server.url() + "/svc/", publicKey.value_or(key.publicBase64()), channel);
  }
  std::optional<UpdateError> checkError(const UpdateFeed& f) {
    return errorOf([&] { f.check("linux-x86_64", 57); });
  }
  static nlohmann::json artifacts(const std::string& file, const std::string& body) {
    return {{"linux-x86_64", {{"file", file}, {"sha256", vztest::sha256Hex(body)}, {"size", body.size()}}}};
  }

  const std::string root = "/svc/v1/updates/";
  HttpFileServer server;
  SigningKey key;
};

TEST_F(ServedFeed, BothChannelsOfferTheirBuild) {
  publish(root, manifestText(artifacts("r.tgz", "r"), std::nullopt, 58));
  publish(root + "dev/", manifestText(artifacts("d.tgz", "d"), "dev", 60));

  const auto release = feed().check("linux-x86_64", 57);
  ASSERT_TRUE(release);
  EXPECT_EQ(release->build, 58);
  EXPECT_EQ(release->artifact.file, "r.tgz");
  const auto dev = feed("dev").check("linux-x86_64", 57);
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->build, 60);
  EXPECT_EQ(feed("dev").check("linux-x86_64", 60), std::nullopt);  // nothing newer
  EXPECT_EQ(feed().check("linux-aarch64", 1), std::nullopt);      // nothing for that platform
}

TEST_F(ServedFeed, RefusalsCarryTheirTexts) {
  const std::string text = manifestText(artifacts("r.tgz", "r"), std::nullopt);
  // The served manifest is not the signed one.
  server.put(root + "manifest.json", text + " ");
  server.put(root + "manifest.sig", key.sign(text));
  const auto tampered = checkError(feed());
  ASSERT_TRUE(tampered);
  EXPECT_EQ(tampered->description(), "The update's signature is not valid.");

  publish(root, text);
  EXPECT_EQ(checkError(feed("dev")), UpdateError::http(404)) << "no dev manifest yet";
  publish(root + "dev/", text);
  const auto wrong = checkError(feed("dev"));
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->description(), "The update is not of the channel this app follows.");

  const SigningKey other;
  const auto otherKey = checkError(feed(std::nullopt, other.publicBase64()));
  EXPECT_EQ(otherKey, UpdateError::badSignature());
  const auto badKey = checkError(feed(std::nullopt, "AAAA"));
  ASSERT_TRUE(badKey);
  EXPECT_EQ(badKey->description(), "The update key is not valid.");

  server.put(root + "manifest.json", manifestText(artifacts("r.tgz", "r"), std::nullopt, 0));
  server.put(root + "manifest.sig", key.sign(manifestText(artifacts("r.tgz", "r"), std::nullopt, 0)));
  const auto unreadable = checkError(feed());
  ASSERT_TRUE(unreadable);
  EXPECT_EQ(unreadable->description(), "The update's description cannot be read.");
}

TEST_F(ServedFeed, AnswersOtherThan200) {
  for (int status : {204, 304, 404, 500}) {
    server.put(root + "manifest.json", HttpFileServer::Answer{status, ""});
    const auto before = server.requested().size();
    const auto e = checkError(feed());
    ASSERT_TRUE(e) << status;
    EXPECT_EQ(e->description(), "The update server answered " + std::to_string(status) + ".");
    const auto requested = server.requested();
    ASSERT_EQ(requested.size(), before + 1) << "the signature is not fetched after a refused manifest";
    EXPECT_EQ(requested.back(), root + "manifest.json");
  }
  // An answer that is not HTTP at all counts as status 0.
  server.put(root + "manifest.json", HttpFileServer::Answer{200, "SSH-2.0-nope\r\n\r\n", {}, true});
  EXPECT_EQ(checkError(feed()), UpdateError::http(0));
  // The signature's own status is reported too.
  publish(root, manifestText(artifacts("r.tgz", "r"), std::nullopt));
  server.put(root + "manifest.sig", HttpFileServer::Answer{403, ""});
  EXPECT_EQ(checkError(feed()), UpdateError::http(403));
}

TEST_F(ServedFeed, RedirectsStayOnSafeGround) {
  publish("/moved/", manifestText(artifacts("r.tgz", "r"), std::nullopt));
  server.put(root + "manifest.json", HttpFileServer::Answer{302, "", {{"Location", server.url() + "/moved/manifest.json"}}});
  server.put(root + "manifest.sig", HttpFileServer::Answer{307, "", {{"Location", "/moved/manifest.sig"}}});
  EXPECT_TRUE(feed().check("linux-x86_64", 1));

  // Plain http to another computer is never followed: the redirect's status is the answer.
  server.put(root + "manifest.json", HttpFileServer::Answer{301, "", {{"Location", "http://192.0.2.1/manifest.json"}}});
  EXPECT_EQ(checkError(feed()), UpdateError::http(301));
}

TEST_F(ServedFeed, TransportFailuresPassThrough) {
  std::string service;
  {
    HttpFileServer gone;
    service = gone.url();
  }
  const auto f = *UpdateFeed::make(service, key.publicBase64(), std::nullopt);
  EXPECT_THROW(f.check("linux-x86_64", 1), UpdateTransferError);
}

// Downloads go to the temporary directory; each test points it at a folder of its own.
class Download : public ServedFeed {
 protected:
  void SetUp() override { setenv("TMPDIR", temp.path().c_str(), 1); }
  void TearDown() override { unsetenv("TMPDIR"); }
  UpdateOffer offerFor(const std::string& file, const std::string& body) {
    return UpdateOffer{"1.5", 58, "", UpdateArtifact{file, vztest::sha256Hex(body), static_cast<std::int64_t>(body.size())}};
  }
  bool tempIsEmpty() const { return fs::is_empty(temp.path()); }

  vztest::TempDir temp;
};

TEST_F(Download, PassesSizeAndDigest) {
  const std::string body(3 << 20, 'x');  // several digest chunks
  server.put(root + "files/v.tgz", body);
  // The manifest names the digest in upper case.
  std::string upper = vztest::sha256Hex(body);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto manifest = UpdateFeed::parse(
      bytes(manifestText({{"p", {{"file", "v.tgz"}, {"sha256", upper}, {"size", body.size()}}}}, std::nullopt)));
  const auto offer = UpdateFeed::offer(*manifest, "p", 1);

  const fs::path file = feed().download(*offer);
  EXPECT_EQ(file.filename(), "v.tgz");
  EXPECT_EQ(file.parent_path().parent_path(), temp.path());
  EXPECT_EQ(file.parent_path().filename().string().rfind("vuzorud-update-", 0), 0u);
  EXPECT_EQ(file.parent_path().filename().string().size(), std::string("vuzorud-update-").size() + 36);
  EXPECT_EQ(vztest::readFile(file), body);
}

TEST_F(Download, RefusedFilesLeaveNothingBehind) {
  const std::string body = "the archive";
  struct Case {
    const char* name;
    HttpFileServer::Answer served;
    UpdateError error;
  } cases[] = {
      {"short", {200, body.substr(1)}, UpdateError::sizeMismatch()},
      {"long", {200, body + "!"}, UpdateError::sizeMismatch()},
      {"other", {200, std::string(body.size(), 'z')}, UpdateError::hashMismatch()},
      {"missing", {404, ""}, UpdateError::http(404)},
  };
  for (const auto& c : cases) {
    server.put(root + "files/" + c.name, c.served);
    const auto e = errorOf([&] { feed().download(offerFor(c.name, body)); });
    EXPECT_EQ(e, c.error) << c.name;
    EXPECT_TRUE(tempIsEmpty()) << c.name;
  }
  EXPECT_EQ(UpdateError::sizeMismatch().description(), "The downloaded update has the wrong size.");
  EXPECT_EQ(UpdateError::hashMismatch().description(), "The downloaded update does not match its signed checksum.");
}

}  // namespace update_feed_test
