// Xfce: the xfconf daemon's channel xfce4-desktop, one backdrop per monitor
// and workspace ("/backdrop/screen0/monitor<name>/workspace<n>/last-image",
// a path) with its "image-style" beside it (0 shows no image).
#include <gtk/gtk.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "kerno/gtk/wallpaper/bus.hpp"
#include "kerno/gtk/wallpaper/store.hpp"

namespace kerno::gtk {

namespace {

// xfconf's bus name, object and interface; every call passes the channel below.
constexpr const char* kXfconfName = "org.xfce.Xfconf";
constexpr const char* kXfconfPath = "/org/xfce/Xfconf";
constexpr const char* kXfconfInterface = "org.xfce.Xfconf";
constexpr const char* kChannel = "xfce4-desktop";
// Property suffixes: style_of swaps the first for the second to find an image's style beside it.
constexpr std::string_view kImage = "/last-image";
constexpr std::string_view kStyle = "/image-style";
// Style 0 shows no image; set_wallpaper writes kStyleZoomed where a style was 0.
constexpr gint32 kStyleNone = 0;
constexpr gint32 kStyleZoomed = 5;
// xfdesktop's own backdrops, newest first.
constexpr const char* kDefaultImages[] = {"/usr/share/backgrounds/xfce/xfce-shapes.svg",
                                          "/usr/share/backgrounds/xfce/xfce-verticals.png",
                                          "/usr/share/backgrounds/xfce/xfce-blue.jpg"};

// "/backdrop/screen0/monitorHDMI-1/workspace0/last-image" gives
// "/backdrop/screen0/monitorHDMI-1/workspace0/image-style". Callers pass only properties ending in
// kImage, so the cut removes exactly that suffix.
std::string style_of(const std::string& image_property) {
  return image_property.substr(0, image_property.size() - kImage.size()) + std::string(kStyle);
}

// Holds only the connection: each call reads the whole backdrop subtree with properties(), then
// writes one property per SetProperty or ResetProperty call.
class XfceStore final : public WallpaperStore {
 public:
  explicit XfceStore(GDBusConnection* bus) : bus_(G_DBUS_CONNECTION(g_object_ref(bus))) {}

  const char* desktop() const override { return "Xfce"; }

  // The map is sorted by property name, so the first non-empty image in that order is reported.
  // Its style "0" means a plain colour; a value not starting with '/' is rejected; when every
  // image is empty, none is set.
  Result<std::string> wallpaper() override {
    auto all = properties();
    if (!all) return fail(all.error());
    for (const auto& [property, value] : *all) {
      if (!property.ends_with(kImage) || value.empty()) continue;
      if (auto style = all->find(style_of(property)); style != all->end() && style->second == "0")
        return fail("no desktop wallpaper is set: the desktop shows a plain colour");
      if (value.front() != '/') return fail("the desktop wallpaper is not a local file: " + value);
      return value;
    }
    return fail("no desktop wallpaper is set");
  }

  // Writes every backdrop in turn and stops at the first failure, so backdrops before it keep the
  // new path. A style is changed only where it exists and is "0"; a missing style is left unset.
  Status set_wallpaper(const std::string& path) override {
    auto all = properties();
    if (!all) return fail(all.error());
    for (const auto& property : image_properties(*all)) {
      if (auto set = set_property(property, g_variant_new_string(path.c_str())); !set)
        return fail(fmt::format("cannot set the wallpaper to {}: {}", path, set.error()));
      // A style that shows no image would hide it.
      if (auto style = all->find(style_of(property)); style != all->end() && style->second == "0")
        if (auto set = set_property(style->first, g_variant_new_int32(kStyleZoomed)); !set)
          return fail(fmt::format("cannot set the wallpaper to {}: {}", path, set.error()));
    }
    return ok();
  }

  // Sets style 0 beside every backdrop, creating the style where absent; the image paths stay,
  // ready for a later set_wallpaper.
  Status set_plain_wallpaper() override {
    auto all = properties();
    if (!all) return fail(all.error());
    for (const auto& property : image_properties(*all))
      if (auto set = set_property(style_of(property), g_variant_new_int32(kStyleNone)); !set)
        return fail("cannot show a plain colour: " + set.error());
    return ok();
  }

  Result<std::string> default_wallpaper() override {
    // The first of xfdesktop's backdrops found on disk, in the order listed above.
    for (const char* image : kDefaultImages)
      if (g_file_test(image, G_FILE_TEST_EXISTS)) return std::string(image);
    return fail("Xfce's default backdrop is not installed");
  }

  // Saves image and style as pairs, nullopt where absent. With no backdrops yet, the names come
  // from the monitors and all values are nullopt, so restore resets them.
  Result<SavedWallpaper> save_wallpaper() override {
    auto all = properties();
    if (!all) return fail(all.error());
    SavedWallpaper saved;
    auto value_of = [&](const std::string& property) -> std::optional<std::string> {
      if (auto found = all->find(property); found != all->end()) return found->second;
      return std::nullopt;
    };
    for (const auto& property : image_properties(*all)) {
      saved.keys.emplace_back(property, value_of(property));
      saved.keys.emplace_back(style_of(property), value_of(style_of(property)));
    }
    return saved;
  }

  // Keys are applied in saved order and the first failed call stops the restore. A gone image is
  // reset and listed once. Style text goes back through strtol: "5" gives 5, text with no number
  // gives 0.
  Result<std::vector<std::string>> restore_wallpaper(const SavedWallpaper& saved) override {
    std::vector<std::string> missing;
    for (const auto& [property, value] : saved.keys) {
      const bool image = property.ends_with(kImage);
      std::optional<std::string> gone = value && image ? missing_picture(*value, false) : std::nullopt;
      if (gone && std::find(missing.begin(), missing.end(), *gone) == missing.end()) missing.push_back(*gone);
      Status done = ok();
      if (!value || gone) {
        // Unset again: xfdesktop shows its own default there.
        done = reset_property(property);
      } else if (image) {
        done = set_property(property, g_variant_new_string(value->c_str()));
      } else {
        done =
            set_property(property, g_variant_new_int32(static_cast<gint32>(std::strtol(value->c_str(), nullptr, 10))));
      }
      if (!done) return fail("cannot restore the wallpaper: " + done.error());
    }
    return missing;
  }

 private:
  // The channel's backdrop properties: images as paths, styles as numbers.
  Result<std::map<std::string, std::string>> properties() {
    // Fetches everything under "/backdrop" at once; the reply maps property names to variants.
    auto reply = bus_call(bus_.get(), kXfconfName, kXfconfPath, kXfconfInterface, "GetAllProperties",
                          g_variant_new("(ss)", kChannel, "/backdrop"), "(a{sv})");
    std::map<std::string, std::string> out;
    // A channel never written has no properties yet.
    if (!reply) return out;
    GVariantIter* items = nullptr;
    g_variant_get(reply->get(), "(a{sv})", &items);
    VariantIter iter(items);
    const gchar* key = nullptr;
    GVariant* each = nullptr;
    // The key is borrowed from the reply; `each` is a new reference that Variant takes. Only
    // string images and int32 styles are kept, any other type is dropped.
    while (g_variant_iter_next(iter.get(), "{&sv}", &key, &each)) {
      const Variant value(each);
      const std::string property = key;
      if (property.ends_with(kImage) && g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING))
        out[property] = g_variant_get_string(value.get(), nullptr);
      else if (property.ends_with(kStyle) && g_variant_is_of_type(value.get(), G_VARIANT_TYPE_INT32))
        out[property] = std::to_string(g_variant_get_int32(value.get()));
    }
    return out;
  }

  // Every backdrop xfdesktop keeps; before it kept any, one per monitor of
  // the first workspace, under the monitor's output name as xfdesktop names it.
  std::vector<std::string> image_properties(const std::map<std::string, std::string>& all) const {
    std::vector<std::string> out;
    for (const auto& [property, value] : all)
      if (property.ends_with(kImage)) out.push_back(property);
    // Existing backdrops win; monitor names are guessed only for a channel with none.
    if (!out.empty()) return out;
    std::set<std::string> names;
    if (GdkDisplay* display = gdk_display_get_default()) {
      for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
        // A monitor's model names it, otherwise its index. The set merges duplicates: two monitors
        // of one model give one property, and a model "U2415" gives
        // "/backdrop/screen0/monitorU2415/workspace0/last-image".
        const char* model = gdk_monitor_get_model(gdk_display_get_monitor(display, i));
        names.insert(model && *model ? model : std::to_string(i));
      }
    }
    // With no display or no monitors, one backdrop under monitor "0".
    if (names.empty()) names.insert("0");
    for (const auto& name : names)
      out.push_back(fmt::format("/backdrop/screen0/monitor{}/workspace0/last-image", name));
    return out;
  }

  // The "v" slot consumes a floating `value`, so callers pass a fresh g_variant_new_* result.
  Status set_property(const std::string& property, GVariant* value) {
    auto reply = bus_call(bus_.get(), kXfconfName, kXfconfPath, kXfconfInterface, "SetProperty",
                          g_variant_new("(ssv)", kChannel, property.c_str(), value), nullptr);
    if (!reply) return fail(reply.error());
    return ok();
  }

  // A property that is not there is reset already.
  Status reset_property(const std::string& property) {
    // The final FALSE resets only this property, not the ones below it.
    auto reply = bus_call(bus_.get(), kXfconfName, kXfconfPath, kXfconfInterface, "ResetProperty",
                          g_variant_new("(ssb)", kChannel, property.c_str(), FALSE), nullptr);
    if (reply) return ok();
    // When the reset fails, PropertyExists decides: absent counts as done. If that check also
    // fails, the reset's own error is returned.
    auto exists = bus_call(bus_.get(), kXfconfName, kXfconfPath, kXfconfInterface, "PropertyExists",
                           g_variant_new("(ss)", kChannel, property.c_str()), "(b)");
    gboolean there = TRUE;
    if (exists) g_variant_get(exists->get(), "(b)", &there);
    if (exists && !there) return ok();
    return fail(reply.error());
  }

  Object<GDBusConnection> bus_;
};

}  // namespace

// The store adds its own reference, so the caller may drop `bus` after this.
std::unique_ptr<WallpaperStore> xfce_wallpaper_store(GDBusConnection* bus) { return std::make_unique<XfceStore>(bus); }

}  // namespace kerno::gtk
