// Reading an openWebWindow query into window options, and the query readers.
#include <cmath>
#include <functional>

#include "fixture.hpp"
#include "web_window/query.hpp"

namespace {

using namespace wwtest;

TEST(QueryReaders, RawDecodedFlagsAndNumbers) {
  // The first occurrence at the start or after "&"; a key that merely ends another is no match.
  EXPECT_EQ(ww::query_param_raw("url=a&url=b", "url"), "a");
  EXPECT_EQ(ww::query_param_raw("xurl=a&url=b", "url"), "b");
  EXPECT_EQ(ww::query_param_raw("xurl=a", "url"), std::nullopt);
  // Raw reading returns an empty value as present, while the decoded reader below treats an empty
  // value as absent.
  EXPECT_EQ(ww::query_param_raw("a=1&url=", "url"), "");
  EXPECT_EQ(ww::query_param("url=", "url"), std::nullopt);
  EXPECT_EQ(ww::query_param("url=%FF", "url"), std::nullopt);  // not UTF-8
  // "+" is kept as a plus sign and only percent escapes are decoded, so "a+b%20c" becomes "a+b c".
  EXPECT_EQ(ww::query_param("t=a+b%20c", "t"), "a+b c");
  // A flag is true only for "1" here, false for another value such as "yes", and absent when the
  // key is missing.
  EXPECT_EQ(ww::query_flag("x=1", "x"), true);
  EXPECT_EQ(ww::query_flag("x=yes", "x"), false);
  EXPECT_EQ(ww::query_flag("y=1", "x"), std::nullopt);

  // Accepted forms: an optional sign, digits with a dot on either side, and an exponent. Refused
  // forms: infinities, NaN, values that overflow (1e400), hex, surrounding spaces, a bare
  // exponent, a bare sign, a comma and a doubled sign.
  const std::pair<const char*, std::optional<double>> numbers[] = {
      {"800", 800},
      {"8e2", 800},
      {"+800", 800},
      {"-1", -1},
      {"0.5", 0.5},
      {".5", 0.5},
      {"5.", 5},
      {"1E-1", 0.1},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"1e400", std::nullopt},
      {"0x10", std::nullopt},
      {" 800", std::nullopt},
      {"800 ", std::nullopt},
      {"8e", std::nullopt},
      {"+", std::nullopt},
      {"1,5", std::nullopt},
      {"--1", std::nullopt},
  };
  for (auto [text, want] : numbers) EXPECT_EQ(ww::parse_decimal(text), want) << "'" << text << "'";
}

// One row: a query and a check run on the options it parses to.
struct OptionsCase {
  const char* query;
  std::function<void(const ww::WebWindowOptions&)> check;
};

TEST(ParseWebWindowOptions, SizeModesAndFlags) {
  using ww::AspectRatioSize, ww::PixelsSize, ww::ScreenRatioSize, ww::MainLeft, ww::CenterMain, ww::CenterMonitor;
  // std::get throws if the size is not a screen-ratio one, which fails the row with a clear
  // exception.
  auto screen = [](const ww::WebWindowOptions& o) { return std::get<ScreenRatioSize>(o.size); };
  const OptionsCase cases[] = {
      {"url=https%3A%2F%2Fa.example%2Fp%3Fq%3D1",
       [&](const ww::WebWindowOptions& o) {
         EXPECT_EQ(o.url, "https://a.example/p?q=1");
         EXPECT_EQ(o.label, "web-window");
         // With no size given, both sides default to 0.8 of the screen.
         EXPECT_EQ(screen(o).width_share, 0.8);
         EXPECT_EQ(screen(o).height_share, 0.8);
         EXPECT_TRUE(std::holds_alternative<CenterMonitor>(o.placement));
         // Default minimum for screen-ratio windows; the aspect row below gets 720 x 480 instead,
         // i.e. 1.5 × 480 by 480.
         EXPECT_EQ(o.min_size, (kerno::LogicalSize{400, 300}));
         // Without singleton, an existing window of the same label is rebuilt.
         EXPECT_TRUE(o.recreate);
         EXPECT_TRUE(o.maximizable);
         EXPECT_FALSE(o.resizable || o.fixed_size || o.remember_state || o.child_of_main || o.subpage_overlay);
         EXPECT_TRUE(o.init_scripts.empty());
       }},
      {"url=https://a.example/&aspectRatio=1.5",
       [](const ww::WebWindowOptions& o) {
         EXPECT_EQ(std::get<AspectRatioSize>(o.size).ratio, 1.5);
         // The aspect-ratio mode defaults to left-of-main placement with a 12 offset.
         EXPECT_EQ(std::get<MainLeft>(o.placement).offset, 12.0);
         EXPECT_EQ(o.aspect_lock, 1.5);
         EXPECT_EQ(o.min_size, (kerno::LogicalSize{720, 480}));
         EXPECT_TRUE(o.resizable);
         EXPECT_FALSE(o.maximizable);
       }},
      // Both bounds excluded; the pixel mode applies next.
      {"url=https://a.example/&aspectRatio=10&widthPx=800&heightPx=600",
       [](const ww::WebWindowOptions& o) {
         // Because the ratio 10 is refused, the pixel sizes are read next.
         auto px = std::get<PixelsSize>(o.size);
         EXPECT_EQ(px.width, 800);
         EXPECT_EQ(px.height, 600);
         EXPECT_TRUE(std::holds_alternative<CenterMain>(o.placement));
         // Pixel windows are fixed in size unless resizable=1 is given.
         EXPECT_TRUE(o.fixed_size);
         EXPECT_FALSE(o.aspect_lock);
       }},
      {"url=https://a.example/&aspectRatio=0.1",
       [&](const ww::WebWindowOptions& o) { EXPECT_TRUE(std::holds_alternative<ScreenRatioSize>(o.size)); }},
      {"url=https://a.example/&widthPx=800",
       [&](const ww::WebWindowOptions& o) { EXPECT_EQ(screen(o).width_share, 0.8); }},
      {"url=https://a.example/&screenRatio=2",
       [&](const ww::WebWindowOptions& o) { EXPECT_EQ(screen(o).width_share, 1.0); }},
      {"url=https://a.example/&screenRatio=abc",
       [&](const ww::WebWindowOptions& o) { EXPECT_EQ(screen(o).height_share, 0.8); }},
      {"url=https://a.example/&screenRatio=0.6&width=0.5",
       [&](const ww::WebWindowOptions& o) {
         // An explicit width share overrides screenRatio for that side only; the height keeps 0.6.
         EXPECT_EQ(screen(o).width_share, 0.5);
         EXPECT_EQ(screen(o).height_share, 0.6);
       }},
      {"url=https://a.example/&screenRatio=0.01&height=inf",
       [&](const ww::WebWindowOptions& o) {
         // 0.01 is raised to the 0.1 floor, and the height, given no usable number, takes the same
         // share.
         EXPECT_EQ(screen(o).width_share, 0.1);
         EXPECT_EQ(screen(o).height_share, 0.1);  // inf is no number: the share
       }},
      {"url=https://a.example/&widthPx=800&heightPx=600&resizable=yes",
       [](const ww::WebWindowOptions& o) {
         // "yes" is not a true flag, so the pixel window stays fixed.
         EXPECT_FALSE(o.resizable);
         EXPECT_TRUE(o.fixed_size);
       }},
      {"url=https://a.example/&widthPx=800&heightPx=600&resizable=1",
       [](const ww::WebWindowOptions& o) {
         EXPECT_TRUE(o.resizable);
         EXPECT_FALSE(o.fixed_size);
       }},
      {"url=https://a.example/&aspectRatio=2&lockAspect=0&maximizable=true",
       [](const ww::WebWindowOptions& o) {
         // lockAspect=0 drops the lock, and maximizable=true overrides the aspect mode's default
         // of false.
         EXPECT_FALSE(o.aspect_lock);
         EXPECT_TRUE(o.maximizable);
       }},
      {"url=https://a.example/&aspectRatio=2&lockAspect=no",
       [](const ww::WebWindowOptions& o) { EXPECT_EQ(o.aspect_lock, 2.0); }},
      {"url=https://a.example/&minWidth=1300",
       [](const ww::WebWindowOptions& o) { EXPECT_EQ(o.min_size, (kerno::LogicalSize{1300, 300})); }},
      {"url=https://a.example/&widthPx=8&heightPx=6&minHeight=50&minWidth=-1",
       [](const ww::WebWindowOptions& o) { EXPECT_EQ(o.min_size, (kerno::LogicalSize{0, 50})); }},
      {"url=https://a.example/&minWidth=0x10&minHeight=nan",
       [](const ww::WebWindowOptions& o) { EXPECT_EQ(o.min_size, (kerno::LogicalSize{400, 300})); }},
      {"url=https://a.example/&position=centerMain&offset=40",
       [](const ww::WebWindowOptions& o) { EXPECT_TRUE(std::holds_alternative<CenterMain>(o.placement)); }},
      {"url=https://a.example/&position=mainLeft&offset=-7.5",
       [](const ww::WebWindowOptions& o) { EXPECT_EQ(std::get<MainLeft>(o.placement).offset, -7.5); }},
      {"url=https://a.example/&position=mainLeft&offset=1e400",
       [](const ww::WebWindowOptions& o) { EXPECT_EQ(std::get<MainLeft>(o.placement).offset, 12.0); }},
      {"url=https://a.example/&widthPx=8&heightPx=6&offset=3",
       [](const ww::WebWindowOptions& o) { EXPECT_TRUE(std::holds_alternative<CenterMain>(o.placement)); }},
      {"url=https://a.example/&singleton=true&remember=1&childOfMain=true&subpageOverlay=1",
       [](const ww::WebWindowOptions& o) {
         // singleton=true turns off rebuilding an existing window.
         EXPECT_FALSE(o.recreate);
         EXPECT_TRUE(o.remember_state && o.child_of_main && o.subpage_overlay);
       }},
      {"url=https://a.example/&singleton=yes&remember=True",
       [](const ww::WebWindowOptions& o) {
         // Flags are case-sensitive and "yes" is not one, so both defaults stay.
         EXPECT_TRUE(o.recreate);
         EXPECT_FALSE(o.remember_state);
       }},
      {"url=https://a.example/&name=&title=T%20x",
       [](const ww::WebWindowOptions& o) {
         // An empty name keeps the default label, and the title is percent-decoded.
         EXPECT_EQ(o.label, "web-window");
         EXPECT_EQ(o.title, "T x");
       }},
      {"url=https://a.example/&name=a_b-1", [](const ww::WebWindowOptions& o) { EXPECT_EQ(o.label, "a_b-1"); }},
      {"url=https://a.example/&name=web-window",
       [](const ww::WebWindowOptions& o) { EXPECT_EQ(o.label, "web-window"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    support::ConsoleCapture quiet;
    // A non-empty adapter address is passed here, unlike the helper in the open tests.
    auto o = ww::parse_web_window_options(c.query, "https://static.example/adapter.js");
    ASSERT_TRUE(o);
    c.check(*o);
  }
}

TEST(ParseWebWindowOptions, MissingUrlAndRefusedNames) {
  // One character over the 64-character limit checked at the end.
  const std::string long_name(65, 'a');
  // Rows with no line lack a usable url: no options come back and no name is reported as refused.
  // Refused names include reserved labels, names with path pieces once decoded, and non-ASCII
  // names.
  const std::pair<std::string, const char*> cases[] = {
      {"title=x", nullptr},
      {"url=", nullptr},
      {"url=%C3%28", nullptr},
      {"url=https://a.example/&name=" + long_name,
       "[web_window] 窗口名不可用: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
      {"url=https://a.example/&name=main", "[web_window] 窗口名不可用: main"},
      {"url=https://a.example/&name=news-window", "[web_window] 窗口名不可用: news-window"},
      {"url=https://a.example/&name=../x", "[web_window] 窗口名不可用: ../x"},
      {"url=https://a.example/&name=..%2F..%2F.config%2Fautostart%2Fx",
       "[web_window] 窗口名不可用: ../../.config/autostart/x"},
      {"url=https://a.example/&name=%E7%AA%97%E5%8F%A3", "[web_window] 窗口名不可用: 窗口"},
  };
  for (const auto& [query, line] : cases) {
    SCOPED_TRACE(query);
    support::ConsoleCapture capture;
    // The reader reports both the options and whether a refused name caused their absence.
    auto parsed = ww::read_web_window_query(query, "");
    EXPECT_FALSE(parsed.options);
    EXPECT_EQ(parsed.refused_name, line != nullptr);
    if (line) {
      // The one stderr line names the decoded name.
      EXPECT_EQ(capture.err_lines(), std::vector<std::string>{line});
    }
  }
  // 64 characters are still a name.
  support::ConsoleCapture quiet;
  auto o = ww::parse_web_window_options("url=https://a.example/&name=" + std::string(64, 'b'), "");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->label, std::string(64, 'b'));
}

TEST(ParseWebWindowOptions, ScriptsInOrderAndTheirLines) {
  support::ConsoleCapture capture;
  auto o = ww::parse_web_window_options(
      "url=https%3A%2F%2Fa.example%2Fhome&navBar=true&navTitle=%3Cb%3ET&inject=%20ferrow%20,,nope,ferrow"
      "&hideSelectors=.ad%2C%20%23top%20%20%2C%20div%3Ahas(p)&position=left",
      "https://static.example/adapter.js");
  ASSERT_TRUE(o);
  ASSERT_EQ(o->init_scripts.size(), 4u);  // bar, loader, loader, hiding style
  // The nav bar gets the decoded nav title and the decoded address.
  EXPECT_EQ(o->init_scripts[0], ww::standard_nav_bar_script("<b>T", "https://a.example/home"));
  // The inject list is trimmed, and empty pieces are skipped. The unknown "nope" is logged and
  // skipped, while the repeated "ferrow" yields a second, identical loader.
  EXPECT_EQ(o->init_scripts[1], *ww::build_adapter_loader_script("ferrow", "https://static.example/adapter.js"));
  EXPECT_EQ(o->init_scripts[2], o->init_scripts[1]);
  // Selectors are split on commas and trimmed; each becomes its own display:none rule, and the
  // rules are joined by a line feed.
  EXPECT_NE(o->init_scripts[3].find(R"(".ad { display: none !important; }\n#top { display: none !important; }")"),
            std::string::npos)
      << o->init_scripts[3];
  // A selector containing "has(" is dropped entirely.
  EXPECT_EQ(o->init_scripts[3].find("has("), std::string::npos);
  EXPECT_TRUE(contains(capture.out_lines(), "[web_window] 未知内置注入脚本 key: nope，已忽略"));
  // An unknown position is logged, and the mode's default is kept; for this screen-ratio window
  // that is the monitor centre.
  EXPECT_TRUE(contains(capture.out_lines(), "[web_window] 未知 position 参数: left，使用模式默认定位"));
  EXPECT_TRUE(std::holds_alternative<ww::CenterMonitor>(o->placement));

  // Only dropped pieces: no script.
  auto none = ww::parse_web_window_options("url=https://a.example/&hideSelectors=a%7Bb%7D%2C%20%2C", "");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->init_scripts.empty());
}

TEST(CheckChildUrl, HttpAndHttpsOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://a.example/x", nullptr},
      {"HTTPS://X", nullptr},
      {"http://127.0.0.1:8080/", nullptr},
      {"javascript:alert(1)", "无效的 URL: javascript 地址不在子窗口打开"},
      {"file:///etc/passwd", "无效的 URL: file 地址不在子窗口打开"},
      {"data:text/html,<b>x</b>", "无效的 URL: data 地址不在子窗口打开"},
      {"kerno://localhost/", "无效的 URL: kerno 地址不在子窗口打开"},
      {"myapp://main", "无效的 URL: myapp 地址不在子窗口打开"},
      {"relative/page", "无效的 URL: relative URL without a base"},
  };
  for (auto [url, error] : cases) {
    auto got = ww::check_child_url(url);
    EXPECT_EQ(got.has_value(), error == nullptr) << url;
    // The error text is compared only when one is both expected and returned; the line above
    // already catches a mismatch in success.
    if (error && !got) {
      EXPECT_EQ(got.error(), error);
    }
  }
}

}  // namespace
