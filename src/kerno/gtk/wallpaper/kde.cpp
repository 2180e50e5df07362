// KDE Plasma: the shell's scripting interface (org.kde.PlasmaShell's
// evaluateScript). Each desktop containment has its wallpaper plugin and,
// for org.kde.image, the image's address in its configuration; an empty
// image shows the look-and-feel's default.
#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "kerno/gtk/wallpaper/bus.hpp"
#include "kerno/gtk/wallpaper/scripts/plasma_read.js.hpp"
#include "kerno/gtk/wallpaper/scripts/plasma_write.js.hpp"
#include "kerno/gtk/wallpaper/store.hpp"
#include "kerno/script_template.hpp"
#include "support/json.hpp"

namespace kerno::gtk {

namespace {

using support::json;

// The shell's bus name, object and interface that accept evaluateScript.
constexpr const char* kPlasmaName = "org.kde.plasmashell";
constexpr const char* kPlasmaPath = "/PlasmaShell";
constexpr const char* kPlasmaInterface = "org.kde.PlasmaShell";
// Plugin ids in a containment's settings: the image plugin shows a picture, the colour plugin a
// plain colour.
constexpr const char* kImagePlugin = "org.kde.image";
constexpr const char* kColorPlugin = "org.kde.color";
// Keys of the saved setting: "<desktop id>/plugin" and "<desktop id>/image".
constexpr std::string_view kPluginKey = "/plugin";
// restore_wallpaper strips these suffixes to recover the desktop id: "12/image" gives id "12".
constexpr std::string_view kImageKey = "/image";

// Sets, on the desktops named in `wanted` (id → [plugin, image]; "*" for
// every desktop), the plugin and then the image.
std::string write_script(const json& wanted) {
  return fill_script(scripts::plasma_write, {{"WANTED", support::js_literal(wanted)}});
}

// One containment as read() reports it; a field absent or not a string is left empty.
struct Desktop {
  std::string id, plugin, image;
};

// Keeps only the bus connection; each operation runs one script in the shell, and the desktops are
// read afresh every time.
class KdeStore final : public WallpaperStore {
 public:
  // Takes its own reference, so the store keeps the connection after the caller drops its handle.
  explicit KdeStore(GDBusConnection* bus) : bus_(G_DBUS_CONNECTION(g_object_ref(bus))) {}

  const char* desktop() const override { return "KDE Plasma"; }

  // Only the first desktop listed is reported. An image starting with '/' is returned as is;
  // anything else is read as an address.
  Result<std::string> wallpaper() override {
    auto desktops = read();
    if (!desktops) return fail(desktops.error());
    if (desktops->empty()) return fail("no desktop wallpaper is set: Plasma shows no desktop");
    const Desktop& first = desktops->front();
    if (first.plugin != kImagePlugin)
      return fail(fmt::format("no desktop wallpaper is set: the desktop shows {}", first.plugin));
    if (first.image.empty()) return fail("no desktop wallpaper is set: the desktop shows its default image");
    if (first.image.front() == '/') return first.image;
    return file_of_uri(first.image);
  }

  // A single "*" entry gives every desktop the image plugin and this address.
  Status set_wallpaper(const std::string& path) override {
    auto uri = uri_of_file(path);
    if (!uri) return fail(uri.error());
    if (auto done = evaluate(write_script(json{{"*", json::array({kImagePlugin, *uri})}})); !done)
      return fail(fmt::format("cannot set the wallpaper to {}: {}", path, done.error()));
    return ok();
  }

  Status set_plain_wallpaper() override {
    // The image is JSON null here, the plugin being the plain colour one.
    if (auto done = evaluate(write_script(json{{"*", json::array({kColorPlugin, nullptr})}})); !done)
      return fail("cannot show a plain colour: " + done.error());
    return ok();
  }

  // Always fails: Plasma's default image comes from its look-and-feel, not a file this store can
  // name.
  Result<std::string> default_wallpaper() override {
    return fail("Plasma names no default image file: its default follows the look and feel");
  }

  // Two keys per desktop, plugin then image; the plugin is always saved, an empty image as
  // nullopt.
  Result<SavedWallpaper> save_wallpaper() override {
    auto desktops = read();
    if (!desktops) return fail(desktops.error());
    SavedWallpaper saved;
    for (const auto& d : *desktops) {
      saved.keys.emplace_back(d.id + std::string(kPluginKey), d.plugin);
      // An empty image is Plasma's default, never set by the user.
      saved.keys.emplace_back(d.id + std::string(kImageKey),
                              d.image.empty() ? std::nullopt : std::optional<std::string>(d.image));
    }
    return saved;
  }

  Result<std::vector<std::string>> restore_wallpaper(const SavedWallpaper& saved) override {
    std::map<std::string, std::pair<std::string, std::string>> wanted;
    std::vector<std::string> missing;
    for (const auto& [key, value] : saved.keys) {
      if (key.ends_with(kPluginKey)) {
        wanted[key.substr(0, key.size() - kPluginKey.size())].first = value.value_or(kImagePlugin);
      } else if (key.ends_with(kImageKey)) {
        std::string image = value.value_or("");
        const bool is_uri = !image.empty() && image.front() != '/';
        if (auto gone = missing_picture(image, is_uri)) {
          if (std::find(missing.begin(), missing.end(), *gone) == missing.end()) missing.push_back(*gone);
          image.clear();
        }
        wanted[key.substr(0, key.size() - kImageKey.size())].second = image;
      }
    }
    json table = json::object();
    for (const auto& [id, setting] : wanted) table[id] = json::array({setting.first, setting.second});
    // Every desktop is written in one script, so a refused script changes none of them through
    // this call.
    if (auto done = evaluate(write_script(table)); !done) return fail("cannot restore the wallpaper: " + done.error());
    return missing;
  }

 private:
  // What the script printed; an error when the shell refused it.
  Result<std::string> evaluate(const std::string& script) {
    // The shell's reply is one string: whatever the script printed.
    auto reply = bus_call(bus_.get(), kPlasmaName, kPlasmaPath, kPlasmaInterface, "evaluateScript",
                          g_variant_new("(s)", script.c_str()), "(s)");
    if (!reply) return fail(reply.error());
    const gchar* printed = nullptr;
    // "&s" borrows the string inside the reply; text_of copies it into a std::string while the
    // reply is still held.
    g_variant_get(reply->get(), "(&s)", &printed);
    return text_of(printed);
  }

  Result<std::vector<Desktop>> read() {
    // Every desktop's id, wallpaper plugin and image, printed as JSON.
    auto printed = evaluate(std::string(scripts::plasma_read));
    if (!printed) return fail("cannot read the wallpaper: " + printed.error());
    // Parsed without a callback and with exceptions off, so bad JSON yields a discarded value that
    // fails the array check, and the error quotes what was printed.
    json list = json::parse(*printed, nullptr, false);
    if (!list.is_array()) return fail("cannot read the wallpaper: Plasma answered " + *printed);
    std::vector<Desktop> out;
    for (const auto& d : list) {
      // Entries that are not objects are dropped rather than failing the read.
      if (!d.is_object()) continue;
      auto text = [&](const char* key) {
        auto it = d.find(key);
        return it != d.end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      out.push_back({text("id"), text("plugin"), text("image")});
    }
    return out;
  }

  Object<GDBusConnection> bus_;
};

}  // namespace

std::unique_ptr<WallpaperStore> kde_wallpaper_store(GDBusConnection* bus) { return std::make_unique<KdeStore>(bus); }

}  // namespace kerno::gtk
