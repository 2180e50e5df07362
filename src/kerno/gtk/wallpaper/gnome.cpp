// GNOME (and the desktops built on its settings: Budgie, Unity, Pantheon):
// org.gnome.desktop.background, a light and a dark picture as file:// addresses.
#include "kerno/gtk/wallpaper/store.hpp"

namespace kerno::gtk {

std::unique_ptr<WallpaperStore> gnome_wallpaper_store() {
  return gsettings_wallpaper_store({.desktop = "GNOME",
                                    .schema = "org.gnome.desktop.background",
                                    .picture_keys = {"picture-uri", "picture-uri-dark"},
                                    .picture_is_uri = true,
                                    .options_key = "picture-options",
                                    .plain_option = "none"});
}

}  // namespace kerno::gtk
