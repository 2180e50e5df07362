// The desktop price card: its manager, the saved and restored wallpaper,
// downloads, opening from an address and by command, closing with its pauses,
// and the interval relay.
#include <future>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "kerno/log.hpp"
#include "support/console.hpp"
#include "wallpaper_fixture.hpp"

namespace wmtest {
namespace {

using Pos = kerno::PhysicalPosition;

// One image download, waited for.
kerno::Result<std::string> download_image(const std::string& url, const wp::WallpaperDownloadLimits& limits) {
  // get blocks until the callback has set the value, so the promise on this stack frame outlives
  // the wait.
  std::promise<kerno::Result<std::string>> outcome;
  wp::start_wallpaper_image_download(
      url, limits, [&outcome](kerno::Result<std::string> bytes) { outcome.set_value(std::move(bytes)); });
  return outcome.get_future().get();
}

// ---- sizes and addresses -----------------------------------------------------

TEST(WallpaperManager, AdaptedSizeForTheMonitor) {
  struct Case {
    kerno::PhysicalSize size;
    double scale;
    kerno::LogicalSize want;
  };
  const Case cases[] = {
      {{3840, 2160}, 2, {447, 294}},
      {{2560, 1440}, 1, {447 * (2560.0 / 1920), 294 * (2560.0 / 1920)}},
      {{1920, 1200}, 1, {447, 294}},
  };
  for (const auto& c : cases) {
    // 3840x2160 at scale 2 is 1920x1080 logical and gives the design size; 2560x1440 at scale 1
    // scales by 2560/1920 = 4/3; 1920x1200 keeps factor 1, so extra height alone does not grow the
    // card.
    auto size = wp::adapted_size_for(hl::monitor("m", {0, 0}, c.size, c.scale));
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, c.want) << c.size.width << "x" << c.size.height << " @" << c.scale;
  }
  // 447 x 4/3 = 596 and 294 x 4/3 = 392.
  EXPECT_DOUBLE_EQ(wp::adapted_size_for(hl::monitor("m", {0, 0}, {2560, 1440}, 1))->width, 596);
  EXPECT_DOUBLE_EQ(wp::adapted_size_for(hl::monitor("m", {0, 0}, {2560, 1440}, 1))->height, 392);
  // No usable k: an error rather than an infinite or empty card.
  for (double scale : {0.0, -1.0, std::nan("")}) {
    // A zero, negative or NaN scale is refused with the monitor error.
    auto size = wp::adapted_size_for(hl::monitor("m", {0, 0}, {1920, 1080}, scale));
    ASSERT_FALSE(size) << scale;
    EXPECT_EQ(size.error(), "无法获取当前显示器信息");
  }
  // A monitor of zero physical size is refused as well.
  EXPECT_FALSE(wp::adapted_size_for(hl::monitor("m", {0, 0}, {0, 0}, 1)));
}

TEST(WallpaperManager, ConfigFromMainsMonitorElseTheDesignSizeWithAWarning) {
  CardShell big({hl::monitor("m", {0, 0}, {2560, 1440}, 1.0)});
  auto m = wp::new_wallpaper_manager(big.app(), 1);
  EXPECT_DOUBLE_EQ(m->config().width, 596);
  EXPECT_DOUBLE_EQ(m->config().height, 392);
  // Mode 1's spot, the same one the opening test finds on the default 1920x1080 desk, so placement
  // does not grow with the monitor.
  EXPECT_EQ(m->config().initial_position, (kerno::LogicalPosition{1253, 504}));
  EXPECT_EQ(m->config().url.value, "wallpaper");
  // Built unembedded and not on top; embedding happens during the opening, not in this config.
  EXPECT_FALSE(m->config().resizable || m->config().decorations || m->config().use_position ||
               m->config().embed_in_desktop || m->config().always_on_top);
  EXPECT_TRUE(m->config().transparent && m->config().skip_taskbar && m->config().visible);
  // A fresh manager minimises main and has no interval label yet.
  EXPECT_TRUE(m->minimize_main);
  EXPECT_FALSE(m->interval_label);
  EXPECT_EQ(wp::new_wallpaper_manager(big.app(), 0)->config().initial_position, (kerno::LogicalPosition{739, 504}));
  EXPECT_EQ(wp::new_wallpaper_manager(big.app(), 2)->config().initial_position, (kerno::LogicalPosition{739, 504}));

  // Captured from here on, so the expected lines come from the zero-scale and no-main managers
  // only.
  WarningCapture warnings;
  CardShell zero({hl::monitor("m", {0, 0}, {1920, 1080}, 0.0)});
  auto z = wp::new_wallpaper_manager(zero.app(), 0);
  // A zero scale makes the adapted size fail, and the config falls back to the design size.
  EXPECT_EQ((kerno::LogicalSize{z->config().width, z->config().height}), (kerno::LogicalSize{447, 294}));
  CardShell no_main({}, false);
  auto n = wp::new_wallpaper_manager(no_main.app(), 0);
  EXPECT_EQ((kerno::LogicalSize{n->config().width, n->config().height}), (kerno::LogicalSize{447, 294}));
  // One warning each, in order: the monitor failure, then the missing main.
  EXPECT_EQ(warnings.lines(), (Lines{"获取适配屏幕尺寸失败，使用默认值: 无法获取当前显示器信息",
                                     "找不到主窗口 'main'，使用默认壁纸尺寸"}));
}

TEST(WallpaperManager, HandlesItsTwoAddressForms) {
  CardShell s;
  auto m = wp::new_wallpaper_manager(s.app(), 0);
  // Both address forms match with or without a query; matching is case-sensitive, and a cut-short
  // name or an empty address is refused.
  for (const char* yes : {"myapp://wallpaper?mode=1", "https://myapp.wallpaper/open", "myapp://wallpaper"})
    EXPECT_TRUE(m->handles_url(yes)) << yes;
  for (const char* no : {"myapp://wallpape", "https://myapp.wallpape", "myapp://Wallpaper", ""})
    EXPECT_FALSE(m->handles_url(no)) << no;
  marovia::window_manager::WindowManager& base = *m;
  // manager_as recovers the same object from the base reference.
  EXPECT_EQ(marovia::window_manager::manager_as<wp::WallpaperManager>(base), m.get());
  EXPECT_EQ(base.label(), "wallpaper");
}

TEST(WallpaperQuery, ModesAndTheFirstKeyFound) {
  // Only exactly "0", "1" or "2" count; anything else, "01" and a trailing space included, is mode
  // 0.
  const std::pair<const char*, int> modes[] = {{"1", 1}, {"2", 2}, {"0", 0}, {"", 0}, {"01", 0}, {"3", 0}, {"2 ", 0}};
  for (auto [text, want] : modes) EXPECT_EQ(wp::wallpaper_mode_number(text), want) << '"' << text << '"';
  // Keys are found by text: "mode=" inside "watchmode=1" comes first, giving "1". Values are not
  // percent-decoded, and an empty value is "" while a missing key is nullopt.
  EXPECT_EQ(wp::wallpaper_query_value("watchmode=1&mode=2", "mode"), "1");
  EXPECT_EQ(wp::wallpaper_query_value("mode=2&closeType=1", "closeType"), "1");
  EXPECT_EQ(wp::wallpaper_query_value("mode=", "mode"), "");
  EXPECT_EQ(wp::wallpaper_query_value("mode=%32", "mode"), "%32");
  EXPECT_EQ(wp::wallpaper_query_value("closeType=1", "mode"), std::nullopt);
}

// ---- the saved and restored wallpaper ----------------------------------------

TEST(WallpaperSaved, FirstUsablePathIsKeptOthersAreNot) {
  struct Case {
    const char* name;
    std::function<void(CardShell&)> arrange;
    std::optional<std::string> saved;
    Lines out;
  };
  // 1024 bytes in all, one over what the cases accept.
  const std::string long_path = "/" + std::string(1023, 'a');
  const Case cases[] = {
      {"usable",
       [](CardShell& s) { s.desk().set_current_wallpaper("/home/u/测试/sea.jpg"); },
       "/home/u/测试/sea.jpg",
       {"获取到当前壁纸路径: /home/u/测试/sea.jpg", "已保存当前壁纸路径用于后续还原"}},
      {"1024 bytes",
       [&](CardShell& s) { s.desk().set_current_wallpaper(long_path); },
       std::nullopt,
       {"无法获取当前壁纸路径"}},
      {"not a file",
       [](CardShell& s) { s.desk().set_current_wallpaper("https://example.com/a.png"); },
       std::nullopt,
       {"无法获取当前壁纸路径"}},
      {"not UTF-8",
       [](CardShell& s) { s.desk().set_current_wallpaper("/home/u/\xff.jpg"); },
       std::nullopt,
       {"无法获取当前壁纸路径"}},
      {"plain colour",
       [](CardShell& s) { ASSERT_TRUE(s.app().desktop().set_plain_wallpaper()); },
       std::nullopt,
       {"无法获取当前壁纸路径"}},
      {"our own image",
       [](CardShell& s) { s.desk().set_current_wallpaper((s.cache() / "paper1.png").string()); },
       std::nullopt,
       {}},
  };
  // Each case gets a fresh shell; building the manager reads the current wallpaper and decides
  // whether to save it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CardShell s;
    c.arrange(s);
    support::ConsoleCapture capture;
    wp::new_wallpaper_manager(s.app(), 0);
    auto saved = wp::wallpaper_state(s.app())->saved_wallpaper_path.get();
    EXPECT_EQ(*saved, c.saved);
    // The own-image case lists no lines, so its console output is not checked.
    if (!c.out.empty()) {
      EXPECT_EQ(capture.out_lines(), c.out);
    }
  }

  CardShell s;
  s.desk().set_current_wallpaper("/a.jpg");
  // The first manager saves /a.jpg; the later one does not replace it.
  wp::new_wallpaper_manager(s.app(), 0);
  s.desk().set_current_wallpaper("/b.jpg");
  wp::new_wallpaper_manager(s.app(), 0);
  EXPECT_EQ(*wp::wallpaper_state(s.app())->saved_wallpaper_path.get(), "/a.jpg");
  // A new app starts with nothing saved.
  CardShell fresh;
  // The saved path belongs to each app's state, so a new shell has none.
  EXPECT_EQ(*wp::wallpaper_state(fresh.app())->saved_wallpaper_path.get(), std::nullopt);
}

TEST(WallpaperRestore, SavedElseFirstCandidateElsePlainColour) {
  {
    CardShell s;
    const std::string sea = (s.folder / "sea.jpg").string();
    // The original has to exist as a file for the restore to choose it.
    std::ofstream(sea) << "x";
    s.desk().set_current_wallpaper(sea);
    wp::new_wallpaper_manager(s.app(), 0);
    s.desk().set_current_wallpaper("/tmp/other.png");
    EXPECT_TRUE(wp::restore_desktop_wallpaper(s.app()));
    EXPECT_EQ(s.desk().current_wallpaper(), sea);
    // A failing restore returns the desktop's text in the error.
    s.desk().fail_next("restore_wallpaper", "read-only");
    EXPECT_EQ(wp::restore_desktop_wallpaper(s.app()).error(), "Failed to set wallpaper: read-only");

    // The original deleted since: the desktop's default, with its line.
    std::filesystem::remove(sea);
    // The original is gone, so the restore must take the desktop default and print both lines in
    // order.
    s.desk().set_current_wallpaper("/tmp/other.png");
    s.desk().set_default_wallpaper("/usr/share/backgrounds/default.png");
    support::ConsoleCapture capture;
    EXPECT_TRUE(wp::restore_desktop_wallpaper(s.app()));
    EXPECT_EQ(s.desk().current_wallpaper(), "/usr/share/backgrounds/default.png");
    EXPECT_EQ(capture.out_lines(), (Lines{"恢复到原始壁纸: " + sea, "原始壁纸已不存在，恢复为桌面默认壁纸: " + sea}));
  }
  {
    // No saved path: the desktop's default, then the candidates in order.
    CardShell s;
    std::filesystem::create_directories(s.folder / "bg");
    for (const char* name : {"b.jpg", "a.jpg", "0.png"}) std::ofstream(s.folder / "bg" / name) << "x";
    // missing.jpg does not exist; the glob matches a.jpg and b.jpg but not 0.png.
    s.settings->default_candidates = {(s.folder / "missing.jpg").string(), (s.folder / "bg/*.jpg").string()};
    support::ConsoleCapture capture;
    EXPECT_TRUE(wp::restore_desktop_wallpaper(s.app()));
    // a.jpg is chosen over b.jpg, the first match by name.
    EXPECT_EQ(s.desk().current_wallpaper(), (s.folder / "bg" / "a.jpg").string());
    EXPECT_EQ(capture.out_lines()[0], "没有保存的原始壁纸路径，恢复到系统默认壁纸");
    std::ofstream(s.folder / "default.jpg") << "x";
    s.desk().set_default_wallpaper((s.folder / "default.jpg").string());
    // Once a desktop default exists it wins over the candidates.
    EXPECT_TRUE(wp::restore_desktop_wallpaper(s.app()));
    EXPECT_EQ(s.desk().current_wallpaper(), (s.folder / "default.jpg").string());
  }
  {
    // Nothing exists: a plain colour, success even when that fails.
    CardShell s;
    support::ConsoleCapture capture;
    // The fixture's only candidate never exists and no default is set, so a plain colour is
    // applied.
    EXPECT_TRUE(wp::restore_desktop_wallpaper(s.app()));
    EXPECT_TRUE(s.desk().plain_wallpaper());
    s.desk().fail_next("set_plain_wallpaper", "read-only");
    // A failing plain colour is printed and the restore still succeeds.
    EXPECT_TRUE(wp::restore_desktop_wallpaper(s.app()));
    EXPECT_EQ(capture.out_lines().back(), "设置纯色背景失败，但继续执行");
  }
}

// ---- downloads ------------------------------------------------------------------

TEST(WallpaperDownload, OnlyAPngFromAnAllowedAddressIsSaved) {
  CardShell s;
  // Mode 0 downloads the first image into the cache and sets it as the wallpaper.
  ASSERT_TRUE(s.open_command("0"));
  const auto target = s.cache() / "paper1.png";
  const std::string before = s.file(target);
  // Exactly the served 45 bytes.
  ASSERT_EQ(before, png_bytes('1'));
  EXPECT_EQ(s.desk().current_wallpaper(), target.string());
  ASSERT_TRUE(s.close_command());

  struct Case {
    const char* path;
    std::string error;
  };
  const Case cases[] = {
      {"/missing.png", "下载失败: HTTP 404"},
      {"/page.png", "获取字节失败: the answer is not a PNG image"},
      {"/noise.png", "获取字节失败: the PNG image does not start with its header"},
      {"/half.png", "获取字节失败: the PNG image is cut short"},
      {"/huge.png", "获取字节失败: the image is larger than 52428800 bytes"},
      {"/away.png",
       "下载失败: address not allowed: http://images.example.com/paper1.png (https only, http only to this machine)"},
  };
  // For each fault, the error text, the cached file, the absent card and the desktop's single
  // history entry from the first opening are all checked.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    s.settings->paper1_url = s.images->url(c.path);
    auto opened = s.open_command("0");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), c.error);
    EXPECT_EQ(s.file(target), before);
    EXPECT_FALSE(s.has(wp::kWallpaperLabel));
    EXPECT_EQ(s.desk().wallpaper_history().size(), 1u);
  }
  // A stalled body ends at the time limit.
  s.settings->paper1_url = s.images->url("/stalled.png");
  // A 1000 ms limit against the server's stall of up to 5 s; only the error's prefix is fixed.
  s.settings->limits.total_timeout = 1000ms;
  auto stalled = s.open_command("0");
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(stalled.error().starts_with("获取字节失败: ")) << stalled.error();
  EXPECT_EQ(s.file(target), before);

  // Where loopback is allowed, redirects on this machine are followed and
  // plain http elsewhere is refused.
  wp::WallpaperDownloadLimits local;
  local.allow_http_loopback = true;
  // The relative redirect stays on this machine and is followed to the second image.
  EXPECT_EQ(download_image(s.images->url("/hop.png"), local), png_bytes('2'));
  EXPECT_EQ(download_image("http://203.0.113.9/paper1.png", local).error(),
            "下载失败: address not allowed: http://203.0.113.9/paper1.png (https only, http only to this machine)");
  // A scheme other than http or https is refused before any download.
  EXPECT_TRUE(download_image("ftp://127.0.0.1/p.png", local).error().starts_with("下载失败: "));
}

// The program's own limits (every environment but the local one): plain http
// is refused whatever the host, loopback included, and nothing is asked of it.
TEST(WallpaperDownload, ProductionLimitsRefuseHttpToThisMachine) {
  // The server stands alone here; no shell is needed for a bare download.
  ImageServer images;
  const std::string port = std::to_string(images.port);
  const wp::WallpaperDownloadLimits production = wp::WallpaperSettings::defaults().limits;
  std::atomic<int> hits{0};
  // The logger counts every request the server answers, so a count of 0 shows that no request was
  // sent.
  images.server.set_logger([&](const httplib::Request&, const httplib::Response&) { ++hits; });
  // Covers localhost, IPv6 loopback, another loopback address and a remote host.
  for (const std::string& url : {"http://127.0.0.1:" + port + "/paper1.png", "http://localhost:" + port + "/paper1.png",
                                 "http://[::1]:" + port + "/paper1.png", "http://127.0.0.2:" + port + "/hop.png",
                                 std::string("http://203.0.113.9/paper1.png")}) {
    SCOPED_TRACE(url);
    // The production message lacks the loopback clause.
    EXPECT_EQ(download_image(url, production).error(), "下载失败: address not allowed: " + url + " (https only)");
  }
  EXPECT_EQ(hits.load(), 0);
}

TEST(WallpaperFile, FolderMadeAndFileReplacedWhole) {
  CardShell s;
  const auto target = s.cache() / "deep" / "paper1.png";
  ASSERT_TRUE(wp::save_wallpaper_file(target, "one"));
  // The first save made the missing deep folder; the second replaces the whole file.
  ASSERT_TRUE(wp::save_wallpaper_file(target, "two"));
  EXPECT_EQ(s.file(target), "two");
  std::size_t files = 0;
  for (auto& e : std::filesystem::directory_iterator(target.parent_path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);  // no temporary left behind
  std::filesystem::create_directories(s.folder / "blocked");
  std::ofstream(s.folder / "file") << "x";
  // A regular file where the folder should be makes the save fail instead of throwing.
  EXPECT_FALSE(wp::save_wallpaper_file(s.folder / "file" / "paper1.png", "x"));
}

// ---- opening -------------------------------------------------------------------

TEST(WallpaperOpen, CommandPathPlacesEmbedsAndShows) {
  CardShell s;
  support::ConsoleCapture capture;
  // Mode 1 on the default 1920x1080 desk.
  ASSERT_TRUE(s.open_command("1"));
  auto card = s.card();
  EXPECT_TRUE(card.visible && card.embedded && card.always_on_bottom && card.skip_taskbar);
  EXPECT_FALSE(card.decorations);
  EXPECT_EQ(card.position, (Pos{1253, 504}));
  EXPECT_EQ(card.url, "kerno://localhost/wallpaper");
  // Mode 1 sets the second image as the wallpaper.
  EXPECT_EQ(s.desk().current_wallpaper(), (s.cache() / "paper2.png").string());
  auto relay = s.desk().window(wp::kIntervalLabel);
  EXPECT_FALSE(relay.visible);
  EXPECT_EQ(relay.url, kEnvInterval);
  EXPECT_EQ(relay.title, "Interval Request");
  // The card shares the web process of the shell's own pages and draws
  // without the GPU compositor; the relay's remote page keeps a process of
  // its own and, never shown, draws without the compositor too.
  EXPECT_EQ(card.options.web_process_group, "local-pages");
  EXPECT_FALSE(card.options.hardware_acceleration);
  EXPECT_EQ(relay.options.web_process_group, "");
  EXPECT_FALSE(relay.options.hardware_acceleration);
  EXPECT_TRUE(s.shell->win().minimized);
  EXPECT_TRUE(*s.shell->state->is_minimized.get());
  // The command path neither registers the card nor files a report.
  EXPECT_FALSE(s.registered());
  EXPECT_TRUE(s.records().empty());
  const Lines out = capture.out_lines();
  // Each line must be somewhere in the output; their order is not checked.
  for (const char* line :
       {"打开壁纸", "Main窗口显示器信息: 位置=(0, 0), 尺寸=1920x1080", "设置wallpaper窗口位置: (1253, 504)",
        "Wallpaper窗口显示器信息: 位置=(0, 0), 尺寸=1920x1080", "Wallpaper窗口已显示"})
    EXPECT_NE(std::find(out.begin(), out.end(), line), out.end()) << line;

  // A second opening replaces the card: one card afterwards.
  ASSERT_TRUE(s.open_command("0"));
  // The old card was closed before the new one was built.
  EXPECT_EQ(s.cards(), 1);
  EXPECT_EQ(s.card().position, (Pos{739, 504}));
}

TEST(WallpaperOpen, RouterPathRegistersRecordsAndMinimises) {
  CardShell s;
  // The router path registers the card and files a success report.
  s.open_url("myapp://wallpaper?watchmode=1&mode=2");
  ASSERT_TRUE(s.has(wp::kWallpaperLabel));
  // The first "mode=" is inside watchmode: mode 1, the second image.
  EXPECT_EQ(s.desk().current_wallpaper(), (s.cache() / "paper2.png").string());
  EXPECT_TRUE(s.registered());
  EXPECT_TRUE(s.shell->win().minimized);
  EXPECT_EQ(
      s.records(),
      (Lines{
          R"({"type":3,"code":"pc_wallpaper_native_create_success","msg":"壁纸盯盘窗口创建成功, os=win, mode=1"})"}));

  // closeType=1: main stays, the flag is still set; one card.
  CardShell t;
  // The flag is cleared first, so the true below shows the opening set it.
  ASSERT_TRUE(t.shell->state->is_minimized.set(false));
  t.open_url("https://myapp.wallpaper/?mode=0&closeType=1");
  // closeType=1 leaves main unminimised.
  EXPECT_FALSE(t.shell->win().minimized);
  EXPECT_TRUE(*t.shell->state->is_minimized.get());
  t.open_url("myapp://wallpaper?mode=2");
  EXPECT_EQ(t.cards(), 1);
  EXPECT_TRUE(t.registered());
  // One report per router opening.
  EXPECT_EQ(t.records().size(), 2u);
}

TEST(WallpaperOpen, RouterPathWithoutModeOrRegistryBuildsNothing) {
  CardShell s;
  support::ConsoleCapture capture;
  // With no mode nothing is built, and two lines go to stderr.
  s.open_url("myapp://wallpaper?closeType=1");
  EXPECT_FALSE(s.has(wp::kWallpaperLabel) || s.has(wp::kIntervalLabel));
  EXPECT_FALSE(s.registered());
  EXPECT_TRUE(s.records().empty());
  EXPECT_EQ(capture.err_lines(), (Lines{"打开壁纸", "壁纸 URL 缺少 mode 参数: myapp://wallpaper?closeType=1"}));

  // A poisoned registry counts as absent: the card opens, nothing registers.
  s.shell->state->window_managers.poison_for_test();
  s.open_url("myapp://wallpaper?mode=2");
  EXPECT_TRUE(s.has(wp::kWallpaperLabel));
  s.shell->state->window_managers.clear_poison();
  // With the poison cleared, the registry still has no entry: none was made while it was poisoned.
  EXPECT_FALSE(s.registered());
}

TEST(WallpaperOpen, EachStepFailingInTurn) {
  struct Case {
    const char* name;
    std::function<void(CardShell&)> arrange;
    std::string mode;
    std::string error;
    bool relay_left, card_left;
  };
  // Builds an arrange step that makes one desktop operation fail on every call.
  auto fail_op = [](const char* op, const char* text) {
    return [op, text](CardShell& s) { s.desk().fail_always(op, text); };
  };
  // Cases follow the opening's order. relay_left and card_left show which windows already exist
  // when a step fails: up to the relay's build neither is left, and from the card onward both
  // stay, the card hidden.
  const Case cases[] = {
      {"download", [](CardShell& s) { s.settings->paper1_url = "http://127.0.0.1:1/paper1.png"; }, "0",
       "下载失败: ", false, false},
      {"status", [](CardShell& s) { s.settings->paper1_url = s.images->url("/missing.png"); }, "0",
       "下载失败: HTTP 404", false, false},
      {"signature", [](CardShell& s) { s.settings->paper1_url = s.images->url("/page.png"); }, "0",
       "获取字节失败: the answer is not a PNG image", false, false},
      {"folder", [](CardShell& s) { std::ofstream(s.folder / "data") << "x"; }, "0", "创建文件失败: ", false, false},
      {"save", [](CardShell& s) { std::filesystem::create_directories(s.cache() / "paper1.png" / "x"); }, "0",
       "写入文件失败: ", false, false},
      {"set", fail_op("set_wallpaper", "read-only"), "0", "Failed to set wallpaper: read-only", false, false},
      {"restore",
       [](CardShell& s) {
         // With a saved path, mode 2 reaches a restore of the saved wallpaper, which then fails.
         s.desk().set_current_wallpaper("/home/u/sea.jpg");
         wp::new_wallpaper_manager(s.app(), 0);
         s.desk().fail_always("restore_wallpaper", "read-only");
       },
       "2", "Failed to set wallpaper: read-only", false, false},
      {"interval address", [](CardShell&) {}, "2",
       "Invalid interval URL: https://evil.example is not the portal's interval page", false, false},
      {"interval build", fail_op("create_window", "no display"), "2", "Failed to create interval window: no display",
       false, false},
      {"card",
       [](CardShell& s) {
         // An old card that refuses to close is still there when the new one is built.
         kerno::WindowOptions o;
         o.label = wp::kWallpaperLabel;
         o.visible = false;
         o.on_window_event = [](kerno::Window&, const kerno::WindowEvent& e) {
           // Refusing the close keeps this hidden card in place, so building the new one meets an
           // existing label.
           if (e.kind == kerno::WindowEvent::Kind::CloseRequested) e.prevent_close();
         };
         ASSERT_TRUE(s.app().create_window(o));
       },
       "2", "Window already exists", true, true},
      {"placement", fail_op("set_position", "refused"), "2", "Failed to set position: refused", true, true},
      {"minimise", fail_op("minimize", "refused"), "2", "Failed to minimize main window: refused", true, true},
      {"embed", fail_op("embed_in_desktop", "no desktop layer"), "2",
       "Failed to set always on bottom: no desktop layer", true, true},
      {"show", fail_op("show", "refused"), "2", "Failed to show wallpaper window: refused", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CardShell s;
    c.arrange(s);
    // Only this case passes a foreign interval address.
    const std::string interval =
        std::string(c.name) == "interval address" ? "https://evil.example/interval" : kEnvInterval;
    auto opened = s.open_command(c.mode, interval);
    s.desk().clear_failures();
    ASSERT_FALSE(opened);
    // A trailing ": " marks errors whose rest comes from the platform, so only the prefix is
    // compared.
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(opened.error().starts_with(c.error)) << opened.error();
    } else {
      EXPECT_EQ(opened.error(), c.error);
    }
    EXPECT_EQ(s.has(wp::kIntervalLabel), c.relay_left);
    EXPECT_EQ(s.has(wp::kWallpaperLabel), c.card_left);
    // A card left behind must still be hidden.
    if (c.card_left) {
      EXPECT_FALSE(s.card().visible);
    }
  }
  {
    // No main: the hidden card stays.
    CardShell s({}, false);
    // Without main the opening fails after the card is built, and the hidden card stays.
    auto opened = s.open_command("2");
    EXPECT_EQ(opened.error(), "无法找到main窗口");
    EXPECT_TRUE(s.has(wp::kWallpaperLabel) && !s.card().visible);
  }
  {
    // The router path: a failure record, nothing registered.
    CardShell s;
    s.desk().fail_always("embed_in_desktop", "no desktop layer");
    support::ConsoleCapture capture;
    s.open_url("myapp://wallpaper?mode=2");
    EXPECT_FALSE(s.registered());
    // The router path files a type 1 report carrying the failing step's error.
    EXPECT_EQ(
        s.records(),
        (Lines{
            R"({"type":1,"code":"pc_wallpaper_native_create_error","msg":"壁纸盯盘窗口创建失败, os=win, error=Failed to set always on bottom: no desktop layer"})"}));
    // The same error is printed last on stderr.
    EXPECT_EQ(capture.err_lines().back(),
              "Failed to open wallpaper with manager: Failed to set always on bottom: no desktop layer");
  }
}

TEST(WallpaperOpen, IntervalAddressesTheCommandAccepts) {
  const std::pair<const char*, bool> cases[] = {
      {"https://gold.qelt.com/release/keltwin/interval?x=1", true},  // the environment's origin
      {"https://pre-gold.qelt.com/interval", true},                  // a scope's https host
      {"http://pre-gold.qelt.com/interval", false},
      {"https://evil.example/interval", false},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"not a url", false},
  };
  for (auto [url, ok] : cases) {
    // The check compares each address with the environment's interval address.
    auto checked = wp::checked_interval_url(url, kEnvInterval);
    EXPECT_EQ(static_cast<bool>(checked), ok) << url;
    if (!checked) {
      EXPECT_TRUE(checked.error().starts_with("Invalid interval URL: ")) << checked.error();
    }
  }
  // An http localhost address passes when the environment's address has the same origin.
  EXPECT_TRUE(wp::checked_interval_url("http://localhost:5180/release/keltwin/interval",
                                       "http://localhost:5180/release/keltwin/interval?debugger=1"));
}

// ---- closing ---------------------------------------------------------------------

TEST(WallpaperClose, PausesOnVirtualTime) {
  CardShell s;
  s.open_url("myapp://wallpaper?mode=2");
  ASSERT_TRUE(s.registered());
  auto card = *s.app().window(wp::kWallpaperLabel);
  auto requests = std::make_shared<std::atomic<int>>(0);
  // Refusing the close keeps the card and counts each request.
  card.on_window_event([requests](kerno::Window&, const kerno::WindowEvent& e) {
    if (e.kind == kerno::WindowEvent::Kind::CloseRequested) {
      ++*requests;
      e.prevent_close();
    }
  });
  auto done = std::make_shared<std::optional<kerno::Status>>();
  // The close runs as a task so the desktop's virtual time can be advanced around its pauses.
  s.app().spawn("close", [&s, done] { *done = wp::close_wallpaper_with_manager(s.app()); });
  s.desk().settle();
  EXPECT_EQ(*requests, 1);
  // Timeline: one close request at once, then 100 ms before checking the relay.
  s.desk().advance(99ms);
  EXPECT_TRUE(s.has(wp::kIntervalLabel));
  // At 100 ms the relay is still there, so the close waits 500 ms more.
  s.desk().advance(1ms);  // the check: still there, 500 ms more
  s.desk().advance(499ms);
  EXPECT_TRUE(s.has(wp::kIntervalLabel));
  s.desk().advance(1ms);
  // At 600 ms the relay is gone.
  EXPECT_FALSE(s.has(wp::kIntervalLabel));
  s.shell->settle_after(700ms);
  ASSERT_TRUE(*done && **done);
  // The card's refusal is not met with a second request.
  EXPECT_EQ(*requests, 1);  // never closed a second time
  EXPECT_TRUE(s.has(wp::kWallpaperLabel));
  // The registry entry is gone although the card stayed.
  EXPECT_FALSE(s.registered());
}

TEST(WallpaperClose, RouterAndOpeningPauses) {
  CardShell s;
  ASSERT_TRUE(s.open_command("2"));
  // The router closes the relay and waits 200 ms before it goes on.
  s.app().spawn("router", [&s] { wp::handle_wallpaper_url(s.app(), "myapp://wallpaper?mode=2", kEnvInterval); });
  s.desk().settle();
  // The card's close takes 100 ms, then the router waits 200 ms, so the relay returns at 300 ms.
  s.desk().advance(100ms);  // the card's close pauses
  s.desk().advance(199ms);
  EXPECT_FALSE(s.has(wp::kIntervalLabel));
  EXPECT_FALSE(s.has(wp::kWallpaperLabel));
  s.desk().advance(1ms);
  EXPECT_TRUE(s.has(wp::kIntervalLabel));
  s.shell->settle_after(1000ms);
  ASSERT_TRUE(s.registered());

  // The opening closes an existing relay and waits 100 ms.
  s.app().spawn("command", [&s] { wp::open_wallpaper_with_manager(s.app(), "2", kEnvInterval, [](kerno::Status) {}); });
  s.desk().settle();
  // Here 100 ms of closing the old card plus a 100 ms wait: the relay returns at 200 ms.
  s.desk().advance(100ms);  // its own close of the old card
  s.desk().advance(99ms);
  EXPECT_FALSE(s.has(wp::kIntervalLabel));
  s.desk().advance(1ms);
  EXPECT_TRUE(s.has(wp::kIntervalLabel));
  s.shell->settle_after(1000ms);
}

TEST(WallpaperClose, RegisteredClosesBothFreshLeavesTheRelay) {
  CardShell s;
  s.open_url("myapp://wallpaper?mode=2");
  support::ConsoleCapture capture;
  // The registered card's close takes both windows and runs the page function in main.
  ASSERT_TRUE(s.close_command());
  EXPECT_FALSE(s.has(wp::kWallpaperLabel) || s.has(wp::kIntervalLabel));
  EXPECT_EQ(capture.out_lines().back(), "壁纸窗口管理器已从注册表中移除");
  EXPECT_EQ(s.shell->win().scripts.back(), "window.clearWallpaperParams && window.clearWallpaperParams()");

  ASSERT_TRUE(s.open_command("2"));
  // A command-opened card closes alone and the relay stays.
  ASSERT_TRUE(s.close_command());
  EXPECT_FALSE(s.has(wp::kWallpaperLabel));
  EXPECT_TRUE(s.has(wp::kIntervalLabel));

  // No card: null, and the page function is still called.
  const auto scripts = s.shell->win().scripts.size();
  ASSERT_TRUE(s.close_command());
  // With no card the close still succeeds and still runs the page function once.
  EXPECT_EQ(s.shell->win().scripts.size(), scripts + 1);

  // A failing close is answered; the entry is already gone.
  s.open_url("myapp://wallpaper?mode=2");
  s.desk().fail_always("request_close", "busy");
  // The close fails after the registry entry is removed, so the card is no longer registered.
  auto closed = s.close_command();
  s.desk().clear_failures();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), "Failed to close wallpaper window: busy");
  EXPECT_FALSE(s.registered());
  EXPECT_TRUE(s.has(wp::kIntervalLabel));
}

// ---- the relay -------------------------------------------------------------------

TEST(WallpaperRelay, PayloadOfIntervalDataAddresses) {
  // The data value is not decoded; a missing data key gives JSON null; lowercase "intervaldata" in
  // the custom scheme or another host gives no payload.
  const std::pair<const char*, std::optional<kerno::json>> cases[] = {
      {"myapp://intervalData?data=abc&x=1", kerno::json("abc")},
      {"myapp://intervalData?data=%7B%22a%22%3A1%7D", kerno::json("%7B%22a%22%3A1%7D")},
      {"myapp://intervalData", kerno::json(nullptr)},
      {"myapp://intervalData?x=1", kerno::json(nullptr)},
      {"https://myapp.intervaldata.example/?data=1", kerno::json("1")},
      {"https://MYAPP.intervaldata/?data=2", kerno::json("2")},  // the host is compared as serialised
      {"myapp://intervaldata?data=1", std::nullopt},
      {"https://example.com/?data=1", std::nullopt},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(wp::interval_payload(url), want) << url;
}

// The cheap classification agrees with the payload's full parse.
TEST(WallpaperRelay, ClassifiedByThePartBeforeTheQuery) {
  const char* cases[] = {
      "myapp://intervalData?data=abc&x=1",
      "myapp://intervalData",
      "myapp://intervalData#data=1",
      "https://MYAPP.intervaldata/?data=2",
      "https://myapp.intervaldata.example/?data=1",
      "  myapp://intervalData?data=1",
      "myapp://intervalData\t?data=1",
      "myapp://intervalData   ?data=1",
      "https://myapp.intervaldata  ?data=1",
      "myapp://intervalDat?a=1",
      "myapp://interval?Data",
      "myapp://intervaldata?data=1",
      "https://example.com/?data=1",
      "myapp://intervalData%?data=1",
      "not a url?myapp://intervalData",
  };
  // Every case, whitespace, fragment and stray percent sign included, must be classified as the
  // payload parse decides.
  for (const char* url : cases) EXPECT_EQ(wp::is_interval_address(url), wp::interval_payload(url).has_value()) << url;
}

// An address over the limit is refused with its line and relays nothing,
// already at the navigation's decision: its request never leaves, so the
// engine neither loads it nor asks the scheme handler. Up to the limit the
// messages reach the card in order, emitted by a task rather than inside
// the navigation.
TEST(WallpaperRelay, LongAddressesAreRefusedTheOthersFollowInOrder) {
  CardShell s;
  ASSERT_TRUE(s.open_command("2"));
  // The card's page listens for interval_msg sent from the relay's label.
  s.desk().page_listen(wp::kWallpaperLabel, "interval_msg", std::string(wp::kIntervalLabel));
  WarningCapture warnings;
  const std::string head = "myapp://intervalData?data=";
  // An address exactly size bytes long, the head included.
  const auto address = [&](std::size_t size, char fill) { return head + std::string(size - head.size(), fill); };
  const std::size_t limit = wp::kIntervalAddressLimit;
  // 2 MiB.
  ASSERT_EQ(limit, 2097152u);

  struct Case {
    std::size_t size;
    bool relayed;
  };
  // Exactly at the limit is relayed, one byte over is refused, far over is refused, and the
  // smallest address with one data byte is relayed.
  const Case cases[] = {{limit, true}, {limit + 1, false}, {18'900'000, false}, {head.size() + 1, true}};
  for (const auto& c : cases) {
    warnings.clear();
    const auto before = s.desk().page_received(wp::kWallpaperLabel).size();
    const auto requests = s.desk().window(wp::kIntervalLabel).requests.size();
    // user_navigate returns false when the navigation is blocked, for relayed and refused
    // addresses alike.
    EXPECT_FALSE(s.desk().user_navigate(wp::kIntervalLabel, address(c.size, 'a'))) << c.size;
    // Only a relayed address adds a request, so a refused one never reaches the engine.
    EXPECT_EQ(s.desk().window(wp::kIntervalLabel).requests.size(), requests + (c.relayed ? 1 : 0)) << c.size;
    // Nothing arrives before settle: the emit runs in a task after the navigation.
    EXPECT_EQ(s.desk().page_received(wp::kWallpaperLabel).size(), before) << "emitted inside the navigation";
    s.desk().settle();
    const auto got = s.desk().page_received(wp::kWallpaperLabel);
    ASSERT_EQ(got.size(), before + (c.relayed ? 1 : 0)) << c.size;
    if (c.relayed) {
      // The payload is the data after the head: size minus head.size() bytes.
      EXPECT_EQ(got.back().event.payload.get<std::string>().size(), c.size - head.size());
      EXPECT_TRUE(warnings.lines().empty());
    } else {
      EXPECT_EQ(warnings.lines(),
                (Lines{fmt::format("interval-window 的地址过长（{} 字节，上限 2097152 字节），已拒绝", c.size)}));
    }
  }

  // Three messages in one turn of the main loop arrive in their order.
  const auto before = s.desk().page_received(wp::kWallpaperLabel).size();
  // Three navigations in one turn, settled once below.
  for (const char* data : {"1", "2", "3"}) EXPECT_FALSE(s.desk().user_navigate(wp::kIntervalLabel, head + data));
  s.desk().settle();
  const auto got = s.desk().page_received(wp::kWallpaperLabel);
  ASSERT_EQ(got.size(), before + 3);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(got[before + i].event.payload, std::to_string(i + 1));
}

TEST(WallpaperRelay, TheRelaysDocumentReachesTheCard) {
  CardShell s;
  ASSERT_TRUE(s.open_command("2"));
  s.desk().page_listen(wp::kWallpaperLabel, "interval_msg", std::string(wp::kIntervalLabel));
  EXPECT_FALSE(s.desk().user_navigate(wp::kIntervalLabel, "myapp://intervalData?data=abc&x=1"));
  EXPECT_FALSE(s.desk().user_navigate(wp::kIntervalLabel, "myapp://intervalData"));
  // Lowercase "intervaldata" is not an interval address, so that navigation goes ahead.
  EXPECT_TRUE(s.desk().user_navigate(wp::kIntervalLabel, "myapp://intervaldata?data=zz"));
  s.desk().settle();
  auto got = s.desk().page_received(wp::kWallpaperLabel);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].event.payload, "abc");
  EXPECT_EQ(got[0].event.source, std::optional<std::string>(wp::kIntervalLabel));
  // A missing data key arrives as null.
  EXPECT_EQ(got[1].event.payload, nullptr);

  // A document of another origin in the relay window sends nothing.
  ASSERT_TRUE(s.desk().user_navigate(wp::kIntervalLabel, "https://evil.example/"));
  support::ConsoleCapture capture;
  // Still blocked, but nothing is relayed, and one line goes to stderr.
  EXPECT_FALSE(s.desk().user_navigate(wp::kIntervalLabel, "myapp://intervalData?data=forged"));
  s.desk().settle();
  EXPECT_EQ(s.desk().page_received(wp::kWallpaperLabel).size(), 2u);
  EXPECT_EQ(capture.err_lines().size(), 1u);

  // An emit the shell refuses is printed; the navigation stays blocked.
  ASSERT_TRUE(s.desk().user_navigate(wp::kIntervalLabel, kEnvInterval));
  s.desk().fail_next("deliver_event", "gone", 10);
  // The refused delivery is printed and the navigation stays blocked.
  EXPECT_FALSE(s.desk().user_navigate(wp::kIntervalLabel, "myapp://intervalData?data=1"));
  s.desk().clear_failures();
}

// A crashed card or relay page comes back on the window's own address, not
// on wherever its page had gone.
TEST(WallpaperRecovery, CardAndRelayReloadTheirOwnAddresses) {
  CardShell s;
  ASSERT_TRUE(s.open_command("1"));
  for (const auto& [label, own] :
       {std::pair<std::string, std::string>{wp::kWallpaperLabel, "kerno://localhost/wallpaper"},
        {wp::kIntervalLabel, kEnvInterval}}) {
    SCOPED_TRACE(label);
    // Each window first navigates away, then loses its web process.
    s.desk().user_navigate(label, "https://gold.qelt.com/elsewhere");
    s.desk().end_web_process(label);
    s.shell->settle_after(1ms);
    // The reload uses the window's own address, not the page it had moved to.
    EXPECT_EQ(s.desk().window(label).url, own);
  }
}

}  // namespace
}  // namespace wmtest
