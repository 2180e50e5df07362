// The log plug-in and the shell's lifetime.
#include <thread>

#include "fixture.hpp"
#include "kerno/core.hpp"
#include "kerno/log.hpp"
#include "kerno/plugins/log.hpp"

namespace kerno::test {
namespace {

// A record logged on a worker while the main thread is not pumping waits in
// the main queue; it must not keep the shell alive once the app is dropped.
TEST(LogPluginCore, QueuedPageRecordDoesNotKeepTheShellAlive) {
  plugins::LogOptions options;
  options.to_stdout = false;
  options.to_webview = true;
  Shell shell([&](Builder& b) { b.plugin(plugins::log_plugin(options)); });
  std::thread([] { log::write(log::Level::Info, "Kerno::test", "from a worker"); }).join();
  ASSERT_GT(shell.desk->pending(), 0u) << "the record waits for the main thread";

  std::weak_ptr<Core> core = detail::core_of(shell.app);
  shell.app = App();
  EXPECT_TRUE(core.expired()) << "the queued record holds the shell";
  log::clear_logger();
}

}  // namespace
}  // namespace kerno::test
