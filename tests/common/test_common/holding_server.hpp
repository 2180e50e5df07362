#pragma once
// A loopback server that takes every connection and never reads from it nor
// answers: transfers to it wait until their own limits. It counts the
// connections taken, and lives until the process ends, so that whatever
// still waits on it when a test ends keeps waiting instead of failing into
// a program that is being taken down.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

namespace test {

class HoldingServer {
 public:
  // One per process, started on first use.
  static HoldingServer& shared() {
    static HoldingServer* server = new HoldingServer;
    return *server;
  }

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int taken() const { return taken_.load(); }

 private:
  HoldingServer() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4096) != 0)
      throw std::runtime_error("cannot listen on loopback");
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    std::thread([this, fd] {
      for (;;)
        if (::accept(fd, nullptr, nullptr) >= 0) ++taken_;
    }).detach();
  }

  int port_ = 0;
  std::atomic<int> taken_{0};
};

}  // namespace test
