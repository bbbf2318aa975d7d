// Showing a file in the desktop's own program for it (xdg-open), the stand-in for making the
// spreadsheet application's window visible.
//
// Showing does nothing when there is no display ($DISPLAY and $WAYLAND_DISPLAY empty) or when
// showing was switched off with setDesktopShowingEnabled(false), which every test does.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

namespace automation {

void setDesktopShowingEnabled(bool enabled);
// True when showing is switched on and a display is present.
bool desktopShowingAvailable();

// Replaces the program that is handed the file (xdg-open through posix_spawn) by `opener`;
// an empty function restores xdg-open. Lets tests see what would be shown.
void setDesktopOpener(std::function<void(const std::filesystem::path&)> opener);

// Hands `file` to the desktop when showing is available; does nothing otherwise. Throws
// AutomationError with the system's message when xdg-open cannot be started.
void showOnDesktop(const std::filesystem::path& file);

// Creates an empty file readable and writable by the user only, in $XDG_RUNTIME_DIR (or /tmp),
// named kestrel-XXXXXX<suffix>; throws AutomationError with the system's message on failure.
std::filesystem::path createPrivateTempFile(std::string_view suffix);

}  // namespace automation
