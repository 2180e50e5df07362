// The hand-over of a second start (its activation request, answered by the
// running instance's activation service) with many idle connections open on
// the service, against the same with none.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "kerno/headless/headless.hpp"
#include "kerno/runtime.hpp"
#include "program/startup/activation.hpp"
#include "program/startup/single_instance.hpp"

namespace {

namespace wm = marovia::program;

struct Service {
  std::shared_ptr<kerno::headless::Desktop> desk = std::make_shared<kerno::headless::Desktop>();
  kerno::App app;
  std::shared_ptr<wm::ActivationService> service;
  int port = 0;
  Service() {
    app = *kerno::Builder(kerno::headless::make_backend(desk), kerno::Runtime::manual()).build();
    wm::ActivationServiceOptions options;
    options.port = 0;
    options.request_deadline = std::chrono::minutes(10);  // the idle peers stay for the whole run
    options.show = [](const kerno::App&, const kerno::Window&) {};
    service = wm::ActivationService::start(app, options);
    port = service->wait_bound().value();
  }
  ~Service() { service->stop(); }
};

int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// range(0): idle connections held open while the second start hands over.
void BM_SecondStartHandOver(benchmark::State& state) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  Service s;
  std::vector<int> idle;
  for (int i = 0; i < state.range(0); ++i) {
    const int fd = connect_to(s.port);
    if (fd < 0) {
      state.SkipWithError("cannot open the idle connections");
      return;
    }
    idle.push_back(fd);
  }
  const std::string url = fmt::format("http://127.0.0.1:{}/?action=activate", s.port);
  for (auto _ : state) {
    auto outcome = wm::send_activation_request(url);
    if (outcome.kind != wm::ActivationOutcome::Kind::Answered || outcome.status != 200) {
      state.SkipWithError("the hand-over failed");
      break;
    }
  }
  for (int fd : idle) ::close(fd);
}
BENCHMARK(BM_SecondStartHandOver)->Arg(0)->Arg(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
