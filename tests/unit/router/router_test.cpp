// The main window's navigation router on the simulated desktop, with every
// owner replaced by a spy that records what it was started with.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "kerno/headless/headless.hpp"
#include "support/console.hpp"
#include "window_manager/main_page_script.hpp"
#include "window_manager/main_window.hpp"
#include "window_manager/router.hpp"
#include "window_manager/window_manager_state.hpp"

namespace wm = marovia::window_manager;

namespace {

constexpr const char* kPrivacy = "https://help.example.com/help/app/private_policy.html";
constexpr const char* kRegister = "https://help.example.com/help/app/register_info.html";
constexpr const char* kPortal = "https://gold.example.com/index?x=1";

struct RouterFixture : ::testing::Test {
  std::shared_ptr<kerno::headless::Desktop> desk = std::make_shared<kerno::headless::Desktop>();
  std::shared_ptr<wm::WindowManagerState> state = std::make_shared<wm::WindowManagerState>();
  kerno::App app;
  std::vector<std::string> calls;  // "owner:url"
  std::vector<std::string> opened;
  std::vector<bool> version_sizes;
  wm::MainRouterOwners owners;

  void SetUp() override {
    // The myapp scheme as the program answers the router's addresses.
    auto built = kerno::Builder(kerno::headless::make_backend(desk), kerno::Runtime::manual())
                     .manage(state)
                     .register_uri_scheme("myapp",
                                          [](kerno::App&, const kerno::SchemeRequest& request) {
                                            kerno::SchemeResponse r;
                                            r.status = request.from_trusted_document ? 200 : 403;
                                            return r;
                                          })
                     .build();
    ASSERT_TRUE(built) << built.error();
    app = *built;
    kerno::WindowOptions main;
    main.label = "main";
    ASSERT_TRUE(app.create_window(main));

    owners.is_trusted_document = [](const std::string& current) {
      return current.empty() || current.starts_with("kerno://localhost/") ||
             current.starts_with("https://gold.example.com/");
    };
    owners.privacy_policy_url = kPrivacy;
    owners.register_info_url = kRegister;
    owners.open_external = [this](const std::string& url) -> kerno::Status {
      opened.push_back(url);
      return {};
    };
    auto spy = [this](std::string name) {
      return [this, name](kerno::App&, const std::string& url) { calls.push_back(name + ":" + url); };
    };
    owners.action = spy("action");
    owners.logout = [this](kerno::App&) { calls.push_back("logout"); };
    owners.notification = spy("notification");
    owners.local_notification = spy("local_notification");
    owners.update = spy("update");
    owners.wallpaper = spy("wallpaper");
    owners.setting = spy("setting");
    owners.open_news_window = spy("news_window");
    owners.open_web_window = spy("web_window");
    owners.open_ferrow_window = spy("ferrow_window");
    owners.open_popup_window = spy("popup_window");
    owners.apply_version_size = [this](kerno::App&, bool old) { version_sizes.push_back(old); };
  }

  // As at the top frame's answer: a myapp:// address counts as asked for by
  // the document in the window.
  bool route(const std::string& target, const std::string& current = kPortal) {
    kerno::NavigationRequest request{"main", target, current};
    request.from_trusted_document = owners.is_trusted_document(current);
    return wm::handle_main_navigation(app, owners, request);
  }
};

struct RouteCase {
  const char* target;
  bool allowed;
  std::vector<std::string> calls;
  std::vector<std::string> opened;
  int drags;
};

TEST_F(RouterFixture, RoutesEachVocabularyAddressToItsOwner) {
  const RouteCase cases[] = {
      // The drag prefix, and a text holding only its first part.
      {"myapp://startDragging?ts=1712345678901", false, {}, {}, 1},
      {"myapp://startDrag", true, {}, {}, 0},
      // Help pages: with a query they open outside; with a further segment or a fragment they do not.
      {"https://help.example.com/help/app/private_policy.html?from=app",
       false,
       {},
       {"https://help.example.com/help/app/private_policy.html?from=app"},
       0},
      {"https://help.example.com/help/app/register_info.html",
       false,
       {},
       {"https://help.example.com/help/app/register_info.html"},
       0},
      {"https://help.example.com/help/app/private_policy.html/more", true, {}, {}, 0},
      {"https://help.example.com/help/app/private_policy.html#top", true, {}, {}, 0},
      // An action address never starts the logout, even with "mlogout" in it.
      {"myapp://action?selectedOptions=%5B%5D&x=mlogout",
       false,
       {"action:myapp://action?selectedOptions=%5B%5D&x=mlogout"},
       {},
       0},
      // The https forms name no server: nothing tells who asked, so they are refused.
      {"https://myapp.action/?watchMode=1", false, {}, {}, 0},
      // A plain "mlogout" address starts the clean-up and is allowed.
      {"https://gold.example.com/mlogout", true, {"logout"}, {}, 0},
      // A vocabulary address that also holds "mlogout" starts both.
      {"myapp://notification?next=mlogout", false, {"logout", "notification:myapp://notification?next=mlogout"}, {}, 0},
      {"myapp://local_notification?id=1", false, {"local_notification:myapp://local_notification?id=1"}, {}, 0},
      {"myapp://update?force=1", false, {"update:myapp://update?force=1"}, {}, 0},
      {"myapp://wallpaper?mode=1", false, {"wallpaper:myapp://wallpaper?mode=1"}, {}, 0},
      {"https://myapp.wallpaper/?mode=1", false, {}, {}, 0},
      {"myapp://setting.get", false, {"setting:myapp://setting.get"}, {}, 0},
      {"myapp://setting?autoStart=true", false, {"setting:myapp://setting?autoStart=true"}, {}, 0},
      {"myapp://openWindowNews?url=x", false, {"news_window:myapp://openWindowNews?url=x"}, {}, 0},
      {"myapp://openWebWindow?url=https://a.example",
       false,
       {"web_window:myapp://openWebWindow?url=https://a.example"},
       {},
       0},
      {"myapp://openFerrowWindow", false, {"ferrow_window:myapp://openFerrowWindow"}, {}, 0},
      {"myapp://openWindow?url=https://a.example",
       false,
       {"popup_window:myapp://openWindow?url=https://a.example"},
       {},
       0},
      // Without "?" the popup prefix does not match: default rule.
      {"myapp://openWindow", true, {}, {}, 0},
      // openNews: cut at the first literal "&", then decoded (so %26 stays in the value).
      {"myapp://openNews?url=https%3A%2F%2Fnews.example.com%2Fa%3Fb%3D1%26c%3D2&x=y",
       false,
       {},
       {"https://news.example.com/a?b=1&c=2"},
       0},
      {"myapp://openNews", false, {}, {}, 0},
      {"myapp://openNews?id=3", false, {}, {}, 0},
      // Ordinary portal pages are allowed.
      {"https://gold.example.com/market?oldVersion=true", true, {}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    calls.clear();
    opened.clear();
    int drags_before = desk->window("main").drag_count;
    EXPECT_EQ(route(c.target), c.allowed);
    desk->settle();
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(opened, c.opened);
    EXPECT_EQ(desk->window("main").drag_count - drags_before, c.drags);
  }
}

TEST_F(RouterFixture, DefaultRuleSetsThePageVersionAndResizes) {
  const std::pair<const char*, bool> cases[] = {
      {"https://gold.example.com/?oldVersion=true", true},
      {"https://gold.example.com/?oldVersion=", true},
      {"https://gold.example.com/?oldVersion=&a=1", true},
      {"https://gold.example.com/?oldVersion=TRUE", false},
      {"https://gold.example.com/?a=1", false},
      {"https://gold.example.com/", false},
  };
  for (const auto& [target, old] : cases) {
    SCOPED_TRACE(target);
    ASSERT_TRUE(state->use_old_version.set(!old));
    version_sizes.clear();
    EXPECT_TRUE(route(target));
    EXPECT_EQ(*state->use_old_version.get(), old);
    EXPECT_EQ(version_sizes, std::vector<bool>{old});
  }
}

TEST_F(RouterFixture, DefaultRuleWithoutMainOrWithPoisonedStateStillAllows) {
  state->use_old_version.poison_for_test();
  EXPECT_TRUE(route("https://gold.example.com/?oldVersion=true"));
  EXPECT_EQ(version_sizes, std::vector<bool>{true});

  ASSERT_TRUE(app.window("main")->destroy());
  desk->settle();
  version_sizes.clear();
  EXPECT_TRUE(route("https://gold.example.com/"));
  EXPECT_TRUE(version_sizes.empty());
}

TEST_F(RouterFixture, UntrustedDocumentsStartNothing) {
  support::ConsoleCapture console;
  const char* actions[] = {"myapp://startDragging?ts=1",
                           "myapp://action?selectedOptions=%5B%5D",
                           "myapp://wallpaper?mode=1",
                           "myapp://openWebWindow?url=https://a.example",
                           "myapp://openNews?url=https%3A%2F%2Fa.example",
                           "myapp://setting?autoStart=true",
                           "myapp://setting.get"};
  for (const char* target : actions) {
    SCOPED_TRACE(target);
    EXPECT_FALSE(route(target, "https://evil.example.net/page"));
  }
  // "mlogout" from such a page is routed on, but no clean-up runs.
  EXPECT_TRUE(route("https://evil.example.net/mlogout", "https://evil.example.net/page"));
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(opened.empty());
  EXPECT_EQ(desk->window("main").drag_count, 0);
  EXPECT_FALSE(console.err_lines().empty());
}

TEST_F(RouterFixture, HookCatchesAPanicAndAllows) {
  owners.action = [](kerno::App&, const std::string&) { throw std::runtime_error("boom"); };
  support::ConsoleCapture console;
  auto hook = wm::make_main_response_hook(app, owners);
  kerno::NavigationRequest request{"main", "myapp://action?x=1", kPortal};
  request.from_trusted_document = true;
  EXPECT_TRUE(hook(request));
  // The router's own line, then the panic report (which now goes through the
  // console too).
  EXPECT_EQ(console.err_lines(),
            (std::vector<std::string>{"on_navigation 回调内部 panic 已被 catch_unwind 捕获: Any { .. }",
                                      "thread 'main' panicked at on_navigation:\nnavigation hook panicked"}));
}

// The router acts for the top frame only: at the answer to its main
// resource. A sub-frame's navigation starts nothing, whatever its address.
TEST_F(RouterFixture, OnlyTheTopFrameActs) {
  ASSERT_TRUE(app.window("main")->destroy());
  kerno::WindowOptions main;
  main.label = "main";
  main.url = kerno::WindowUrl::external(kPortal);
  // The hooks hold the shell weakly, as the program's own do: the window they
  // live in belongs to the shell.
  auto weakly = [this](auto make) {
    return [weak = app.downgrade(), make, this](const kerno::NavigationRequest& request) {
      auto alive = weak.lock();
      return alive ? make(*alive, owners)(request) : true;
    };
  };
  main.on_navigation = weakly(wm::make_main_navigation_hook);
  main.on_top_frame_response = weakly(wm::make_main_response_hook);
  main.trusts_origin = [this](const std::string& origin) { return owners.is_trusted_document(origin + "/"); };
  ASSERT_TRUE(app.create_window(main));
  version_sizes.clear();
  struct Case {
    const char* target;
    std::vector<std::string> calls;  // when the top frame navigates
    std::vector<bool> sizes;
    bool commits;
  };
  const Case cases[] = {
      {"https://gold.example.com/page?oldVersion=true", {}, {true}, true},
      {"myapp://notification?id=1", {"notification:myapp://notification?id=1"}, {}, false},
      {"myapp://action?selectedOptions=%5B%5D", {"action:myapp://action?selectedOptions=%5B%5D"}, {}, false},
      {"myapp://openNews?url=https%3A%2F%2Fa.example", {}, {}, false},
      {"https://gold.example.com/mlogout", {"logout"}, {false}, true},
      {"https://myapp.wallpaper/?mode=1", {}, {}, false},
      {"https://help.example.com/help/app/private_policy.html?from=frame", {}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const std::string before = desk->window("main").url;
    calls.clear();
    opened.clear();
    version_sizes.clear();
    // As a frame of the page: blocked or let through, but nothing runs.
    (void)desk->frame_navigate("main", c.target);
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(opened.empty());
    EXPECT_TRUE(version_sizes.empty());
    EXPECT_EQ(desk->window("main").url, before);
    // As the top frame: the rule acts once.
    EXPECT_EQ(desk->user_navigate("main", c.target), c.commits);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(version_sizes, c.sizes);
    if (std::string(c.target).find("help.example.com") != std::string::npos) {
      EXPECT_EQ(opened.size(), 1u);
    }
    if (!c.commits) {
      EXPECT_EQ(desk->window("main").url, before);
    }
    ASSERT_TRUE(desk->user_navigate("main", kPortal));
  }
  // A frame's vocabulary is blocked, its other addresses load in the frame.
  EXPECT_FALSE(desk->frame_navigate("main", "myapp://startDragging?ts=1"));
  EXPECT_TRUE(desk->frame_navigate("main", "https://gold.example.com/page?oldVersion=true"));
  EXPECT_EQ(desk->window("main").drag_count, 0);
  // The scheme handler's part: the router's addresses, and nothing else.
  EXPECT_TRUE(wm::is_router_scheme_address("myapp://startDragging?ts=1"));
  EXPECT_TRUE(wm::is_router_scheme_address("myapp://openWindow?url=x"));
  EXPECT_FALSE(wm::is_router_scheme_address("myapp://main"));
  EXPECT_FALSE(wm::is_router_scheme_address("myapp://login?a=1"));
  EXPECT_FALSE(wm::is_router_scheme_address("https://myapp.action/"));
}

// A myapp:// address acts only for the document that asked for it: the
// request's Referer must name a trusted origin and the window's document be
// on it. A frame of another host navigating the top window (its
// top.location, or its link with target=_top) sends its own origin; a
// document without a Referer is refused too. Each refusal is one line and
// the page stays.
TEST_F(RouterFixture, ActsOnlyForTheDocumentThatAsked) {
  ASSERT_TRUE(app.window("main")->destroy());
  kerno::WindowOptions main;
  main.label = "main";
  main.url = kerno::WindowUrl::external(kPortal);
  auto weakly = [this](auto make) {
    return [weak = app.downgrade(), make, this](const kerno::NavigationRequest& request) {
      auto alive = weak.lock();
      return alive ? make(*alive, owners)(request) : true;
    };
  };
  main.on_navigation = weakly(wm::make_main_navigation_hook);
  main.on_top_frame_response = weakly(wm::make_main_response_hook);
  main.trusts_origin = [this](const std::string& origin) { return owners.is_trusted_document(origin + "/"); };
  ASSERT_TRUE(app.create_window(main));
  struct Case {
    const char* referrer;  // "" for none
    bool acts;
  };
  const Case cases[] = {
      {"https://gold.example.com/", true},           // the portal's own click, link, timer or fetch callback
      {"https://gold.example.com/index?x=1", true},  // a Referer with a path names the same origin
      {"https://ads.example.net/", false},           // a frame of another host
      {"http://gold.example.com/", false},           // the same host over http is another origin
      {"https://gold.example.com:8443/", false},     // and so is another port
      {"", false},                                   // no Referer: refused
      {"not a url", false},
  };
  const char* addresses[] = {"myapp://setting?autoStart=true&keepRunning=true&mainWindow=ctrl%2Balt%2Bm",
                             "myapp://openWebWindow?url=https%3A%2F%2Fa.example&name=evil&remember=true",
                             "myapp://wallpaper?mode=1", "myapp://action?switchValue=true",
                             "myapp://startDragging?ts=1"};
  for (const auto& c : cases) {
    for (const char* address : addresses) {
      SCOPED_TRACE(std::string(c.referrer) + " -> " + address);
      calls.clear();
      const int drags = desk->window("main").drag_count;
      support::ConsoleCapture console;
      EXPECT_FALSE(desk->navigate_top_from("main", address, c.referrer));
      const bool acted = !calls.empty() || desk->window("main").drag_count > drags;
      EXPECT_EQ(acted, c.acts);
      EXPECT_EQ(console.err_lines().size(), c.acts ? 0u : 1u) << ::testing::PrintToString(console.err_lines());
      EXPECT_EQ(desk->window("main").url, kPortal);
    }
  }
  // The portal's Referer while another document is in the window: refused.
  ASSERT_TRUE(desk->user_navigate("main", "https://other.example.org/"));
  calls.clear();
  EXPECT_FALSE(desk->navigate_top_from("main", "myapp://setting?autoStart=true", "https://gold.example.com/"));
  EXPECT_TRUE(calls.empty());
  // The page's own navigation (the Referer of its own origin) from there: refused too.
  EXPECT_FALSE(desk->user_navigate("main", "myapp://setting?autoStart=true"));
  EXPECT_TRUE(calls.empty());
}

TEST(OldVersionParam, ReadsTheRawFirstValue) {
  EXPECT_TRUE(wm::parse_old_version_param("https://a.example/?xoldVersion=true"));  // plain text search
  EXPECT_FALSE(wm::parse_old_version_param("not a url"));
  EXPECT_FALSE(wm::parse_old_version_param("https://a.example/#oldVersion=true"));
  EXPECT_FALSE(wm::parse_old_version_param("https://a.example/?oldVersion=false&oldVersion=true"));
}

TEST(MainPageInitScript, IsValidJavaScriptWithTheHostsAsLiterals) {
  std::string script = wm::main_page_init_script("login.example.com", {"login.example.com", "a\"b</script>\u2028"});
  EXPECT_NE(script.find("\"login.example.com\""), std::string::npos);
  EXPECT_EQ(script.find("</script>"), std::string::npos);
  EXPECT_NE(script.find("myapp://startDragging?ts="), std::string::npos);
  // node parses it (syntax only).
  std::string path = std::string(MAROVIA_BINARY_DIR) + "/main_page_init_script.js";
  std::ofstream(path) << script;
  std::string cmd = "node --check " + path + " 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

}  // namespace
