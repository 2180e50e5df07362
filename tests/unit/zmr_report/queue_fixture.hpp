#pragma once
// A queue service on a temporary folder, in an application on the simulated
// desktop with no window (no `main` to deliver to).
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "kerno/headless/headless.hpp"
#include "test_common/headless_shell.hpp"
#include "test_common/temp_dir.hpp"
#include "zmr_report/zmr_report.hpp"

namespace marovia::zmr_report::testing {

inline json record(int type, const std::string& code, const std::string& msg) {
  json r = json::object();
  r["type"] = type;
  r["code"] = code;
  r["msg"] = msg;
  return r;
}

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// The `msg` texts of a list, front to back.
inline std::vector<std::string> msgs(const std::deque<QueueItem>& list) {
  std::vector<std::string> out;
  for (const auto& i : list) out.push_back(i.payload.value("msg", std::string("?")));
  return out;
}

class QueueFixture : public ::testing::Test {
 protected:
  void SetUp() override { open(); }

  // A new start: a new application, whose service is made from the files
  // in the folder at its first use. The test's thread is off its main
  // thread, as a producer's task is: each persist is on disk when it answers.
  void open(const support::Clock* clock = nullptr) {
    app = kerno::App();  // the last start ends first
    app = test::app_off_main(desk);
    QueueConfig config;
    config.folder = dir.path;
    config.clock = clock;
    configure_report_queue(app, config);
  }

  std::shared_ptr<ZmrQueueService> service() {
    auto s = init_report_queue(app);
    EXPECT_TRUE(s) << (s ? "" : s.error());
    return s ? *s : nullptr;
  }

  std::deque<QueueItem> in_memory() {
    auto q = service()->queue.lock_anyway();
    return *q;
  }

  std::filesystem::path file(const char* name) const { return dir.path / name; }

  // A new start on exactly these queue files (none where empty).
  void start_with(const std::optional<std::string>& tmp, const std::optional<std::string>& main,
                  const std::optional<std::string>& bak) {
    for (const char* n : {"queue.tmp", "queue.json", "queue.json.bak"}) std::filesystem::remove(file(n));
    if (tmp) write_text(file("queue.tmp"), *tmp);
    if (main) write_text(file("queue.json"), *main);
    if (bak) write_text(file("queue.json.bak"), *bak);
    open();
  }

  test::TempDir dir;
  // One desktop for every start: a desktop made later would take over the
  // file-write hook that a test sets.
  std::shared_ptr<kerno::headless::Desktop> desk = std::make_shared<kerno::headless::Desktop>();
  kerno::App app;
};

}  // namespace marovia::zmr_report::testing
