#pragma once
// A StatusNotifier host stand-in for the GUI drivers: owns
// org.kde.StatusNotifierWatcher on the session bus, so that the shell shows its
// tray icon as a StatusNotifier item. Prints "ready" once the name is owned,
// "item <sender> <argument>" for each item that registers, and "lost" (then
// exits 1) when the name goes to another owner. Runs until it is killed.

namespace gui {

int run_sni_watcher();

}  // namespace gui
