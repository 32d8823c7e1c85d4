#pragma once
// Desktop notifications (banners) through the session's notification service
// (org.freedesktop.Notifications on the session bus).
#include <optional>
#include <string>

namespace platform {

// Where a desktop shows its banners on its main display.
enum class BannerPlace { topRight, topCentre, bottomRight };

// Asks the notification service to show a banner and returns without waiting for its answer;
// the reason when the request could not be sent (no session bus). Never starts a bus.
std::optional<std::string> showNotification(const std::string& title, const std::string& body);

}  // namespace platform
