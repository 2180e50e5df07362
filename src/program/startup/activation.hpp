#pragma once
// The local activation service on 127.0.0.1:3000: a second start of the
// program (or any local program) asks the running instance to show its main
// window; every other request becomes the page event `login_success` with the
// request's query pairs.
//
// Only the loopback address is served, and only requests a local program or a
// browser's top-level navigation makes: the Host must name the service
// itself, a web page's background request (Sec-Fetch-Mode other than
// "navigate") or a frame's (Sec-Fetch-Dest other than "document") is refused,
// and so is any request whose Origin names another site (a page's form or
// script; a second start and a typed address send no Origin).
//
// One thread serves every connection from one event loop, so idle or slow
// peers hold no thread; each request head has an overall deadline and each
// connection bounded buffers. Requests are handed in arrival order to one
// handler thread (an activation waits for the main thread), and the answers
// of a connection go out in the order of its requests, pipelined or not.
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

namespace marovia::program {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// What the service reads of a request.
struct ActivationRequest {
  std::string target;  // the request target as sent ("/?action=activate")
  std::optional<std::string> host;
  std::optional<std::string> sec_fetch_mode;
  std::optional<std::string> sec_fetch_dest;
  // A header the rules read (Host, Sec-Fetch-*, Origin) came more than once.
  bool repeated_header = false;
  std::optional<std::string> origin;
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
ActivationAnswer handle_activation_request(const ActivationRequest& request, const kerno::App& app, int port,
                                           const ShowMainWindow& show = {});

struct ActivationServiceOptions {
  std::string address = "127.0.0.1";
  int port = 3000;  // 0: any free port (tests)
  // From the moment a connection waits for a request until its head and
  // body are in: an idle or trickling peer is closed then.
  std::chrono::milliseconds request_deadline{10'000};
  std::size_t max_head_bytes = 8 * 1024;
  std::size_t max_body_bytes = 64 * 1024;
  // Connections open at once; beyond it the oldest one still waiting for a
  // request is closed, so that a new client (a second start) is always
  // served. Lowered to what the descriptor limit allows.
  std::size_t max_connections = 16 * 1024;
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

}  // namespace marovia::program
