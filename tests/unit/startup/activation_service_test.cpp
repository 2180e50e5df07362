/*
 * Tests the local activation HTTP service end to end. Pure rule tests check how a request target
 * splits into query pairs, which pair lists count as activation, and which Host, Sec-Fetch-* and
 * Origin combinations are admitted. Service tests start the real service on a port the OS picks
 * and talk to it over loopback sockets. Conn is a small blocking HTTP/1.1 client that keeps unread
 * bytes, so several answers can come from one connection. ServiceShell builds the main window
 * hidden and starts the service; each request runs on another thread while the main thread pumps
 * the desktop, because the service hands window work to that thread.
 */
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <tuple>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "fixture.hpp"
#include "program/startup/activation.hpp"

namespace wm = marovia::program;
using namespace startup_test;

namespace {

// A client connection speaking raw HTTP/1.1.
struct Conn {
  int fd = -1;
  // Bytes received past the end of one answer stay here, so the next answer() call on a keep-alive
  // or pipelined connection starts from them instead of losing them.
  std::string buffer;
  explicit Conn(int port) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) throw std::runtime_error("connect");
    // The 5-second receive timeout makes recv fail instead of blocking forever when the service
    // never answers, so answer() returns {-1, ""} and the test fails rather than hangs.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Conn() { close(fd); }
  // MSG_NOSIGNAL stops a write to a connection the service already closed from raising SIGPIPE and
  // ending the test process. The result is ignored; later answer() or closed_by_peer() calls show
  // what happened.
  void send_text(const std::string& s) { (void)::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }
  // One answer: status and body ("" and -1 when the connection ended first).
  std::pair<int, std::string> answer() {
    for (;;) {
      // An answer is returned only once the whole head and all of its Content-Length body bytes
      // are buffered; until then each pass reads up to 4096 more bytes.
      const auto head_end = buffer.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const std::string head = buffer.substr(0, head_end);
        std::size_t length = 0;
        const auto cl = head.find("Content-Length: ");
        // 16 is the length of "Content-Length: ", and stoul stops at the following "\r\n". The
        // header is matched case-sensitively, and without it the body counts as zero bytes.
        if (cl != std::string::npos) length = std::stoul(head.substr(cl + 16));
        if (buffer.size() >= head_end + 4 + length) {
          // Offset 9 skips "HTTP/1.1 ", so "HTTP/1.1 403 Forbidden" gives 403.
          const int status = std::stoi(head.substr(9, 3));
          std::string body = buffer.substr(head_end + 4, length);
          // Only this answer is erased, so any pipelined answers already received remain for the
          // next call.
          buffer.erase(0, head_end + 4 + length);
          return {status, body};
        }
      }
      char chunk[4096];
      const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      // Zero means the peer closed the connection; a negative value also covers the receive
      // timeout.
      if (n <= 0) return {-1, ""};
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // True only when recv reports end of stream. A waiting byte or the 5-second timeout both give
  // false, so this can wait up to that long.
  bool closed_by_peer() {
    char c;
    return recv(fd, &c, 1, 0) == 0;
  }
};

std::string get(const std::string& target, int port, const std::string& extra = "", const std::string& host = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: " + (host.empty() ? "127.0.0.1:" + std::to_string(port) : host) +
         "\r\n" + extra + "\r\n";
}

struct ServiceShell : Shell {
  std::shared_ptr<wm::ActivationService> service;
  int port = 0;
  ServiceShell() {
    // The main window starts hidden, which ActivateShowsMain asserts before its first request.
    auto main = marovia::window_manager::build_main_window(app, kerno::WindowUrl::app("index.html"), false);
    if (!main) throw std::runtime_error(main.error());
    desk->start(app);
    settle_after(1000ms);
    wm::ActivationServiceOptions options;
    // Port 0 lets the OS choose a free port; wait_bound then yields the real port or an error
    // text.
    options.port = 0;
    service = wm::ActivationService::start(app, options);
    auto bound = service->wait_bound();
    if (!bound) throw std::runtime_error(bound.error());
    port = *bound;
  }
  ~ServiceShell() { service->stop(); }

  // Runs `fn` (which talks to the service) on another thread while this, the
  // main thread, serves the work the service hands to it.
  template <class F>
  auto while_pumping(F fn) {
    // The client runs on its own thread while this thread pumps every millisecond. Without
    // pumping, work the service hands to the main thread would never run, and the client would
    // wait until its receive timeout.
    auto fut = std::async(std::launch::async, fn);
    while (fut.wait_for(1ms) != std::future_status::ready) desk->pump();
    // Settling after the answer applies work queued by the last request, such as page events or
    // showing the window, before the caller asserts on it.
    desk->settle();
    return fut.get();
  }
  std::pair<int, std::string> request(const std::string& text) {
    // Capturing by reference is sound because while_pumping waits for the future before it
    // returns.
    return while_pumping([&] {
      Conn c(port);
      c.send_text(text);
      return c.answer();
    });
  }
};

}  // namespace

// From the table: names are percent-decoded (act%69on becomes action), '+' becomes a space, a lone
// %FF is replaced rather than kept, the fragment is dropped, and empty segments are skipped while
// a bare name gets an empty value. Activation depends on the first "action" pair alone, compared
// case-sensitively, and ignores the path and any other pairs.
TEST(ActivationRules, QueryPairsAndTheActivationTest) {
  struct Case {
    const char* target;
    bool activation;
    wm::QueryPairs pairs;
  };
  const Case cases[] = {
      {"/?action=activate", true, {{"action", "activate"}}},
      {"/any/path?action=activate&x=1", true, {{"action", "activate"}, {"x", "1"}}},
      {"/?act%69on=activate", true, {{"action", "activate"}}},
      {"/?action=activate&action=other", true, {{"action", "activate"}, {"action", "other"}}},
      {"/?action=other&action=activate", false, {{"action", "other"}, {"action", "activate"}}},
      {"/?Action=activate", false, {{"Action", "activate"}}},
      {"/?action=ACTIVATE", false, {{"action", "ACTIVATE"}}},
      {"/?action=activate+", false, {{"action", "activate "}}},
      {"/", false, {}},
      {"/?", false, {}},
      {"/?a&&b=1", false, {{"a", ""}, {"b", "1"}}},
      {"/?a=%FF", false, {{"a", "\xEF\xBF\xBD"}}},
      {"/?a=1#action=activate", false, {{"a", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto pairs = wm::activation_query_pairs(c.target);
    EXPECT_EQ(pairs, c.pairs);
    EXPECT_EQ(wm::is_activation_request(pairs), c.activation);
  }
}

TEST(ActivationRules, OnlyTheServiceItselfAndTopLevelNavigations) {
  struct Case {
    std::optional<std::string> host;
    std::optional<std::string> mode;
    std::optional<std::string> dest;
    bool repeated;
    bool allowed;
    std::optional<std::string> origin = std::nullopt;
  };
  const std::nullopt_t none = std::nullopt;
  const Case cases[] = {
      {"127.0.0.1:3000", none, none, false, true},
      {"localhost:3000", none, none, false, true},
      {"LOCALHOST:3000", none, none, false, true},
      {"127.0.0.1:3000", "navigate", none, false, true},
      {"127.0.0.1:3000", "navigate", "document", false, true},
      {"127.0.0.1:3000", "navigate", "iframe", false, false},  // a frame of some page
      {"127.0.0.1:3000", "navigate", "embed", false, false},
      {"127.0.0.1:3000", "navigate", "object", false, false},
      {"127.0.0.1:3000", "navigate", "", false, false},
      {"127.0.0.1:3000", none, "iframe", false, false},
      {"127.0.0.1:3000", "cors", none, false, false},
      {"127.0.0.1:3000", "no-cors", none, false, false},
      {"127.0.0.1:3000", "same-origin", none, false, false},
      {"127.0.0.1:3000", "", none, false, false},
      {"127.0.0.1:3000", "navigate", "document", true, false},  // Host or Sec-Fetch-* twice
      {"", none, none, false, false},
      {"evil.example:3000", none, none, false, false},  // a page on a name that resolves to 127.0.0.1
      {"127.0.0.1", none, none, false, false},
      {"127.0.0.1:3001", none, none, false, false},
      {none, none, none, false, false},
      // A page's request names its origin: only the service's own passes.
      {"127.0.0.1:3000", none, none, false, true, "http://127.0.0.1:3000"},
      {"localhost:3000", "navigate", "document", false, true, "http://localhost:3000"},
      {"127.0.0.1:3000", none, none, false, false, "http://evil.example"},
      {"127.0.0.1:3000", "navigate", "document", false, false, "http://evil.example"},
      {"127.0.0.1:3000", none, none, false, false, "null"},
      {"127.0.0.1:3000", none, none, false, false, ""},
      {"127.0.0.1:3000", none, none, false, false, "https://127.0.0.1:3000"},
      {"127.0.0.1:3000", none, none, false, false, "http://127.0.0.1:3001"},
      {"127.0.0.1:3000", none, none, false, false, "http://127.0.0.1:3000.evil.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host.value_or("<none>") + " / " + c.mode.value_or("<none>") + " / " + c.dest.value_or("<none>") +
                 (c.repeated ? " / repeated" : "") + " / origin " + c.origin.value_or("<none>"));
    // The target is the same in every case, so the result depends only on the headers and the port
    // 3000.
    wm::ActivationRequest request{"/?action=activate", c.host, c.mode, c.dest, c.repeated, c.origin};
    EXPECT_EQ(wm::activation_request_allowed(request, 3000), c.allowed);
  }
}

TEST(ActivationService, ActivateShowsMain) {
  // Records is declared before the shell, so it is already capturing when the service logs its
  // listening line at start.
  Records records;
  ServiceShell shell;
  EXPECT_TRUE(
      records.has("INFO 本地激活服务已监听 127.0.0.1:" + std::to_string(shell.port) + "（供二次启动单例激活主窗口）"));
  ASSERT_FALSE(shell.desk->window("main").visible);
  EXPECT_EQ(shell.request(get("/?action=activate", shell.port)),
            (std::pair<int, std::string>{200, "Window Activated"}));
  EXPECT_TRUE(shell.desk->window("main").visible);
  EXPECT_TRUE(records.has("INFO 本地激活服务：收到激活主窗口请求"));
  EXPECT_TRUE(records.has("INFO 本地激活服务：主窗口已恢复显示"));
  // Any method, path and body.
  const std::string post =
      "POST /other/path?action=activate HTTP/1.1\r\nHost: localhost:" + std::to_string(shell.port) +
      "\r\nContent-Length: 5\r\n\r\nhello";
  // A POST with a 5-byte body on a path other than / still activates, since only the query decides
  // and the body is consumed by its Content-Length.
  EXPECT_EQ(shell.request(post), (std::pair<int, std::string>{200, "Window Activated"}));
}

// Non-activation requests, the uppercase action among them, are answered "OK". Each delivers its
// query pairs to the main page as one login_success event without a source, in arrival order. The
// payload is a JSON array of [name, value] arrays, or "[]" when there is no query, and the window
// stays hidden.
TEST(ActivationService, OtherRequestsRaiseLoginSuccessWithThePairs) {
  ServiceShell shell;
  shell.desk->page_listen("main", "login_success");
  EXPECT_EQ(shell.request(get("/?a=1&b=2", shell.port)), (std::pair<int, std::string>{200, "OK"}));
  EXPECT_EQ(shell.request(get("/?action=ACTIVATE", shell.port)), (std::pair<int, std::string>{200, "OK"}));
  EXPECT_EQ(shell.request(get("/", shell.port)), (std::pair<int, std::string>{200, "OK"}));
  const auto got = shell.desk->page_received("main");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].event.payload.dump(), R"([["a","1"],["b","2"]])");
  EXPECT_FALSE(got[0].event.source.has_value());
  EXPECT_EQ(got[1].event.payload.dump(), R"([["action","ACTIVATE"]])");
  EXPECT_EQ(got[2].event.payload.dump(), "[]");
  EXPECT_FALSE(shell.desk->window("main").visible);
}

TEST(ActivationService, TwoRequestsOnOneConnection) {
  ServiceShell shell;
  shell.desk->page_listen("main", "login_success");
  // Both requests share one keep-alive connection; the second is sent only after the first answer
  // has been read.
  auto answers = shell.while_pumping([&] {
    Conn c(shell.port);
    c.send_text(get("/?first=1", shell.port));
    auto a = c.answer();
    c.send_text(get("/?action=activate", shell.port));
    auto b = c.answer();
    return std::vector<std::pair<int, std::string>>{a, b};
  });
  EXPECT_EQ(answers[0], (std::pair<int, std::string>{200, "OK"}));
  EXPECT_EQ(answers[1], (std::pair<int, std::string>{200, "Window Activated"}));
}

TEST(ActivationService, RefusesForeignHostsAndBackgroundFetchesWithoutEffect) {
  Records records;
  ServiceShell shell;
  shell.desk->page_listen("main", "login_success");
  const std::string own = "127.0.0.1:" + std::to_string(shell.port);
  // Each request is refused with 403 and leaves no trace: no page event, no shown window and no
  // activation log line. The two requests at the end show that refusal is decided per request, not
  // per service.
  const std::string cases[] = {
      get("/?action=activate", shell.port, "", "evil.example:" + std::to_string(shell.port)),
      get("/?a=1", shell.port, "", "evil.example"),
      get("/?action=activate", shell.port, "Sec-Fetch-Mode: cors\r\n"),
      get("/?a=1", shell.port, "Sec-Fetch-Mode: no-cors\r\n"),
      get("/?action=activate", shell.port, "Sec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: iframe\r\n"),
      get("/?a=1", shell.port, "Sec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: embed\r\n"),
      // A second Host or Sec-Fetch-* line is not read past.
      get("/?action=activate", shell.port, "Host: evil.example\r\n"),
      get("/?action=activate", shell.port, "Sec-Fetch-Mode: navigate\r\nSec-Fetch-Mode: cors\r\n"),
      get("/?action=activate", shell.port, "Sec-Fetch-Dest: document\r\nSec-Fetch-Dest: iframe\r\n"),
      get("/?action=activate", shell.port, "", " "),  // empty Host
      // A foreign page's form or script, with no Sec-Fetch-* headers.
      get("/?action=activate", shell.port, "Origin: http://evil.example\r\n"),
      get("/?token=forged&user=x", shell.port, "Origin: http://evil.example\r\n"),
      get("/?action=activate", shell.port,
          "Origin: http://127.0.0.1:" + std::to_string(shell.port) + "\r\nOrigin: http://evil.example\r\n"),
  };
  // Each case uses its own connection through request().
  for (const auto& req : cases) {
    SCOPED_TRACE(req);
    EXPECT_EQ(shell.request(req).first, 403);
  }
  EXPECT_TRUE(shell.desk->page_received("main").empty());
  EXPECT_FALSE(shell.desk->window("main").visible);
  EXPECT_FALSE(records.has("INFO 本地激活服务：收到激活主窗口请求"));
  // A browser's top-level navigation to the port still works.
  EXPECT_EQ(shell.request(get("/?action=activate", shell.port, "Sec-Fetch-Mode: navigate\r\n")).second,
            "Window Activated");
  // So does the service's own page.
  EXPECT_EQ(shell.request(get("/?action=activate", shell.port, "Origin: http://" + own + "\r\n")).second,
            "Window Activated");
}

// Pipelined requests (all sent before any answer is read) are each answered,
// in order, and each acts.
TEST(ActivationService, PipelinedRequestsAreAllAnsweredInOrder) {
  Records records;
  ServiceShell shell;
  shell.desk->page_listen("main", "login_success");
  auto answers = shell.while_pumping([&] {
    Conn c(shell.port);
    std::string all;
    // The connection carries five GETs with n=0..4, one activation, then a POST with n=6 and a
    // 3-byte body. That makes seven answers, with index 5 being "Window Activated".
    for (int i = 0; i < 5; ++i) all += get("/?n=" + std::to_string(i), shell.port);
    all += get("/?action=activate", shell.port);
    all += "POST /?n=6 HTTP/1.1\r\nHost: localhost:" + std::to_string(shell.port) + "\r\nContent-Length: 3\r\n\r\nabc";
    c.send_text(all);
    std::vector<std::pair<int, std::string>> got;
    for (int i = 0; i < 7; ++i) got.push_back(c.answer());
    return got;
  });
  ASSERT_EQ(answers.size(), 7u);
  for (int i = 0; i < 7; ++i)
    EXPECT_EQ(answers[i], (std::pair<int, std::string>{200, i == 5 ? "Window Activated" : "OK"})) << i;
  const auto got = shell.desk->page_received("main");
  ASSERT_EQ(got.size(), 6u);
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(got[i].event.payload.dump(), fmt::format(R"([["n","{}"]])", i < 5 ? i : 6)) << i;
  EXPECT_TRUE(shell.desk->window("main").visible);
  EXPECT_TRUE(records.has("INFO 本地激活服务：收到激活主窗口请求"));
}

// Idle and trickling peers hold no worker: a request on a new connection is
// answered while they wait, and each one ends at its deadline even when it
// keeps sending a byte now and then.
TEST(ActivationService, IdleAndTricklingPeersHoldNothingAndEndAtTheirDeadline) {
  // The service is started by hand rather than through ServiceShell, so request_deadline can be
  // set to 1500ms, well inside the 4-second trickling loop.
  Shell shell;
  auto main = marovia::window_manager::build_main_window(shell.app, kerno::WindowUrl::app("index.html"), false);
  ASSERT_TRUE(main) << main.error();
  shell.desk->start(shell.app);
  shell.settle_after(1000ms);
  wm::ActivationServiceOptions options;
  options.port = 0;
  options.request_deadline = 1500ms;
  auto service = wm::ActivationService::start(shell.app, options);
  const int port = service->wait_bound().value();
  auto result = std::async(std::launch::async, [&] {
    std::vector<std::unique_ptr<Conn>> idle, trickling;
    // Opens 300 connections that send nothing and 50 that send half a request head; the fresh
    // connection must still be answered while they wait.
    for (int i = 0; i < 300; ++i) idle.push_back(std::make_unique<Conn>(port));
    for (int i = 0; i < 50; ++i) {
      trickling.push_back(std::make_unique<Conn>(port));
      trickling.back()->send_text("GET /?a=1 HTTP/1.1\r\n");
    }
    Conn fresh(port);
    fresh.send_text(get("/?action=activate", port));
    auto answer = fresh.answer();
    // Keep trickling past the deadline: the connections still end.
    const auto until = std::chrono::steady_clock::now() + 4s;
    int ended = 0;
    // Each round sends one byte on every trickling connection and counts those already readable
    // (end of stream or an answer) as ended. The count is reset each round, and the loop stops
    // once all 50 have ended or after 4 seconds.
    while (std::chrono::steady_clock::now() < until && ended < 50) {
      ended = 0;
      for (auto& t : trickling) {
        t->send_text("X");
        pollfd p{t->fd, POLLIN, 0};
        if (::poll(&p, 1, 0) == 1) ++ended;
      }
      std::this_thread::sleep_for(100ms);
    }
    int idle_ended = 0;
    // Well past the 1500ms deadline, every idle connection must read end of stream.
    for (auto& c : idle) idle_ended += c->closed_by_peer() ? 1 : 0;
    return std::make_tuple(answer, ended, idle_ended);
  });
  while (result.wait_for(1ms) != std::future_status::ready) shell.desk->pump();
  auto [answer, trickling_ended, idle_ended] = result.get();
  EXPECT_EQ(answer, (std::pair<int, std::string>{200, "Window Activated"}));
  EXPECT_EQ(trickling_ended, 50);
  EXPECT_EQ(idle_ended, 300);
  service->stop();
}

// An HTTP/2 connection preface is not a valid HTTP/1.1 request. The service answers it with a
// status of 400 or above, closes that connection, and logs a warning, and a later connection is
// still served.
TEST(ActivationService, MalformedRequestEndsOnlyItsConnection) {
  Records records;
  ServiceShell shell;
  auto closed = shell.while_pumping([&] {
    Conn c(shell.port);
    c.send_text("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
    auto a = c.answer();
    return a.first >= 400 && c.closed_by_peer();
  });
  EXPECT_TRUE(closed);
  EXPECT_TRUE(records.has_prefix("WARN 本地激活服务：连接处理错误: "));
  EXPECT_EQ(shell.request(get("/?x=1", shell.port)).second, "OK");
}

TEST(ActivationService, OversizedHeadIsRefused) {
  ServiceShell shell;
  const std::string huge(20000, 'a');
  // A 20000-character query makes the head too large; it is refused with a status of at least 400,
  // and the next request still gets "OK".
  auto status = shell.request(get("/?a=" + huge, shell.port)).first;
  EXPECT_GE(status, 400);
  EXPECT_EQ(shell.request(get("/?x=1", shell.port)).second, "OK");
}

// With no main window built, activation is still answered "Window Activated". The service logs an
// error and does not create the window.
TEST(ActivationService, WithoutMainTheAnswerIsStillActivated) {
  Records records;
  Shell shell;
  shell.desk->start(shell.app);
  wm::ActivationServiceOptions options;
  options.port = 0;
  auto service = wm::ActivationService::start(shell.app, options);
  const int port = service->wait_bound().value();
  auto fut = std::async(std::launch::async, [&] {
    Conn c(port);
    c.send_text(get("/?action=activate", port));
    return c.answer();
  });
  while (fut.wait_for(1ms) != std::future_status::ready) shell.desk->pump();
  EXPECT_EQ(fut.get().second, "Window Activated");
  EXPECT_TRUE(records.has("ERROR 本地激活服务：主窗口 label=main 不存在，无法激活"));
  EXPECT_FALSE(shell.desk->has_window("main"));
  service->stop();
}

TEST(ActivationService, PortInUseIsOneRecordAndNoRetry) {
  Records records;
  Shell shell;
  // Another program holds the port.
  const int other = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(other, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(other, 1), 0);
  socklen_t len = sizeof sa;
  getsockname(other, reinterpret_cast<sockaddr*>(&sa), &len);
  const int port = ntohs(sa.sin_port);

  wm::ActivationServiceOptions options;
  options.port = port;
  auto service = wm::ActivationService::start(shell.app, options);
  auto bound = service->wait_bound();
  // wait_bound must fail. Counting exactly one bind error record, with no listening line, shows
  // the service made a single attempt.
  ASSERT_FALSE(bound);
  service->stop();
  close(other);
  int bind_records = 0;
  for (const auto& l : records.all()) {
    // rfind with position 0 tests for a prefix.
    if (l.rfind("ERROR 绑定 127.0.0.1:" + std::to_string(port) + " 失败: ", 0) == 0) ++bind_records;
    EXPECT_EQ(l.find("本地激活服务已监听"), std::string::npos);
  }
  EXPECT_EQ(bind_records, 1);
  EXPECT_TRUE(records.has_prefix(
      "ERROR 绑定 127.0.0.1:" + std::to_string(port) +
      " 失败: Address already in use (os error 98)。二次启动将无法通过单例激活主窗口；请检查端口是否被其它程序占用"))
      << ::testing::PrintToString(records.all());
}
