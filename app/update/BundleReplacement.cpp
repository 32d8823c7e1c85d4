// Turning a verified offer into a new bundle in the running copy's place, and starting it.
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/update/BundleArchive.h"
#include "app/update/BundleSignature.h"
#include "app/update/Updater.h"
#include "kit/protocol/Json.h"
#include "platform/Process.h"

extern char** environ;

namespace vzupdate {

namespace fs = std::filesystem;
using zuzoze::AppBundle::isBundle;
using zuzoze::AppBundle::readInfo;

namespace {

constexpr const char* kNotAnApp = "This copy of Kuv Plim is not an app that can be updated.";
constexpr const char* kRelaunchVariable = "VUZORUD_RELAUNCH";

// Waits for the old process, removes the work folder, then becomes the new copy. Every
// value arrives as an argument: $1 the process id, $2 the work folder, $3 and $4 the
// files for standard output and error (empty: none), then the command.
constexpr const char* kRelaunchScript =
    "pid=$1; work=$2; out=$3; err=$4; shift 4\n"
    "while kill -0 \"$pid\" 2>/dev/null; do sleep 0.2; done\n"
    "rm -rf -- \"$work\"\n"
    "[ -z \"$out\" ] || command exec >>\"$out\" || :\n"
    "[ -z \"$err\" ] || command exec 2>>\"$err\" || :\n"
    "exec \"$@\"\n";

bool writable(const fs::path& p) { return ::faccessat(AT_FDCWD, p.c_str(), W_OK, AT_EACCESS) == 0; }

// Removes a folder when the scope ends, unless kept.
struct Cleanup {
  fs::path path;
  bool keep = false;
  ~Cleanup() {
    if (keep || path.empty()) return;
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

// A fresh folder beside the running copy, so that the swap is a rename on one file system.
fs::path makeWorkFolder(const fs::path& folder) {
  std::string pattern = (folder / ".vuzorud-update-XXXXXX").string();
  if (!::mkdtemp(pattern.data()))
    throw fs::filesystem_error("cannot create the work folder", folder, std::error_code(errno, std::generic_category()));
  return pattern;
}

}  // namespace

fs::path Updater::replaceBundle(const zuzoze::UpdateOffer& offer, const zuzoze::UpdateFeed& feed,
                                const std::function<bool()>& proceed, const fs::path& bundle,
                                std::string_view publisherKey) {
  std::error_code ec;
  const fs::path running = fs::canonical(bundle, ec);
  const auto runningInfo = ec || !isBundle(running) ? std::nullopt : readInfo(running);
  if (!runningInfo || !runningInfo->identifier) throw Failure(kNotAnApp);
  const fs::path folder = running.parent_path();
  if (!writable(folder) || !writable(running))
    throw Failure("Kuv Plim cannot update itself in \u201c" + folder.string() +
                  "\u201d: that folder cannot be changed by you. Move Kuv Plim to a folder you can change, or install "
                  "the new version by hand.");

  const fs::path archive = feed.download(offer);
  Cleanup download{archive.parent_path()};
  Cleanup work{makeWorkFolder(folder)};
  const fs::path unpacked = work.path / "new";
  fs::create_directory(unpacked);
  try {
    BundleArchive::unpack(archive, unpacked);
  } catch (const BundleArchive::Error&) {
    throw Failure("The update could not be unpacked.");
  } catch (const fs::filesystem_error&) {
    throw Failure("The update could not be unpacked.");
  }

  std::vector<fs::path> apps;
  for (const auto& entry : fs::directory_iterator(unpacked)) {
    if (isBundle(entry.path())) apps.push_back(entry.path());
  }
  if (apps.size() != 1) throw Failure("The update does not hold one app.");
  const fs::path app = apps.front();
  const auto info = readInfo(app);
  if (!info || info->identifier != runningInfo->identifier) throw Failure("The update is not Kuv Plim.");
  if (zuzoze::UpdateFeed::currentBuild(*info) != offer.build)
    throw Failure("The update is not the build its description names.");
  checkSignature(app, publisherKey);

  if (!proceed()) throw Postponed();
  const fs::path previous = work.path / "previous";
  fs::rename(running, previous);  // a failure changes nothing
  try {
    fs::rename(app, running);
  } catch (const fs::filesystem_error& e) {
    std::error_code back;
    fs::rename(previous, running, back);
    if (back) {
      // The work folder holds the only copy left: keep it and say where it is.
      work.keep = true;
      throw Failure(std::string(e.what()) + " The previous copy of Kuv Plim is kept in \u201c" + previous.string() +
                    "\u201d.");
    }
    throw;
  }
  work.keep = true;
  return work.path;
}

void Updater::checkSignature(const fs::path& update, std::string_view key) {
  if (sodium_init() < 0) throw Failure("The update's signature could not be read.");
  const auto keyBytes = zuzoze::json::base64Decode(key);
  if (!keyBytes || keyBytes->size() != crypto_sign_PUBLICKEYBYTES ||
      !crypto_core_ed25519_is_valid_point(keyBytes->data()))
    throw Failure("This copy of Kuv Plim is not signed by a team, so an update cannot be checked against it.");

  std::ifstream in(update / BundleSignature::file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::string sigText = text.str();
  while (!sigText.empty() && (sigText.back() == '\n' || sigText.back() == '\r')) sigText.pop_back();
  if (!in) throw Failure("The update is not signed as this copy of Kuv Plim is (it carries no signature).");
  const auto sig = zuzoze::json::base64Decode(sigText);
  std::string list;
  try {
    list = BundleSignature::digestList(update);
  } catch (const BundleSignature::ListError&) {
    throw Failure("The update's signature could not be read.");
  }
  if (!sig || sig->size() != crypto_sign_BYTES) throw Failure("The update's signature could not be read.");
  if (crypto_sign_verify_detached(sig->data(), reinterpret_cast<const unsigned char*>(list.data()), list.size(),
                                  keyBytes->data()) != 0)
    throw Failure("The update is not signed as this copy of Kuv Plim is (its files are not those its publisher signed).");
}

Updater::RelaunchContext Updater::RelaunchContext::current() {
  RelaunchContext c;
  c.pid = static_cast<int>(::getpid());
  // The arguments as the process was started: the toolkit was handed fewer (main keeps
  // --display and --name from it), and the new copy needs them all.
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  bool program = true;
  for (std::string arg; std::getline(cmdline, arg, '\0'); program = false)
    if (!program) c.arguments.push_back(arg);
  // The zeros that a pairing link's removal left at the end (see hideSecrets) are no arguments.
  while (!c.arguments.empty() && c.arguments.back().empty()) c.arguments.pop_back();
  c.stdoutPath = platform::regularFilePath(1);
  c.stderrPath = platform::regularFilePath(2);
  for (char** e = environ; e && *e; ++e) c.environment.emplace_back(*e);
  return c;
}

Updater::RelaunchPlan Updater::relaunchPlan(const fs::path& workFolder, bool showWindow, const fs::path& bundle,
                                            const RelaunchContext& context) {
  RelaunchPlan plan;
  plan.program = "/bin/sh";
  plan.arguments = {"-c",
                    kRelaunchScript,
                    "sh",
                    std::to_string(context.pid),
                    workFolder.string(),
                    context.stdoutPath.value_or(""),
                    context.stderrPath.value_or(""),
                    (bundle / zuzoze::AppBundle::executable).string()};
  plan.arguments.insert(plan.arguments.end(), context.arguments.begin(), context.arguments.end());
  const std::string prefix = std::string(kRelaunchVariable) + "=";
  for (const auto& e : context.environment) {
    if (e.rfind(prefix, 0) != 0) plan.environment.push_back(e);
  }
  if (!showWindow) plan.environment.push_back(prefix + "quiet");
  return plan;
}

void Updater::relaunch(const fs::path& workFolder, bool showWindow, const fs::path& bundle) {
  const RelaunchPlan plan = relaunchPlan(workFolder, showWindow, bundle, RelaunchContext::current());
  platform::startDetached(plan.program, plan.arguments, plan.environment);
}

}  // namespace vzupdate
