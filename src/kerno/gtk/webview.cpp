// The web view of each GTK window: user scripts, the page bridge's message
// channel, script evaluation, page events, navigation and capture.
#include <cstdio>

#include <fmt/format.h>

#include "kerno/gtk/gtk_backend.hpp"
#include "support/console.hpp"
#include "support/json.hpp"
#include "support/url.hpp"

namespace kerno::gtk {

namespace {

// The name of the script message handler the bridge posts to.
constexpr const char* kMessageHandler = "kerno";

void add_user_script(WebKitUserContentManager* ucm, const std::string& source) {
  if (source.empty()) return;
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
}

Image surface_to_image(cairo_surface_t* surface) {
  cairo_surface_t* img = surface;
  bool converted = false;
  if (cairo_surface_get_type(surface) != CAIRO_SURFACE_TYPE_IMAGE ||
      (cairo_image_surface_get_format(surface) != CAIRO_FORMAT_ARGB32 &&
       cairo_image_surface_get_format(surface) != CAIRO_FORMAT_RGB24)) {
    double x1, y1, x2, y2;
    cairo_t* probe = cairo_create(surface);
    cairo_clip_extents(probe, &x1, &y1, &x2, &y2);
    cairo_destroy(probe);
    img = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(x2 - x1), static_cast<int>(y2 - y1));
    cairo_t* cr = cairo_create(img);
    cairo_set_source_surface(cr, surface, -x1, -y1);
    cairo_paint(cr);
    cairo_destroy(cr);
    converted = true;
  }
  cairo_surface_flush(img);
  Image out = image_from_argb32(cairo_image_surface_get_data(img), cairo_image_surface_get_width(img),
                                cairo_image_surface_get_height(img), cairo_image_surface_get_stride(img),
                                cairo_image_surface_get_format(img) == CAIRO_FORMAT_ARGB32);
  if (converted) cairo_surface_destroy(img);
  return out;
}

// What the view shows on the screen now, drawn as GTK draws it, in physical
// pixels; none while it is not on the screen (a hidden window). While a new
// page loads, WebKit keeps showing the previous picture until the new
// document first paints: this is that picture, where a snapshot would render
// the new, still empty document.
std::optional<Image> shown_picture(WebKitWebView* view) {
  GtkWidget* widget = GTK_WIDGET(view);
  if (!gtk_widget_is_drawable(widget)) return std::nullopt;
  const int width = gtk_widget_get_allocated_width(widget), height = gtk_widget_get_allocated_height(widget);
  const int scale = gtk_widget_get_scale_factor(widget);
  if (width < 1 || height < 1) return std::nullopt;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width * scale, height * scale);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return std::nullopt;
  }
  cairo_surface_set_device_scale(surface, scale, scale);
  cairo_t* cr = cairo_create(surface);
  gtk_widget_draw(widget, cr);
  cairo_destroy(cr);
  Image picture = surface_to_image(surface);
  cairo_surface_destroy(surface);
  return picture;
}

}  // namespace

std::string GtkBackend::bridge_post_function() const {
  return fmt::format("function (text) {{ window.webkit.messageHandlers.{}.postMessage(text); }}", kMessageHandler);
}

// A web view with its own content manager: the bridge first, then the
// window's initialization scripts, all at document start in the top frame.
WebKitWebView* GtkBackend::create_view(Win& w, const BackendWindowSpec& spec, bool transparent) {
  const WindowOptions& o = spec.options;
  w.ucm.reset(webkit_user_content_manager_new());
  add_user_script(w.ucm.get(), spec.bridge_script);
  for (const auto& s : o.initialization_scripts) add_user_script(w.ucm.get(), s);
  g_signal_connect(w.ucm.get(), fmt::format("script-message-received::{}", kMessageHandler).c_str(),
                   G_CALLBACK(&GtkBackend::on_script_message), &w);
  webkit_user_content_manager_register_script_message_handler(w.ucm.get(), kMessageHandler);

  Object<WebKitSettings> settings(webkit_settings_new());
  if (o.user_agent) webkit_settings_set_user_agent(settings.get(), o.user_agent->c_str());
  if (!o.hardware_acceleration)
    webkit_settings_set_hardware_acceleration_policy(settings.get(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // A view related to an open view of the same group runs in that view's
  // web process; its content manager and settings stay its own.
  WebKitWebView* related = nullptr;
  if (!o.web_process_group.empty()) {
    for (const auto& [label, other] : windows_) {
      if (other.get() != &w && other->view && other->opts.web_process_group == o.web_process_group) {
        related = other->view;
        break;
      }
    }
  }
  auto* view = related
                   ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                                  w.ucm.get(), "settings", settings.get(), nullptr))
                   : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                                  w.ucm.get(), "settings", settings.get(), nullptr));
  if (transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkBackend::on_decide_policy), &w);
  g_signal_connect(view, "load-changed", G_CALLBACK(&GtkBackend::on_load_changed), &w);
  g_signal_connect(view, "load-failed", G_CALLBACK(&GtkBackend::on_load_failed), &w);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(&GtkBackend::on_web_process_terminated), &w);
  return view;
}

Result<std::string> GtkBackend::url(const std::string& label) {
  Win* w = find(label);
  if (!w) return no_window(label);
  if (!w->committed_uri.empty()) return w->committed_uri;
  return text_of(webkit_web_view_get_uri(w->view));
}

Status GtkBackend::open_devtools(const std::string& label) {
  Win* w = find(label);
  if (!w) return no_window(label);
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  webkit_settings_set_enable_developer_extras(settings, TRUE);
  webkit_web_inspector_show(webkit_web_view_get_inspector(w->view));
  return ok();
}

Status GtkBackend::navigate(const std::string& label, const std::string& url) {
  Win* w = find(label);
  if (!w) return no_window(label);
  webkit_web_view_load_uri(w->view, url.c_str());
  return ok();
}

// ---- capture -----------------------------------------------------------------------

// The visible region of the view in physical pixels, un-premultiplied to
// RGBA: what the window shows, at once. A window that is not on the screen
// shows nothing; its page is rendered by WebKit's snapshot instead, answered
// on the main thread when WebKit delivers it, or after 10 s with a time-out
// error (a late snapshot is then thrown away).
void GtkBackend::capture_async(const std::string& label, std::function<void(Result<Image>)> done) {
  Win* w = find(label);
  if (!w) {
    done(no_window(label));
    return;
  }
  if (auto shown = shown_picture(w->view)) {
    done(std::move(*shown));
    return;
  }
  struct Pending {
    std::string label;
    std::function<void(Result<Image>)> done;
    guint timeout = 0;
    bool answered = false;
    void answer(Result<Image> picture) {
      if (answered) return;
      answered = true;
      auto fn = std::move(done);
      fn(std::move(picture));
    }
  };
  auto pending = std::make_shared<Pending>();
  pending->label = label;
  pending->done = std::move(done);
  using Holder = std::shared_ptr<Pending>;
  pending->timeout = g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, 10,
      [](gpointer data) -> gboolean {
        auto& p = *static_cast<Holder*>(data);
        p->timeout = 0;
        guard("kerno::gtk::capture",
              [&] { p->answer(fail(fmt::format("capture of window \"{}\" timed out", p->label))); });
        return G_SOURCE_REMOVE;
      },
      new Holder(pending), [](gpointer data) { delete static_cast<Holder*>(data); });
  webkit_web_view_get_snapshot(
      w->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        std::unique_ptr<Holder> holder(static_cast<Holder*>(data));
        auto& p = **holder;
        Error err;
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, err.out());
        if (p.timeout) {
          g_source_remove(p.timeout);
          p.timeout = 0;
        }
        guard("kerno::gtk::capture", [&] {
          if (!surface) {
            p.answer(fail(fmt::format("capture of window \"{}\" failed: {}", p.label, err.text("snapshot failed"))));
            return;
          }
          if (!p.answered) p.answer(surface_to_image(surface));
        });
        if (surface) cairo_surface_destroy(surface);
      },
      new Holder(pending));
}

// On the main thread itself: the same capture, waited for in a nested loop.
Result<Image> GtkBackend::capture(const std::string& label) {
  struct Wait {
    MainLoop loop{g_main_loop_new(nullptr, FALSE)};
    std::optional<Result<Image>> picture;
  };
  auto wait = std::make_shared<Wait>();
  capture_async(label, [wait](Result<Image> picture) {
    wait->picture = std::move(picture);
    g_main_loop_quit(wait->loop.get());
  });
  if (!wait->picture) g_main_loop_run(wait->loop.get());
  return std::move(*wait->picture);
}

// ---- scripts -------------------------------------------------------------------------

Status GtkBackend::eval(const std::string& label, const std::string& script, std::function<void(Result<json>)> done) {
  Win* w = find(label);
  if (!w) return no_window(label);
  if (!done) {
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    return ok();
  }
  using Done = std::function<void(Result<json>)>;
  webkit_web_view_evaluate_javascript(
      w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        std::unique_ptr<Done> cb(static_cast<Done*>(data));
        Error err;
        Object<JSCValue> value(webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, err.out()));
        Result<json> out = json(nullptr);
        if (!value) {
          out = fail(err.text("script failed"));
        } else if (!jsc_value_is_undefined(value.get()) && !jsc_value_is_null(value.get())) {
          if (Chars text{jsc_value_to_json(value.get(), 0)}) {
            json parsed = json::parse(text.get(), nullptr, false);
            if (parsed.is_discarded())
              out = fail("the script's value is not JSON");
            else
              out = std::move(parsed);
          }
        }
        guard("kerno::gtk::eval", [&] { (*cb)(std::move(out)); });
      },
      new Done(std::move(done)));
  return ok();
}

Status GtkBackend::deliver_event(const std::string& label, const PageEvent& event) {
  json ev = {{"name", event.name}, {"payload", event.payload}};
  ev["source"] = event.source ? json(*event.source) : json(nullptr);
  std::string script = "window.__KERNO__&&window.__KERNO__.__dispatch(" + support::js_literal(ev) + ")";
  // The core screened the committed document; a remote page that the web
  // process has already replaced (its commit not yet told here) must not get
  // the event either, so the page checks its own origin first.
  if (Win* w = find(label)) {
    auto committed = support::Url::parse(w->committed_uri);
    if (committed && (committed->scheme() == "https" || committed->scheme() == "http"))
      script = "location.origin===" + support::js_literal(committed->origin()) + "&&" + script;
  }
  return eval(label, script, nullptr);
}

// ---- web view signals ------------------------------------------------------------------

gboolean GtkBackend::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                      gpointer data) {
  auto* w = static_cast<Win*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return on_response_policy(w, decision);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* target = request ? webkit_uri_request_get_uri(request) : nullptr;
  NavigationRequest nav = navigation_request(w->label, target ? target : "", w->committed_uri, w->opts.longest_address);
  switch (webkit_navigation_action_get_navigation_type(action)) {
    case WEBKIT_NAVIGATION_TYPE_LINK_CLICKED: nav.cause = NavigationCause::Link; break;
    case WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED:
    case WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED: nav.cause = NavigationCause::Form; break;
    default: break;
  }
  bool allow = true;
  GtkBackend* self = w->backend;
  guard("kerno::gtk::navigation", [&] { allow = self->host_->on_navigation(nav); });
  // Pages never open windows of their own; the navigation hook sees the
  // address and may open one.
  if (!allow || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// Only the response decision tells the top frame's main resource from a
// sub-frame's; sub-frame responses are not the window's and ask nothing.
gboolean GtkBackend::on_response_policy(Win* w, WebKitPolicyDecision* decision) {
  auto* rd = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  if (!webkit_response_policy_decision_is_main_frame_main_resource(rd)) return FALSE;
  const char* target = nullptr;
  if (WebKitURIResponse* response = webkit_response_policy_decision_get_response(rd))
    target = webkit_uri_response_get_uri(response);
  if (!target || !*target)
    if (WebKitURIRequest* request = webkit_response_policy_decision_get_request(rd))
      target = webkit_uri_request_get_uri(request);
  NavigationRequest nav{w->label, text_of(target), w->committed_uri};
  bool allow = true;
  GtkBackend* self = w->backend;
  guard("kerno::gtk::top_frame_response", [&] { allow = self->host_->on_top_frame_response(nav); });
  if (allow) return FALSE;
  w->response_dropped = true;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// A response we dropped ends its load with "Frame load interrupted"; the
// document stays, so there is nothing to report or to show.
gboolean GtkBackend::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) {
  auto* w = static_cast<Win*>(data);
  if (w->response_dropped &&
      g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
    w->response_dropped = false;
    return TRUE;
  }
  return FALSE;
}

void GtkBackend::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<Win*>(data);
  GtkBackend* self = w->backend;
  std::string label = w->label, address = text_of(webkit_web_view_get_uri(view));
  if (event == WEBKIT_LOAD_COMMITTED) {
    w->response_dropped = false;
    w->committed_uri = address;
    guard("kerno::gtk::load_started", [&] { self->host_->on_page_load_started(label, address); });
  } else if (event == WEBKIT_LOAD_FINISHED) {
    guard("kerno::gtk::loaded", [&] { self->host_->on_page_loaded(label, address); });
  }
}

gboolean GtkBackend::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                               gpointer data) {
  auto* w = static_cast<Win*>(data);
  WebProcessEnd how = WebProcessEnd::ByProgram;
  if (reason == WEBKIT_WEB_PROCESS_CRASHED) how = WebProcessEnd::Crashed;
  if (reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT) how = WebProcessEnd::ExceededMemory;
  GtkBackend* self = w->backend;
  std::string label = w->label;
  guard("kerno::gtk::web_process_ended", [&] { self->host_->on_web_process_ended(label, how); });
  return FALSE;
}

void GtkBackend::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* w = static_cast<Win*>(data);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  G_GNUC_END_IGNORE_DEPRECATIONS
  Chars text(jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0));
  GtkBackend* self = w->backend;
  std::string label = w->label, address = w->committed_uri, message = text_of(text);
  guard("kerno::gtk::page_message", [&] { self->host_->on_page_message(label, address, message); });
}

}  // namespace kerno::gtk
