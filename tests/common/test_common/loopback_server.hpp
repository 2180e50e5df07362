#pragma once
// A test's loopback HTTP server: bound to 127.0.0.1 on a free port, served
// from a thread of its own, stopped and joined when it goes.
#include <chrono>
#include <stdexcept>
#include <thread>

#include <httplib.h>

namespace test {

// Waits until `server` is listening. A bind or listen that failed would
// otherwise leave the test waiting for ever.
inline void wait_running(httplib::Server& server, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!server.is_running()) {
    if (std::chrono::steady_clock::now() > until) throw std::runtime_error("the test server did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

class LoopbackServer {
 public:
  LoopbackServer() {
    http.set_read_timeout(5, 0);
    http.set_write_timeout(5, 0);
  }
  ~LoopbackServer() { stop(); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Binds and starts serving the routes set on `http`; the port.
  int start() {
    port_ = http.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("no free loopback port");
    thread_ = std::thread([this] { http.listen_after_bind(); });
    wait_running(http);
    return port_;
  }
  void stop() {
    if (!thread_.joinable()) return;
    http.stop();
    thread_.join();
  }
  int port() const { return port_; }

  httplib::Server http;

 private:
  int port_ = 0;
  std::thread thread_;
};

}  // namespace test
