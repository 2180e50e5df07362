#pragma once
// The local activation service on 127.0.0.1:3000: a second start of the
// program (or any local program) asks the running instance to show its main
// window; every other request becomes the page event `login_success` with the
// request's query pairs.
//
// Only the loopback address is served, and only requests a local program or a
// browser's top-level navigation makes: the Host must name the service
// itself and a web page's background request (Sec-Fetch-Mode other than
// "navigate") is refused. Request heads, idle time and connections are bounded.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kerno/app.hpp"
#include "support/result.hpp"

namespace marovia::windows_main {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// What the service reads of a request.
struct ActivationRequest {
  std::string target;  // the request target as sent ("/?action=activate")
  std::optional<std::string> host;
  std::optional<std::string> sec_fetch_mode;
};

struct ActivationAnswer {
  int status = 200;
  std::string body;
  bool operator==(const ActivationAnswer&) const = default;
};

inline constexpr const char* kActivatedBody = "Window Activated";
inline constexpr const char* kOkBody = "OK";
inline constexpr const char* kRefusedBody = "Forbidden";

// The query component of a request target, decoded as form-urlencoded pairs.
QueryPairs activation_query_pairs(std::string_view target);
// True when the first pair named exactly `action` has the value "activate".
bool is_activation_request(const QueryPairs& pairs);
// True when a request with these headers may be served by the service on `port`.
bool activation_request_allowed(const ActivationRequest& request, int port);

// Shows the main window (the main-window code's tray restore by default).
using ShowMainWindow = std::function<void(const kerno::App&, const kerno::Window&)>;

// One request: refused (403, nothing done) when not allowed, else the
// activation or the `login_success` event; answers 200 otherwise.
ActivationAnswer handle_activation_request(const ActivationRequest& request, const kerno::App& app,
                                           int port, const ShowMainWindow& show = {});

struct ActivationServiceOptions {
  std::string address = "127.0.0.1";
  int port = 3000;  // 0: any free port (tests)
  std::size_t max_connections = 8;  // connections served at once
  std::size_t max_pending = 16;     // accepted connections waiting for a worker
  std::chrono::seconds read_timeout{5};   // for a request head, and idle between requests
  std::size_t max_body_bytes = 64 * 1024;
  ShowMainWindow show;  // empty: show_main_window_from_tray
};

class ActivationService {
 public:
  // Starts the service on its own thread; binding happens there.
  static std::shared_ptr<ActivationService> start(kerno::App app, ActivationServiceOptions options = {});
  ~ActivationService();
  ActivationService(const ActivationService&) = delete;
  ActivationService& operator=(const ActivationService&) = delete;

  // Waits until the listener is bound (its port) or binding failed (the error).
  support::Result<int> wait_bound(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Ends the listener and waits for its thread (tests; the program never stops it).
  void stop();

  struct Impl;

 private:
  explicit ActivationService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The program's service: started once, detached, for the life of the process.
void run_activation_service(const kerno::App& app);
// Ends the program's service (before a restart frees the port); nothing when none runs.
void stop_activation_service();

}  // namespace marovia::windows_main
