/*
 * Implements the shared manager base and the registry operations. BaseWindowManager keeps only a
 * weak shell handle and its label, and show, hide and close each look the window up by label
 * through find, so a manager holds no window handle of its own. create_window turns a
 * ManagedWindowConfig into shell window options, builds the window, then applies always-on-top and
 * desktop embedding to the built window. Every registry function locks the AppState field off the
 * main thread; put and clear move displaced managers out so that their destructors run after the
 * lock is released.
 */
#include "window_manager/base.hpp"

#include "config/local_surface.hpp"
#include "support/url.hpp"

namespace marovia::window_manager {

namespace {
constexpr const char* kWindowExists = "Window already exists";
constexpr const char* kWindowNotFound = "Window not found";
constexpr const char* kShellGone = "the application has ended";
}  // namespace

BaseWindowManager::BaseWindowManager(const kerno::App& app, std::string label, ManagedWindowConfig config)
    : config_(std::move(config)), app_(app.downgrade()), label_(std::move(label)) {}

// Empty once the shell has ended; callers treat that as kShellGone or as "no window".
std::optional<kerno::App> BaseWindowManager::app() const { return app_.lock(); }

// A gone shell fails with a plain error, a missing window with the not_found code, so callers can
// tell the two apart.
kerno::Result<kerno::Window> BaseWindowManager::find() const {
  auto shell = app();
  if (!shell) return kerno::fail(kShellGone);
  auto window = shell->window(label_);
  if (!window) return kerno::fail(kWindowNotFound, support::ErrorCode::not_found);
  return *window;
}

bool BaseWindowManager::window_exists() const {
  auto shell = app();
  // False both when the shell has ended and when no window carries the label.
  return shell && shell->window(label_).has_value();
}

kerno::Result<kerno::Window> BaseWindowManager::create_window(ManagedWindowConfig config) {
  // A second window under the same label is refused; the settings used below come from the
  // `config` argument, not from the stored config_.
  if (window_exists()) return kerno::fail(kWindowExists);
  auto shell = app();
  if (!shell) return kerno::fail(kShellGone);

  kerno::WindowOptions options;
  options.label = label_;
  // External addresses are parsed and passed on as the parsed URL's href; an address that does not
  // parse ends creation before any window is built.
  if (config.url.kind == kerno::WindowUrl::Kind::External) {
    auto parsed = support::Url::parse(config.url.value);
    if (!parsed) return kerno::fail(parsed.error());
    options.url = kerno::WindowUrl::external(parsed->href());
  } else {
    options.url = config.url;
  }
  options.title = config.title;
  options.inner_size = kerno::LogicalSize{config.width, config.height};
  options.resizable = config.resizable;
  options.decorations = config.decorations;
  options.transparent = config.transparent;
  options.visible = config.visible;
  options.skip_taskbar = config.skip_taskbar;
  // The position is applied only when use_position is set and a position is given; otherwise the
  // shell places the window.
  if (config.use_position && config.initial_position) options.position = *config.initial_position;
  // The price card shows one of the shell's own pages.
  if (options.url.kind == kerno::WindowUrl::Kind::App) config::as_local_surface(options);

  // Computed before `options` is moved into create_window; an App URL is turned into the shell's
  // own address for that page.
  const std::string own_address =
      options.url.kind == kerno::WindowUrl::Kind::App ? kerno::app_url(options.url.value) : options.url.value;
  auto window = shell->create_window(std::move(options));
  if (!window) return kerno::fail(window.error());
  // A crashed page comes back on the window's own address.
  (void)window->set_own_address(own_address);
  if (config.always_on_top) {
    // An error here or in embedding is returned although the window already exists, so a later
    // create_window under this label gets kWindowExists.
    if (auto on_top = window->set_always_on_top(true); !on_top) return kerno::fail(on_top.error());
  }
  if (config.embed_in_desktop) {
    if (auto embedded = embed_window(*window); !embedded) return kerno::fail(embedded.error());
  }
  return *window;
}

kerno::Status BaseWindowManager::embed_window(const kerno::Window& window) { return window.embed_in_desktop(); }

kerno::Status BaseWindowManager::show_window() {
  auto window = find();
  if (!window) return kerno::fail(window.error());
  // A failed show is returned as is and focus is not attempted.
  if (auto shown = window->show(); !shown) return shown;
  return window->set_focus();
}

kerno::Status BaseWindowManager::hide_window() {
  auto window = find();
  if (!window) return kerno::fail(window.error());
  return window->hide();
}

kerno::Status BaseWindowManager::close_window() {
  auto window = find();
  if (!window) return kerno::fail(window.error());
  return window->close();
}

// ---- the registry -----------------------------------------------------------

namespace registry {

// An existing registry is kept with its managers.
kerno::Status create(const kerno::App& app, RegistryField& field) {
  assert_off_main_thread(app);
  auto guard = field.lock();
  if (!guard) return kerno::fail(guard.error());
  if (!**guard) **guard = WindowManagerRegistry{};
  return kerno::ok();
}

kerno::Result<bool> put(const kerno::App& app, RegistryField& field, const std::string& label,
                        std::unique_ptr<WindowManager> manager) {
  assert_off_main_thread(app);
  // Declared outside the locked block so that the old manager's destructor runs after the guard is
  // released.
  std::unique_ptr<WindowManager> replaced;  // dropped after the lock is released
  {
    auto guard = field.lock();
    if (!guard) return kerno::fail(guard.error());
    auto& reg = **guard;
    if (!reg) return false;
    // operator[] makes an empty slot for a new label, so put inserts and replaces alike.
    auto& slot = reg->managers[label];
    replaced = std::exchange(slot, std::move(manager));
  }
  return true;
}

kerno::Result<std::unique_ptr<WindowManager>> remove(const kerno::App& app, RegistryField& field,
                                                     const std::string& label) {
  assert_off_main_thread(app);
  auto guard = field.lock();
  if (!guard) return kerno::fail(guard.error());
  auto& reg = **guard;
  // No registry and no such label both answer a null pointer rather than an error.
  if (!reg) return std::unique_ptr<WindowManager>();
  auto it = reg->managers.find(label);
  if (it == reg->managers.end()) return std::unique_ptr<WindowManager>();
  auto taken = std::move(it->second);
  reg->managers.erase(it);
  // Ownership goes to the caller, so the manager is destroyed outside the lock.
  return taken;
}

kerno::Result<bool> clear(const kerno::App& app, RegistryField& field) {
  assert_off_main_thread(app);
  // Receives every manager so that all of them are destroyed at function end, after the guard is
  // gone.
  std::map<std::string, std::unique_ptr<WindowManager>> dropped;
  {
    auto guard = field.lock();
    if (!guard) return kerno::fail(guard.error());
    auto& reg = **guard;
    if (!reg) return false;
    // The swap leaves the registry present and empty.
    dropped.swap(reg->managers);
  }
  return true;
}

}  // namespace registry

}  // namespace marovia::window_manager
