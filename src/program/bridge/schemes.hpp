#pragma once
// The `myapp` and `auth-callback` URI schemes, the `check_url` command and
// the senders of the page events `login_success` and `redirect`.
#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/env_settings.hpp"
#include "kerno/app.hpp"
#include "support/result.hpp"

namespace marovia::program {

// Host name of the portal's web site, as `check_url` looks for it.
inline constexpr std::string_view kPortalWebHost = config::env_settings::kProductionWebHost;

inline constexpr const char* kLoginSuccessEvent = "login_success";
inline constexpr const char* kRedirectEvent = "redirect";
inline constexpr const char* kSchemePayload = "Kerno is awesome!";
inline constexpr const char* kDashboardPath = "/dashboard";

// `login_success` from `source` (names it as the event's source), payload null.
kerno::Status send_login_success_from(const kerno::Window& source);
// `login_success` to all windows, no source.
kerno::Status send_login_success_to_all(const kerno::App& app, const nlohmann::ordered_json& payload);
// `redirect` to all windows with "/dashboard".
kerno::Status send_redirect(const kerno::App& app);

// The `check_url` command: true when `url` contains the portal's host or
// "success"; sends `login_success` from the calling window either way.
bool check_url(const kerno::Window& window, const std::string& url);

// Brings `main` back (or rebuilds it on `entry_url`); runs on its own thread.
using MainRestore = std::function<void(const kerno::App& app, const std::string& entry_url)>;

// One restore thread at a time: a `myapp://main` request while one runs is
// queued, and that thread runs it after the current one, so two rebuilds of
// `main` never overlap and no request is lost. `requests` counts the
// requests taken and not yet finished.
struct RestoreGuard {
  std::atomic<int> requests{0};
  // True while a restore thread runs (or is about to start).
  bool running() const { return requests.load() > 0; }
};

// The `myapp` scheme handler registered with the shell.
kerno::SchemeResponse handle_myapp_scheme(kerno::App& app, const kerno::SchemeRequest& request);
// The same with its collaborators given (tests).
kerno::SchemeResponse handle_myapp_scheme_with(const kerno::App& app, const kerno::SchemeRequest& request,
                                               const std::string& entry_url, const MainRestore& restore,
                                               RestoreGuard& guard);

// The `auth-callback` handler's result: an answer, or the error for which the
// web view gets no answer.
support::Result<kerno::SchemeResponse> auth_callback_answer(const kerno::App& app, const kerno::SchemeRequest& request);
// The `auth-callback` scheme handler registered with the shell: a panic
// inside is caught and answered with status 500.
kerno::SchemeResponse handle_auth_callback_scheme(kerno::App& app, const kerno::SchemeRequest& request);

}  // namespace marovia::program
