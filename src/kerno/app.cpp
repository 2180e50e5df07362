// The public handles: thin wrappers that marshal to the core.
#include "kerno/app.hpp"

#include "kerno/accelerator.hpp"

#include "kerno/core.hpp"
#include "kerno/panic.hpp"

namespace kerno {
namespace {

// A handle made without a core (default-constructed) answers this.
const char* kNoApp = "no application";

// What `call` answers for the window `label`, run by the core on the main
// thread; the "no application" error for a handle without a core.
template <class R, class Call>
R on_window(const std::shared_ptr<Core>& core, const std::string& label, Call&& call) {
  // A default-constructed handle fails here before any thread is involved. The lambda captures
  // `call` by reference, which holds only while window_call runs it before returning.
  if (!core) return fail(kNoApp);
  return core->window_call<R>(label, [&](Backend& b) -> R { return call(b); });
}

// The same for a call that names no window.
template <class R, class Call>
R on_main(const std::shared_ptr<Core>& core, Call&& call) {
  if (!core) return fail(kNoApp);
  // The backend is fetched inside the lambda, so it is read on whichever thread call_main runs the
  // call on, not on the caller's.
  return core->call_main<R>([&]() -> R { return call(core->backend()); });
}

}  // namespace

// ---- Window ------------------------------------------------------------------

Window::Window(std::shared_ptr<Core> core, std::string label) : core_(std::move(core)), label_(std::move(label)) {}

// The returned App shares this handle's core, so it keeps the application alive as long as the
// handle does.
App Window::app() const { return App(core_); }
// Without a core this is false. With one, the answer holds only at the moment of the call, since
// the window may be gone by the next call.
bool Window::exists() const { return core_ && core_->has_window(label_); }

Result<PhysicalSize> Window::inner_size() const {
  // Each query passes this handle's label twice: once to window_call and once to the backend call.
  return on_window<Result<PhysicalSize>>(core_, label_, [&](Backend& b) { return b.inner_size(label_); });
}
Result<PhysicalSize> Window::outer_size() const {
  return on_window<Result<PhysicalSize>>(core_, label_, [&](Backend& b) { return b.outer_size(label_); });
}
Result<PhysicalPosition> Window::outer_position() const {
  return on_window<Result<PhysicalPosition>>(core_, label_, [&](Backend& b) { return b.outer_position(label_); });
}
Result<PhysicalSize> Window::target_inner_size() const {
  return on_window<Result<PhysicalSize>>(core_, label_, [&](Backend& b) { return b.target_inner_size(label_); });
}
Result<PhysicalPosition> Window::target_outer_position() const {
  return on_window<Result<PhysicalPosition>>(core_, label_,
                                             [&](Backend& b) { return b.target_outer_position(label_); });
}
Result<PhysicalPosition> Window::inner_position() const {
  return on_window<Result<PhysicalPosition>>(core_, label_, [&](Backend& b) { return b.inner_position(label_); });
}
Result<double> Window::scale_factor() const {
  return on_window<Result<double>>(core_, label_, [&](Backend& b) { return b.scale_factor(label_); });
}
Result<bool> Window::is_visible() const {
  return on_window<Result<bool>>(core_, label_, [&](Backend& b) { return b.is_visible(label_); });
}
Result<bool> Window::is_minimized() const {
  return on_window<Result<bool>>(core_, label_, [&](Backend& b) { return b.is_minimized(label_); });
}
Result<bool> Window::is_maximized() const {
  return on_window<Result<bool>>(core_, label_, [&](Backend& b) { return b.is_maximized(label_); });
}
Result<bool> Window::is_fullscreen() const {
  return on_window<Result<bool>>(core_, label_, [&](Backend& b) { return b.is_fullscreen(label_); });
}
Result<bool> Window::is_focused() const {
  return on_window<Result<bool>>(core_, label_, [&](Backend& b) { return b.is_focused(label_); });
}
Result<bool> Window::is_always_on_top() const {
  return on_window<Result<bool>>(core_, label_, [&](Backend& b) { return b.is_always_on_top(label_); });
}
Result<std::optional<Monitor>> Window::current_monitor() const {
  return on_window<Result<std::optional<Monitor>>>(core_, label_,
                                                   [&](Backend& b) { return b.current_monitor(label_); });
}
Result<std::optional<Monitor>> Window::primary_monitor() const {
  // This backend call names no window, yet it goes through on_window, so it is routed by this
  // window's label rather than through on_main.
  return on_window<Result<std::optional<Monitor>>>(core_, label_, [&](Backend& b) { return b.primary_monitor(); });
}
Result<std::vector<Monitor>> Window::available_monitors() const {
  // Like primary_monitor, it goes through on_window and this window's label, although the backend
  // call takes none.
  return on_window<Result<std::vector<Monitor>>>(core_, label_, [&](Backend& b) { return b.available_monitors(); });
}
Result<std::string> Window::url() const {
  return on_window<Result<std::string>>(core_, label_, [&](Backend& b) { return b.url(label_); });
}
Result<std::string> Window::title() const {
  return on_window<Result<std::string>>(core_, label_, [&](Backend& b) { return b.title(label_); });
}

Status Window::show() const {
  return on_window<Status>(core_, label_, [&](Backend& b) { return b.show(label_); });
}
Status Window::hide() const {
  return on_window<Status>(core_, label_, [&](Backend& b) { return b.hide(label_); });
}
Status Window::close() const {
  // close() asks through request_close; destroy() below calls destroy_window instead.
  return on_window<Status>(core_, label_, [&](Backend& b) { return b.request_close(label_); });
}
Status Window::destroy() const {
  return on_window<Status>(core_, label_, [&](Backend& b) { return b.destroy_window(label_); });
}
Status Window::set_focus() const {
  return on_window<Status>(core_, label_, [&](Backend& b) { return b.set_focus(label_); });
}
Status Window::minimize() const {
  return on_window<Status>(core_, label_, [&](Backend& b) { return b.minimize(label_); });
}
Status Window::unminimize() const {
  return on_window<Status>(core_, label_, [&](Backend& b) { return b.unminimize(label_); });
}
Status Window::maximize() const {
  return on_window<Status>(core_, label_, [&](Backend& b) { return b.maximize(label_); });
}
Status Window::unmaximize() const {
  return on_window<Status>(core_, label_, [&](Backend& b) { return b.unmaximize(label_); });
}
Status Window::center() const {
  return on_window<Status>(core_, label_, [&](Backend& b) { return b.center(label_); });
}
Status Window::set_size(Size size) const {
  return on_window<Status>(core_, label_, [&](Backend& b) { return b.set_size(label_, size); });
}
Status Window::set_position(Position pos) const {
  return on_window<Status>(core_, label_, [&](Backend& b) { return b.set_position(label_, pos); });
}
Status Window::set_min_size(std::optional<Size> size) const {
  return on_window<Status>(core_, label_, [&](Backend& b) { return b.set_min_size(label_, size); });
}
Status Window::set_max_size(std::optional<Size> size) const {
  return on_window<Status>(core_, label_, [&](Backend& b) { return b.set_max_size(label_, size); });
}
Status Window::set_resizable(bool on) const {
  return on_window<Status>(core_, label_, [&](Backend& b) { return b.set_resizable(label_, on); });
}
Status Window::set_always_on_top(bool on) const {
  return on_window<Status>(core_, label_, [&](Backend& b) { return b.set_always_on_top(label_, on); });
}
Status Window::set_always_on_bottom(bool on) const {
  return on_window<Status>(core_, label_, [&](Backend& b) { return b.set_always_on_bottom(label_, on); });
}
Status Window::set_skip_taskbar(bool on) const {
  return on_window<Status>(core_, label_, [&](Backend& b) { return b.set_skip_taskbar(label_, on); });
}
Status Window::set_title(const std::string& title) const {
  return on_window<Status>(core_, label_, [&](Backend& b) { return b.set_title(label_, title); });
}
Status Window::set_aspect_ratio(std::optional<double> ratio) const {
  return on_window<Status>(core_, label_, [&](Backend& b) { return b.set_aspect_ratio(label_, ratio); });
}
Status Window::set_resize_border(std::uint32_t px) const {
  return on_window<Status>(core_, label_, [&](Backend& b) { return b.set_resize_border(label_, px); });
}
Status Window::set_shadow(bool on) const {
  return on_window<Status>(core_, label_, [&](Backend& b) { return b.set_shadow(label_, on); });
}
Status Window::set_own_address(const std::string& url) const {
  // This goes to the core itself rather than through on_window, so any main-thread handling is
  // left to Core::set_own_address.
  if (!core_) return fail(kNoApp);
  return core_->set_own_address(label_, url);
}
Status Window::start_dragging() const {
  return on_window<Status>(core_, label_, [&](Backend& b) { return b.start_dragging(label_); });
}
Status Window::open_devtools() const {
  return on_window<Status>(core_, label_, [&](Backend& b) { return b.open_devtools(label_); });
}
Status Window::navigate(const std::string& url) const {
  return on_window<Status>(core_, label_, [&](Backend& b) { return b.navigate(label_, url); });
}
Status Window::embed_in_desktop() const {
  return on_window<Status>(core_, label_, [&](Backend& b) { return b.embed_in_desktop(label_); });
}
Result<Image> Window::capture() const {
  // Like set_own_address, capture goes straight to the core instead of wrapping a backend call in
  // on_window.
  if (!core_) return fail(kNoApp);
  return core_->capture(label_);
}

Status Window::eval(const std::string& script) const {
  // The nullptr callback asks the backend for no completion value.
  return on_window<Status>(core_, label_, [&](Backend& b) { return b.eval(label_, script, nullptr); });
}

// A given `done` is wrapped so that it runs through catch_panic under the name "script result
// callback". An empty `done` leaves `guarded` empty, and the backend then receives an empty
// function.
Status Window::eval_with_result(const std::string& script, std::function<void(Result<json>)> done) const {
  if (!core_) return fail(kNoApp);
  std::function<void(Result<json>)> guarded;
  if (done)
    guarded = [done = std::move(done)](Result<json> value) {
      catch_panic("script result callback", [&] { done(std::move(value)); });
    };
  // `guarded` is captured by reference, so the backend call must take its own copy before
  // window_call returns.
  return core_->window_call<Status>(label_, [&](Backend& b) -> Status { return b.eval(label_, script, guarded); });
}

Status Window::emit(const std::string& event, const json& payload) const {
  if (!core_) return fail(kNoApp);
  // Passing label_ as the source is what separates this from App::emit_all and App::emit_to, which
  // send with no source.
  return core_->emit(event, payload, label_);
}

Status Window::set_owner(const std::optional<std::string>& owner_label) const {
  if (!core_) return fail(kNoApp);
  return core_->window_call<Status>(label_, [&](Backend& b) -> Status { return b.set_owner(label_, owner_label); });
}

HookId Window::on_window_event(WindowEventHook hook) const {
  // 0 stands for "no hook" when the handle has no core.
  return core_ ? core_->add_window_hook(label_, std::move(hook)) : 0;
}
void Window::remove_window_event_hook(HookId id) const {
  if (core_) core_->remove_window_hook(label_, id);
}

// ---- App ---------------------------------------------------------------------

Result<Window> App::create_window(WindowOptions options) const {
  if (!core_) return fail(kNoApp);
  return core_->create_window(std::move(options));
}

std::optional<Window> App::window(const std::string& label) const {
  // A handle comes back only when the label exists at the time of the call; an unknown label gives
  // none rather than an error.
  if (!core_ || !core_->has_window(label)) return std::nullopt;
  return Window(core_, label);
}

std::vector<Window> App::windows() const {
  std::vector<Window> out;
  if (!core_) return out;
  // The handles are built from a snapshot of the labels, so windows created or destroyed
  // afterwards are not reflected.
  for (auto& label : core_->labels()) out.emplace_back(core_, label);
  return out;
}

Status App::emit_all(const std::string& event, const json& payload) const {
  if (!core_) return fail(kNoApp);
  // With no source and no target, the event goes out to all windows.
  return core_->emit(event, payload, std::nullopt);
}

Status App::emit_to(const std::string& label, const std::string& event, const json& payload) const {
  if (!core_) return fail(kNoApp);
  // Same as emit_all, but with `label` as the target, so only that window's page receives the
  // event.
  return core_->emit(event, payload, std::nullopt, label);
}

std::uint64_t App::listen(const std::string& event, EventHandler handler) const {
  // As with hooks, 0 is the id answered without a core.
  return core_ ? core_->listen(event, std::move(handler)) : 0;
}
void App::unlisten(std::uint64_t id) const {
  if (core_) core_->unlisten(id);
}

HookId App::on_page_loaded(PageLoadedHandler handler) const {
  return core_ ? core_->add_page_loaded_handler(std::move(handler)) : 0;
}
void App::remove_page_loaded(HookId id) const {
  if (core_) core_->remove_page_loaded_handler(id);
}

// A handle without a core is never on the main thread.
bool App::on_main_thread() const { return core_ && core_->on_main_thread(); }
Status App::post_to_main(std::function<void()> fn) const {
  if (!core_) return fail(kNoApp);
  return core_->post(std::move(fn));
}
Status App::run_on_main(const std::function<void()>& fn) const {
  if (!core_) return fail(kNoApp);
  return core_->run_on_main(fn);
}
Runtime& App::runtime() const { return core_->runtime(); }
void App::spawn(std::string name, std::function<void()> task) const {
  core_->runtime().spawn(std::move(name), std::move(task));
}

// Without a core a lookup finds nothing, and put_state below discards the value silently.
std::shared_ptr<void> App::find_state(std::type_index type) const { return core_ ? core_->find_state(type) : nullptr; }
void App::put_state(std::type_index type, std::shared_ptr<void> value) const {
  if (core_) core_->put_state(type, std::move(value));
}

void App::exit(int code) const {
  if (core_) core_->exit(code);
}
void App::restart() const {
  if (core_) core_->restart();
}
// Without a core no restart can have been asked for.
bool App::restart_requested() const { return core_ && core_->restart_requested(); }

Result<std::optional<updater::UpdateInfo>> Updater::check() const {
  if (!core_) return fail(kNoApp);
  // The std::nullopt argument is the same for check() and install(); both go to the core on the
  // caller's thread.
  return core_->updater_check(std::nullopt);
}
void Updater::start_check() const {
  // Nothing is answered to the caller: the empty callback leaves the outcome to run events, and
  // without a core the call does nothing.
  if (core_) core_->start_updater_check(std::nullopt, {});
}
Status Updater::install() const {
  if (!core_) return fail(kNoApp);
  return core_->updater_install(std::nullopt);
}

// A handle without a core returns exit code 1 without running any loop.
int App::run(RunHandler handler) const { return core_ ? core_->run(std::move(handler)) : 1; }

// ---- Tray, Shortcuts, Desktop ------------------------------------------------

Status Tray::set_menu(const Menu& menu) const {
  // Tray calls name no window, so they use on_main instead of on_window.
  return on_main<Status>(core_, [&](Backend& b) { return b.tray_set_menu(menu); });
}
Status Tray::set_icon(const Image& icon) const {
  return on_main<Status>(core_, [&](Backend& b) { return b.tray_set_icon(icon); });
}
Status Tray::set_tooltip(const std::string& text) const {
  return on_main<Status>(core_, [&](Backend& b) { return b.tray_set_tooltip(text); });
}
Status Tray::set_visible(bool visible) const {
  return on_main<Status>(core_, [&](Backend& b) { return b.tray_set_visible(visible); });
}

// Static: no core is needed. For example, "cmdorctrl + shift + d" parses to Ctrl|Shift and "D" and
// prints as "Ctrl+Shift+D". A parse error is passed on unchanged.
Result<std::string> Shortcuts::canonical(const std::string& accelerator) {
  auto combo = parse_accelerator(accelerator);
  if (!combo) return std::unexpected(combo.error());
  return combo->text();
}

Status Shortcuts::register_shortcut(const std::string& accelerator, ShortcutHandler handler) const {
  if (!core_) return fail(kNoApp);
  // The raw accelerator text goes to the core as written. Any parsing happens there, not here.
  return core_->register_shortcut(accelerator, std::move(handler));
}
Status Shortcuts::unregister(const std::string& accelerator) const {
  if (!core_) return fail(kNoApp);
  return core_->unregister_shortcut(accelerator);
}
Status Shortcuts::unregister_all() const {
  if (!core_) return fail(kNoApp);
  return core_->unregister_all_shortcuts();
}
bool Shortcuts::is_registered(const std::string& accelerator) const {
  // Without a core, every accelerator counts as unregistered.
  return core_ && core_->is_shortcut_registered(accelerator);
}

Status Desktop::message_box(const std::string& title, const std::string& text, MessageKind kind) const {
  return on_main<Status>(core_, [&](Backend& b) { return b.message_box(title, text, kind); });
}
Result<std::string> Desktop::wallpaper() const {
  return on_main<Result<std::string>>(core_, [&](Backend& b) { return b.wallpaper(); });
}
// The path checks run on the caller's thread, so a bad path fails before any hop to the main
// thread. Absolute here means the path starts with '/'.
Status Desktop::set_wallpaper(const std::string& path) const {
  // An empty or relative path would resolve against whatever folder the
  // process happens to run in.
  if (path.empty()) return fail("cannot set the wallpaper: the path is empty");
  if (path.front() != '/') return fail("cannot set the wallpaper to " + path + ": not an absolute path");
  // std::string may hold embedded NUL bytes, and the error reports the first one's index: "/a"
  // followed by a NUL gives position 2.
  if (auto nul = path.find('\0'); nul != std::string::npos)
    return fail("cannot set the wallpaper: the path holds a NUL byte at position " + std::to_string(nul));
  return on_main<Status>(core_, [&](Backend& b) { return b.set_wallpaper(path); });
}
Status Desktop::set_plain_wallpaper() const {
  return on_main<Status>(core_, [&](Backend& b) { return b.set_plain_wallpaper(); });
}
Result<std::string> Desktop::default_wallpaper() const {
  return on_main<Result<std::string>>(core_, [&](Backend& b) { return b.default_wallpaper(); });
}
Result<SavedWallpaper> Desktop::save_wallpaper() const {
  return on_main<Result<SavedWallpaper>>(core_, [&](Backend& b) { return b.save_wallpaper(); });
}
Result<std::vector<std::string>> Desktop::restore_wallpaper(const SavedWallpaper& saved) const {
  return on_main<Result<std::vector<std::string>>>(core_, [&](Backend& b) { return b.restore_wallpaper(saved); });
}
// Decoding touches no window: it runs on the caller's thread, so a large
// image does not hold the main loop.
Status Desktop::check_image(const std::string& bytes) const {
  if (!core_) return fail(kNoApp);
  // It still needs a core, because the backend is reached through it, but there is no hop to the
  // main thread.
  return core_->backend().check_image(bytes);
}
Result<bool> Desktop::autostart_enabled() const {
  return on_main<Result<bool>>(core_, [&](Backend& b) { return b.autostart_enabled(); });
}
Status Desktop::enable_autostart() const {
  return on_main<Status>(core_, [&](Backend& b) { return b.enable_autostart(); });
}
Status Desktop::disable_autostart() const {
  return on_main<Status>(core_, [&](Backend& b) { return b.disable_autostart(); });
}
bool Desktop::is_elevated() const {
  if (!core_) return false;
  // A backend error and a missing core both collapse to false, so the caller cannot tell a failed
  // query from an unelevated process.
  auto r = core_->call_main<Result<bool>>([&]() -> Result<bool> { return core_->backend().is_elevated(); });
  return r.value_or(false);
}
Status Desktop::open_external(const std::string& url) const {
  return on_main<Status>(core_, [&](Backend& b) { return b.open_external(url); });
}
Result<PhysicalPosition> Desktop::cursor_position() const {
  return on_main<Result<PhysicalPosition>>(core_, [&](Backend& b) { return b.cursor_position(); });
}

// ---- Builder -----------------------------------------------------------------

Builder::Builder(std::unique_ptr<Backend> backend, std::shared_ptr<Runtime> runtime)
    : core_(std::make_shared<Core>(std::move(backend), std::move(runtime))) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;

// Plug-ins are only stored here; their init runs in build(), in the order they were added.
Builder& Builder::plugin(Plugin plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}
Builder& Builder::register_uri_scheme(std::string scheme, SchemeHandler handler) {
  // Scheme, assets, invoke handler, command screen, tray handler, version and updater are
  // forwarded to the core at once. Because build() releases the builder's core, these calls belong
  // before build().
  core_->register_scheme(std::move(scheme), std::move(handler));
  return *this;
}
Builder& Builder::assets(SchemeHandler handler) {
  core_->set_assets(std::move(handler));
  return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
  core_->set_invoke_handler(std::move(handler));
  return *this;
}
Builder& Builder::command_screen(CommandScreen screen) {
  core_->set_command_screen(std::move(screen));
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  // The set-up hook and tray options are kept in the builder, like plug-ins, and used only by
  // build().
  setup_ = std::move(hook);
  return *this;
}
Builder& Builder::tray(TrayOptions options) {
  tray_ = std::move(options);
  return *this;
}
Builder& Builder::on_tray_event(TrayHandler handler) {
  core_->set_tray_handler(std::move(handler));
  return *this;
}

Builder& Builder::package_version(std::string version) {
  core_->set_package_version(std::move(version));
  return *this;
}
Builder& Builder::updater(std::shared_ptr<updater::Engine> engine, std::string page_window) {
  core_->set_updater(std::move(engine), std::move(page_window));
  return *this;
}

// A moved-from builder or a second build() finds core_ empty and fails with "the builder was
// already used".
Result<App> Builder::build() {
  if (!core_) return fail("the builder was already used");
  // Core::init runs first; its failure fails the build before any managed value, plug-in, tray or
  // hook is touched.
  auto st = core_->init();
  if (!st) return fail(st.error());
  // Managed values are stored before plug-in init and the set-up hook run, so both can already
  // find them through App::state<T>().
  for (auto& [type, value] : managed_) core_->put_state(type, std::move(value));
  managed_.clear();
  App app(core_);
  for (auto& p : plugins_) {
    // A plug-in with no init function is skipped, not treated as an error.
    if (!p.init) continue;
    auto s = p.init(app);
    if (!s) return fail(s.error());
  }
  if (tray_) {
    // The tray is created on the backend from the calling thread, after every plug-in and before
    // the set-up hook.
    auto s = core_->backend().tray_create(*tray_);
    if (!s) return fail(s.error());
  }
  if (setup_) {
    auto s = setup_(app);
    if (!s) return fail(s.error());
  }
  // The returned App now holds the core, and the builder lets go of it, so only application
  // handles keep it alive.
  core_.reset();
  return app;
}

}  // namespace kerno
