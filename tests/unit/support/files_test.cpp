// The write and read routines against whatever may sit at the names they use.
#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "test_common/obstacles.hpp"
#include "test_common/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using support::Durability;
using support::WriteStep;

using test::Obstacle;
using test::obstacle_name;

std::string read(const fs::path& p) { return test::file_text(p); }

class Files : public ::testing::Test {
 protected:
  void TearDown() override {
    support::set_write_fault_hook(nullptr);
    support::set_temp_name_hook(nullptr);
  }

  static bool place(Obstacle o, const fs::path& p) { return test::place_obstacle(o, p); }
  static void expect_intact(Obstacle o, const fs::path& p) { EXPECT_TRUE(test::obstacle_intact(o, p)) << p; }

  // Every entry of the folder but the obstacles' helpers.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.path))
      if (!e.path().filename().string().ends_with(".linked")) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  test::TempDir dir_{"marovia-files"};
};

using test::kObstacles;

TEST_F(Files, WritesReplaceWholeAndLeaveOnlyTheTarget) {
  for (Durability d : {Durability::Plain, Durability::Durable}) {
    const fs::path target = dir_.path / "state.json";
    ASSERT_TRUE(support::write_file(target, std::string("first\0bytes", 11), d));
    EXPECT_EQ(read(target), std::string("first\0bytes", 11));
    ASSERT_TRUE(support::write_file(target, "second", d));
    EXPECT_EQ(read(target), "second");
    ASSERT_TRUE(support::write_file(target, "", d));
    EXPECT_EQ(read(target), "");
    EXPECT_EQ(names(), std::vector<std::string>{"state.json"});
    fs::remove(target);
  }
  ASSERT_TRUE(support::write_file(dir_.path / "secret", "s", Durability::Durable, 0600));
  struct stat st{};
  ASSERT_EQ(::stat((dir_.path / "secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Inside an open folder, the same.
  const int dir_fd = ::open(dir_.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir_fd, 0);
  EXPECT_TRUE(support::write_file_at(dir_fd, "at.txt", "at", Durability::Durable));
  EXPECT_FALSE(support::write_file_at(dir_fd, "../escape", "x", Durability::Plain));
  ::close(dir_fd);
  EXPECT_EQ(read(dir_.path / "at.txt"), "at");
  EXPECT_FALSE(fs::exists(dir_.path.parent_path() / "escape"));
}

// A FIFO, a folder, a link or another user's file at the target: the write
// fails at its first step without waiting, and the thing is left as it was.
TEST_F(Files, AnythingButOurOwnFileAtTheTargetFailsTheWriteAtOnce) {
  int index = 0;
  for (Obstacle o : kObstacles) {
    for (Durability d : {Durability::Plain, Durability::Durable}) {
      SCOPED_TRACE(std::string(obstacle_name(o)) + (d == Durability::Durable ? " durable" : " plain"));
      const fs::path target = dir_.path / ("target" + std::to_string(index++));
      if (!place(o, target)) {
        GTEST_LOG_(INFO) << "skipped: " << obstacle_name(o) << " needs root";
        continue;
      }
      auto written = support::write_file(target, "new", d);  // a FIFO opened would hang here
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().step, WriteStep::Check);
      EXPECT_NE(written.error().message(target).find("is not a regular file of this user"), std::string::npos)
          << written.error().message(target);
      expect_intact(o, target);
    }
  }
  // No temporary file left behind.
  for (const auto& n : names()) EXPECT_EQ(n.rfind("target", 0), 0u) << n;
}

// The same things at the temporary name (an old fixed one, or the unique
// name the write happens to draw): another name is taken, the thing stays,
// and the target gets the new bytes.
TEST_F(Files, AnythingAtTheTemporaryNameIsSteppedOver) {
  for (Obstacle o : kObstacles) {
    SCOPED_TRACE(obstacle_name(o));
    const fs::path target = dir_.path / "stock_data.json";
    std::ofstream(target) << "old";
    const fs::path taken = dir_.path / "stock_data.json.tmp";
    if (!place(o, taken)) continue;
    std::vector<int> attempts;
    support::set_temp_name_hook([&](std::string_view name, int attempt) {
      attempts.push_back(attempt);
      return attempt == 0 ? std::string(name) + ".tmp" : "." + std::string(name) + ".fresh";
    });
    ASSERT_TRUE(support::write_file(target, "new", Durability::Durable));
    EXPECT_EQ(attempts, (std::vector<int>{0, 1}));
    EXPECT_EQ(read(target), "new");
    expect_intact(o, taken);
    EXPECT_EQ(names(), (std::vector<std::string>{"stock_data.json", "stock_data.json.tmp"}));
    fs::remove_all(taken);
  }
}

// A write stopped at any step (a failing call, or a crash simulated by the
// fault hook) leaves the old target and no temporary file; the step is named.
TEST_F(Files, AWriteStoppedAtAnyStepKeepsTheOldFile) {
  const fs::path target = dir_.path / "queue.json";
  for (WriteStep step : {WriteStep::Check, WriteStep::Create, WriteStep::Write, WriteStep::Sync, WriteStep::Rename}) {
    SCOPED_TRACE(support::write_step_name(step));
    std::ofstream(target, std::ios::trunc) << "last good";
    support::set_write_fault_hook([&](WriteStep at, const fs::path& p) -> std::optional<std::string> {
      EXPECT_EQ(p, target);
      if (at == step) return "stopped here";
      return std::nullopt;
    });
    auto written = support::write_file(target, "next", Durability::Durable);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().step, step);
    EXPECT_EQ(written.error().message(target),
              std::string(support::write_step_name(step)) + " " + target.string() + ": stopped here");
    EXPECT_EQ(read(target), "last good");
    EXPECT_EQ(names(), std::vector<std::string>{"queue.json"});
  }
  // After the rename the new bytes are in place, even when the folder's
  // flush then fails.
  support::set_write_fault_hook([](WriteStep at, const fs::path&) -> std::optional<std::string> {
    if (at == WriteStep::SyncFolder) return "stopped here";
    return std::nullopt;
  });
  auto written = support::write_file(target, "next", Durability::Durable);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().step, WriteStep::SyncFolder);
  EXPECT_EQ(read(target), "next");
  // A plain write has no flush to stop at.
  EXPECT_TRUE(support::write_file(target, "plain", Durability::Plain));

  support::set_write_fault_hook(nullptr);
  auto missing = support::write_file(dir_.path / "no" / "file", "x", Durability::Plain);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().cause.find("No such file or directory (os error 2)"), std::string::npos);
}

TEST_F(Files, ReadsOnlyOurOwnRegularFilesWithinTheBound) {
  const fs::path file = dir_.path / "web_window.json";
  std::ofstream(file) << "12345678";
  auto whole = support::read_own_file(file, 8);
  ASSERT_TRUE(whole);
  ASSERT_TRUE(whole->has_value());
  EXPECT_EQ(**whole, "12345678");
  std::ofstream(dir_.path / "empty");
  auto empty = support::read_own_file(dir_.path / "empty", 8);
  ASSERT_TRUE(empty && empty->has_value());
  EXPECT_EQ(**empty, "");

  auto absent = support::read_own_file(dir_.path / "absent.json", 8);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());

  auto large = support::read_own_file(file, 7);
  ASSERT_FALSE(large);
  EXPECT_NE(large.error().find("is larger than 7 bytes"), std::string::npos) << large.error();

  // A sparse file of 4 GiB is refused from its size, without reading it.
  const fs::path sparse = dir_.path / "sparse.json";
  {
    const int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{4} << 30), 0);
    ::close(fd);
  }
  EXPECT_FALSE(support::read_own_file(sparse, 4096));

  int index = 0;
  for (Obstacle o : kObstacles) {
    SCOPED_TRACE(obstacle_name(o));
    const fs::path p = dir_.path / ("obstacle" + std::to_string(index++));
    if (!place(o, p)) continue;
    EXPECT_FALSE(support::read_own_file(p, 4096));  // a FIFO opened blocking would hang here
    expect_intact(o, p);
  }
}

}  // namespace
