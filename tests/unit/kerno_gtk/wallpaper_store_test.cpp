// The GTK backend's wallpaper stores without a desktop running: which store
// the current desktop's name picks, and the GSettings stores' save, set and
// restore on GSettings' in-memory store (each schema as installed).
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kerno/gtk/wallpaper/store.hpp"
#include "test_common/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using kerno::gtk::WallpaperStore;

// GLib reads these once: set before any test runs. No session bus answers,
// so only the installed schemas can be chosen.
struct Environment {
  Environment() {
    setenv("GSETTINGS_BACKEND", "memory", 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kerno-wallpaper-test-bus", 1);
  }
};
[[maybe_unused]] const Environment environment;

struct CurrentDesktop {
  explicit CurrentDesktop(const char* names) {
    if (names)
      setenv("XDG_CURRENT_DESKTOP", names, 1);
    else
      unsetenv("XDG_CURRENT_DESKTOP");
  }
  ~CurrentDesktop() { unsetenv("XDG_CURRENT_DESKTOP"); }
};

TEST(GtkWallpaperStore, ChosenByTheCurrentDesktopWhenItsStoreAnswers) {
  struct Row {
    const char* current;
    const char* chosen;  // the store's desktop, or the error's end
  };
  const Row rows[] = {
      {"MATE", "MATE"},
      {"X-Cinnamon", "Cinnamon"},
      {"ubuntu:GNOME", "GNOME"},
      {"Budgie:GNOME", "GNOME"},
      // Names it does not know are passed over; the first that answers wins.
      {"Foo:MATE", "MATE"},
      {"KDE:MATE", "MATE"},
      // Named, but their daemons are not on the bus: GNOME's keys would show nothing.
      {"KDE", "no Plasma shell (org.kde.plasmashell) on the session bus"},
      {"XFCE", "no xfconf daemon (org.xfce.Xfconf) on the session bus"},
      // No desktop named: the installed schemas, GNOME's first.
      {"LXQt", "GNOME"},
      {"", "GNOME"},
      {nullptr, "GNOME"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.current ? row.current : "(unset)");
    CurrentDesktop desktop(row.current);
    auto store = kerno::gtk::choose_wallpaper_store();
    if (store)
      EXPECT_STREQ((*store)->desktop(), row.chosen);
    else
      EXPECT_EQ(store.error(), std::string("the desktop wallpaper setting is not available: ") + row.chosen);
  }
}

// The user values of `keys` in `schema`; none for a key never set.
std::map<std::string, std::optional<std::string>> user_values(const char* schema,
                                                              const std::vector<std::string>& keys) {
  std::map<std::string, std::optional<std::string>> out;
  GSettings* gs = g_settings_new(schema);
  for (const auto& key : keys) {
    GVariant* value = g_settings_get_user_value(gs, key.c_str());
    out[key] = value ? std::optional<std::string>(g_variant_get_string(value, nullptr)) : std::nullopt;
    if (value) g_variant_unref(value);
  }
  g_object_unref(gs);
  return out;
}

void set_user_values(const char* schema, const std::map<std::string, std::optional<std::string>>& values) {
  GSettings* gs = g_settings_new(schema);
  for (const auto& [key, value] : values) {
    if (value)
      g_settings_set_string(gs, key.c_str(), value->c_str());
    else
      g_settings_reset(gs, key.c_str());
  }
  g_object_unref(gs);
}

std::string uri(const fs::path& path) {
  gchar* text = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string out = text;
  g_free(text);
  return out;
}

// Each GSettings desktop in its own keys: our image goes into every picture
// key, and the restore puts back each key as it was (a key never set reset,
// a picture deleted meanwhile reset and named).
TEST(GtkWallpaperStore, GSettingsDesktopsRestoreEachKeyAsItWas) {
  test::TempDir scratch("kerno-wallpaper-store");
  const fs::path light = scratch.path / "light.png", dark = scratch.path / "dark.png", ours = scratch.path / "ours.png";
  struct Desktop {
    const char* current;
    const char* schema;
    std::vector<std::string> pictures;
    bool uri;
  };
  const Desktop desktops[] = {
      {"GNOME", "org.gnome.desktop.background", {"picture-uri", "picture-uri-dark"}, true},
      {"MATE", "org.mate.background", {"picture-filename"}, false},
      {"X-Cinnamon", "org.cinnamon.desktop.background", {"picture-uri"}, true},
  };
  for (const auto& d : desktops) {
    SCOPED_TRACE(d.current);
    CurrentDesktop current(d.current);
    auto value_of = [&](const fs::path& p) { return d.uri ? uri(p) : p.string(); };
    std::vector<std::string> keys = d.pictures;
    keys.push_back("picture-options");
    struct Case {
      const char* name;
      bool delete_light;
      std::map<std::string, std::optional<std::string>> before, after;
    };
    std::map<std::string, std::optional<std::string>> all_set, options_unset, light_gone;
    for (std::size_t i = 0; i < d.pictures.size(); ++i) {
      all_set[d.pictures[i]] = value_of(i == 0 ? light : dark);
      light_gone[d.pictures[i]] = i == 0 ? std::nullopt : std::optional<std::string>(value_of(dark));
    }
    options_unset = all_set;
    all_set["picture-options"] = light_gone["picture-options"] = "scaled";
    options_unset["picture-options"] = std::nullopt;
    const Case cases[] = {
        {"every key set", false, all_set, all_set},
        {"layout never set", false, options_unset, options_unset},
        {"light picture deleted", true, all_set, light_gone},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      std::ofstream(light) << "light";
      std::ofstream(dark) << "dark";
      set_user_values(d.schema, c.before);
      auto store = kerno::gtk::choose_wallpaper_store();
      ASSERT_TRUE(store) << store.error();
      auto saved = (*store)->save_wallpaper();
      ASSERT_TRUE(saved) << saved.error();
      auto shown = (*store)->wallpaper();
      ASSERT_TRUE(shown) << shown.error();
      EXPECT_EQ(*shown, light.string());

      ASSERT_TRUE((*store)->set_wallpaper(ours.string()));
      auto now = user_values(d.schema, keys);
      for (const auto& key : d.pictures) EXPECT_EQ(now[key], value_of(ours)) << key;
      EXPECT_EQ(now["picture-options"], c.before.at("picture-options"));

      if (c.delete_light) fs::remove(light);
      auto missing = (*store)->restore_wallpaper(*saved);
      ASSERT_TRUE(missing) << missing.error();
      EXPECT_EQ(user_values(d.schema, keys), c.after);
      EXPECT_EQ(*missing, c.delete_light ? std::vector<std::string>{light.string()} : std::vector<std::string>{});
    }
  }
}

}  // namespace
