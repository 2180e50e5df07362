/*
 * Runs the local activation service. `start` spawns a thread that binds the configured address
 * with httplib and settles the `bound` promise with the port or the bind error; `wait_bound` and
 * `stop` both wait on that promise. Every method and path reaches one handler, which builds an
 * `ActivationRequest` from the target and two headers and passes it to
 * `handle_activation_request`. That function refuses foreign hosts and background fetches, shows
 * the main window for `action=activate`, or emits `login_success` with the query pairs. Accepted
 * connections are served by a bounded worker queue, and one process-wide instance is kept behind a
 * mutex.
 */
#include "windows-main/activation.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <httplib.h>

#include "kerno/log.hpp"
#include "kerno/panic.hpp"
#include "support/text.hpp"
#include "support/url.hpp"
#include "window_manager/main_window.hpp"

namespace marovia::windows_main {

namespace {

// Log target used by every message the service writes.
constexpr const char* kTarget = "Marovia";


// Workers for the accepted connections. When every worker is busy and the
// waiting list is full, the listener stops accepting until one frees up, so
// further connections wait in the system's small backlog.
class BoundedTaskQueue : public httplib::TaskQueue {
 public:
  // Both counts are clamped to at least 1, so zero options still give one worker and room for one
  // waiting job; the workers start here and run until shutdown.
  BoundedTaskQueue(std::size_t threads, std::size_t max_pending) : max_pending_(std::max<std::size_t>(1, max_pending)) {
    for (std::size_t i = 0; i < std::max<std::size_t>(1, threads); ++i) {
      threads_.emplace_back([this] { work(); });
    }
  }

  // Called on the listener's thread for each accepted connection; while `max_pending_` jobs wait,
  // this blocks the listener, and that is what pauses accepting.
  void enqueue(std::function<void()> fn) override {
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [&] { return jobs_.size() < max_pending_ || shutdown_; });
    if (shutdown_) {
      lock.unlock();
      fn();  // serve it here rather than leak its socket
      return;
    }
    jobs_.push_back(std::move(fn));
    not_empty_.notify_one();
  }

  // The flag is set under the lock so that waiters re-check it; both condition variables are woken
  // so neither a worker nor a blocked enqueue stays asleep, then every worker is joined.
  void shutdown() override {
    {
      std::lock_guard lock(mutex_);
      shutdown_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
    for (auto& t : threads_) t.join();
  }

 private:
  void work() {
    kerno::set_thread_name("activation-connection");
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mutex_);
        not_empty_.wait(lock, [&] { return !jobs_.empty() || shutdown_; });
        // Reached only after shutdown, and only once the list is empty, so jobs queued before
        // shutdown are still served.
        if (jobs_.empty()) return;
        fn = std::move(jobs_.front());
        jobs_.pop_front();
        // Taking a job frees one slot, so one blocked `enqueue` may proceed.
        not_full_.notify_one();
      }
      // A throw from one connection's handler is caught and reported, and the worker goes on to
      // the next job.
      kerno::catch_panic("serve_activation_connection", fn);
    }
  }

  std::size_t max_pending_;
  std::vector<std::thread> threads_;
  std::deque<std::function<void()>> jobs_;
  std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  bool shutdown_ = false;
};

// The system's reason why `address:port` cannot be bound (httplib does not say).
std::string bind_error_text(const std::string& address, int port) {
  // Repeats the bind on a fresh socket only to capture errno, with the same SO_REUSEADDR option as
  // the listener; if the socket itself cannot be made, that reason is returned.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::strerror(errno);
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  // Kept when the bind here succeeds, for example when the port was freed between the two
  // attempts.
  std::string text = "address unavailable";
  if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
    text = "invalid address";
  } else if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // errno is saved before `strerror` or `format` can change it.
    const int err = errno;
    text = fmt::format("{} (os error {})", std::strerror(err), err);
  }
  ::close(fd);
  return text;
}

}  // namespace

// The fragment is cut before decoding: "/?action=activate&x=1#top" gives the pairs (action,
// activate) and (x, 1), and a target without '?' gives no pairs.
QueryPairs activation_query_pairs(std::string_view target) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  auto query = target.substr(q + 1);
  const auto hash = query.find('#');
  if (hash != std::string_view::npos) query = query.substr(0, hash);
  return support::form_urlencoded_parse(query);
}

bool is_activation_request(const QueryPairs& pairs) {
  for (const auto& [name, value] : pairs) {
    // Only the first pair named `action` decides, so "action=show&action=activate" is not an
    // activation.
    if (name == "action") return value == "activate";
  }
  return false;
}

bool activation_request_allowed(const ActivationRequest& request, int port) {
  if (!request.host) return false;
  const std::string host = support::ascii_lower(*request.host);
  if (host != fmt::format("127.0.0.1:{}", port) && host != fmt::format("localhost:{}", port)) return false;
  // A page's fetch, XHR, image or form in the background; a top-level
  // navigation (typing the address) says "navigate".
  if (request.sec_fetch_mode && *request.sec_fetch_mode != "navigate") return false;
  // A request without Sec-Fetch-Mode, as a non-browser client sends it, is allowed.
  return true;
}

ActivationAnswer handle_activation_request(const ActivationRequest& request, const kerno::App& app,
                                           int port, const ShowMainWindow& show) {
  // The refusal comes before the query is parsed, so a refused request has no effect.
  if (!activation_request_allowed(request, port)) return {403, kRefusedBody};
  const QueryPairs pairs = activation_query_pairs(request.target);
  if (is_activation_request(pairs)) {
    kerno::log::info(kTarget, "本地激活服务：收到激活主窗口请求");
    // The answer is 200 even when no window labelled "main" exists; only the log line differs.
    if (auto main = app.window("main")) {
      if (show) {
        show(app, *main);
      } else {
        window_manager::show_main_window_from_tray(app, *main);
      }
      kerno::log::info(kTarget, "本地激活服务：主窗口已恢复显示");
    } else {
      kerno::log::error(kTarget, "本地激活服务：主窗口 label=main 不存在，无法激活");
    }
    return {200, kActivatedBody};
  }
  // Every other request, an empty query included, sends its pairs in request order as [[name,
  // value], ...].
  kerno::json payload = kerno::json::array();
  for (const auto& [name, value] : pairs) payload.push_back(kerno::json::array({name, value}));
  // A failed emit is only logged; the caller still gets 200 "OK".
  if (auto sent = app.emit_all("login_success", payload); !sent) {
    kerno::log::warn(kTarget, fmt::format("本地激活服务：发送 login_success 事件失败: {}", sent.error()));
  }
  return {200, kOkBody};
}

struct ActivationService::Impl {
  kerno::App app;
  ActivationServiceOptions options;
  httplib::Server server;
  std::thread thread;
  std::promise<support::Result<int>> bound_promise;
  std::shared_future<support::Result<int>> bound = bound_promise.get_future().share();

  // `port` is the bound port, so with option port 0 the Host check compares against the port
  // actually chosen.
  void serve(const httplib::Request& req, httplib::Response& res, int port) {
    ActivationRequest request;
    request.target = req.target;
    if (req.has_header("Host")) request.host = req.get_header_value("Host");
    if (req.has_header("Sec-Fetch-Mode")) request.sec_fetch_mode = req.get_header_value("Sec-Fetch-Mode");
    const auto answer = handle_activation_request(request, app, port, options.show);
    res.status = answer.status;
    res.body = answer.body;
    // A refusal ends the connection instead of keeping it alive.
    if (answer.status != 200) res.set_header("Connection", "close");
  }

  void run() {
    kerno::set_thread_name("activation-service");
    // Carries the configured port for the failure message; after binding, the port actually bound
    // is logged.
    const std::string shown = fmt::format("{}:{}", options.address, options.port);
    server.set_socket_options([](socket_t sock) {
      // Not SO_REUSEPORT: a second listener on the port must fail to bind.
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server.set_address_family(AF_INET);
    // One value in seconds bounds reading, writing and keep-alive idle time.
    server.set_read_timeout(options.read_timeout.count(), 0);
    server.set_write_timeout(options.read_timeout.count(), 0);
    server.set_keep_alive_timeout(options.read_timeout.count());
    server.set_payload_max_length(options.max_body_bytes);
    const std::size_t threads = options.max_connections, pending = options.max_pending;
    // httplib builds its worker queue through this factory, so the two options bound the
    // connections served and waiting.
    server.new_task_queue = [threads, pending] { return new BoundedTaskQueue(threads, pending); };

    int port = options.port;
    bool ok = false;
    // Port 0 lets the system choose; `bind_to_any_port` returns that port, or a non-positive value
    // when binding fails.
    if (port == 0) {
      port = server.bind_to_any_port(options.address);
      ok = port > 0;
    } else {
      ok = server.bind_to_port(options.address, port);
    }
    if (!ok) {
      const std::string why = bind_error_text(options.address, options.port);
      kerno::log::error(kTarget, fmt::format("绑定 {} 失败: {}。二次启动将无法通过单例激活主窗口；请检查端口是否被其它程序占用",
                                             shown, why));
      // Settling the promise with the error releases `wait_bound` and `stop`; the thread then ends
      // without listening.
      bound_promise.set_value(support::fail(why));
      return;
    }
    const std::string address = fmt::format("{}:{}", options.address, port);
    kerno::log::info(kTarget, fmt::format("本地激活服务已监听 {}（供二次启动单例激活主窗口）", address));

    // The one handler is registered for every path under each listed method.
    auto handler = [this, port](const httplib::Request& req, httplib::Response& res) { serve(req, res, port); };
    server.Get(".*", handler);
    server.Post(".*", handler);
    server.Put(".*", handler);
    server.Patch(".*", handler);
    server.Delete(".*", handler);
    server.Options(".*", handler);
    // Methods without a route of their own (and never a body worth reading).
    server.set_pre_routing_handler([handler](const httplib::Request& req, httplib::Response& res) {
      // These two methods have no route, so they are answered here before routing and their
      // connection is closed.
      if (req.method == "TRACE" || req.method == "CONNECT") {
        handler(req, res);
        res.set_header("Connection", "close");
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
    // The server's own error answers (malformed head, HTTP/2 preface, too
    // long, unknown method) end their connection.
    server.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
      if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;  // ours
      kerno::log::warn(kTarget, fmt::format("本地激活服务：连接处理错误: the server answered HTTP {}", res.status));
      return httplib::Server::HandlerResponse::Unhandled;
    }));
    // The port is published only after every route is installed, just before listening, so a
    // caller holding the port reaches a server with handlers.
    bound_promise.set_value(port);
    if (!server.listen_after_bind()) {
      if (server.is_valid()) kerno::log::warn(kTarget, "本地激活服务：accept 失败: listener ended");
    }
  }
};

ActivationService::ActivationService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Stopping in the destructor joins the thread before `impl_` is freed, so `run` never outlives the
// `Impl` it uses.
ActivationService::~ActivationService() { stop(); }

std::shared_ptr<ActivationService> ActivationService::start(kerno::App app, ActivationServiceOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->app = std::move(app);
  impl->options = std::move(options);
  auto* raw = impl.get();
  // The constructor is private, so the object is made with `new` here rather than through
  // `make_shared`.
  std::shared_ptr<ActivationService> service(new ActivationService(std::move(impl)));
  // The thread holds a raw `Impl` pointer; it stays valid because the service owns `impl_` and
  // joins this thread before releasing it.
  raw->thread = std::thread([raw] {
    kerno::catch_panic("run_activation_service", [raw] { raw->run(); });
  });
  return service;
}

support::Result<int> ActivationService::wait_bound(std::chrono::milliseconds timeout) {
  // A timeout is only an error for this caller; the shared future stays usable, so a later call
  // can still return the port.
  if (impl_->bound.wait_for(timeout) != std::future_status::ready) return support::fail("not bound yet");
  return impl_->bound.get();
}

void ActivationService::stop() {
  // After the first stop the thread is no longer joinable, so repeated calls return at once.
  if (!impl_ || !impl_->thread.joinable()) return;
  // Stop only once listening has begun (or binding failed), so that stop()
  // cannot slip in before listen and be missed.
  impl_->bound.wait();
  if (impl_->bound.get()) {
    // After a successful bind, waits up to about 2 s (2000 steps of 1 ms) for the server to report
    // running, so that `server.stop()` acts on a listener that has started.
    for (int i = 0; i < 2000 && !impl_->server.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  impl_->server.stop();
  impl_->thread.join();
}

namespace {
// Guards `g_service` for both start and stop.
std::mutex g_service_mutex;
// Never destroyed, so exit does not wait for open connections.
std::shared_ptr<ActivationService>* g_service = nullptr;
}  // namespace

void run_activation_service(const kerno::App& app) {
  std::lock_guard<std::mutex> lock(g_service_mutex);
  // Later calls are ignored, even after `stop_activation_service`, because `g_service` stays set.
  if (g_service) return;
  g_service = new std::shared_ptr<ActivationService>(ActivationService::start(app));
}

void stop_activation_service() {
  std::lock_guard<std::mutex> lock(g_service_mutex);
  // Stops the listener but keeps the object, so the service is not started again.
  if (g_service && *g_service) (*g_service)->stop();
}

}  // namespace marovia::windows_main
