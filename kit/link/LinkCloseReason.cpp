#include "kit/link/LinkCloseReason.h"


namespace zuzoze {

namespace {
struct Row {
  LinkCloseReason reason;
  std::string_view raw;
  std::string_view message;
};
constexpr Row kRows[] = {
    {LinkCloseReason::closed, "closed", "Disconnected."},
    {LinkCloseReason::closedByPeer, "closed_by_peer", "The host ended the session."},
    {LinkCloseReason::hostShutdown, "host_shutdown", "Kuv Host stopped on the host computer."},
    {LinkCloseReason::notPaired, "not_paired", "This device is no longer paired with the host."},
    {LinkCloseReason::replaced, "replaced", "This device connected to the host again in another session."},
    {LinkCloseReason::timedOut, "timed_out", "The connection was lost."},
    {LinkCloseReason::error, "error", "The connection failed."},
};
const Row& row(LinkCloseReason r) { return kRows[static_cast<std::size_t>(r)]; }
}  // namespace

std::optional<LinkCloseReason> linkCloseReasonFrom(std::string_view raw) {
  for (const auto& r : kRows)
    if (r.raw == raw) return r.reason;
  return std::nullopt;
}

std::string_view rawValue(LinkCloseReason r) { return row(r).raw; }
std::string_view message(LinkCloseReason r) { return row(r).message; }

}  // namespace zuzoze
