#pragma once
// Connects the desktop price card to the application: its context (the
// registry field of AppState and the environment's interval page) and, in
// the local environment, the stand-in portal's wallpaper images.
#include "kerno/app.hpp"

namespace marovia::program {

// Registers the card's context and settings with the application, once.
void register_wallpaper_context(const kerno::App& app);

}  // namespace marovia::program
