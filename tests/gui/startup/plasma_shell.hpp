#pragma once
// A stand-in for KDE Plasma's shell on the session bus, for the wallpaper
// scenarios: owns org.kde.plasmashell and answers org.kde.PlasmaShell's
// evaluateScript by running the script in node against a small model of
// Plasma's scripting API (desktops() with wallpaperPlugin, id,
// currentConfigGroup, readConfig, writeConfig, and print). The desktops live
// in a JSON file, {"desktops":[{"id":"1","plugin":"…","config":{"Wallpaper/org.kde.image/General":{"Image":"…"}}}]},
// read before and written after each script; each script is appended to the
// log file. Prints "ready" once the name is owned; runs until killed.
#include <string>

namespace gui {

int run_plasma_shell(const std::string& node, const std::string& state, const std::string& log);

}  // namespace gui
