// Cinnamon: org.cinnamon.desktop.background, one picture as a file:// address.
#include "kerno/gtk/wallpaper/store.hpp"

namespace kerno::gtk {

std::unique_ptr<WallpaperStore> cinnamon_wallpaper_store() {
  return gsettings_wallpaper_store({.desktop = "Cinnamon",
                                    .schema = "org.cinnamon.desktop.background",
                                    .picture_keys = {"picture-uri"},
                                    .picture_is_uri = true,
                                    .options_key = "picture-options",
                                    .plain_option = "none"});
}

}  // namespace kerno::gtk
