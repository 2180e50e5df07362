// The news, assistant and popup windows: what each address asks for, on the
// simulated desktop; and the overlay target rule.
#include <algorithm>

#include "ferrow_window/ferrow_window.hpp"
#include "fixture.hpp"
#include "news_window/news_window.hpp"
#include "popup_window/popup_window.hpp"
#include "support/json.hpp"
#include "web_window/page_scripts.hpp"

namespace {

using namespace wwtest;
namespace news = marovia::news_window;
namespace ferrow = marovia::ferrow_window;
namespace popup = marovia::popup_window;

// Routes an address through a check and lets its task run out.
template <class Check>
bool route(Shell& shell, Check check, const std::string& address) {
  // Returns whether the check took the address. Thirty 50 ms steps give the task 1.5 simulated
  // seconds to open its window.
  bool taken = check(address, shell.app);
  shell.desk->settle();
  for (int i = 0; i < 30; ++i) shell.desk->advance(50ms);
  return taken;
}

TEST(NewsWindow, FixedSizeCentredOnMainWithItsUserAgent) {
  struct Case {
    std::string query;
    kerno::PhysicalSize size;
  };
  // A width or height that is not a positive number falls back to 400 or 800, and 640.5 becomes
  // 641.
  const Case cases[] = {
      {"url=https%3A%2F%2Fnews.example%2Fa&title=N", {400, 800}},
      {"url=https%3A%2F%2Fnews.example%2Fa&width=abc&height=900", {400, 900}},
      {"url=https%3A%2F%2Fnews.example%2Fa&width=-5&height=0", {400, 800}},
      {"url=https%3A%2F%2Fnews.example%2Fa&width=640.5&height=nan", {641, 800}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Shell shell;
    // Main is 1600 x 880 logical at (100, 100), the frame the news window is centred on.
    shell.main(1600, 880, kerno::LogicalPosition{100, 100});
    support::ConsoleCapture capture;
    ASSERT_TRUE(route(shell, news::intercept_open_news_window, "myapp://openWindowNews?" + c.query));
    auto w = shell.win("news-window");
    EXPECT_EQ(w.size, c.size);
    EXPECT_EQ(w.options.user_agent, "qelt-app");
    EXPECT_FALSE(w.options.resizable);
    // Equal minimum and maximum pin the window to its size.
    EXPECT_EQ(w.min_size, w.max_size);  // pinned
    // Main's outer size is 1600 wide and 910 high with decoration. For 400 x 800 the expected spot
    // is (100 + 600, 100 + 55).
    const double ow = 1600, oh = 910;
    EXPECT_EQ(w.position, (kerno::PhysicalPosition{static_cast<std::int32_t>(100 + (ow - c.size.width) / 2),
                                                   static_cast<std::int32_t>(100 + (oh - c.size.height) / 2)}));
    EXPECT_TRUE(contains(capture.out_lines(), "新闻窗口已打开: https://news.example/a"));
  }
}

TEST(NewsWindow, TitleScriptsRunAtOnceAndAt10_100And200ms) {
  Shell shell;
  shell.main();
  support::ConsoleCapture capture;
  ASSERT_TRUE(news::intercept_open_news_window("myapp://openWindowNews?url=https%3A%2F%2Fnews.example%2F", shell.app));
  shell.desk->settle();
  auto scripts = [&] { return shell.desk->scripts("news-window"); };
  ASSERT_TRUE(shell.desk->has_window("news-window"));
  // Right after opening, only the immediate title script (called with false) has run.
  EXPECT_EQ(scripts(), (std::vector<std::string>{news::immediate_title_script(false)}));
  // The style script runs at 10 ms; after a further 90 ms (100 ms in all) the call script runs,
  // and at 200 ms the observer script runs.
  shell.desk->advance(10ms);
  EXPECT_EQ(scripts().back(), news::delayed_title_style_script());
  shell.desk->advance(90ms);
  EXPECT_EQ(scripts().back(), news::delayed_title_call_script());
  shell.desk->advance(100ms);
  EXPECT_EQ(scripts().back(), news::observe_title_script());
  // Four scripts in all, with nothing run twice.
  EXPECT_EQ(scripts().size(), 4u);
  // Every document the window loads hides the title too.
  EXPECT_EQ(shell.win("news-window").options.initialization_scripts,
            std::vector<std::string>{news::immediate_title_script(true)});
}

TEST(NewsWindow, UnusableAddresses) {
  struct Case {
    const char* address;
    std::vector<std::string> err;
  };
  // An address with no query is taken but logs nothing; the others log one line each.
  const Case cases[] = {
      {"myapp://openWindowNews", {}},
      {"myapp://openWindowNews?title=x", {"URL 解码失败或 url 参数缺失"}},
      {"myapp://openWindowNews?url=file%3A%2F%2F%2Fetc%2Fpasswd",
       {"打开新闻窗口失败: 无效的 URL: file 地址不在子窗口打开"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    Shell shell;
    shell.main();
    support::ConsoleCapture capture;
    EXPECT_TRUE(route(shell, news::intercept_open_news_window, c.address));
    EXPECT_EQ(capture.err_lines(), c.err);
    EXPECT_FALSE(shell.desk->has_window("news-window"));
  }
  Shell shell;
  // Another path under the same scheme is not taken.
  EXPECT_FALSE(news::intercept_open_news_window("myapp://openWindow?url=x", shell.app));
}

TEST(FerrowWindow, RatioBoundsAndItsOptions) {
  // Each pair is a raw ratio and the expected one: missing, 10 and 0.1 all become 0.462, while 2.0
  // and 0.11 are kept.
  const std::pair<std::optional<double>, double> ratios[] = {
      {std::nullopt, 0.462}, {10.0, 0.462}, {0.1, 0.462}, {2.0, 2.0}, {0.11, 0.11}};
  for (auto [raw, r] : ratios) {
    auto o = ferrow::ferrow_window_options("https://ferrow.qelt.com/chat", raw, std::nullopt, "https://s/a.js");
    EXPECT_EQ(std::get<ww::AspectRatioSize>(o.size).ratio, r);
    EXPECT_EQ(o.aspect_lock, r);
    // The minimum is 480 high and ratio × 480 wide, e.g. 960 x 480 at ratio 2.
    EXPECT_EQ(o.min_size, (kerno::LogicalSize{r * 480, 480}));
  }
  auto o = ferrow::ferrow_window_options("https://ferrow.qelt.com/chat", 2.0, "Ask", "https://s/a.js");
  EXPECT_EQ(o.label, "ferrow-window");
  EXPECT_EQ(o.title, "");  // the title names only the bar
  // The bar carries the given title, then the adapter loader follows.
  EXPECT_EQ(o.init_scripts,
            (std::vector<std::string>{ww::standard_nav_bar_script("Ask", "https://ferrow.qelt.com/chat"),
                                      *ww::build_adapter_loader_script("ferrow", "https://s/a.js")}));
  EXPECT_FALSE(o.recreate);
  EXPECT_TRUE(o.remember_state && o.child_of_main && o.subpage_overlay && o.resizable);
  EXPECT_FALSE(o.maximizable || o.fixed_size);
  EXPECT_EQ(std::get<ww::MainLeft>(o.placement).offset, 12.0);
  auto untitled = ferrow::ferrow_window_options("https://x.example/", std::nullopt, std::nullopt, "");
  // Without a title the bar falls back to "Ferrona".
  EXPECT_EQ(untitled.init_scripts.at(0), ww::standard_nav_bar_script("Ferrona", "https://x.example/"));
}

TEST(FerrowWindow, SecondLinkOnlyBringsItForward) {
  Shell shell;
  shell.main();
  support::ConsoleCapture capture;
  ASSERT_TRUE(route(shell, ferrow::intercept_open_ferrow_window,
                    "myapp://openFerrowWindow?url=https%3A%2F%2Fferrow.qelt.com%2Fa&ratio=2"));
  ASSERT_TRUE(shell.desk->has_window("ferrow-window"));
  EXPECT_EQ(shell.win("ferrow-window").aspect_ratio, 2.0);
  // The second link, to a different address, must only restore and focus the window: its address
  // stays and no error is logged.
  shell.desk->user_minimize("ferrow-window");
  capture.clear();
  ASSERT_TRUE(route(shell, ferrow::intercept_open_ferrow_window,
                    "myapp://openFerrowWindow?url=https%3A%2F%2Fother.example%2F"));
  EXPECT_EQ(shell.win("ferrow-window").url, "https://ferrow.qelt.com/a");
  EXPECT_FALSE(shell.win("ferrow-window").minimized);
  EXPECT_TRUE(capture.err_lines().empty());

  // Both bad addresses are still taken, each reporting one line.
  for (auto [address, line] : {std::pair{"myapp://openFerrowWindow", "[Ferrona] 缺少 query 参数"},
                               std::pair{"myapp://openFerrowWindow?ratio=2", "[Ferrona] url 参数缺失或解码失败"}}) {
    capture.clear();
    EXPECT_TRUE(route(shell, ferrow::intercept_open_ferrow_window, address));
    EXPECT_EQ(capture.err_lines(), std::vector<std::string>{line});
  }
}

TEST(PopupWindow, SharesAndAddresses) {
  // Each row: ratio, width and height shares in, then the width and height shares expected. Ratio
  // 5 is held to 1.0, width 0.01 is raised to 0.1, height 3 is held to 1.0, an explicit side
  // overrides the ratio, and nothing given means 0.8.
  const std::tuple<std::optional<double>, std::optional<double>, std::optional<double>, double, double> shares[] = {
      {5.0, std::nullopt, std::nullopt, 1.0, 1.0},
      {0.5, std::nullopt, 0.9, 0.5, 0.9},
      {std::nullopt, std::nullopt, std::nullopt, 0.8, 0.8},
      {std::nullopt, 0.01, 3.0, 0.1, 1.0},
  };
  for (auto [r, w, h, ws, hs] : shares) {
    EXPECT_EQ(popup::popup_shares(r, w, h), std::make_pair(ws, hs));
  }

  Shell shell;
  shell.main();
  support::ConsoleCapture capture;
  // A bare openWindow and the news address are not taken.
  EXPECT_FALSE(popup::handle_popup_window_url("myapp://openWindow", shell.app));
  EXPECT_FALSE(popup::handle_popup_window_url("myapp://openWindowNews?url=x", shell.app));
  // Taken, yet with no url it logs the parse failure and opens nothing.
  EXPECT_TRUE(route(shell, popup::handle_popup_window_url, "myapp://openWindow?title=x"));
  EXPECT_EQ(capture.err_lines(), std::vector<std::string>{"[PopupWindow] 无法解析URL参数"});
  EXPECT_FALSE(shell.desk->has_window("popup-window"));

  capture.clear();
  ASSERT_TRUE(route(shell, popup::handle_popup_window_url,
                    "myapp://openWindow?url=https%3A%2F%2Fp.example%2F&ratio=0.5&height=0.9&title=P"));
  EXPECT_TRUE(contains(capture.out_lines(), "[PopupWindow] 目标URL: https://p.example/, 比例: 0.5x0.9, title: P"));
  auto w = shell.win("popup-window");
  // 960 is 0.5 of 1920 and 972 is 0.9 of 1080.
  EXPECT_EQ(w.size, (kerno::PhysicalSize{960, 972}));
  EXPECT_EQ(w.options.title, "P");
  EXPECT_EQ(w.options.user_agent, "qelt-app");
  EXPECT_FALSE(w.options.resizable);
}

TEST(SubpageOverlayTarget, OtherWebHostsOnly) {
  // Other http or https hosts are targets; the home host, the login hosts and non-web schemes are
  // not. An empty home makes any web host a target.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"https://other.example/x", "home.example", true},
      {"http://other.example/", "home.example", true},
      {"https://home.example/other", "home.example", false},
      {"https://passport.qelt.com/login", "home.example", false},
      {"https://login.qelt.com/", "home.example", false},
      {"myapp://main", "home.example", false},
      {"kerno://localhost/index.html", "home.example", false},
      {"file:///tmp/x", "home.example", false},
      {"https://127.0.0.1:5180/", "localhost", true},
      {"https://any.example/", "", true},
  };
  for (auto [address, home, want] : cases) {
    auto url = support::Url::parse(address);
    ASSERT_TRUE(url) << address;
    EXPECT_EQ(ww::subpage_overlay_target(*url, home), want) << address;
  }
}

// The overlay acts at the top frame's answer only: a frame's navigation to
// another host opens nothing, a top-frame one is kept out of the top frame
// and opened once in the overlay; the home host and the login hosts load.
TEST(SubpageOverlay, OpensAtTheTopFramesAnswerOnly) {
  Shell shell;
  shell.main();
  // Built directly and then given the overlay, bypassing query parsing.
  auto o = ww::new_web_window_options("web-window", "https://home.example/start");
  o.subpage_overlay = true;
  auto opened = shell.open(o);
  ASSERT_TRUE(opened.result && *opened.result);
  // Collects the scripts run in the window that call the overlay's open function.
  const auto opens = [&] {
    std::vector<std::string> found;
    for (const auto& script : shell.desk->scripts("web-window"))
      if (script.find("__qeltSubpageOverlay.open(") != std::string::npos) found.push_back(script);
    return found;
  };

  // A frame navigation to another host is allowed and opens no overlay; the top address is
  // unchanged.
  EXPECT_TRUE(shell.desk->frame_navigate("web-window", "https://other.example/frame"));
  shell.desk->settle();
  EXPECT_TRUE(opens().empty());
  EXPECT_EQ(shell.win("web-window").url, "https://home.example/start");

  // The top-frame navigation is refused, and the window stays on its page.
  EXPECT_FALSE(shell.desk->user_navigate("web-window", "https://other.example/a?b=\"c\"</script>"));
  shell.desk->settle();
  EXPECT_EQ(shell.win("web-window").url, "https://home.example/start");
  const auto once = opens();
  ASSERT_EQ(once.size(), 1u);
  // The quote and angle brackets are percent-encoded before the address is made a JavaScript
  // literal.
  EXPECT_EQ(once[0], "window.__qeltSubpageOverlay && window.__qeltSubpageOverlay.open(" +
                         support::js_literal(std::string("https://other.example/a?b=%22c%22%3C/script%3E")) + ");");

  for (const char* stays : {"https://home.example/next", "https://passport.qelt.com/login"}) {
    SCOPED_TRACE(stays);
    EXPECT_TRUE(shell.desk->user_navigate("web-window", stays));
    shell.desk->settle();
    EXPECT_EQ(shell.win("web-window").url, stays);
  }
  // The home and login navigations added no overlay opens.
  EXPECT_EQ(opens().size(), 1u);

  // Without the overlay another host loads in the window itself.
  auto plain = ww::new_web_window_options("plain-window", "https://home.example/start");
  ASSERT_TRUE(shell.open(plain).result);
  // Without the overlay, the same kind of navigation loads in the window itself.
  EXPECT_TRUE(shell.desk->user_navigate("plain-window", "https://other.example/a"));
}

// A followed link or a submitted form to another host is opened as the
// overlay before any request leaves the window (a form's body never reaches
// that host, and a host that does not answer still gets its frame); other
// navigations are still decided at the top frame's answer.
TEST(SubpageOverlay, LinksAndFormsOpenBeforeTheyAreSent) {
  Shell shell;
  shell.main();
  // down.example never answers; a link there must still get its overlay.
  shell.desk->set_unreachable("down.example");
  auto o = ww::new_web_window_options("web-window", "https://home.example/start");
  o.subpage_overlay = true;
  auto opened = shell.open(o);
  ASSERT_TRUE(opened.result && *opened.result);
  const auto opened_in_overlay = [&](const std::string& url) {
    const std::string call = "window.__qeltSubpageOverlay.open(" + support::js_literal(url) + ")";
    for (const auto& script : shell.desk->scripts("web-window"))
      if (script.find(call) != std::string::npos) return true;
    return false;
  };
  // Each row: address, navigation cause, whether the overlay opens, and whether the window's own
  // request is sent.
  struct Case {
    std::string url;
    kerno::NavigationCause cause;
    bool overlay;
    bool sent;  // the window's own request left
  };
  using C = kerno::NavigationCause;
  // A form or link to another host opens the overlay without sending the window's request. The
  // same host and the login host are sent normally. A navigation of the Other cause is sent and
  // then moved into the overlay at its answer.
  const std::vector<Case> cases = {
      {"https://other.example/form", C::Form, true, false},   {"https://down.example/link", C::Link, true, false},
      {"https://home.example/next", C::Link, false, true},    {"https://passport.qelt.com/login", C::Form, false, true},
      {"https://other.example/script", C::Other, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto before = shell.win("web-window").url;
    shell.desk->user_navigate("web-window", c.url, c.cause);
    shell.desk->settle();
    const auto& requests = shell.win("web-window").requests;
    // Checks the window's request log for the address to tell whether its own request left.
    EXPECT_EQ(std::find(requests.begin(), requests.end(), c.url) != requests.end(), c.sent);
    EXPECT_EQ(opened_in_overlay(c.url), c.overlay);
    // Overlay rows leave the window on its previous address; the others load the new one.
    EXPECT_EQ(shell.win("web-window").url, c.overlay ? before : c.url);
  }
}

}  // namespace
