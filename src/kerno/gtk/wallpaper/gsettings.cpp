// The wallpaper in a GSettings schema (GNOME, MATE, Cinnamon): the keys that
// name the picture and the one that lays it out, as each schema has them.
#include <fmt/format.h>

#include <algorithm>

#include "kerno/gtk/wallpaper/store.hpp"

namespace kerno::gtk {

Result<std::string> file_of_uri(const std::string& uri) {
  if (uri.empty()) return fail("no desktop wallpaper is set");
  Chars scheme(g_uri_parse_scheme(uri.c_str()));
  if (!scheme || g_ascii_strcasecmp(scheme.get(), "file") != 0)
    return fail("the desktop wallpaper is not a local file: " + uri);
  Error err;
  Chars path(g_filename_from_uri(uri.c_str(), nullptr, err.out()));
  if (!path) return fail(fmt::format("the desktop wallpaper address {} names no file: {}", uri, err.text()));
  return text_of(path);
}

Result<std::string> uri_of_file(const std::string& path) {
  Error err;
  Chars abs(g_canonicalize_filename(path.c_str(), nullptr));
  Chars uri(g_filename_to_uri(abs.get(), nullptr, err.out()));
  if (!uri) return fail(fmt::format("cannot set the wallpaper to {}: {}", path, err.text()));
  return text_of(uri);
}

std::optional<std::string> missing_picture(const std::string& value, bool is_uri) {
  std::string file = value;
  if (is_uri) {
    auto named = file_of_uri(value);
    if (!named) return std::nullopt;
    file = *named;
  }
  if (file.empty() || file.front() != '/' || g_file_test(file.c_str(), G_FILE_TEST_EXISTS)) return std::nullopt;
  return file;
}

namespace {

// One schema's wallpaper through one GSettings object; the layout decides which keys are read and
// written, and every key is checked with has() first because GSettings treats a key outside its
// schema as a programming error.
class GSettingsStore final : public WallpaperStore {
 public:
  GSettingsStore(const GSettingsLayout& layout, GSettings* settings) : layout_(layout), settings_(settings) {}

  const char* desktop() const override { return layout_.desktop; }

  // Only the first (light) picture key is read. The plain check comes first: for a layout without
  // plain_option an empty picture means a plain colour; otherwise the options key must equal
  // plain_option.
  Result<std::string> wallpaper() override {
    const std::string picture = get(layout_.picture_keys.front());
    if (plain(picture)) return fail("no desktop wallpaper is set: the desktop shows a plain colour");
    if (!layout_.picture_is_uri) {
      if (picture.empty() || picture.front() != '/')
        return fail("the desktop wallpaper is not a local file: " + picture);
      return picture;
    }
    return file_of_uri(picture);
  }

  // A path layout stores `path` as given; a URI layout converts it first, so a relative path is
  // made absolute there.
  Status set_wallpaper(const std::string& path) override {
    std::string value = path;
    if (layout_.picture_is_uri) {
      auto uri = uri_of_file(path);
      if (!uri) return fail(uri.error());
      value = *uri;
    }
    GSettings* gs = settings_.get();
    // Applied together, so a desktop watching the keys sees one change.
    g_settings_delay(gs);
    bool done = true;
    // The set call sits left of `&& done`, so every present key is still written after one fails;
    // `done` only records that something failed.
    for (const char* key : present_picture_keys()) done = g_settings_set_string(gs, key, value.c_str()) && done;
    // A plain-colour layout would not show the picture.
    if (done && layout_.plain_option && has(layout_.options_key) && get(layout_.options_key) == layout_.plain_option)
      g_settings_set_string(gs, layout_.options_key, "zoom");
    g_settings_apply(gs);
    // g_settings_sync waits until the backend has the writes, so another process reading right
    // after sees the new picture.
    g_settings_sync();
    if (!done) return fail(fmt::format("cannot set the wallpaper to {}: the setting is read-only", path));
    return ok();
  }

  // With a plain option only the layout key changes and the picture keys keep their value; MATE's
  // layout has none, so its picture key is emptied instead.
  Status set_plain_wallpaper() override {
    GSettings* gs = settings_.get();
    bool done = false;
    if (layout_.plain_option) {
      if (!has(layout_.options_key))
        return fail(fmt::format("cannot show a plain colour: {} has no key {}", layout_.schema, layout_.options_key));
      done = g_settings_set_string(gs, layout_.options_key, layout_.plain_option);
    } else {
      done = g_settings_set_string(gs, layout_.picture_keys.front(), "");
    }
    g_settings_sync();
    if (!done) return fail("cannot show a plain colour: the setting is read-only");
    return ok();
  }

  // Reads the schema's default for the first picture key, not the current value. A default that is
  // not a string becomes "", which file_of_uri reports as no wallpaper set.
  Result<std::string> default_wallpaper() override {
    SettingsSchema schema = schema_of_settings();
    if (!schema) return fail("the desktop wallpaper setting has no schema");
    SettingsSchemaKey key(g_settings_schema_get_key(schema.get(), layout_.picture_keys.front()));
    Variant value(g_settings_schema_key_get_default_value(key.get()));
    std::string picture = value && g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING)
                              ? g_variant_get_string(value.get(), nullptr)
                              : "";
    if (layout_.picture_is_uri) return file_of_uri(picture);
    if (picture.empty() || picture.front() != '/')
      return fail(fmt::format("{} names no default image file", layout_.schema));
    return picture;
  }

  // Keys go in order: present picture keys, then the layout key. For GNOME: picture-uri,
  // picture-uri-dark, picture-options. g_settings_get_user_value gives null for a key at its
  // default, which is saved as nullopt.
  Result<SavedWallpaper> save_wallpaper() override {
    SavedWallpaper saved;
    std::vector<const char*> keys = present_picture_keys();
    if (layout_.options_key && has(layout_.options_key)) keys.push_back(layout_.options_key);
    for (const char* key : keys) {
      // Only what the user set; a key left at its default stays a default.
      Variant value(g_settings_get_user_value(settings_.get(), key));
      std::optional<std::string> text;
      if (value && g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING))
        text = g_variant_get_string(value.get(), nullptr);
      saved.keys.emplace_back(key, std::move(text));
    }
    return saved;
  }

  // Keys the installed schema lacks are skipped. A picture naming a file that is gone is reset,
  // and its path is listed once even when both light and dark keys named it. A failed write marks
  // the result but the loop goes on.
  Result<std::vector<std::string>> restore_wallpaper(const SavedWallpaper& saved) override {
    GSettings* gs = settings_.get();
    std::vector<std::string> missing;
    bool done = true;
    g_settings_delay(gs);
    for (const auto& [key, value] : saved.keys) {
      if (!has(key.c_str())) continue;
      if (!value) {
        g_settings_reset(gs, key.c_str());
        continue;
      }
      if (is_picture_key(key)) {
        if (auto gone = missing_picture(*value, layout_.picture_is_uri)) {
          if (std::find(missing.begin(), missing.end(), *gone) == missing.end()) missing.push_back(*gone);
          g_settings_reset(gs, key.c_str());
          continue;
        }
      }
      done = g_settings_set_string(gs, key.c_str(), value->c_str()) && done;
    }
    g_settings_apply(gs);
    g_settings_sync();
    if (!done) return fail("cannot restore the wallpaper: the setting is read-only");
    return missing;
  }

 private:
  // Asked afresh on each call, so each has() goes through the schema the GSettings object was made
  // with.
  SettingsSchema schema_of_settings() const {
    GSettingsSchema* schema = nullptr;
    g_object_get(settings_.get(), "settings-schema", &schema, nullptr);
    return SettingsSchema(schema);
  }
  // A null key answers false, so a layout without an options key behaves as if the schema lacked
  // it.
  bool has(const char* key) const {
    if (!key) return false;
    SettingsSchema schema = schema_of_settings();
    return schema && g_settings_schema_has_key(schema.get(), key);
  }
  std::string get(const char* key) const { return text_of(Chars(g_settings_get_string(settings_.get(), key))); }
  // Picture keys the schema really has: a schema without picture-uri-dark gives just picture-uri.
  std::vector<const char*> present_picture_keys() const {
    std::vector<const char*> keys;
    for (const char* key : layout_.picture_keys)
      if (has(key)) keys.push_back(key);
    return keys;
  }
  bool is_picture_key(const std::string& key) const {
    return std::any_of(layout_.picture_keys.begin(), layout_.picture_keys.end(),
                       [&](const char* k) { return key == k; });
  }
  // Mirrors set_plain_wallpaper: an empty picture when there is no plain option, else the layout
  // key set to that option.
  bool plain(const std::string& picture) const {
    if (!layout_.plain_option) return picture.empty();
    return has(layout_.options_key) && get(layout_.options_key) == layout_.plain_option;
  }

  GSettingsLayout layout_;
  Object<GSettings> settings_;
};

}  // namespace

// Recursive lookup searches parent schema sources too. Checking the schema and first picture key
// here means g_settings_new is never called for a schema that is not installed, which GLib would
// abort on; nullptr lets the chooser try the next desktop.
std::unique_ptr<WallpaperStore> gsettings_wallpaper_store(const GSettingsLayout& layout) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  SettingsSchema schema(source ? g_settings_schema_source_lookup(source, layout.schema, TRUE) : nullptr);
  if (!schema || !g_settings_schema_has_key(schema.get(), layout.picture_keys.front())) return nullptr;
  return std::make_unique<GSettingsStore>(layout, g_settings_new(layout.schema));
}

}  // namespace kerno::gtk
