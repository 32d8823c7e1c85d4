#pragma once
// Where the privacy covers meet screen capture: the covers publish their window ids here and
// running display capture sources register here, so capture never needs to know the covers.
// Guarded by a lock of its own, which is never held while a source or the hook is called.
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <vector>

namespace vzhost {

class DisplayCaptureSource;

namespace CoverRegistry {

// The window ids of the cover windows that exist now (empty: none), set by the covers whenever
// they change.
void setCovers(std::set<std::uint32_t> windows);
std::set<std::uint32_t> covers();

// The live registered sources (expired ones dropped).
std::vector<std::shared_ptr<DisplayCaptureSource>> registeredSources();
// A source that starts while covers exist calls the hook set by the covers (on the main thread,
// soon after), so they check again whether every capture leaves them out.
void registerSource(const std::shared_ptr<DisplayCaptureSource>& source);
void unregisterSource(const DisplayCaptureSource* source);

// Set once by the process's covers; called on the main thread.
void setSourceWhileCovered(std::function<void()> hook);

}  // namespace CoverRegistry
}  // namespace vzhost
