#pragma once
// Managed secondary windows: the interface a manager offers, the base every
// manager builds on, and the registry in AppState that holds managers by
// window label.
//
// Managers hold the shell weakly: the registry lives in the application's own
// state, so a strong handle there would keep the shell alive forever.
#include <any>
#include <cassert>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "kerno/app.hpp"
#include "support/locked.hpp"

namespace marovia::window_manager {

// The options a manager builds its window with. Sizes and positions are logical pixels.
struct ManagedWindowConfig {
  std::optional<kerno::LogicalPosition> initial_position;  // applied when use_position is set
  kerno::WindowUrl url;
  std::string title;
  double width = 800;
  double height = 600;
  bool resizable = true;
  bool decorations = true;
  bool transparent = false;
  bool visible = true;
  bool always_on_top = false;
  bool embed_in_desktop = false;
  bool skip_taskbar = false;
  bool use_position = false;
};

class WindowManager {
 public:
  virtual ~WindowManager() = default;
  virtual kerno::Result<kerno::Window> create_window(ManagedWindowConfig config) = 0;
  virtual kerno::Status show_window() = 0;
  virtual kerno::Status hide_window() = 0;
  virtual kerno::Status close_window() = 0;
  virtual bool window_exists() const = 0;
  virtual const std::string& label() const = 0;
  virtual bool handles_url(const std::string& url) const = 0;
  // A pointer to the concrete manager (`Concrete*`), so that a holder of the
  // interface can recognise its type: see `manager_as`.
  virtual std::any as_any() = 0;
};

// The manager as `T`, or null when it is of another type.
template <class T>
T* manager_as(WindowManager& manager) {
  std::any any = manager.as_any();
  if (auto* p = std::any_cast<T*>(&any)) return *p;
  return nullptr;
}

// The part every manager shares: its config, the shell (weakly) and the
// label. The base operations find the window by label on every call.
class BaseWindowManager : public WindowManager {
 public:
  BaseWindowManager(const kerno::App& app, std::string label, ManagedWindowConfig config);

  kerno::Result<kerno::Window> create_window(ManagedWindowConfig config) override;
  kerno::Status show_window() override;
  kerno::Status hide_window() override;
  kerno::Status close_window() override;
  bool window_exists() const override;
  const std::string& label() const override { return label_; }

  const ManagedWindowConfig& config() const { return config_; }
  // The shell, while it lives.
  std::optional<kerno::App> app() const;

 protected:
  // Puts a built window into the desktop layer (config `embed_in_desktop`).
  virtual kerno::Status embed_window(const kerno::Window& window);

 private:
  kerno::Result<kerno::Window> find() const;

  ManagedWindowConfig config_;
  kerno::WeakApp app_;
  std::string label_;
};

// ---- the registry -----------------------------------------------------------

struct WindowManagerRegistry {
  std::map<std::string, std::unique_ptr<WindowManager>> managers;
};

// The AppState field that holds the registry (nothing until created).
using RegistryField = support::Locked<std::optional<WindowManagerRegistry>>;

// Every registry operation takes the field's lock. Holders of the lock wait
// for the main thread (window operations, size changes), so the main thread
// never takes it: `app` is only asked which thread this is.
namespace registry {

inline void assert_off_main_thread([[maybe_unused]] const kerno::App& app) {
  assert(!app.on_main_thread() && "the window-manager registry is never locked on the main thread");
}

// Stores an empty registry when there is none. Fails only on a poisoned lock.
kerno::Status create(const kerno::App& app, RegistryField& field);
// Inserts `manager` under `label` when the registry exists (replacing and
// dropping any manager stored there; its window is not touched). False when
// there is no registry.
kerno::Result<bool> put(const kerno::App& app, RegistryField& field, const std::string& label,
                        std::unique_ptr<WindowManager> manager);
// Takes the manager out and hands it over; null when absent.
kerno::Result<std::unique_ptr<WindowManager>> remove(const kerno::App& app, RegistryField& field,
                                                     const std::string& label);
// Drops every manager; the registry itself stays. False when there is none.
kerno::Result<bool> clear(const kerno::App& app, RegistryField& field);

// Runs `use` with the manager stored under `label` when it is a `T`, holding
// the lock while it runs, and answers what `use` answers; none when there is
// no registry, no such label or a manager of another type.
template <class T, class F>
auto with(const kerno::App& app, RegistryField& field, const std::string& label, F&& use)
    -> kerno::Result<std::optional<decltype(use(std::declval<T&>()))>> {
  using R = decltype(use(std::declval<T&>()));
  static_assert(!std::is_void_v<R>, "the use of a manager answers a value");
  assert_off_main_thread(app);
  auto guard = field.lock();
  if (!guard) return kerno::fail(guard.error());
  auto& reg = **guard;
  if (!reg) return std::optional<R>();
  auto it = reg->managers.find(label);
  if (it == reg->managers.end() || !it->second) return std::optional<R>();
  T* typed = manager_as<T>(*it->second);
  if (!typed) return std::optional<R>();
  return std::optional<R>(use(*typed));
}

}  // namespace registry

}  // namespace marovia::window_manager
