// Floods on the stand-in portal: page proxy calls to a server that never
// answers, and the relay window's oversized message. The shell's own work
// must go on answering promptly meanwhile. And a stream of relayed messages
// with a growing feed, which the card must hold at its cap.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "startup_driver.hpp"
#include "test_common/holding_server.hpp"

namespace startup_gui {

namespace {

// Seconds since `since`.
double seconds_since(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// `cond` tried every 2 ms: for steps whose timing is the point.
bool soon(const std::function<bool()>& cond, std::chrono::milliseconds limit) { return eventually(cond, limit, 2ms); }

// The rest of the last of `lines` that begins with `prefix`; empty when none.
std::string after_last(const std::vector<std::string>& lines, const std::string& prefix) {
  std::string rest;
  for (const auto& l : lines)
    if (l.rfind(prefix, 0) == 0) rest = l.substr(prefix.size());
  return rest;
}

// The main page's address of a child link by id, through the activation service.
void click(const std::string& id) { expect(curl({"http://127.0.0.1:3000/?click=" + id}) == "OK", "click " + id); }

// The delayed centring of `main`: collapsed below 100 logical pixels and
// focused again, it is reset to its size and centred at once, and centred
// once more 200 ms later by a delayed task. Moved away right after the first
// centring, it must be back in the middle within a second. True when it
// was; `why` says what happened otherwise. The move races the delayed
// step: a move that comes after it leaves main away, so the caller tries
// again.
bool delayed_centring_brings_main_back(const PortalRun& p, std::string& why) {
  const std::string main = p.main_id;
  const int repaired = p.out_count("✓ 窗口尺寸已重置并居中");
  run({"xdotool", "windowsize", "--sync", main, "80", "80"});
  run({"xdotool", "windowminimize", "--sync", main});
  run({"xdotool", "windowactivate", main});
  if (!soon([&] { return p.out_count("✓ 窗口尺寸已重置并居中") > repaired; }, 1s)) {
    why = "main was not reset within a second of its focus";
    return false;
  }
  run({"xdotool", "windowmove", main, "0", "0"});
  const auto moved = Clock::now();
  auto centred = [&] {
    const auto g = geometry(main);
    return g[0] > 0 && std::abs(g[0] - (1920 - g[2]) / 2) <= 2 && std::abs(g[1] - (1080 - g[3]) / 2) <= 2;
  };
  // Away first (the move applied), then back.
  if (!soon([&] { return !centred(); }, 1s)) {
    why = "the move did not apply";
    return false;
  }
  if (!soon(centred, 1s)) {
    why = fmt::format("main stayed at {} for {:.1f} s", fmt::join(geometry(main), " "), seconds_since(moved));
    return false;
  }
  return true;
}

int count_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
  int n = 0;
  for (const auto& l : lines) n += l.rfind(prefix, 0) == 0;
  return n;
}

}  // namespace

// 1 500 page proxy calls to a server that takes their connections and never
// answers. Once all of them wait, reset_wallpaper_size, a Ctrl+Shift+D
// toggle of the taskbar window and main's delayed centring each happen
// within a second; then every call ends at its two-minute limit with
// "Request error: ...".
void proxy_flood() {
  auto wm = start_openbox();
  PortalRun p;
  p.go(taskbar_address(false));
  expect(eventually([] { return !tray_windows().empty(); }, 30s), "the taskbar window never showed");

  test::HoldingServer& server = test::HoldingServer::shared();
  const auto flood_sent = Clock::now();
  expect(curl({"http://127.0.0.1:3000/?proxyFlood=" +
               fmt::format("http%3A%2F%2F127.0.0.1%3A{}%2Fhang", server.port())}) == "OK",
         "the flood's hand-off");
  // Short of all of them, the shell's tasks are what holds the others back:
  // the probes below run all the same.
  std::vector<std::string> missed;
  if (!eventually([&] { return server.taken() >= 1500; }, 120s))
    missed.push_back(fmt::format("only {} of the 1500 calls reached the server", server.taken()));
  const auto all_waiting = Clock::now();
  std::printf("%d of the 1500 calls waiting after %.1f s\n", server.taken(), seconds_since(flood_sent));

  // reset_wallpaper_size, a task command that answers at once.
  const int reset_answers =
      p.portal_count("page: answer reset_wallpaper_size") + p.portal_count("page: error reset_wallpaper_size");
  auto t = Clock::now();
  click("wallpaper-reset");
  const bool reset = soon(
      [&] {
        return p.portal_count("page: answer reset_wallpaper_size") +
                   p.portal_count("page: error reset_wallpaper_size") >
               reset_answers;
      },
      1s);
  std::printf("reset_wallpaper_size: %s after %.2f s\n", reset ? "answered" : "no answer", seconds_since(t));
  if (!reset) missed.push_back("reset_wallpaper_size got no answer within a second");

  // Ctrl+Shift+D hides the taskbar window and shows it again.
  for (const bool shown : {false, true}) {
    t = Clock::now();
    run({"xdotool", "key", "ctrl+shift+d"});
    const bool toggled = soon([&] { return tray_windows().empty() != shown; }, 1s);
    std::printf("Ctrl+Shift+D %s the taskbar window: %s after %.2f s\n", shown ? "shows" : "hides",
                toggled ? "done" : "not done", seconds_since(t));
    if (!toggled) {
      missed.push_back(std::string("Ctrl+Shift+D did not ") + (shown ? "show" : "hide") +
                       " the taskbar window within a second");
      break;
    }
  }

  // main's delayed centring; the move away races it, so up to three tries.
  std::string why;
  bool centred = false;
  for (int attempt = 1; attempt <= 3 && !centred; ++attempt) {
    centred = delayed_centring_brings_main_back(p, why);
    std::printf("delayed centring, try %d: %s\n", attempt, centred ? "main back in the middle" : why.c_str());
  }
  if (!centred) missed.push_back("main's delayed centring did not run within a second: " + why);
  expect(missed.empty(), fmt::format("{}", fmt::join(missed, "; ")));
  std::printf("the shell's work done %.1f s after all calls were waiting\n", seconds_since(all_waiting));

  // Every call ends at its limit, two minutes after it was made (none was
  // made before the hand-off), with the request error.
  const std::string ended = "page: error proxy_request \"Request error: ";
  std::optional<double> first_end;
  auto ends = [&] {
    const auto lines = p.portal_lines();
    const int n = count_prefix(lines, "page: error proxy_request") + count_prefix(lines, "page: answer proxy_request");
    if (n > 0 && !first_end) first_end = seconds_since(flood_sent);
    return n;
  };
  expect(eventually([&] { return ends() >= 1500; }, 240s), fmt::format("{} of the 1500 calls ended", ends()));
  const auto lines = p.portal_lines();
  std::string sample;
  for (const auto& l : lines)
    if (l.rfind("page: error proxy_request", 0) == 0 || l.rfind("page: answer proxy_request", 0) == 0) {
      sample = l;
      break;
    }
  std::printf("the first call ended %.1f s after the hand-off, all 1500 by %.1f s; the first: %s\n", *first_end,
              seconds_since(flood_sent), sample.c_str());
  expect(*first_end >= 119.0, fmt::format("a call ended {:.1f} s after it was made: {}", *first_end, sample));
  expect(count_prefix(lines, ended) == 1500,
         fmt::format("{} of the 1500 calls ended with the request error; one: {}", count_prefix(lines, ended), sample));
  expect(!p.first->wait(0ms), "the program ended");
}

namespace {

// The program's lines on standard output and error and in its run log.
std::vector<std::string> program_lines(const PortalRun& p) {
  auto lines = p.first->out_lines();
  for (auto more : {p.first->err_lines(), lines_of(read_file(run_log()))})
    lines.insert(lines.end(), more.begin(), more.end());
  return lines;
}

// The relay page's next step (interval.html?plan=1), its words separated by
// spaces.
void plan(const std::string& step) {
  std::string q;
  for (const char c : step) q += c == ' ' ? std::string("%20") : std::string(1, c);
  expect(curl({"-X", "POST", "http://127.0.0.1:5180/__plan?do=" + q}).empty(), step);
}

// Opens the price card with its relay window on the stand-in interval page
// that waits for its plan; the wallpaper goes into a key file of the
// scenario's own.
void open_card_on_plan(const PortalRun& p) {
  setenv("GSETTINGS_BACKEND", "keyfile", 1);
  expect(curl({"http://127.0.0.1:3000/?openCard="
               "http%3A%2F%2Flocalhost%3A5180%2Frelease%2Fkeltwin%2Finterval%3Fplan%3D1"}) == "OK",
         "open the card");
  expect(eventually([&] { return p.portal_said("page: interval ready"); }, 30s),
         "the relay page never came up: " + read_file(p.server->out));
  expect(eventually([&] { return p.portal_said("page: answer open_wallpaper_with_manager"); }, 30s),
         "the card did not open: " + read_file(p.server->out));
}

}  // namespace

// The relay window of an open price card sends an 18.9 MB interval-data
// address: it is refused with its log line, and main's page meanwhile gets
// its get_window_size calls answered.
void relay_flood() {
  auto wm = start_openbox();
  PortalRun p;
  open_card_on_plan(p);

  // The huge address while main's page times its calls.
  expect(curl({"http://127.0.0.1:3000/?timeWindowSize=6000"}) == "OK", "start timing");
  expect(eventually([&] { return p.portal_count("page: answer get_window_size") > 0; }, 5s), "no timing");
  std::this_thread::sleep_for(500ms);  // the timing runs: the address comes while it does
  plan("huge");
  expect(eventually([&] { return p.portal_said("page: interval huge "); }, 30s),
         "the relay page did not send the huge address: " + read_file(p.server->out));
  const std::string sent = after_last(p.portal_lines(), "page: interval huge ");
  const std::string refused_head = "interval-window 的地址过长（";
  auto refusal = [&] {
    for (const auto& l : program_lines(p))
      if (auto at = l.find(refused_head); at != std::string::npos) return l.substr(at);
    return std::string();
  };
  const bool refused = eventually([&] { return !refusal().empty(); }, 20s);
  std::printf("the relay page sent an address of %s bytes; the program: %s\n", sent.c_str(),
              refused ? refusal().c_str() : "(no refusal)");
  expect(eventually([&] { return p.portal_said("page: timed get_window_size "); }, 30s), "the timing never ended");
  const std::string timed = after_last(p.portal_lines(), "page: timed get_window_size ");
  int calls = 0, longest_ms = 0, slow = 0, slow_ms = 0;
  std::sscanf(timed.c_str(), "%d %d %d %d", &calls, &longest_ms, &slow, &slow_ms);
  std::printf(
      "main's page: %d get_window_size calls in 6 s, the longest answered after %d ms; %d waited over 100 ms, "
      "%d ms in all\n",
      calls, longest_ms, slow, slow_ms);
  expect(refused, "the huge address was not refused");
  expect(refusal() == fmt::format("interval-window 的地址过长（{} 字节，上限 2097152 字节），已拒绝", sent),
         "the refusal: " + refusal());
  // The address is refused at the navigation's decision, but WebKit has
  // copied and parsed it on the main thread before asking: several hundred
  // ms on a loaded machine, which no decision of ours can spare. The bound
  // is the freeze's (main's commands held for seconds), not that cost.
  expect(longest_ms <= 2000, fmt::format("a get_window_size call waited {} ms", longest_ms));

  expect(!p.first->wait(0ms), "the program ended");
}

namespace {

// The card page as an accessibility client reads it: the texts of the
// window `wallpaper`'s page, one a line; none when the window's page is not
// on the accessibility bus (yet).
std::optional<std::vector<std::string>> card_texts() {
  Child reader({"/usr/bin/python3", MAROVIA_PAGE_TEXTS, "wallpaper"}, "page-texts");
  const auto code = reader.wait(20s);
  expect(code.has_value(), "the accessibility client did not end");
  if (*code == 3) return std::nullopt;
  expect(*code == 0, "the accessibility client failed: " + read_file(reader.err));
  return reader.out_lines();
}

}  // namespace

// The relay page sends normal messages whose trade lists grow from 60 to
// 400 items, the newest first. The card, read from outside the program
// through the accessibility bus after each message has shown, holds the
// newest 50 items of the first message (its feed stays as the first message
// set it), in order: never more than its cap.
void relay_feed() {
  if (!fs::exists("/usr/bin/python3")) throw Skipped("no /usr/bin/python3 for the accessibility client");
  Child check({"/usr/bin/python3", MAROVIA_PAGE_TEXTS, "--check"}, "page-texts-check");
  if (check.wait(20s) != 0) {
    const auto why = check.out_lines();
    throw Skipped(why.empty() ? "the accessibility client cannot run: " + read_file(check.err) : why.front());
  }
  // The card's page is read through GTK's accessibility bridge, which the
  // GUI tests leave off; the session bus starts the accessibility bus.
  unsetenv("NO_AT_BRIDGE");
  auto wm = start_openbox();
  PortalRun p;
  open_card_on_plan(p);

  constexpr int kCap = 50;
  constexpr int kFirst = 60;
  std::vector<std::string> newest;  // the first message's newest kCap names
  for (int i = kFirst - 1; i >= kFirst - kCap; --i) newest.push_back(fmt::format("关注{}", i));
  // A feed line: a trade notice of the stream, or a content notice; its name.
  const std::regex item("^(关注[0-9]+) |^(\\S+) .*发布了新内容$");
  auto shown = [](const std::vector<std::string>& feed) {
    return feed.empty() ? std::string("no feed items")
                        : fmt::format("{} feed items, {} … {}", feed.size(), feed.front(), feed.back());
  };
  for (const int n : {kFirst, 120, 200, 300, 400}) {
    plan(fmt::format("feed {}", n));
    const std::string sent = fmt::format("page: interval feed {} ", n);
    expect(eventually([&] { return p.portal_said(sent); }, 30s), "the relay page did not send " + sent);
    // Once the message's own quote row shows, the feed as it then stands.
    std::vector<std::string> feed;
    bool arrived = false;
    const bool held = eventually(
        [&] {
          const auto texts = card_texts();
          if (!texts || std::find(texts->begin(), texts->end(), fmt::format("feed {}", n)) == texts->end())
            return false;
          arrived = true;
          feed.clear();
          for (const auto& t : *texts)
            if (std::smatch m; std::regex_search(t, m, item)) feed.push_back(m[1].matched ? m[1] : m[2]);
          // The carousel's copy of its first line, after the last.
          if (feed.size() > 1 && feed.back() == feed.front()) feed.pop_back();
          return feed == newest;
        },
        20s, 200ms);
    std::printf("after a message of %d trades (%s bytes) the card holds %s\n", n,
                after_last(p.portal_lines(), sent).c_str(), shown(feed).c_str());
    expect(arrived,
           fmt::format("the card never showed the message of {} trades: {}", n, read_file(home / "page-texts.err")));
    expect(held,
           fmt::format("after the message of {} trades the card holds {}, not {}", n, shown(feed), shown(newest)));
  }
  expect(!p.first->wait(0ms), "the program ended");
}

}  // namespace startup_gui
