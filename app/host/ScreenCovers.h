#pragma once
// The cover-window registry: the meeting point of the privacy covers and screen capture.
// The covers publish their window ids here; running display capture sources register here so
// the covers can ask them to leave the covers out. Everything here is guarded by lock() alone,
// which is never held while a source is called and never together with a source's own lock.
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace vzhost {

class DisplayCaptureSource;

namespace ScreenCovers {

std::mutex& lock();
// Window ids of the cover windows that exist now. Read and written with lock() held.
std::set<std::uint32_t>& ids();
// Running display capture sources, held weakly. Read and written with lock() held.
std::vector<std::weak_ptr<DisplayCaptureSource>>& sources();

// The live registered sources (expired ones dropped), taken under lock().
std::vector<std::shared_ptr<DisplayCaptureSource>> registeredSources();
void registerSource(const std::shared_ptr<DisplayCaptureSource>& source);
void unregisterSource(const DisplayCaptureSource* source);
// The window ids of a snapshot (in its order) that are covers; empty when no covers exist.
std::vector<std::uint32_t> windows(const std::vector<std::uint32_t>& snapshot);

}  // namespace ScreenCovers
}  // namespace vzhost
