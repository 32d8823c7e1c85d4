#pragma once
// The one place where the host link is made, and its one-line description for the log and the
// status interface. The host link is the networking library's (through the rendezvous
// service); a development build started with --tcp-listen makes the development TCP link.
#include <memory>
#include <optional>
#include <string>

#include "app/host/common/HostOptions.h"
#include "kit/link/HostLink.h"

namespace vzhost::LinkFactory {

// Not started; the caller starts it. Throws zuzoze::LinkError when no link can be made.
std::shared_ptr<zuzoze::HostLink> makeHostLink(const HostOptions& options, const std::string& serviceURL);
std::string describe(const HostOptions& options, const std::string& serviceURL);
// Whether the link is the development TCP link (it admits no extra-display sessions).
bool isDevelopmentLink(const zuzoze::HostLink& link);
// Where a started development link listens ("vuzorud://dev?…"); nothing for other links.
std::optional<std::string> listeningText(const zuzoze::HostLink& link, const HostOptions& options);
// This computer's name as peers see it, or "computer" when the system gives none.
std::string deviceName();

}  // namespace vzhost::LinkFactory
