// Remembered geometry of child windows: the file, when it is written, and
// when a saved position is used again.
#include <functional>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <set>

#include "fixture.hpp"

namespace {

using namespace wwtest;

ww::WebWindowOptions remembered(const std::string& label = "web-window") {
  auto o = ww::new_web_window_options(label, "https://a.example/");
  o.size = ww::PixelsSize{400, 300};
  o.placement = ww::CenterMonitor{};
  o.remember_state = true;
  return o;
}

std::optional<ww::WindowState> data_of(Shell& shell) {
  ww::flush_window_state_writes();
  auto text = shell.data.read("web_window.json");
  return text ? ww::parse_window_state(*text) : std::nullopt;
}

// The console once the writer thread has written (and printed) every save.
const support::ConsoleCapture& settled(const support::ConsoleCapture& capture) {
  ww::flush_window_state_writes();
  return capture;
}

std::size_t count(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

TEST(WindowStateFile, FormAndReading) {
  EXPECT_EQ(ww::window_state_json({100, 50.5, 400, 300, 1.5}),
            R"({"x":100.0,"y":50.5,"width":400.0,"height":300.0,"scale_factor":1.5})");
  const std::pair<const char*, bool> cases[] = {
      {R"({"x":1,"y":2,"width":3,"height":4,"scale_factor":1,"extra":true})", true},
      {R"({"scale_factor":1,"height":4,"width":3,"y":2,"x":-1})", true},
      {R"({"x":1,"y":2,"width":3,"height":4})", false},
      {R"({"x":null,"y":2,"width":3,"height":4,"scale_factor":1})", false},
      {R"({"x":"1","y":2,"width":3,"height":4,"scale_factor":1})", false},
      {R"({"x":1,"y":2,"width":0,"height":4,"scale_factor":1})", false},
      {R"({"x":1,"y":2,"width":32768,"height":4,"scale_factor":1})", false},
      {R"({"x":1,"y":2,"width":3,"height":32767,"scale_factor":1})", true},
      {R"({"x":1e400,"y":2,"width":3,"height":4,"scale_factor":1})", false},
      {"[1,2,3,4,5]", false},
      {"not json", false},
  };
  for (auto [text, ok] : cases) EXPECT_EQ(ww::parse_window_state(text).has_value(), ok) << text;

  DataHome data;
  EXPECT_EQ(ww::window_state_path("web-window"), data.app_dir() / "web_window.json");
  EXPECT_EQ(ww::window_state_path("ferrow-window"), data.app_dir() / "ferrow_window.json");
  EXPECT_EQ(ww::window_state_path("plain"), data.app_dir() / "plain.json");
  // The presets keep their files; a label spelt with underscores never lands
  // on a preset's (or any other label's) file.
  const std::pair<const char*, const char*> files[] = {
      {"news-window", "news_window.json"},     {"popup-window", "popup_window.json"},
      {"ferrow_window", "ferrow-window.json"}, {"web_window", "web-window.json"},
      {"news_window", "news-window.json"},     {"a_b-c", "a-b_c.json"},
  };
  for (auto [label, file] : files) EXPECT_EQ(ww::window_state_path(label), data.app_dir() / file) << label;
  std::set<std::filesystem::path> seen;
  for (const char* label : {"web-window", "web_window", "ferrow-window", "ferrow_window", "news-window", "news_window",
                            "popup-window", "popup_window", "a_b-c", "a-b_c"})
    EXPECT_TRUE(seen.insert(*ww::window_state_path(label)).second) << label << " shares a file";
  for (const char* bad : {"", "../x", "a/b", "窗口", "a.b"}) EXPECT_EQ(ww::window_state_path(bad), std::nullopt) << bad;
}

TEST(RememberedWindow, SavesOnMoveAtMostEvery500msAndAtOnceOnClose) {
  Shell shell;
  shell.main();
  support::ConsoleCapture capture;
  ASSERT_TRUE(shell.open(remembered()).result);
  // Placing is not a move of the user.
  EXPECT_EQ(count(settled(capture).out_lines(), "[web-window] 已保存窗口状态"), 0u);

  shell.desk->user_move("web-window", {300, 200});
  shell.desk->user_move("web-window", {310, 210});  // within 500 ms: not saved now
  EXPECT_EQ(count(settled(capture).out_lines(), "[web-window] 已保存窗口状态"), 1u);
  EXPECT_EQ(data_of(shell), std::optional<ww::WindowState>({300, 200, 400, 300, 1}));

  shell.desk->advance(499ms);
  shell.desk->user_move("web-window", {320, 220});
  EXPECT_EQ(count(settled(capture).out_lines(), "[web-window] 已保存窗口状态"), 1u);
  // The gate ends: the moves inside it are saved once, with where the window is then.
  shell.desk->advance(1ms);
  EXPECT_EQ(count(settled(capture).out_lines(), "[web-window] 已保存窗口状态"), 2u);
  EXPECT_TRUE(contains(settled(capture).out_lines(), "[web-window] 已保存窗口状态: pos=(320,220) size=400x300"));
  shell.desk->advance(1000ms);
  EXPECT_EQ(count(settled(capture).out_lines(), "[web-window] 已保存窗口状态"), 2u);  // nothing moved since
  shell.desk->user_move("web-window", {330, 230});
  EXPECT_EQ(count(settled(capture).out_lines(), "[web-window] 已保存窗口状态"), 3u);

  shell.desk->user_move("web-window", {340, 240});    // gated
  ASSERT_TRUE(shell.desk->user_close("web-window"));  // the close is never gated
  EXPECT_EQ(data_of(shell), std::optional<ww::WindowState>({340, 240, 400, 300, 1}));
  shell.desk->advance(1000ms);  // the gate's save finds the window gone
  EXPECT_EQ(data_of(shell), std::optional<ww::WindowState>({340, 240, 400, 300, 1}));
}

// A new window's first configure carries a place the window manager corrects
// at once (X's first configure of a new window: the corner, or the asked
// place before the window manager moved it): the file ends with the
// corrected place, even when nothing moves the window afterwards.
TEST(RememberedWindow, TheFirstSaveEndsWithTheCorrectedPlace) {
  const kerno::PhysicalPosition firsts[] = {{0, 0}, {1000, 100}};
  for (const auto& first : firsts) {
    SCOPED_TRACE(first.x);
    Shell shell;
    shell.main();
    support::ConsoleCapture quiet;
    ASSERT_TRUE(shell.open(remembered()).result);
    shell.desk->user_move("web-window", first);
    shell.desk->advance(30ms);
    shell.desk->user_move("web-window", {718, 100});
    shell.desk->advance(600ms);
    EXPECT_EQ(data_of(shell), std::optional<ww::WindowState>({718, 100, 400, 300, 1}));
  }
}

TEST(RememberedWindow, FocusLossOffEveryMonitorWritesNothing) {
  Shell shell;
  shell.main();
  support::ConsoleCapture capture;
  ASSERT_TRUE(shell.open(remembered()).result);
  shell.desk->advance(1000ms);
  shell.desk->user_move("web-window", {5000, 100});
  shell.desk->user_focus("web-window");
  shell.desk->user_blur();
  EXPECT_EQ(count(settled(capture).out_lines(), "[web-window] 窗口位置无效，不保存状态: (5000, 100)"), 2u);
  EXPECT_FALSE(shell.data.read("web_window.json"));
}

TEST(RememberedWindow, AFailedWriteIsReportedNotSaved) {
  Shell shell;
  shell.main();
  ASSERT_TRUE(shell.open(remembered()).result);
  fs::create_directories(shell.data.app_dir() / "web_window.json");  // a folder where the file goes
  support::ConsoleCapture capture;
  shell.desk->user_focus("web-window");
  shell.desk->user_blur();
  EXPECT_EQ(count(settled(capture).out_lines(), "[web-window] 已保存窗口状态"), 0u);
  EXPECT_EQ(count(settled(capture).err_lines(), "[web-window] 保存窗口状态失败: "), 1u)
      << testing::PrintToString(settled(capture).err_lines());
}

// Whatever sits at the file's name other than our own small regular file is
// no remembered geometry, found out at once (a FIFO is never waited on, a
// huge file never read); a save then fails and leaves the thing as it was.
TEST(RememberedWindow, AnythingButOurOwnSmallFileIsNoRememberedGeometry) {
  struct Case {
    const char* name;
    std::function<bool(const fs::path&)> place;
    bool save_fails;
  };
  const std::string saved = ww::window_state_json({200, 100, 400, 300, 1});
  const Case cases[] = {
      {"fifo", [](const fs::path& p) { return ::mkfifo(p.c_str(), 0644) == 0; }, true},
      {"folder", [](const fs::path& p) { return fs::create_directory(p); }, true},
      {"symlink to a good file",
       [&](const fs::path& p) {
         std::ofstream(p.parent_path() / "elsewhere.json") << saved;
         fs::create_symlink(p.parent_path() / "elsewhere.json", p);
         return true;
       },
       true},
      {"another user's good file",
       [&](const fs::path& p) {
         if (::geteuid() != 0) return false;  // chown needs root
         std::ofstream(p) << saved;
         return ::chown(p.c_str(), 65534, 65534) == 0;
       },
       true},
      {"good numbers padded past 4 KiB",
       [&](const fs::path& p) {
         std::ofstream(p) << saved << std::string(4096, ' ');
         return true;
       },
       false},
      {"a sparse 4 GiB file",
       [](const fs::path& p) {
         std::ofstream(p) << "";
         fs::resize_file(p, std::uintmax_t{4} << 30);
         return true;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shell shell;
    shell.main();
    fs::create_directories(shell.data.app_dir());
    const fs::path file = shell.data.app_dir() / "web_window.json";
    if (!c.place(file)) continue;
    support::ConsoleCapture capture;
    ASSERT_TRUE(shell.open(remembered()).result);  // a FIFO opened blocking would hang here
    EXPECT_EQ(shell.win("web-window").position, (kerno::PhysicalPosition{(1920 - 400) / 2, (1080 - 300) / 2}));
    EXPECT_EQ(count(settled(capture).out_lines(), "[web-window] 恢复上次窗口位置"), 0u);
    struct stat before{};
    ASSERT_EQ(::lstat(file.c_str(), &before), 0);
    shell.desk->user_focus("web-window");
    shell.desk->user_blur();
    struct stat after{};
    ASSERT_EQ(::lstat(file.c_str(), &after), 0);
    if (c.save_fails) {
      EXPECT_EQ(count(settled(capture).err_lines(), "[web-window] 保存窗口状态失败: "), 1u);
      EXPECT_EQ(after.st_ino, before.st_ino);  // the same thing, not replaced
      EXPECT_EQ(after.st_mode, before.st_mode);
    } else {
      // Our own file, only too large: replaced by a good one.
      EXPECT_EQ(data_of(shell), std::optional<ww::WindowState>({760, 390, 400, 300, 1}));
    }
  }
}

// A save that stops before its rename (the simulator's switch, as a crash
// there would) leaves the last good file, which the next opening uses.
TEST(RememberedWindow, ASaveStoppedBeforeItsRenameKeepsTheLastGoodFile) {
  Shell shell;
  shell.main();
  shell.data.write("web_window.json", ww::window_state_json({200, 100, 400, 300, 1}));
  ASSERT_TRUE(shell.open(remembered()).result);
  EXPECT_EQ(shell.win("web-window").position, (kerno::PhysicalPosition{200, 100}));
  support::ConsoleCapture capture;
  shell.desk->fail_always("file_rename", "stopped before the rename");
  shell.desk->user_move("web-window", {300, 250});
  ww::flush_window_state_writes();  // else the close's save may replace the move's before it is tried
  ASSERT_TRUE(shell.desk->user_close("web-window"));
  EXPECT_EQ(count(settled(capture).err_lines(), "[web-window] 保存窗口状态失败: rename "), 2u)
      << testing::PrintToString(settled(capture).err_lines());
  EXPECT_EQ(data_of(shell), std::optional<ww::WindowState>({200, 100, 400, 300, 1}));
  EXPECT_EQ(shell.data.files(), (std::vector<std::string>{"com.qelt.tollvane", "web_window.json"}));
  shell.desk->clear_failures();
  ASSERT_TRUE(shell.open(remembered()).result);
  EXPECT_EQ(shell.win("web-window").position, (kerno::PhysicalPosition{200, 100}));
}

struct RestoreCase {
  const char* name;
  std::vector<kerno::Monitor> monitors;
  ww::WindowState saved;
  bool restored;
  kerno::PhysicalPosition at;
};

TEST(RememberedWindow, RestoresOnlyOnAMonitorAtTheSameScale) {
  const RestoreCase cases[] = {
      {"scale 1.495 against 1.5", {mon("m", 0, 0, 2880, 1620, 1.5)}, {200, 100, 400, 300, 1.495}, true, {300, 150}},
      {"scale 1.25 against 1.5",
       {mon("m", 0, 0, 2880, 1620, 1.5)},
       {200, 100, 400, 300, 1.25},
       false,
       {(2880 - 600) / 2, (1620 - 450) / 2}},
      {"saved on a monitor since unplugged",
       {mon("m", 0, 0, 1920, 1080, 1.0)},
       {2500, 100, 400, 300, 1.0},
       false,
       {(1920 - 400) / 2, (1080 - 300) / 2}},
      {"second monitor at negative x",
       {mon("m", 0, 0, 1920, 1080, 1.0), mon("l", -1920, 0, 1920, 1080, 1.0)},
       {-1500, 40, 400, 300, 1.0},
       true,
       {-1500, 40}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shell shell(c.monitors);
    shell.data.write("web_window.json", ww::window_state_json(c.saved));
    support::ConsoleCapture capture;
    ASSERT_TRUE(shell.open(remembered()).result);
    EXPECT_EQ(shell.win("web-window").position, c.at);
    EXPECT_EQ(contains(settled(capture).out_lines(), "[web-window] 保存位置超出屏幕范围或缩放不一致，回归默认定位"),
              !c.restored);
    if (c.restored) {
      EXPECT_TRUE(contains(settled(capture).out_lines(),
                           fmt::format("[web-window] 恢复上次窗口位置: ({}, {})", c.saved.x, c.saved.y)));
    }
  }
}

TEST(RememberedWindow, RebuildReopensWhereItWasClosed) {
  Shell shell;
  shell.main();
  support::ConsoleCapture capture;
  ASSERT_TRUE(shell.open(remembered()).result);
  shell.desk->advance(1000ms);
  shell.desk->user_move("web-window", {123, 77});
  shell.desk->user_move("web-window", {150, 90});  // gated: only the close request saves it
  ASSERT_TRUE(shell.open(remembered()).result);
  EXPECT_EQ(shell.win("web-window").position, (kerno::PhysicalPosition{150, 90}));
}

TEST(RememberedWindow, AspectWindowTakesTheSavedHeightAboveItsMinimum) {
  struct Case {
    double saved_height;
    kerno::PhysicalSize size;
  };
  for (const Case& c : {Case{600, {1200, 600}}, Case{400, {1760, 880}}}) {
    SCOPED_TRACE(c.saved_height);
    Shell shell;
    shell.main();
    shell.data.write("web_window.json", ww::window_state_json({10, 10, 1, c.saved_height, 1}));
    auto o = remembered();
    o.size = ww::AspectRatioSize{2};
    o.min_size = kerno::LogicalSize{960, 480};
    o.resizable = true;
    support::ConsoleCapture quiet;
    ASSERT_TRUE(shell.open(o).result);
    EXPECT_EQ(shell.win("web-window").size, c.size);
  }
}

}  // namespace
