// URI schemes and login signals.
#include "program/bridge/schemes.hpp"

#include <exception>
#include <thread>

#include <fmt/format.h>

#include "support/console.hpp"

#include "kerno/log.hpp"
#include "kerno/panic.hpp"
#include "program/startup/env_config.hpp"
#include "support/signal_stack.hpp"
#include "support/url.hpp"
#include "window_manager/main_window.hpp"
#include "window_manager/router.hpp"

namespace marovia::program {
namespace {

constexpr std::string_view kMainPrefix = "myapp://main";

kerno::SchemeResponse empty_answer(int status) {
  kerno::SchemeResponse r;
  r.status = status;
  r.content_type.clear();  // no content type
  return r;
}

RestoreGuard& process_restore_guard() {
  static RestoreGuard guard;
  return guard;
}

}  // namespace

kerno::Status send_login_success_from(const kerno::Window& source) { return source.emit(kLoginSuccessEvent, nullptr); }

kerno::Status send_login_success_to_all(const kerno::App& app, const nlohmann::ordered_json& payload) {
  return app.emit_all(kLoginSuccessEvent, payload);
}

kerno::Status send_redirect(const kerno::App& app) { return app.emit_all(kRedirectEvent, kDashboardPath); }

bool check_url(const kerno::Window& window, const std::string& url) {
  support::out_line(fmt::format("Checking URL: {}", url));
  const bool result = url.find(kPortalWebHost) != std::string::npos || url.find("success") != std::string::npos;
  if (auto sent = send_login_success_from(window); !sent) {
    support::out_line(fmt::format("Failed to send event: {}", sent.error()));
  }
  return result;
}

kerno::SchemeResponse handle_myapp_scheme_with(const kerno::App& app, const kerno::SchemeRequest& request,
                                               const std::string& entry_url, const MainRestore& restore,
                                               RestoreGuard& guard) {
  const std::string uri = request.uri;
  auto parsed = support::Url::parse(entry_url);
  if (!parsed) {
    support::err_line(fmt::format("Invalid URL '{}': {}", entry_url, parsed.error()));
    kerno::SchemeResponse r = empty_answer(500);
    r.body = "Invalid URL: " + parsed.error();
    return r;
  }

  // The router's addresses: answered empty, so that the router acts at the
  // top frame's answer (a frame's own request does nothing); refused when
  // the document that asked is not one the window trusts.
  if (window_manager::is_router_scheme_address(uri)) return empty_answer(request.from_trusted_document ? 200 : 403);

  if (uri.size() >= kMainPrefix.size() && std::string_view(uri).substr(0, kMainPrefix.size()) == kMainPrefix) {
    // One restore at a time: a request while one runs is queued for the
    // running thread, which takes it after the current restore.
    if (guard.requests.fetch_add(1) == 0) {
      try {
        std::thread([app, url = parsed->href(), restore, &guard]() {
          kerno::set_thread_name("myapp-main");
          support::ensure_signal_stack();
          do {
            kerno::catch_panic("restore_or_recreate_main_window", [&] { restore(app, url); });
          } while (guard.requests.fetch_sub(1) > 1);
        }).detach();
      } catch (const std::exception& e) {
        guard.requests.store(0);
        support::err_line(fmt::format("Failed to start the main window restore thread: {}", e.what()));
      }
    }
    return empty_answer(200);
  }

  if (auto sent = send_login_success_to_all(app, kSchemePayload); !sent) {
    kerno::log::warn("Marovia", fmt::format("emit_all login_success 失败（可能 WebView 尚未就绪）: {}", sent.error()));
  }
  kerno::SchemeResponse r;
  r.status = 200;
  r.content_type = "text/plain";
  return r;
}

kerno::SchemeResponse handle_myapp_scheme(kerno::App& app, const kerno::SchemeRequest& request) {
  return handle_myapp_scheme_with(
      app, request, online_entry_url(),
      [](const kerno::App& a, const std::string& url) { window_manager::restore_or_recreate_main_window(a, url); },
      process_restore_guard());
}

support::Result<kerno::SchemeResponse> auth_callback_answer(const kerno::App& app,
                                                            const kerno::SchemeRequest& request) {
  auto parsed = support::Url::parse(request.uri);
  if (!parsed) return support::fail(parsed.error());
  // The query is not used.
  if (auto sent = send_redirect(app); !sent) return support::fail(sent.error());
  return empty_answer(200);
}

kerno::SchemeResponse handle_auth_callback_scheme(kerno::App& app, const kerno::SchemeRequest& request) {
  try {
    auto answer = auth_callback_answer(app, request);
    if (answer) return *answer;
    // The shell has no "no answer" for a scheme request; the nearest is a
    // failed one with nothing in it.
    return empty_answer(500);
  } catch (...) {
    support::err_line("[auth-callback] 协议处理器发生 panic，已捕获: <panic message hidden>");
    kerno::log::error("Marovia", "[auth-callback] 协议处理器的 panic 已被吞掉");
    return empty_answer(500);
  }
}

}  // namespace marovia::program
