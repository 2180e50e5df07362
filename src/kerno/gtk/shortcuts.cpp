// Global shortcuts of the GTK backend: key grabs on the X root window
// through keybinder, spelled from the shell's accelerator grammar.
#include <keybinder.h>

#include <fmt/format.h>

#include "kerno/gtk/gtk_backend.hpp"

namespace kerno::gtk {

namespace {

// keybinder grabs a key by its unshifted symbol and the modifiers held with
// it ("<Alt><Shift>equal" for Alt+Plus on a US keyboard). Finds, for the
// symbol an accelerator names, the key of the current keymap that types it
// and the modifiers its level needs, and spells the grab that way; an error
// when no key types the symbol.
Result<std::string> grab_spelling(const std::string& accelerator, const std::string& gtk_keys) {
  guint keyval = 0;
  GdkModifierType mods = static_cast<GdkModifierType>(0);
  gtk_accelerator_parse(gtk_keys.c_str(), &keyval, &mods);
  if (keyval == 0) return fail(fmt::format("the shortcut {} names no key this system knows", accelerator));
  GdkDisplay* display = gdk_display_get_default();
  GdkKeymap* keymap = display ? gdk_keymap_get_for_display(display) : nullptr;
  if (!keymap) return fail(fmt::format("cannot bind the shortcut {}: no keyboard map", accelerator));

  GdkKeymapKey* entries = nullptr;
  gint n = 0;
  guint base = 0;
  GdkModifierType needs = static_cast<GdkModifierType>(0);
  if (gdk_keymap_get_entries_for_keyval(keymap, keyval, &entries, &n)) {
    const Allocated<GdkKeymapKey> owned(entries);
    const GdkKeymapKey* keys = owned.get();
    // The levels the first group reaches with Shift and AltGr (Mod5), fewest modifiers first.
    const GdkModifierType states[] = {static_cast<GdkModifierType>(0), GDK_SHIFT_MASK, GDK_MOD5_MASK,
                                      static_cast<GdkModifierType>(GDK_SHIFT_MASK | GDK_MOD5_MASK)};
    for (const GdkModifierType state : states) {
      for (gint i = 0; i < n && base == 0; ++i) {
        if (keys[i].group != 0) continue;
        guint typed = 0, plain = 0;
        if (!gdk_keymap_translate_keyboard_state(keymap, keys[i].keycode, state, 0, &typed, nullptr, nullptr,
                                                 nullptr) ||
            gdk_keyval_to_lower(typed) != keyval)
          continue;
        if (!gdk_keymap_translate_keyboard_state(keymap, keys[i].keycode, static_cast<GdkModifierType>(0), 0, &plain,
                                                 nullptr, nullptr, nullptr) ||
            plain == 0)
          continue;
        base = plain;
        needs = state;
      }
      if (base) break;
    }
  }
  if (base == 0)
    return fail(fmt::format("the shortcut {} cannot be pressed: no key of this keyboard types {}", accelerator,
                            gdk_keyval_name(keyval)));
  Chars spelled(gtk_accelerator_name(base, static_cast<GdkModifierType>(mods | needs)));
  return text_of(spelled);
}

}  // namespace

Status GtkBackend::shortcut_register(const std::string& accelerator) {
  auto gtk_keys = to_gtk_accelerator(accelerator);
  if (!gtk_keys) return fail(gtk_keys.error());
  if (shortcuts_.count(accelerator)) return fail(fmt::format("the shortcut {} is registered already", accelerator));
  auto keys = grab_spelling(accelerator, *gtk_keys);
  if (!keys) return fail(keys.error());
  auto binding = std::make_unique<Binding>(Binding{this, accelerator, *keys});
  // With the key found, a refused grab means another client holds it.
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
