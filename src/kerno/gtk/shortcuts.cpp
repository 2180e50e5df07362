// Global shortcuts of the GTK backend: key grabs on the X root window
// through keybinder, spelled from the shell's accelerator grammar.
#include <keybinder.h>

#include <fmt/format.h>

#include "kerno/gtk/gtk_backend.hpp"

namespace kerno::gtk {

Status GtkBackend::shortcut_register(const std::string& accelerator) {
  auto keys = to_gtk_accelerator(accelerator);
  if (!keys) return fail(keys.error());
  if (shortcuts_.count(accelerator)) return fail(fmt::format("the shortcut {} is registered already", accelerator));
  auto binding = std::make_unique<Binding>(Binding{this, accelerator, *keys});
  if (!keybinder_bind(keys->c_str(), &GtkBackend::on_keybinding, binding.get()))
    return fail(fmt::format("the shortcut {} is already taken by another program", accelerator));
  shortcuts_.emplace(accelerator, std::move(binding));
  return ok();
}

Status GtkBackend::shortcut_unregister(const std::string& accelerator) {
  auto it = shortcuts_.find(accelerator);
  if (it == shortcuts_.end()) return fail(fmt::format("the shortcut {} is not registered", accelerator));
  keybinder_unbind(it->second->keys.c_str(), &GtkBackend::on_keybinding);
  shortcuts_.erase(it);
  return ok();
}

void GtkBackend::unbind_shortcuts() {
  for (auto& [accel, b] : shortcuts_) keybinder_unbind(b->keys.c_str(), &GtkBackend::on_keybinding);
  shortcuts_.clear();
}

void GtkBackend::on_keybinding(const char*, void* data) {
  auto* b = static_cast<Binding*>(data);
  std::string accelerator = b->accelerator;
  GtkBackend* self = b->backend;
  guard("kerno::gtk::shortcut", [&] { self->host_->on_shortcut(accelerator); });
}

}  // namespace kerno::gtk
