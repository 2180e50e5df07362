// Every writer and every reader of the program's own files against what may
// sit at the names they use: a FIFO, a folder, a link or another user's file
// at each target and at each temporary name (the fixed ones older versions
// used, and the unique one a write draws). A write fails or goes on without
// blocking, never moves the thing into place, and a target in the way keeps
// what it held; a reader takes the thing for no file, at once. A write
// stopped before its rename (the simulator's file_* switches) leaves the old
// files. The launch-at-login entry has its rows with the GTK backend's tests;
// the command texts and log lines of these writers are their own tests'.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "crash_report/crash_report.hpp"
#include "fixture.hpp"
#include "support/fake_clock.hpp"
#include "support/files.hpp"
#include "test_common/obstacles.hpp"
#include "web_window/window_state.hpp"
#include "window_manager/managers/win_wallpaper.hpp"
#include "window_manager/stock_widget.hpp"
#include "zmr_report/zmr_report.hpp"

namespace startup_test {
namespace {

namespace ww = marovia::web_window;
namespace wmgr = marovia::window_manager;
namespace zmr = marovia::zmr_report;
using test::Obstacle;

constexpr auto kLimit = std::chrono::seconds(20);  // far beyond any write; only a blocked one reaches it

std::string snapshot_of(std::initializer_list<const char*> messages) {
  zmr::QueueSnapshot s;
  int n = 0;
  for (const char* m : messages) {
    zmr::QueueItem i;
    i.id = "zmr-1-" + std::to_string(++n);
    i.payload = zmr::json{{"type", 3}, {"code", "c"}, {"msg", m}};
    s.events.push_back(i);
  }
  return zmr::serialize_snapshot(s);
}

std::vector<std::string> queue_msgs(const fs::path& file) {
  std::vector<std::string> out;
  auto s = zmr::load_report_queue_file(file);
  if (!s) return {"unreadable"};
  for (const auto& e : s->events) out.push_back(e.payload.value("msg", "?"));
  return out;
}

class FilesTable : public ::testing::Test {
 protected:
  void SetUp() override {
    shell.build();
    shell.start();
    kerno::WindowOptions o;
    o.label = "web-window";
    o.url = kerno::WindowUrl::app("index.html");
    o.position = kerno::LogicalPosition{100, 100};
    ASSERT_TRUE(app.create_window(o));
    desk->settle();
  }
  void TearDown() override {
    support::set_temp_name_hook(nullptr);
    ww::flush_window_state_writes();
    desk->settle();
  }

  fs::path data() const { return home.root / "data" / "com.qelt.tollvane"; }

  struct Writer {
    std::string name;
    fs::path folder;
    struct Target {
      std::string name;
      std::string old_content;
      std::function<bool(const fs::path&)> is_new;
    };
    std::vector<Target> targets;
    std::vector<std::string> old_temporaries;  // fixed temporary names of older versions
    bool clears_old_temporaries = false;       // removes what it can at those names
    bool durable = true;                       // flushed before its rename
    std::function<void()> before;              // on the main thread (none: nothing)
    std::function<void()> write;               // off the main thread, to its end
  };

  std::vector<Writer> writers() {
    const std::string stock_json = R"([{"symbol":"a","price":1.5,"change":-2.0}])";
    const std::string image = "\x89PNG new image bytes";
    const std::string old_state = ww::window_state_json({1, 2, 300, 200, 1});
    return {
        {"stock files",
         data() / "StockWidget",
         {{"stock_data.json", "[old]", [=](const fs::path& p) { return test::file_text(p) == stock_json; }},
          {"refresh_trigger.txt", "refresh:old",
           [](const fs::path& p) { return test::file_text(p) == "refresh:2024-01-01 00:00:00 UTC"; }}},
         {"stock_data.json.tmp", "refresh_trigger.txt.tmp"},
         false,
         false,
         nullptr,
         [this] {
           support::FakeClock clock;
           (void)wmgr::update_widgets({{"a", 1.5, -2}}, [this] { return std::optional<fs::path>(data()); }, clock);
         }},
        {"wallpaper image",
         data(),
         {{"paper1.png", "old image", [=](const fs::path& p) { return test::file_text(p) == image; }}},
         {},
         false,
         true,
         nullptr,
         [=, this] { (void)wmgr::managers::save_wallpaper_file(data() / "paper1.png", image); }},
        {"remembered geometry",
         data(),
         {{"web_window.json", old_state,
           [=](const fs::path& p) {
             auto text = test::file_text(p);
             return text != old_state && ww::parse_window_state(text).has_value();
           }}},
         {},
         false,
         true,
         [this] { ww::save_window_state(*app.window("web-window")); },
         [] { ww::flush_window_state_writes(); }},
        {"monitoring queue",
         data() / "zmr",
         {{"queue.json", snapshot_of({"old"}),
           [](const fs::path& p) { return queue_msgs(p) == std::vector<std::string>{"old", "new"}; }}},
         {"queue.tmp", "queue.json.bak"},
         true,
         true,
         nullptr,
         [this] {
           // A new start's service on the files put there queues one record.
           zmr::QueueConfig config;
           config.folder = data() / "zmr";
           zmr::ZmrQueueService service(kerno::App(), config, zmr::recover_queue(config.folder));
           zmr::QueueItem item;
           item.id = "zmr-2-1";
           item.payload = zmr::json{{"type", 3}, {"code", "c"}, {"msg", "new"}};
           service.queue.lock_anyway()->push_back(item);
           (void)zmr::persist_report_queue(service);
         }},
    };
  }

  // Empties the writer's folder and puts each target's last good content there.
  void seed(const Writer& w) {
    ww::flush_window_state_writes();
    for (const auto& t : w.targets) {
      fs::remove_all(w.folder / t.name);
      fs::remove_all(w.folder / ("." + t.name + ".taken"));
    }
    for (const auto& n : w.old_temporaries) fs::remove_all(w.folder / n);
    fs::create_directories(w.folder);
    for (const auto& t : w.targets) write_text(w.folder / t.name, t.old_content);
  }

  // Runs the writer's write: false when it blocked.
  bool run(const Writer& w, const fs::path& fifo) {
    if (w.before) w.before();
    return test::ends_within(kLimit, w.write, fifo);
  }

  static void write_text(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  }

  TempHome home;
  ::test::HeadlessShell shell;
  std::shared_ptr<hl::Desktop>& desk = shell.desk;
  kerno::App& app = shell.app;
};

// Something at a target: that target stays as it is, the others are
// written or keep their old content, and nothing else lands at them.
TEST_F(FilesTable, AnythingAtATargetStaysAndNoWriteBlocks) {
  for (const auto& w : writers()) {
    for (const auto& at : w.targets) {
      for (Obstacle o : test::kObstacles) {
        SCOPED_TRACE(w.name + ": " + test::obstacle_name(o) + " at " + at.name);
        seed(w);
        const fs::path where = w.folder / at.name;
        fs::remove(where);
        if (!test::place_obstacle(o, where)) continue;
        ASSERT_TRUE(run(w, where)) << "the write blocked";
        EXPECT_TRUE(test::obstacle_intact(o, where));
        for (const auto& t : w.targets) {
          if (t.name == at.name) continue;
          const fs::path p = w.folder / t.name;
          EXPECT_TRUE(test::own_regular_file(p)) << t.name;
          EXPECT_TRUE(t.is_new(p) || test::file_text(p) == t.old_content) << t.name;
        }
      }
    }
  }
}

// Something at a temporary name, an old fixed one or the unique one the
// write draws first: the write goes on under another name and every target
// gets its new content; the thing stays (or, at an old name the writer
// clears, is removed), and never becomes a target.
TEST_F(FilesTable, AnythingAtATemporaryNameIsSteppedOver) {
  for (const auto& w : writers()) {
    std::vector<std::pair<std::string, bool>> temporaries;  // name, an old fixed one
    for (const auto& n : w.old_temporaries) temporaries.emplace_back(n, true);
    for (const auto& t : w.targets) temporaries.emplace_back("." + t.name + ".taken", false);
    for (const auto& [name, old] : temporaries) {
      for (Obstacle o : test::kObstacles) {
        SCOPED_TRACE(w.name + ": " + test::obstacle_name(o) + " at " + name);
        seed(w);
        const fs::path where = w.folder / name;
        if (!test::place_obstacle(o, where)) continue;
        support::set_temp_name_hook([](std::string_view target, int attempt) {
          return attempt == 0 ? "." + std::string(target) + ".taken"
                              : "." + std::string(target) + ".fresh" + std::to_string(attempt);
        });
        const bool ended = run(w, where);
        support::set_temp_name_hook(nullptr);
        ASSERT_TRUE(ended) << "the write blocked";
        for (const auto& t : w.targets) {
          const fs::path p = w.folder / t.name;
          EXPECT_TRUE(test::own_regular_file(p)) << t.name;
          EXPECT_TRUE(t.is_new(p)) << t.name << " holds " << test::file_text(p);
        }
        const bool gone = !fs::exists(fs::symlink_status(where));
        EXPECT_TRUE(test::obstacle_intact(o, where) || (old && w.clears_old_temporaries && gone));
      }
    }
  }
}

// A write stopped at any step before its rename, as a crash would stop it:
// every target keeps its old content and no temporary file is left.
TEST_F(FilesTable, AWriteStoppedBeforeItsRenameLeavesTheOldFiles) {
  for (const char* step : {"file_check", "file_create", "file_write", "file_fsync", "file_rename"}) {
    for (const auto& w : writers()) {
      if (!w.durable && std::string_view(step) == "file_fsync") continue;  // nothing to stop there
      SCOPED_TRACE(w.name + ": stopped at " + step);
      seed(w);
      desk->fail_always(step, "stopped here");
      const bool ended = run(w, w.folder / "none");
      desk->clear_failure(step);
      ASSERT_TRUE(ended);
      for (const auto& t : w.targets) EXPECT_EQ(test::file_text(w.folder / t.name), t.old_content) << t.name;
      for (const auto& e : fs::directory_iterator(w.folder)) {
        const std::string n = e.path().filename().string();
        EXPECT_FALSE(n.starts_with(".") && !e.is_directory()) << "left behind: " << n;
      }
    }
  }
}

// Each reader of our own files, with a good file's content behind a link or
// in another user's file, a FIFO or a folder at its name: no file, at once.
TEST_F(FilesTable, ReadersTakeAnythingButOurOwnFileForNone) {
  struct Reader {
    std::string name;
    fs::path file;
    std::string good;
    std::function<bool()> found_none;
    std::function<void()> clear;
  };
  const fs::path queue = data() / "zmr";
  const Reader readers[] = {
      {"queue.json", queue / "queue.json", snapshot_of({"good"}), [&] { return zmr::recover_queue(queue).empty(); },
       [] {}},
      {"queue.tmp", queue / "queue.tmp", snapshot_of({"good"}), [&] { return zmr::recover_queue(queue).empty(); },
       [] {}},
      {"queue.json.bak", queue / "queue.json.bak", snapshot_of({"good"}),
       [&] { return zmr::recover_queue(queue).empty(); }, [] {}},
      {"remembered geometry", data() / "web_window.json", ww::window_state_json({200, 100, 400, 300, 1}),
       [] { return !ww::load_window_state("web-window").has_value(); }, [] {}},
      {"crash log", home.crash_log(), "\n========== Panic @ x ==========\nboom\n",
       [this] {
         marovia::crash_report::report_last_crash(app);
         auto size = zmr::zmr_queue_size(app);
         return size && *size == 0;
       },
       [] {}},
  };
  for (const auto& r : readers) {
    for (Obstacle o : test::kObstacles) {
      SCOPED_TRACE(r.name + ": " + test::obstacle_name(o));
      fs::remove_all(queue);
      r.clear();
      fs::create_directories(queue);
      fs::create_directories(r.file.parent_path());
      fs::remove_all(r.file);
      if (!test::place_obstacle(o, r.file, r.good)) continue;
      bool none = false;
      ASSERT_TRUE(test::ends_within(kLimit, [&] { none = r.found_none(); }, r.file)) << "the read blocked";
      EXPECT_TRUE(none);
      EXPECT_TRUE(test::obstacle_intact(o, r.file, r.good));
      fs::remove_all(r.file);
      fs::remove_all(r.file.string() + ".linked");
    }
  }
}

}  // namespace
}  // namespace startup_test
