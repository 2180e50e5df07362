#pragma once
// Waits until a test's loopback HTTP server is listening. A bind or listen
// that failed would otherwise leave the test waiting for ever.
#include <chrono>
#include <stdexcept>
#include <thread>

#include <httplib.h>

namespace test {

inline void wait_running(httplib::Server& server, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!server.is_running()) {
    if (std::chrono::steady_clock::now() > until) throw std::runtime_error("the test server did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace test
