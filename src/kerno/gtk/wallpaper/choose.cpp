// Which desktop keeps the wallpaper: the names in XDG_CURRENT_DESKTOP first,
// each taken when its store answers (its daemon on the session bus, or its
// schema installed). A desktop named there whose store does not answer is an
// error: another desktop's setting would take the image and show nothing.
// With no desktop named that this knows: a Plasma shell or an xfconf daemon
// running on the bus, then the installed schemas, GNOME's first.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kerno/gtk/wallpaper/bus.hpp"
#include "kerno/gtk/wallpaper/store.hpp"

namespace kerno::gtk {

namespace {

enum class Desk { Gnome, Mate, Cinnamon, Xfce, Kde, Unknown };

Desk desk_named(std::string name) {
  for (char& c : name) c = g_ascii_tolower(c);
  if (name == "xfce") return Desk::Xfce;
  if (name == "kde") return Desk::Kde;
  if (name == "mate") return Desk::Mate;
  if (name == "x-cinnamon" || name == "cinnamon") return Desk::Cinnamon;
  // Desktops that keep GNOME's settings.
  if (name == "gnome" || name == "gnome-classic" || name == "gnome-flashback" || name == "ubuntu" || name == "unity" ||
      name == "budgie" || name == "pantheon" || name == "pop")
    return Desk::Gnome;
  return Desk::Unknown;
}

std::vector<std::string> current_desktops() {
  std::vector<std::string> out;
  const char* value = std::getenv("XDG_CURRENT_DESKTOP");
  std::string names = value ? value : "";
  for (std::size_t at = 0; at <= names.size();) {
    std::size_t end = names.find(':', at);
    if (end == std::string::npos) end = names.size();
    if (end > at) out.push_back(names.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

Object<GDBusConnection> session_bus() {
  return Object<GDBusConnection>(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
}

}  // namespace

Result<std::unique_ptr<WallpaperStore>> choose_wallpaper_store() {
  Object<GDBusConnection> bus;
  bool bus_tried = false;
  auto connection = [&]() -> GDBusConnection* {
    if (!bus_tried) bus = session_bus(), bus_tried = true;
    return bus.get();
  };
  std::vector<std::string> looked;
  for (const auto& name : current_desktops()) {
    std::unique_ptr<WallpaperStore> store;
    switch (desk_named(name)) {
      case Desk::Xfce:
        // xfconfd is started by the bus when first called.
        if (GDBusConnection* b = connection();
            b && (bus_name_owned(b, "org.xfce.Xfconf") || bus_name_activatable(b, "org.xfce.Xfconf")))
          store = xfce_wallpaper_store(b);
        else
          looked.push_back("no xfconf daemon (org.xfce.Xfconf) on the session bus");
        break;
      case Desk::Kde:
        if (GDBusConnection* b = connection(); b && bus_name_owned(b, "org.kde.plasmashell"))
          store = kde_wallpaper_store(b);
        else
          looked.push_back("no Plasma shell (org.kde.plasmashell) on the session bus");
        break;
      case Desk::Mate:
        store = mate_wallpaper_store();
        if (!store) looked.push_back("GSettings schema org.mate.background is not installed");
        break;
      case Desk::Cinnamon:
        store = cinnamon_wallpaper_store();
        if (!store) looked.push_back("GSettings schema org.cinnamon.desktop.background is not installed");
        break;
      case Desk::Gnome:
        store = gnome_wallpaper_store();
        if (!store) looked.push_back("GSettings schema org.gnome.desktop.background is not installed");
        break;
      case Desk::Unknown: break;
    }
    if (store) return store;
  }
  if (!looked.empty())
    return fail(fmt::format("the desktop wallpaper setting is not available: {}", fmt::join(looked, "; ")));
  if (GDBusConnection* b = connection()) {
    if (bus_name_owned(b, "org.kde.plasmashell")) return kde_wallpaper_store(b);
    if (bus_name_owned(b, "org.xfce.Xfconf")) return xfce_wallpaper_store(b);
  }
  if (auto store = gnome_wallpaper_store()) return store;
  if (auto store = mate_wallpaper_store()) return store;
  if (auto store = cinnamon_wallpaper_store()) return store;
  return fail(
      "the desktop wallpaper setting is not available: GSettings schema org.gnome.desktop.background is not installed");
}

}  // namespace kerno::gtk
