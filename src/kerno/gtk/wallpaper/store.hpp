#pragma once
// Where a desktop keeps its wallpaper. Each desktop has its own store behind
// this one interface (one file each); `choose_wallpaper_store` picks the one
// of the running desktop. Private to kerno/gtk; called on the main thread.
#include <gio/gio.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kerno/gtk/handles.hpp"
#include "kerno/types.hpp"

namespace kerno::gtk {

class WallpaperStore {
 public:
  virtual ~WallpaperStore() = default;
  // The desktop's name, for messages.
  virtual const char* desktop() const = 0;
  // The image file the desktop shows; an error for a plain colour or a
  // picture that is not a local file.
  virtual Result<std::string> wallpaper() = 0;
  // Shows the image at the absolute path `path` (every monitor, light and dark).
  virtual Status set_wallpaper(const std::string& path) = 0;
  virtual Status set_plain_wallpaper() = 0;
  // The image file the desktop shows by default.
  virtual Result<std::string> default_wallpaper() = 0;
  // Every key that `set_wallpaper` would change, as it stands: none for a
  // key the user never set.
  virtual Result<SavedWallpaper> save_wallpaper() = 0;
  // Puts each saved key back: an unset key is reset, one naming an image
  // file that is gone goes back to the desktop's default; the answer lists
  // those files.
  virtual Result<std::vector<std::string>> restore_wallpaper(const SavedWallpaper& saved) = 0;
};

// The store of the running desktop: chosen from XDG_CURRENT_DESKTOP and what
// answers on the session bus; an error naming what was looked for when no
// desktop keeps a wallpaper setting this program knows.
Result<std::unique_ptr<WallpaperStore>> choose_wallpaper_store();

// ---- the stores ---------------------------------------------------------------------
// GSettings schemas (gnome.cpp, mate.cpp, cinnamon.cpp over gsettings.cpp);
// none when the schema is not installed.
std::unique_ptr<WallpaperStore> gnome_wallpaper_store();
std::unique_ptr<WallpaperStore> mate_wallpaper_store();
std::unique_ptr<WallpaperStore> cinnamon_wallpaper_store();
// Xfce's xfconf daemon and KDE Plasma's shell, over the session bus.
std::unique_ptr<WallpaperStore> xfce_wallpaper_store(GDBusConnection* bus);
std::unique_ptr<WallpaperStore> kde_wallpaper_store(GDBusConnection* bus);

// How a GSettings desktop lays out its picture.
struct GSettingsLayout {
  const char* desktop;
  const char* schema;
  // The keys that name the image shown (light first, then dark where the
  // desktop has one).
  std::vector<const char*> picture_keys;
  // Whether they hold file:// addresses rather than paths.
  bool picture_is_uri;
  // How the image is laid out; nullptr when the desktop has no such key.
  const char* options_key;
  // The layout that shows a plain colour, nullptr when an empty picture does.
  const char* plain_option;
};
std::unique_ptr<WallpaperStore> gsettings_wallpaper_store(const GSettingsLayout& layout);

// ---- shared by the stores -----------------------------------------------------------
// The file a file:// address names; an error for any other address.
Result<std::string> file_of_uri(const std::string& uri);
// The file:// address of an absolute path.
Result<std::string> uri_of_file(const std::string& path);
// The file a saved picture names when that file is no longer there
// (addresses that are not local files are left as they are).
std::optional<std::string> missing_picture(const std::string& value, bool is_uri);

}  // namespace kerno::gtk
