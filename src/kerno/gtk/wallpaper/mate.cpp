// MATE: org.mate.background, one picture as a path; an empty path shows the
// plain colour (its layouts have no "none").
#include "kerno/gtk/wallpaper/store.hpp"

namespace kerno::gtk {

std::unique_ptr<WallpaperStore> mate_wallpaper_store() {
  return gsettings_wallpaper_store({.desktop = "MATE",
                                    .schema = "org.mate.background",
                                    .picture_keys = {"picture-filename"},
                                    .picture_is_uri = false,
                                    .options_key = "picture-options",
                                    .plain_option = nullptr});
}

}  // namespace kerno::gtk
