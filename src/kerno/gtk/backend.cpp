// The GTK 3 + WebKitGTK 4.1 backend: start-up, the main loop and the tasks
// other threads post to it. The other concerns live beside this file (see
// gtk_backend.hpp).
#include <keybinder.h>

#include <fmt/format.h>

#include "kerno/gtk/gtk_backend.hpp"

namespace kerno::gtk {

GtkBackend::~GtkBackend() {
  mark_closed();
  // GTK and WebKit may be touched only on the thread that ran them; WebKit
  // aborts the process otherwise. That thread is not ours to choose when the
  // application's last owner is a thread that outlived the main loop (a
  // restore or a task still finishing at exit): then the windows, shortcuts
  // and tray are left as they are for the process's exit.
  if (main_thread_ != std::thread::id() && !on_main_thread()) {
    for (auto& [label, w] : windows_) {
      Win* left = w.release();
      (void)left;
    }
    for (auto& [accelerator, binding] : shortcuts_) {
      Binding* left = binding.release();
      (void)left;
    }
    TrayIcon* left = tray_.release();
    (void)left;
    return;
  }
  // The host goes with us: windows close without telling it.
  auto windows = std::move(windows_);
  for (auto& [label, w] : windows) {
    w->disconnect();
    gtk_widget_destroy(GTK_WIDGET(w->window));
  }
  unbind_shortcuts();
  tray_.reset();
}

Status GtkBackend::init(BackendHost& host, const std::vector<std::string>& schemes) {
  if (host_) return fail("the GTK backend is initialised already");
  host_ = &host;
  main_thread_ = std::this_thread::get_id();
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the X11 display (is DISPLAY set?)");
  keybinder_init();
  // Grab keys by their plain keysym and modifiers: the cooked form folds
  // Shift into the keysym ("D") and then never matches Ctrl+Shift+d.
  keybinder_set_use_cooked_accelerators(FALSE);
  context_ = webkit_web_context_get_default();
  // JavaScriptCore installs its fault handlers (SIGSEGV, SIGBUS) when its
  // first context is made, which would otherwise happen at some later call
  // into a page. Made here, that moment is the backend's start, so that the
  // crash hook can put its own handlers back in front once init returns.
  g_object_unref(jsc_context_new());
  register_schemes(schemes);
  return ok();
}

void GtkBackend::run(std::function<void()> on_ready) {
  if (!quit_requested_) {
    if (on_ready) (void)post(std::move(on_ready));
    gtk_main();
  }
  mark_closed();
}

void GtkBackend::quit() {
  if (gtk_main_level() > 0)
    gtk_main_quit();
  else
    quit_requested_ = true;
}

// Tasks wait in our own queue, drained by one idle source, so that those
// still queued when the loop ends are dropped (their waiters get an error)
// instead of staying in GLib's queue forever.
Status GtkBackend::post(std::function<void()> fn) {
  std::lock_guard lk(post_mu_);
  if (closed_) return fail("the main loop has ended");
  tasks_.push_back(std::move(fn));
  if (!drain_source_) drain_source_ = g_idle_add_full(G_PRIORITY_DEFAULT, &GtkBackend::drain_tasks, this, nullptr);
  return ok();
}

// Ends posting and drops the queued tasks, outside the lock: dropping one
// may run code that posts.
void GtkBackend::mark_closed() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lk(post_mu_);
    closed_ = true;
    dropped.swap(tasks_);
    if (drain_source_) g_source_remove(drain_source_);
    drain_source_ = 0;
  }
}

// Runs the tasks queued so far, one at a time; a task may end the backend.
gboolean GtkBackend::drain_tasks(gpointer data) {
  auto* self = static_cast<GtkBackend*>(data);
  std::weak_ptr<void> alive = self->alive_;
  std::size_t count;
  {
    std::lock_guard lk(self->post_mu_);
    count = self->tasks_.size();
  }
  for (; count > 0; --count) {
    std::function<void()> fn;
    {
      std::lock_guard lk(self->post_mu_);
      if (self->tasks_.empty()) break;
      fn = std::move(self->tasks_.front());
      self->tasks_.pop_front();
    }
    if (fn) guard("kerno::gtk::post", fn);
    fn = nullptr;
    if (alive.expired()) return G_SOURCE_REMOVE;
  }
  std::lock_guard lk(self->post_mu_);
  if (self->tasks_.empty()) {
    self->drain_source_ = 0;
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;  // posted meanwhile: run them at the next turn
}

Win* GtkBackend::find(const std::string& label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

Win* GtkBackend::find_view(WebKitWebView* view) {
  for (auto& [label, w] : windows_)
    if (w->view == view) return w.get();
  return nullptr;
}

std::unexpected<support::Error> GtkBackend::no_window(const std::string& label) {
  return fail(fmt::format("no window labelled \"{}\"", label));
}

std::unique_ptr<Backend> make_backend(GtkOptions options) { return std::make_unique<GtkBackend>(std::move(options)); }

}  // namespace kerno::gtk
