#include "kit/link/LinkRecords.h"

#include <cmath>

namespace zuzoze {

namespace {
// 2001-01-01 00:00:00 UTC in seconds since 1970.
constexpr std::int64_t kReferenceEpoch = 978307200;

constexpr std::pair<SavedHost::Kind, std::string_view> kKinds[] = {
    {SavedHost::Kind::devTCP, "devTCP"},
    {SavedHost::Kind::kuv, "kuv"},
};
}  // namespace

double secondsSinceReferenceDate(Timestamp t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return static_cast<double>(ns - kReferenceEpoch * 1'000'000'000) / 1e9;
}

Timestamp timestampFromReferenceSeconds(double seconds) {
  const auto ns = std::llround(seconds * 1e9);
  return Timestamp(std::chrono::duration_cast<Timestamp::duration>(
      std::chrono::nanoseconds(ns) + std::chrono::seconds(kReferenceEpoch)));
}

std::optional<std::string> HostLinkStatus::serviceErrorDescription() const {
  if (!serviceError) return std::nullopt;
  if (*serviceError == "forbidden")
    return std::string(
        "The service refused this computer's signed sign-in. Check that this computer's date and time are set "
        "automatically; Kuv Host retries every minute.");
  if (*serviceError == "replaced")
    return std::string(
        "Another copy of Kuv Host with this computer's identity connected to the service, so this one stopped. "
        "Quit the other copy, then press Restart.");
  if (*serviceError == "rate_limited")
    return std::string(
        "The service refused this computer: too many attempts to connect from its address. Kuv Host keeps trying, "
        "further and further apart.");
  if (serviceError->starts_with("too_many"))
    return "The service refused this computer: too many connections from its address, as when many computers share "
           "one (" +
           *serviceError + "). Kuv Host keeps trying, further and further apart.";
  return "The service refused this computer (" + *serviceError + ").";
}

std::string_view rawValue(SavedHost::Kind k) { return json::enumText(kKinds, k); }
std::optional<SavedHost::Kind> savedHostKindFrom(std::string_view raw) { return json::enumFromText(kKinds, raw); }

void to_json(Json& j, const PairedPeer& p) {
  j = Json::object();
  json::put(j, "id", p.id);
  json::put(j, "name", p.name);
  if (p.pairedAt) json::put(j, "pairedAt", secondsSinceReferenceDate(*p.pairedAt));
}

void from_json(const Json& j, PairedPeer& p) {
  json::expectObject(j);
  p.id = json::get<std::string>(j, "id");
  p.name = json::get<std::string>(j, "name");
  p.pairedAt.reset();
  if (auto s = json::getOptional<double>(j, "pairedAt")) p.pairedAt = timestampFromReferenceSeconds(*s);
}

void to_json(Json& j, const SavedHost& h) {
  j = Json::object();
  json::put(j, "id", h.id);
  json::put(j, "name", h.name);
  json::put(j, "kind", std::string(rawValue(h.kind)));
  json::put(j, "address", h.address);
  json::put(j, "serviceURL", h.serviceURL);
  json::put(j, "linkData", h.linkData);
  json::put(j, "wake", h.wake);
}

void from_json(const Json& j, SavedHost& h) {
  json::expectObject(j);
  h.id = json::get<std::string>(j, "id");
  h.name = json::get<std::string>(j, "name");
  auto kind = j.find("kind");
  if (kind == j.end()) throw JsonDecodeError("kind", "missing key");
  try {
    h.kind = json::readEnumText(kKinds, *kind);
  } catch (const JsonDecodeError& e) {
    throw e.under("kind");
  }
  h.address = json::get<std::string>(j, "address");
  h.serviceURL = json::getOptional<std::string>(j, "serviceURL");
  h.linkData = json::getOptional<Bytes>(j, "linkData");
  h.wake = json::getOptional<WakeInfo>(j, "wake");
}

}  // namespace zuzoze
