#pragma once
// Where the privacy covers meet screen capture: the covers publish their window ids here and
// running display capture sources register here, so capture never needs to know the covers.
// Guarded by lock() alone, which is never held while a source is called and never together with
// a source's own lock.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace vzhost {

class DisplayCaptureSource;

namespace CoverRegistry {

std::mutex& lock();
// Window ids of the cover windows that exist now. Read and written with lock() held.
std::set<std::uint32_t>& ids();
// Running display capture sources, held weakly. Read and written with lock() held.
std::vector<std::weak_ptr<DisplayCaptureSource>>& sources();

// The live registered sources (expired ones dropped), taken under lock().
std::vector<std::shared_ptr<DisplayCaptureSource>> registeredSources();
// A source that starts while covers exist calls the hook set by the covers (on the main thread,
// soon after), so they check again whether every capture leaves them out.
void registerSource(const std::shared_ptr<DisplayCaptureSource>& source);
void unregisterSource(const DisplayCaptureSource* source);

// Set once by the process's covers; called on the main thread.
void setSourceWhileCovered(std::function<void()> hook);

}  // namespace CoverRegistry
}  // namespace vzhost
