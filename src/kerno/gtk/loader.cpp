#include "kerno/gtk/loader.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <sstream>
#include <string>

#include <fmt/format.h>

namespace kerno::gtk {

namespace {

std::string program_folder() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string path(buf, static_cast<std::size_t>(n));
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

void prefer_x11_display() {
  const char* asked = std::getenv("GDK_BACKEND");
  if (!asked) return;
  // GTK tries the names in order and skips those not allowed; x11 or "*"
  // anywhere in the list still reaches X11.
  std::istringstream names(asked);
  for (std::string name; std::getline(names, name, ',');)
    if (name == "x11" || name == "*") return;
  setenv("GDK_BACKEND", "x11", 1);
}

Result<std::unique_ptr<Backend>> load_backend(GtkOptions options) {
  const std::string path = program_folder() + "/" + kModuleName;
  // Kept loaded for the life of the process: GTK and WebKit cannot be unloaded.
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!module) return fail(fmt::format("cannot load the GTK backend {}: {}", path, dlerror()));
  using Entry = Backend* (*)(GtkOptions*);
  auto entry = reinterpret_cast<Entry>(dlsym(module, kModuleEntry));
  if (!entry) return fail(fmt::format("cannot load the GTK backend {}: no {}", path, kModuleEntry));
  return std::unique_ptr<Backend>(entry(&options));
}

}  // namespace kerno::gtk
