/*
 * Tests the environment table and the entry URL. make_env_config maps an environment name to the
 * main, intermediate, interval and adapter-script URLs and keeps the given channel unchanged.
 * online_entry_url appends "&version=" and a version to the main URL, after any debug flags. The
 * process-wide env_config() is built once and prints its environment line on the first read, which
 * is checked in forked children so earlier tests cannot have triggered it.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "config/env_settings.hpp"
#include "program/startup/env_config.hpp"
#include "support/url.hpp"

namespace wm = marovia::program;

TEST(EnvConfig, RowsOfTheEnvironmentTable) {
  struct Row {
    const char* name;
    const char* main_url;
    const char* intermediate_url;
    const char* interval_url;
    const char* adapter;
  };
  // Names match exactly: "Local" and "" both fall back to the prod row.
  const Row rows[] = {
      {"prod", "https://gold.qelt.com/release/keltwin/?app=1",
       "https://gold.qelt.com/release/keltwin/mutilIntermediate", "https://gold.qelt.com/release/keltwin/interval",
       "https://static.qelt.com/fe/qelt-pc-app/script/h5-adapter-child.js"},
      {"pre", "https://pre-gold.qelt.com/release/keltwin/?app=1",
       "https://pre-gold.qelt.com/release/keltwin/mutilIntermediate",
       "https://pre-gold.qelt.com/release/keltwin/interval",
       "https://static.qelt.com/fe/qelt-pc-app/scripttest/h5-adapter-child-test.js"},
      {"test", "https://test-gold.qelt.com/release/keltwin/?app=1&devtools=true&debugger=1",
       "https://test-gold.qelt.com/release/keltwin/mutilIntermediate",
       "https://test-gold.qelt.com/release/keltwin/interval?debugger=1",
       "https://static.qelt.com/fe/qelt-pc-app/scripttest/h5-adapter-child-test.js"},
      {"local", "http://localhost:5180/release/keltwin/?app=1&devtools=true&debugger=1",
       "http://localhost:5180/release/keltwin/mutilIntermediate",
       "http://localhost:5180/release/keltwin/interval?debugger=1",
       "https://static.qelt.com/fe/qelt-pc-app/scripttest/h5-adapter-child-test.js"},
      // Names are compared exactly: anything else is production.
      {"Local", "https://gold.qelt.com/release/keltwin/?app=1",
       "https://gold.qelt.com/release/keltwin/mutilIntermediate", "https://gold.qelt.com/release/keltwin/interval",
       "https://static.qelt.com/fe/qelt-pc-app/script/h5-adapter-child.js"},
      {"", "https://gold.qelt.com/release/keltwin/?app=1", "https://gold.qelt.com/release/keltwin/mutilIntermediate",
       "https://gold.qelt.com/release/keltwin/interval",
       "https://static.qelt.com/fe/qelt-pc-app/script/h5-adapter-child.js"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto c = wm::make_env_config(row.name, "direct");
    EXPECT_EQ(c.main_url, row.main_url);
    EXPECT_EQ(c.intermediate_url, row.intermediate_url);
    EXPECT_EQ(c.interval_url, row.interval_url);
    EXPECT_EQ(c.adapter_script_url, row.adapter);
    EXPECT_EQ(c.channel, "direct");
  }
}

TEST(EnvConfig, ProductionEntryUrlHasAppThenVersion) {
  const auto url = wm::online_entry_url(wm::make_env_config("prod", "direct"), "1.0.29");
  EXPECT_EQ(url, "https://gold.qelt.com/release/keltwin/?app=1&version=1.0.29");
  // Parsing shows the version is added as a second pair after app=1, not merged into it.
  auto parsed = support::Url::parse(url);
  ASSERT_TRUE(parsed);
  const auto pairs = parsed->query_pairs();
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"app", "1"}));
  EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"version", "1.0.29"}));
}

TEST(EnvConfig, LocalEntryUrlPutsTheVersionAfterTheDebugFlags) {
  EXPECT_EQ(wm::online_entry_url(wm::make_env_config("local", "direct"), "1.0.29"),
            "http://localhost:5180/release/keltwin/?app=1&devtools=true&debugger=1&version=1.0.29");
}

// In a child process so that no earlier test has built the record yet.
TEST(EnvConfig, EnvironmentLineIsPrintedOnceAtTheFirstRead) {
  // Forks a child whose stdout goes to a pipe. The child reads the config from `readers` threads
  // at once, then calls online_entry_url that many times, and the parent collects everything
  // printed. With 8 readers the line must appear exactly once; with 0 nothing may print, which
  // ties the line to the first read rather than to startup.
  auto run_child = [](int readers) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      std::vector<std::thread> threads;
      for (int i = 0; i < readers; ++i) threads.emplace_back([] { (void)wm::env_config(); });
      for (auto& t : threads) t.join();
      for (int i = 0; i < readers; ++i) (void)wm::online_entry_url();
      // _exit ends the child without running exit handlers or flushing stdio buffers copied from
      // the parent, so only the child's own line reaches the pipe.
      _exit(0);
    }
    // The parent must close its write end, or read() would never see end of file.
    close(fds[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return out;
  };
  // The expected line uses the build's environment name with the "direct" channel.
  const std::string expected = std::string("当前环境: ") + std::string(wm::build_env_name()) + ", 分发渠道: direct\n";
  EXPECT_EQ(run_child(8), expected);
  EXPECT_EQ(run_child(0), "");
}

TEST(EnvConfig, EntryUrlIsTheSameOnEveryCall) {
  EXPECT_EQ(wm::online_entry_url(), wm::online_entry_url());
  EXPECT_EQ(wm::online_entry_url(), wm::env_config().main_url + "&version=" + wm::package_version());
  // Equal addresses show env_config() returns one shared object, not a fresh copy per call.
  EXPECT_EQ(&wm::env_config(), &wm::env_config());
}
