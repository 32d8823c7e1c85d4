#pragma once
// The command line's modes that run in place of the host link: the listings (sound devices,
// displays, windows, with the window raised first) and the self-tests and recording.
#include <memory>

#include "app/host/common/HostOptions.h"
#include "platform/DesktopEnvironment.h"

namespace vzhost {

struct OneShotModes {
  enum class Outcome {
    none,      // no such mode asked for: the host launches
    listed,    // a listing was logged; the host quits
    running,   // a self-test or the recording runs and ends the process itself
  };
  // On the host's desktop object.
  static Outcome run(const HostOptions& options, const std::shared_ptr<platform::DesktopEnvironment>& desktop);
};

}  // namespace vzhost
