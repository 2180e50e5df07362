// Queues numbered records in a loop until killed, in the queue folder given
// as argv[1]. After each answered zmr_custom_report it writes the record's
// number and a line feed to standard output (a pipe to the test).
#include <unistd.h>
#include <cstdio>
#include <string>

#include "test_common/headless_shell.hpp"
#include "zmr_report/zmr_report.hpp"

int main(int argc, char** argv) {
  using namespace marovia::zmr_report;
  if (argc < 2) return 2;
  // An application with no window: records are only queued, and this
  // thread is off its main thread, so each is on disk when it is answered.
  kerno::App app = test::app_off_main();
  QueueConfig config;
  config.folder = argv[1];
  configure_report_queue(app, config);

  auto service = init_report_queue(app);
  if (!service) return 3;
  // Go on from the highest number the recovered queue holds.
  long next = 1;
  {
    auto q = (*service)->queue.lock_anyway();
    for (const auto& item : *q) {
      if (item.payload.contains("msg") && item.payload["msg"].is_string())
        next = std::max(next, std::stol(item.payload["msg"].get<std::string>()) + 1);
    }
  }
  for (;; ++next) {
    json payload = json::object();
    payload["type"] = 3;
    payload["code"] = "seq";
    payload["msg"] = std::to_string(next);
    auto got = zmr_custom_report(app, payload);
    if (!got) {
      std::fprintf(stderr, "child: %s\n", got.error().c_str());
      return 4;
    }
    std::string ack = std::to_string(next) + "\n";
    if (::write(STDOUT_FILENO, ack.data(), ack.size()) != static_cast<ssize_t>(ack.size())) return 5;
  }
}
