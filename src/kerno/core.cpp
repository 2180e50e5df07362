/*
 * Core sits between the desktop backend and the application. It keeps the window entries,
 * handlers, scheme handlers, shortcuts, listeners and typed state under one mutex, and each
 * handler is copied out under that lock and then run inside catch_panic. As the BackendHost it
 * screens navigations and responses, bumps a window's page generation at each load start, and
 * turns page messages into Invoke calls: checked for the invoke key and callback ids, screened,
 * then served by the built-in plugin commands or the application's invoke handler. Answers go back
 * as a script evaluated in the window, and only while the generation taken with the message is
 * still current. Run and exit events, shortcuts, tray and scheme requests, and reloads after a web
 * process ends also pass through here.
 */
#include "kerno/core.hpp"

#include "kerno/accelerator.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <random>

#include <fmt/format.h>

#include "kerno/panic.hpp"
#include "kerno/script_template.hpp"
#include "kerno/scripts/bridge.js.hpp"
#include "support/console.hpp"
#include "support/json.hpp"
#include "support/url.hpp"

namespace kerno {
namespace {

// 128 bits from the system's random source, as hex.
std::string random_key() {
  // Each of four 32-bit draws gives eight hex digits, lowest nibble first, for 32 digits in all.
  std::random_device rd;
  std::string out;
  static const char* hex = "0123456789abcdef";
  for (int i = 0; i < 4; ++i) {
    std::uint32_t v = rd();
    for (int j = 0; j < 8; ++j) {
      out.push_back(hex[v & 0xF]);
      v >>= 4;
    }
  }
  return out;
}

// True when `url` is a document of the shell's own origin.
bool is_app_page(const std::string& url) {
  // The character after the origin must end it, so a URL that only begins with the origin's text
  // and goes on with another host character is not an app page.
  const std::string origin = kAppOrigin;
  if (!url.starts_with(origin)) return false;
  if (url.size() == origin.size()) return true;
  const char next = url[origin.size()];
  return next == '/' || next == '?' || next == '#';
}

// The command a page's listening counts as, for the command screen.
const std::string kListenCommand = "plugin:event|listen";

// With no screen set, only the shell's own pages may call commands or listen; the command name
// plays no part.
Status default_screen(const std::string& label, const std::string& url, const std::string& /*command*/) {
  if (is_app_page(url)) return ok();
  return fail(fmt::format("page `{}` of window `{}` may not call commands", url, label));
}

json size_json(const PhysicalSize& s) { return json{{"width", s.width}, {"height", s.height}}; }
json position_json(const PhysicalPosition& p) { return json{{"x", p.x}, {"y", p.y}}; }

}  // namespace

// Every leading "/" is removed, so "a", "/a" and "//a" all give the origin followed by "/a", and
// an empty path gives the origin followed by "/".
std::string app_url(const std::string& path) {
  std::string p = path;
  while (!p.empty() && p.front() == '/') p.erase(p.begin());
  return std::string(kAppOrigin) + "/" + p;
}

// Gives scheme, "://" and host name, plus ":" and the port only when the parser reports a
// non-empty one. It is empty for text that does not parse or has no host name.
std::optional<std::string> origin_of(const std::string& url) {
  auto parsed = support::Url::parse(url);
  if (!parsed || !parsed->has_host() || parsed->hostname().empty()) return std::nullopt;
  std::string origin = parsed->scheme() + "://" + parsed->hostname();
  if (auto port = parsed->port(); !port.empty()) origin += ":" + port;
  return origin;
}

namespace {

// The request's Referer header, by its name in any case; none without one.
const std::string* referer_header(const SchemeRequest& request) {
  // An ASCII case-insensitive match against "referer"; the first header that matches is used.
  for (const auto& [name, value] : request.headers) {
    if (name.size() != 7) continue;
    bool same = true;
    for (std::size_t i = 0; i < 7 && same; ++i)
      same = std::tolower(static_cast<unsigned char>(name[i])) == "referer"[i];
    if (same) return &value;
  }
  return nullptr;
}

}  // namespace

std::optional<std::string> referrer_origin(const SchemeRequest& request) {
  const std::string* value = referer_header(request);
  if (!value || value->empty()) return std::nullopt;
  return origin_of(*value);
}

std::string window_not_found_text(const std::string& label) { return fmt::format("window `{}` not found", label); }

// ---- responder -------------------------------------------------------------

void Invoke::Responder::answer(std::uint64_t id, const json& value) {
  // The exchange lets only the first answer through, so a call that resolves and then rejects
  // sends only the resolve. Nothing is sent once the core is gone.
  if (done.exchange(true)) return;
  auto c = core.lock();
  if (!c) return;
  // Calls the callback the bridge stored under the id; for id 7 the script is window["_7"](value),
  // with the value written as a JavaScript literal.
  std::string script = "window[\"_" + std::to_string(id) + "\"](" + support::js_literal(value) + ")";
  std::weak_ptr<Core> weak = c;
  auto deliver = [weak, label = label, generation = generation, script = std::move(script)] {
    auto c = weak.lock();
    if (!c) return;
    // A page that navigated since the call has other callbacks under these ids.
    auto current = c->page_generation(label);
    if (!current || *current != generation) return;
    (void)c->backend().eval(label, script, nullptr);
  };
  // On the main thread the answer goes at once; from elsewhere it is posted, and a failed post
  // drops it.
  if (c->on_main_thread())
    deliver();
  else
    (void)c->post(std::move(deliver));
}

// resolve answers through the callback id and reject through the error id; an Invoke without a
// responder answers nothing.
void Invoke::resolve(const json& value) const {
  if (responder) responder->answer(callback, value);
}
void Invoke::reject(const json& value) const {
  if (responder) responder->answer(error, value);
}
bool Invoke::answered() const { return responder && responder->done.load(); }

// ---- core --------------------------------------------------------------------

Core::Core(std::unique_ptr<Backend> backend, std::shared_ptr<Runtime> runtime)
    : backend_(std::move(backend)),
      runtime_(runtime ? std::move(runtime) : Runtime::threaded()),
      invoke_key_(random_key()) {}

// The backend goes first, while the runtime it may hold on to is still there.
Core::~Core() { backend_.reset(); }

// KEY is the invoke key that every page message must carry; POST is the backend's function that
// hands a message to on_page_message.
std::string Core::bridge_script() const {
  return fill_script(scripts::bridge,
                     {{"POST", backend_->bridge_post_function()}, {"KEY", support::js_literal(invoke_key_)}});
}

// Repeating init after it succeeded does nothing. Scheme names are read once here, so schemes
// registered later reach the backend only through each window spec. The calling thread is named
// "main" because the backend's init makes it the main thread, and attach_runtime follows init as
// the backend contract requires.
Status Core::init() {
  if (initialised_) return ok();
  if (!backend_) return fail("no desktop backend to run on");
  std::vector<std::string> schemes;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [name, handler] : schemes_) schemes.push_back(name);
  }
  set_thread_name("main");
  auto st = backend_->init(*this, schemes);
  if (!st) return st;
  backend_->attach_runtime(*runtime_);
  initialised_ = true;
  return ok();
}

// Registering a name again replaces its handler.
void Core::register_scheme(std::string scheme, SchemeHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  schemes_[std::move(scheme)] = std::move(handler);
}
void Core::set_assets(SchemeHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  assets_ = std::move(handler);
}
void Core::set_invoke_handler(InvokeHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  invoke_handler_ = std::move(handler);
}
void Core::set_command_screen(CommandScreen screen) {
  std::lock_guard<std::mutex> lock(mutex_);
  command_screen_ = std::move(screen);
}
void Core::set_tray_handler(TrayHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  tray_handler_ = std::move(handler);
}
// Typed state is keyed by the type's index; the result is null when nothing was stored, and
// put_state replaces an earlier value.
std::shared_ptr<void> Core::find_state(std::type_index type) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = states_.find(type);
  return it == states_.end() ? nullptr : it->second;
}
void Core::put_state(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard<std::mutex> lock(mutex_);
  states_[type] = std::move(value);
}

bool Core::on_main_thread() const { return backend_->on_main_thread(); }

// The wrapper reports a throwing task through catch_panic instead of letting it escape into the
// backend's loop.
Status Core::post(std::function<void()> fn) {
  return backend_->post([fn = std::move(fn)] { catch_panic("main thread task", fn); });
}

Status Core::run_on_main(const std::function<void()>& fn) {
  return call_main<Status>([&fn]() -> Status {
    fn();
    return ok();
  });
}

Result<Image> Core::capture(const std::string& label) {
  // On the main thread the backend captures directly; the branch below is for other threads, which
  // must wait.
  if (on_main_thread()) {
    if (!has_window(label)) return fail(window_not_found_text(label));
    return backend_->capture(label);
  }
  auto call = std::make_shared<detail::MainCall<Result<Image>>>();
  // Owned by the callback: dropped uncalled, it still answers the waiter.
  struct Answer {
    std::shared_ptr<detail::MainCall<Result<Image>>> call;
    ~Answer() { call->finish(Result<Image>(std::unexpect, std::string("the main loop has ended")), nullptr); }
  };
  auto answer = std::make_shared<Answer>();
  answer->call = call;
  auto posted = backend_->post([this, label, answer] {
    auto done = [answer](Result<Image> picture) { answer->call->finish(std::move(picture), nullptr); };
    if (!has_window(label)) {
      done(fail(window_not_found_text(label)));
      return;
    }
    try {
      // A throw from the backend is handed to the waiter, which rethrows it on its own thread.
      backend_->capture_async(label, std::move(done));
    } catch (...) {
      answer->call->finish(std::nullopt, std::current_exception());
    }
  });
  // The waiter drops its reference, so only the posted task and its `done` keep the Answer alive.
  // Otherwise a task dropped uncalled could never finish the call and the wait below would never
  // end.
  answer.reset();
  // A post that fails at once returns its error without waiting.
  if (!posted) return fail(posted.error());
  std::unique_lock<std::mutex> lock(call->mutex);
  call->cv.wait(lock, [&] { return call->done; });
  if (call->error) std::rethrow_exception(call->error);
  return std::move(*call->value);
}

// ---- windows ---------------------------------------------------------------

std::shared_ptr<Core::WindowEntry> Core::find_entry(const std::string& label) const {
  // A shared pointer keeps the entry usable by the caller even after the window is removed from
  // the list.
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& e : windows_)
    if (e->label == label) return e;
  return nullptr;
}

bool Core::has_window(const std::string& label) const { return find_entry(label) != nullptr; }

std::vector<std::string> Core::labels() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  out.reserve(windows_.size());
  for (const auto& e : windows_) out.push_back(e->label);
  return out;
}

// Null once the window is gone, which also makes pending answers for it stop.
std::optional<std::uint64_t> Core::page_generation(const std::string& label) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& e : windows_)
    if (e->label == label) return e->generation;
  return std::nullopt;
}

// Hook ids come from next_hook_, the same counter page-loaded handlers use, so an id is never
// shared between the two kinds. An unknown label gets 0 and stores nothing.
HookId Core::add_window_hook(const std::string& label, WindowEventHook hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& e : windows_)
    if (e->label == label) {
      e->hooks.emplace_back(next_hook_, std::move(hook));
      return next_hook_++;
    }
  return 0;
}

void Core::remove_window_hook(const std::string& label, HookId id) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& e : windows_)
    if (e->label == label) std::erase_if(e->hooks, [id](const auto& h) { return h.first == id; });
}

HookId Core::add_page_loaded_handler(PageLoadedHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  page_loaded_.emplace_back(next_hook_, std::move(handler));
  return next_hook_++;
}

void Core::remove_page_loaded_handler(HookId id) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase_if(page_loaded_, [id](const auto& h) { return h.first == id; });
}

Result<Window> Core::create_window(WindowOptions options) {
  // The hooks move into the core's entry and are cleared from the options, so the spec handed to
  // the backend carries none.
  return call_main<Result<Window>>([this, &options]() -> Result<Window> {
    auto entry = std::make_shared<WindowEntry>();
    entry->label = options.label;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      entry->generation = ++last_generation_;
    }
    entry->on_navigation = std::move(options.on_navigation);
    entry->on_top_frame_response = std::move(options.on_top_frame_response);
    entry->trusts_origin = std::move(options.trusts_origin);
    entry->on_scheme_request = std::move(options.on_scheme_request);
    if (options.on_window_event) {
      std::lock_guard<std::mutex> lock(mutex_);
      entry->hooks.emplace_back(next_hook_++, std::move(options.on_window_event));
    }
    options.on_navigation = nullptr;
    options.on_top_frame_response = nullptr;
    options.trusts_origin = nullptr;
    options.on_scheme_request = nullptr;
    options.on_window_event = nullptr;
    BackendWindowSpec spec;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& e : windows_)
        if (e->label == options.label)
          return fail(fmt::format("a window with label `{}` already exists", options.label));
      // The entry is listed before the backend creates the window, so events reported during
      // creation already find it; it is removed again if creation fails. The duplicate check and
      // the insertion share one lock.
      windows_.push_back(entry);
      for (const auto& [name, handler] : schemes_) spec.schemes.push_back(name);
    }
    // App URLs are resolved under the shell's origin; external ones pass unchanged.
    spec.start_url = options.url.kind == WindowUrl::Kind::App ? app_url(options.url.value) : options.url.value;
    spec.bridge_script = bridge_script();
    spec.options = std::move(options);
    auto st = backend_->create_window(spec);
    if (!st) {
      std::lock_guard<std::mutex> lock(mutex_);
      std::erase(windows_, entry);
      return fail(st.error());
    }
    return Window(shared_from_this(), entry->label);
  });
}

// ---- page events -------------------------------------------------------------

Status Core::emit(const std::string& event, const json& payload, std::optional<std::string> source,
                  std::optional<std::string> only) {
  // With `only`, that single window must exist; otherwise the event goes to every window open at
  // this moment.
  return call_main<Status>([&]() -> Status {
    std::vector<std::string> targets;
    if (only) {
      if (!has_window(*only)) return fail(window_not_found_text(*only));
      targets.push_back(*only);
    } else {
      targets = labels();
    }
    Status first = ok();
    PageEvent ev{event, payload, source};
    CommandScreen screen;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      screen = command_screen_;
    }
    for (const auto& label : targets) {
      if (!has_window(label)) continue;  // closed by an earlier delivery
      // Only a document that may listen gets the event: the window's current
      // one, screened as its commands are, at the moment of delivery.
      if (!may_listen(screen, label)) continue;
      auto st = backend_->deliver_event(label, ev);
      // Delivery goes on after a failure; the first failure is what is returned.
      if (!st && first) first = st;
    }
    return first;
  });
}

// The window's current URL is screened as if the page called the listen command. An unreadable URL
// or a throwing screen means no delivery.
bool Core::may_listen(const CommandScreen& screen, const std::string& label) {
  auto url = backend_->url(label);
  if (!url) return false;
  Status allowed = fail("command screen failed");
  if (!catch_panic("command screen", [&] {
        allowed = screen ? screen(label, *url, kListenCommand) : default_screen(label, *url, kListenCommand);
      }))
    return false;
  return static_cast<bool>(allowed);
}

std::uint64_t Core::listen(const std::string& event, EventHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto id = next_listener_++;
  listeners_.push_back(Listener{id, event, std::move(handler)});
  return id;
}

void Core::unlisten(std::uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase_if(listeners_, [id](const Listener& l) { return l.id == id; });
}

// ---- run loop ----------------------------------------------------------------

void Core::send_run_event(const RunEvent& event) {
  // The handler is copied out of the lock so that it can call back into the core, which takes the
  // same non-recursive mutex, without deadlock.
  RunHandler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    handler = run_handler_;
  }
  if (!handler) return;
  App app(shared_from_this());
  catch_panic("run event handler", [&] { handler(app, event); });
}

// blocking_run_ tells finish_exit to leave the Exit event to this function, which sends it once
// the backend loop returns, with the code stored by then.
int Core::run(RunHandler handler) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    run_handler_ = std::move(handler);
  }
  blocking_run_ = true;
  backend_->run([this] {
    RunEvent ready;
    ready.kind = RunEvent::Kind::Ready;
    send_run_event(ready);
  });
  int code = exit_code_.load();
  RunEvent done;
  done.kind = RunEvent::Kind::Exit;
  done.exit_code = code;
  send_run_event(done);
  return code;
}

// The non-blocking form: Ready goes out at once, and finish_exit sends Exit later.
void Core::start(RunHandler handler) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    run_handler_ = std::move(handler);
  }
  blocking_run_ = false;
  RunEvent ready;
  ready.kind = RunEvent::Kind::Ready;
  send_run_event(ready);
}

// The first exit wins; any later call, including one from an ExitRequested handler, returns here.
// The code is stored before exited_ is set, so exit_code() never reports an exit without its code.
void Core::finish_exit(int code, bool send_request) {
  if (exiting_) return;
  exiting_ = true;
  exit_code_ = code;
  exited_ = true;
  // on_last_window_closed has already sent its own ExitRequested, so it passes false here.
  if (send_request) {
    RunEvent req;
    req.kind = RunEvent::Kind::ExitRequested;
    req.exit_code = code;
    send_run_event(req);
  }
  backend_->quit();
  if (!blocking_run_) {
    RunEvent done;
    done.kind = RunEvent::Kind::Exit;
    done.exit_code = code;
    send_run_event(done);
  }
}

// Off the main thread the exit is posted. The weak pointer skips a core destroyed before the task
// runs, and a failed post is ignored.
void Core::exit(int code) {
  if (on_main_thread()) {
    finish_exit(code, true);
    return;
  }
  std::weak_ptr<Core> weak = weak_from_this();
  (void)post([weak, code] {
    if (auto c = weak.lock()) c->finish_exit(code, true);
  });
}

std::optional<int> Core::exit_code() const {
  if (!exited_.load()) return std::nullopt;
  return exit_code_.load();
}

// The run handler may set the event's exit_prevented flag; if it does, the program keeps running
// with no window.
void Core::on_last_window_closed() {
  if (exiting_) return;
  RunEvent req;
  req.kind = RunEvent::Kind::ExitRequested;
  req.exit_code = 0;
  send_run_event(req);
  if (!req.exit_prevented->load()) finish_exit(0, false);
}

// ---- web processes ------------------------------------------------------------

Status Core::set_own_address(const std::string& label, std::string url) {
  // The address stored here is reloaded after the window's web process ends, in place of the page
  // it was showing.
  auto entry = find_entry(label);
  if (!entry) return fail(window_not_found_text(label));
  std::lock_guard<std::mutex> lock(mutex_);
  entry->own_address = std::move(url);
  return ok();
}

namespace {
// ByProgram, like any value the switch does not list, is reported as "terminated".
const char* end_text(WebProcessEnd how) {
  switch (how) {
    case WebProcessEnd::Crashed: return "crashed";
    case WebProcessEnd::ExceededMemory: return "exceeded its memory limit";
    case WebProcessEnd::ByProgram: break;
  }
  return "terminated";
}
}  // namespace

// A page whose web process ended on its own shows its last picture and
// answers nothing: the window loads its page again, its own address when
// it has one, else the page it was showing. A page that keeps ending its
// process is reloaded at most kMaxRecoveries times within kRecoveryWindow,
// then left as it is, with one line saying so.
void Core::on_web_process_ended(const std::string& label, WebProcessEnd how) {
  const std::string head = fmt::format("[kerno] the web process of window \"{}\" ended ({})", label, end_text(how));
  auto entry = find_entry(label);
  // An end caused by the program itself, or for a window no longer known, is only logged and
  // nothing is reloaded.
  if (how == WebProcessEnd::ByProgram || !entry) {
    support::err_line(head);
    return;
  }
  const auto now = runtime_->clock().now_mono();
  std::optional<std::string> own;
  bool leave = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // left_crashed makes the "left as it is" line appear once; later ends of that window return
    // here silently.
    if (entry->left_crashed) return;
    // A sliding window of reload times. If the limit were 3, a fourth end while three reloads
    // still fall inside kRecoveryWindow leaves the page; once the oldest reload ages out,
    // reloading resumes.
    while (!entry->recoveries.empty() && now - entry->recoveries.front() >= kRecoveryWindow)
      entry->recoveries.pop_front();
    leave = entry->recoveries.size() >= kMaxRecoveries;
    if (leave)
      entry->left_crashed = true;
    else
      entry->recoveries.push_back(now);
    own = entry->own_address;
  }
  if (leave) {
    support::err_line(fmt::format("{}; reloaded {} times within {} s, it is left as it is", head, kMaxRecoveries,
                                  kRecoveryWindow.count()));
    return;
  }
  // A backend URL that cannot be read counts as empty, which means no reload.
  std::string address = own ? *own : backend_->url(label).value_or("");
  if (address.empty()) {
    support::err_line(head + "; it has no page to load again");
    return;
  }
  support::err_line(fmt::format("{}; loading {} again", head, address));
  // After the backend's report has returned: the view is ready for a new
  // process then.
  std::weak_ptr<Core> weak = weak_from_this();
  auto posted = backend_->post([weak, label, address] {
    auto self = weak.lock();
    // The window may have closed between the report and this task.
    if (!self || !self->has_window(label)) return;
    if (auto loaded = self->backend_->navigate(label, address); !loaded)
      support::err_line(
          fmt::format("[kerno] window \"{}\" could not load {} again: {}", label, address, loaded.error()));
  });
  if (!posted)
    support::err_line(fmt::format("[kerno] window \"{}\" could not load {} again: {}", label, address, posted.error()));
}

// ---- shortcuts ---------------------------------------------------------------

Status Core::register_shortcut(const std::string& accelerator, ShortcutHandler handler) {
  // Shortcuts are keyed by the parsed combination's text, so two spellings that parse to the same
  // text are one shortcut; the caller's spelling is kept for the backend.
  auto combo = parse_accelerator(accelerator);
  if (!combo) return fail(combo.error());
  const std::string key = combo->text();
  return call_main<Status>([&]() -> Status {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (auto it = shortcuts_.find(key); it != shortcuts_.end())
        return fail(fmt::format("already registered as {}", it->second.text));
    }
    // The backend is asked outside the lock; when it refuses, nothing is recorded.
    auto st = backend_->shortcut_register(accelerator);
    if (!st) return st;
    std::lock_guard<std::mutex> lock(mutex_);
    shortcuts_[key] = HeldShortcut{accelerator, std::move(handler)};
    return ok();
  });
}

Status Core::unregister_shortcut(const std::string& accelerator) {
  auto combo = parse_accelerator(accelerator);
  if (!combo) return fail(combo.error());
  const std::string key = combo->text();
  return call_main<Status>([&]() -> Status {
    std::string held;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = shortcuts_.find(key);
      if (it == shortcuts_.end()) return fail(fmt::format("shortcut {} is not registered", accelerator));
      held = it->second.text;
    }
    // The backend is given the spelling it was registered with, not the caller's.
    auto st = backend_->shortcut_unregister(held);
    if (!st) return st;
    std::lock_guard<std::mutex> lock(mutex_);
    shortcuts_.erase(key);
    return ok();
  });
}

// Every shortcut is tried. Those the backend refuses stay registered here, and the first refusal
// is returned.
Status Core::unregister_all_shortcuts() {
  return call_main<Status>([&]() -> Status {
    std::vector<std::pair<std::string, std::string>> all;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& [key, held] : shortcuts_) all.emplace_back(key, held.text);
    }
    Status first = ok();
    for (const auto& [key, text] : all) {
      auto st = backend_->shortcut_unregister(text);
      if (!st) {
        if (first) first = st;
        continue;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      shortcuts_.erase(key);
    }
    return first;
  });
}

bool Core::is_shortcut_registered(const std::string& accelerator) const {
  auto combo = parse_accelerator(accelerator);
  if (!combo) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  return shortcuts_.count(combo->text()) != 0;
}

// ---- backend host ------------------------------------------------------------

bool Core::on_navigation(const NavigationRequest& request) {
  // No entry or no hook means the navigation is allowed.
  auto entry = find_entry(request.label);
  NavigationHook hook;
  if (entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    hook = entry->on_navigation;
  }
  if (!hook) return true;
  bool allow = true;
  // A throwing hook is reported and the navigation goes on.
  catch_panic("navigation hook", [&] { allow = hook(request); });
  return allow;
}

bool Core::on_top_frame_response(const NavigationRequest& request) {
  auto entry = find_entry(request.label);
  NavigationHook hook;
  NavigationRequest answer = request;
  if (entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    hook = entry->on_top_frame_response;
    // The request this answer is for: the latest one for the address.
    auto& seen = entry->scheme_trust;
    // From the back, so the latest request for this address decides; with no record the request's
    // own flag stands.
    for (auto it = seen.rbegin(); it != seen.rend(); ++it)
      if (it->first == request.target) {
        answer.from_trusted_document = it->second;
        break;
      }
    // Every record for the address is consumed, so a later response to it cannot reuse an earlier
    // verdict.
    std::erase_if(seen, [&](const auto& s) { return s.first == request.target; });
  }
  if (!hook) return true;
  bool allow = true;
  // A throwing hook is reported and the response is used.
  catch_panic("top-frame response hook", [&] { allow = hook(answer); });
  return allow;
}

void Core::on_page_load_started(const std::string& label, const std::string& /*url*/) {
  // Numbers are unique across windows, so that a window rebuilt under the
  // same label never matches a call made to its predecessor.
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& e : windows_)
    if (e->label == label) {
      e->generation = ++last_generation_;
      // The trust records belonged to the previous document and must not mark the new one's
      // responses.
      e->scheme_trust.clear();
    }
}

// Handlers are copied under the lock and each runs inside catch_panic, so one that throws does not
// stop the rest.
void Core::on_page_loaded(const std::string& label, const std::string& url) {
  std::vector<PageLoadedHandler> handlers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [id, handler] : page_loaded_) handlers.push_back(handler);
  }
  Window window(shared_from_this(), label);
  for (const auto& handler : handlers) catch_panic("page loaded handler", [&] { handler(window, url); });
}

void Core::drop_message(const std::string& label, const std::string& why) {
  support::err_line(fmt::format("[kerno] dropped a page message from window `{}`: {}", label, why));
}

namespace {

// A reader's error without the text it last read: that may be the page's
// invoke key, which no log line shows.
std::string without_last_read(std::string why) {
  // Everything from "; last read:" to the end is removed.
  if (auto at = why.find("; last read:"); at != std::string::npos) why.erase(at);
  return why;
}

}  // namespace

void Core::on_page_message(const std::string& label, const std::string& url, const std::string& message) {
  // Text cut inside a character leaves lone surrogates: they read as U+FFFD.
  const std::string text = support::replace_lone_surrogates(message);
  // A message that repeats a key is read as the plain parser reads it, so that
  // its callbacks can be told the repeat; it never reaches a command.
  auto parsed = support::parse_json_unique_keys(text);
  // `repeat` names a repeated key, `top` is the fallback object for an unreadable message, and
  // `unreadable` is its cleaned parse error; at most the first two cases apply to one message.
  std::optional<support::RepeatedKey> repeat;
  std::optional<json> top;
  std::string unreadable;
  // The strict parse failed. If the plain parser accepts the text the failure was a repeated key;
  // otherwise the text is unreadable.
  if (!parsed) {
    auto plain = support::parse_json(text);
    if (plain) {
      repeat = support::first_repeated_key(text);
      parsed = std::move(plain);
    } else {
      // Not a whole readable message (too deep, say): answer it when its key
      // and callbacks can still be read, else drop it.
      unreadable = without_last_read(plain.error());
      // top_level_scalars works on the text with invalid UTF-8 replaced. Without a result the
      // message is dropped, since no callback could be named.
      top = support::top_level_scalars(support::utf8_replace_invalid(text));
      if (!top) return drop_message(label, "not JSON: " + unreadable);
    }
  }
  // An object is required only of a full parse; the fallback is used as it comes.
  if (parsed && !parsed->is_object()) return drop_message(label, "not a JSON object");
  const json& msg = parsed ? *parsed : *top;
  auto key = msg.find("__invokeKey");
  // The key is checked before anything is answered, so a page without the shell's key can never
  // trigger a callback script. For an unreadable message the logged reason is its parse error.
  if (key == msg.end() || !key->is_string() || key->get<std::string>() != invoke_key_)
    return drop_message(label, unreadable.empty() ? "missing or wrong invoke key" : "not JSON: " + unreadable);
  auto callback = msg.find("callback");
  auto error = msg.find("error");
  // Both ids must be unsigned integers, because they name the window["_id"] callbacks that carry
  // the answer.
  if (callback == msg.end() || !callback->is_number_unsigned() || error == msg.end() || !error->is_number_unsigned())
    return drop_message(label,
                        unreadable.empty() ? "callback ids are not unsigned integers" : "not JSON: " + unreadable);
  // A repeat of the key or an id at the top level leaves unclear which value counts, so no
  // callback can be chosen and the message is dropped. A non-empty `member` means the repeat lies
  // inside an argument.
  if (repeat && !repeat->member &&
      (repeat->key == "__invokeKey" || repeat->key == "callback" || repeat->key == "error"))
    return drop_message(label, "repeated `" + repeat->key + "`");
  auto entry = find_entry(label);
  if (!entry) return drop_message(label, "no such window");

  // From here on every failure is answered through reject rather than dropped.
  Invoke invoke;
  invoke.window = Window(shared_from_this(), label);
  invoke.callback = callback->get<std::uint64_t>();
  invoke.error = error->get<std::uint64_t>();
  invoke.url = url;
  auto responder = std::make_shared<Invoke::Responder>();
  responder->core = weak_from_this();
  responder->label = label;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The generation at the time of the call; the answer is discarded if the page navigates first.
    responder->generation = entry->generation;
  }
  invoke.responder = responder;
  if (!unreadable.empty()) return invoke.reject(json(fmt::format("invalid message: {}", unreadable)));

  auto cmd = msg.find("cmd");
  // A missing or non-string `cmd` is rejected before the screen runs.
  if (cmd == msg.end() || !cmd->is_string()) return invoke.reject(json("`cmd` is not a string"));
  invoke.command = cmd->get<std::string>();

  CommandScreen screen;
  InvokeHandler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    screen = command_screen_;
    handler = invoke_handler_;
  }
  // The screen runs before anything of the arguments is copied.
  Status allowed = fail("command screen failed");
  // A throwing screen counts as a refusal.
  if (!catch_panic("command screen", [&] {
        allowed = screen ? screen(label, url, invoke.command) : default_screen(label, url, invoke.command);
      }))
    allowed = fail("command screen failed");
  if (!allowed) {
    invoke.reject(json(allowed.error()));
    return;
  }
  // A repeat inside the arguments is reported only to a command that passed the screen, naming the
  // member when there is one.
  if (repeat) {
    const std::string reason = support::duplicate_field_text(repeat->key);
    invoke.reject(json(repeat->member ? support::invalid_args_text(*repeat->member, invoke.command, reason) : reason));
    return;
  }
  // Every other top-level member becomes an argument; the reserved ones, the invoke key among
  // them, never reach a handler.
  for (auto it = msg.begin(); it != msg.end(); ++it) {
    const auto& k = it.key();
    if (k == "cmd" || k == "callback" || k == "error" || k == "__invokeKey") continue;
    invoke.args[k] = it.value();
  }
  // "plugin:" commands are served by the built-ins and never reach the application's handler, even
  // when the built-ins lack the name.
  if (invoke.command.starts_with("plugin:")) {
    serve_plugin(invoke);
    return;
  }
  if (!handler) {
    invoke.reject(json(fmt::format("command {} not found", invoke.command)));
    return;
  }
  // The handler may answer now or later; a throw is caught and reported, and leaves the call
  // unanswered here.
  catch_panic("invoke handler", [&] { handler(invoke); });
}

// `answer` maps a Status to a null resolve or to a reject with its error text.
void Core::serve_plugin(const Invoke& invoke) {
  const std::string& cmd = invoke.command;
  auto answer = [&](const Status& st) {
    if (st)
      invoke.resolve(json(nullptr));
    else
      invoke.reject(json(st.error()));
  };
  // Native listeners match the event name exactly and get the payload (null when absent) with the
  // calling window's label; the page's call resolves after all of them have run.
  if (cmd == "plugin:event|emit") {
    auto event = support::read_arg<support::arg::Text>(invoke.args, cmd, "event");
    if (!event) return invoke.reject(json(event.error()));
    json payload = invoke.args.contains("payload") ? invoke.args["payload"] : json(nullptr);
    std::vector<EventHandler> handlers;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& l : listeners_)
        if (l.event == *event) handlers.push_back(l.handler);
    }
    NativeEvent ev{*event, payload, invoke.window.label()};
    for (const auto& h : handlers) catch_panic("event listener", [&] { h(ev); });
    return invoke.resolve(json(nullptr));
  }
  const std::string window_prefix = "plugin:window|";
  // Window operations act only on the calling window; an operation not listed falls through to
  // "not found" below.
  if (cmd.starts_with(window_prefix)) {
    const Window& w = invoke.window;
    const std::string op = cmd.substr(window_prefix.size());
    if (op == "show") return answer(w.show());
    if (op == "hide") return answer(w.hide());
    if (op == "close") return answer(w.close());
    if (op == "minimize") return answer(w.minimize());
    if (op == "unminimize") return answer(w.unminimize());
    if (op == "maximize") return answer(w.maximize());
    if (op == "set_focus") return answer(w.set_focus());
    if (op == "start_dragging") return answer(w.start_dragging());
    if (op == "open_devtools") return answer(w.open_devtools());
    if (op == "inner_size") {
      auto s = w.inner_size();
      return s ? invoke.resolve(size_json(*s)) : invoke.reject(json(s.error()));
    }
    if (op == "outer_position") {
      auto p = w.outer_position();
      return p ? invoke.resolve(position_json(*p)) : invoke.reject(json(p.error()));
    }
    if (op == "scale_factor") {
      auto f = w.scale_factor();
      return f ? invoke.resolve(json(*f)) : invoke.reject(json(f.error()));
    }
  }
  // package_version_ is sent as it stands.
  if (cmd == "plugin:app|version") return invoke.resolve(json(package_version_));
  if (cmd == "plugin:process|relaunch") {
    // The answer goes out before restart is called.
    invoke.resolve(json(nullptr));
    restart();
    return;
  }
  if (cmd == "plugin:autostart|enable") return answer(backend_->enable_autostart());
  if (cmd == "plugin:autostart|disable") return answer(backend_->disable_autostart());
  if (cmd == "plugin:autostart|is_enabled") {
    auto on = backend_->autostart_enabled();
    return on ? invoke.resolve(json(*on)) : invoke.reject(json(on.error()));
  }
  invoke.reject(json(fmt::format("command {} not found", cmd)));
}

// Hooks are copied under the lock; a Destroyed event also removes the entry within that same lock,
// so later lookups fail.
void Core::on_window_event(const WindowEvent& event) {
  std::vector<WindowEventHook> hooks;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = windows_.begin(); it != windows_.end(); ++it) {
      if ((*it)->label != event.label) continue;
      for (const auto& [id, hook] : (*it)->hooks) hooks.push_back(hook);
      if (event.kind == WindowEvent::Kind::Destroyed) windows_.erase(it);
      break;
    }
  }
  // Only Destroyed leads to cancel_install_of for the label.
  if (event.kind == WindowEvent::Kind::Destroyed) cancel_install_of(event.label);
  Window window(shared_from_this(), event.label);
  RunEvent run;
  run.kind = RunEvent::Kind::WindowEvent;
  run.window = event;
  // A close request is announced to the run loop before the window's hooks
  // decide it (a hook may end the program, and its records would come first).
  const bool announce_first = event.kind == WindowEvent::Kind::CloseRequested;
  if (announce_first) send_run_event(run);
  for (const auto& hook : hooks) catch_panic("window event hook", [&] { hook(window, event); });
  if (!announce_first) send_run_event(run);
}

SchemeResponse Core::on_scheme_request(const std::string& scheme, const SchemeRequest& incoming) {
  // The incoming flag is ignored; only the checks below can set it.
  SchemeRequest request = incoming;
  request.from_trusted_document = false;
  std::function<std::optional<SchemeResponse>(const SchemeRequest&)> window_hook;
  // Trust is judged only for custom schemes, on requests tied to a known window.
  if (scheme != "kerno" && !request.label.empty()) {
    if (auto entry = find_entry(request.label)) {
      std::function<bool(const std::string&)> trusts;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        trusts = entry->trusts_origin;
        window_hook = entry->on_scheme_request;
      }
      // The initiator as its Referer names it, and the window's document on
      // that same origin (a document that has gone since speaks no more).
      auto initiator = referrer_origin(request);
      // WebKit sends no Referer from the shell's own pages (only http(s)
      // documents have one): a request without one from a window showing
      // one of them counts as that page's.
      const auto document = origin_of(request.document);
      if (!referer_header(request) && document == std::string(kAppOrigin)) initiator = document;
      // Trust needs a Referer origin equal to the window document's origin, and only then is
      // trusts_origin asked. A request whose initiator is another origin is never trusted.
      if (trusts && initiator && document == initiator)
        catch_panic("origin check", [&] { request.from_trusted_document = trusts(*initiator); });
      std::lock_guard<std::mutex> lock(mutex_);
      // Untrusted requests are recorded too, so a response to the address reads false rather than
      // an older true. Only the latest kSchemeTrustKept records are kept.
      entry->scheme_trust.emplace_back(request.uri, request.from_trusted_document);
      while (entry->scheme_trust.size() > kSchemeTrustKept) entry->scheme_trust.pop_front();
    }
  }
  // The window's own hook is asked first. A throw answers 500, and an empty answer falls through
  // to the scheme's handler.
  if (window_hook) {
    std::optional<SchemeResponse> answered;
    if (!catch_panic("window scheme hook", [&] { answered = window_hook(request); })) {
      SchemeResponse failed;
      failed.status = 500;
      failed.body = "internal error";
      return failed;
    }
    if (answered) return *answered;
  }
  SchemeHandler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // "kerno" is always served by the assets handler, even if a handler was registered under that
    // name.
    if (scheme == "kerno") {
      handler = assets_;
    } else if (auto it = schemes_.find(scheme); it != schemes_.end()) {
      handler = it->second;
    }
  }
  SchemeResponse response;
  // An unknown scheme, or "kerno" with no assets set, answers 404.
  if (!handler) {
    response.status = 404;
    response.body = "not found";
    return response;
  }
  App app(shared_from_this());
  // A throw discards anything the handler had filled in and answers 500.
  if (!catch_panic("scheme handler " + scheme, [&] { response = handler(app, request); })) {
    response = SchemeResponse{};
    response.status = 500;
    response.body = "internal error";
  }
  return response;
}

// Without a tray handler the event is ignored.
void Core::on_tray_event(const TrayEvent& event) {
  TrayHandler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    handler = tray_handler_;
  }
  if (!handler) return;
  App app(shared_from_this());
  catch_panic("tray event handler", [&] { handler(app, event); });
}

// The backend's text is parsed to the same key used at registration; text that does not parse, or
// a combination not registered, is ignored. The handler receives the backend's text.
void Core::on_shortcut(const std::string& accelerator) {
  auto combo = parse_accelerator(accelerator);
  if (!combo) return;
  ShortcutHandler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = shortcuts_.find(combo->text());
    if (it == shortcuts_.end()) return;
    handler = it->second.handler;
  }
  App app(shared_from_this());
  catch_panic("shortcut handler", [&] { handler(app, accelerator); });
}

}  // namespace kerno
