#pragma once
// The host's settings that the status interface changes, kept between launches. With a state
// folder (--state) they live in a separate settings file, so a development host leaves the
// user's own settings alone.
#include <QSettings>
#include <memory>
#include <optional>
#include <string>

namespace vzhost::HostSettings {

// Prefixes the host's settings file and keychain service.
inline constexpr const char* applicationIdentifier = "vuzorud";
// The hosted rendezvous service, used when neither --service nor a saved address is given.
inline constexpr const char* defaultServiceURL = "https://rendezvous.vuzorud.org";

// The settings store, chosen once from HostOptions::current(). Main thread.
QSettings& defaults();
// Chooses the store for a state folder (or none); for tests and the first use.
std::unique_ptr<QSettings> open(const std::optional<std::string>& stateDirectory);

// The stored "keepAwakeEnabled" when it is a boolean; true otherwise.
bool keepAwakeEnabled(QSettings& settings);
bool keepAwakeEnabled();

// The folder for what the host keeps beside its settings: `stateDirectory` when given, else the
// user's state folder ($XDG_STATE_HOME/vuzorud, ~/.local/state/vuzorud); empty when neither is known
// (a relative value counts as unknown).
std::string stateFolder(const std::optional<std::string>& stateDirectory = std::nullopt);

}  // namespace vzhost::HostSettings
