#pragma once
// The X server's desktop: what Desktop.cpp hands out when the X11 backend is chosen or an X
// display is named outright. `display` empty: $DISPLAY.
#include <memory>
#include <string>

#include "platform/Clipboard.h"
#include "platform/DesktopScreen.h"
#include "platform/DesktopWindows.h"
#include "platform/InputRecorder.h"
#include "platform/MonitorBlanking.h"
#include "platform/ScreenPermission.h"
#include "platform/VirtualMonitor.h"

namespace platform::x11 {

std::shared_ptr<DesktopScreen> openScreen(const std::string& display);
std::unique_ptr<DesktopPointer> openPointer(const std::string& display);
// Null without XTest.
std::unique_ptr<DesktopInput> openInput(const std::string& display);
std::shared_ptr<Clipboard> openClipboard(const std::string& display);
// The X server's grant: standing while the display opens, injecting through XTest, asking no one.
std::shared_ptr<ScreenPermission> grant(const std::string& display);
// How the host words that grant.
GrantWords grantWords();
// A RandR 1.5 monitor; null with the reason in `error`.
std::unique_ptr<VirtualMonitor> makeMonitor(const std::string& display, const std::string& name, std::string* error);
// The window manager's windows; null when the display cannot be opened.
std::unique_ptr<DesktopWindows> openWindows(const std::string& display);
// The raw input through XInput 2; null with the reason in `why`.
std::unique_ptr<InputRecorder> openRecorder(const std::string& display, std::string* why);
// The blanking of the display's monitors; null with the reason in `why`.
std::unique_ptr<MonitorBlanking> openBlanking(const std::string& display, const std::string& stateFolder,
                                              std::string* why);

}  // namespace platform::x11
