// The HTTP client: redirects followed one screened hop at a time, the method
// and credentials each hop keeps, the body cap, callbacks that end a
// transfer, and many transfers in flight at once.
#include "support/http.hpp"

#include <cctype>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "test_common/loopback_server.hpp"

namespace {

namespace http = support::http;

// One request as the server saw it; cookie holds the request's Cookie header, which httplib
// returns as an empty string when the header is absent.
struct Seen {
  std::string method;
  std::string path;
  std::string body;
  std::string cookie;
};

// Records every request; /to?s=<status>&w=<where> redirects with that status.
struct RecordingServer {
  test::LoopbackServer server;
  // Guards seen, because the record handler runs on server threads while the test thread reads
  // through requests().
  std::mutex mutex;
  std::vector<Seen> seen;
  std::string base;

  // Registers one handler for GET, POST and PUT on every path, then starts the server and builds
  // base from the port that start() returns.
  RecordingServer() {
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        // Every request is logged before its reply is chosen, so a followed redirect adds two
        // entries: the /to hop and its target.
        seen.push_back({req.method, req.path, req.body, req.get_header_value("Cookie")});
      }
      // No keep-alive: a kept connection would hold one of the server's few
      // threads while hundreds of transfers wait.
      res.set_header("Connection", "close");
      // For example, /to?s=307&w=%2Fend answers status 307 with Location /end and no body.
      if (req.path == "/to") {
        res.status = std::stoi(req.get_param_value("s"));
        res.set_header("Location", req.get_param_value("w"));
        return;
      }
      // 5000 bytes is the size the body-cap test straddles with caps of 4999 and 5000.
      if (req.path == "/big") {
        res.set_content(std::string(5000, 'x'), "text/plain");
        return;
      }
      // Every other path, including /end and /n<i>, gets the same small JSON that the tests
      // compare against.
      res.set_content("{\"ok\":true}", "application/json");
    };
    server.http.Get(".*", record);
    server.http.Post(".*", record);
    server.http.Put(".*", record);
    base = "http://127.0.0.1:" + std::to_string(server.start());
  }
  // Returns a copy taken under the lock, so a test can compare counts before and after a transfer
  // while handlers may still be appending.
  std::vector<Seen> requests() {
    std::lock_guard<std::mutex> lock(mutex);
    return seen;
  }
};

// Percent-encodes every byte except ASCII letters and digits so a whole URL fits in the w
// parameter; "/end" becomes "%2Fend", giving base + "/to?s=302&w=%2Fend". Wrapping a result again
// encodes it once more, which is how nested redirect chains are built.
std::string redirect(const std::string& base, int status, const std::string& where) {
  std::string encoded;
  for (unsigned char c : where) {
    if (std::isalnum(c)) {
      encoded += static_cast<char>(c);
    } else {
      encoded += fmt::format("%{:02X}", c);
    }
  }
  return fmt::format("{}/to?s={}&w={}", base, status, encoded);
}

// Shared defaults: plain http only, at most five redirects and a 20-second overall limit; each
// test overrides only the fields it exercises.
http::Request request_to(const std::string& url) {
  http::Request r;
  r.url = url;
  r.protocols = "http";
  r.max_redirects = 5;
  r.total_timeout = std::chrono::seconds(20);
  return r;
}

TEST(HttpClient, RedirectHopsKeepOrChangeTheMethodAsBrowsersDo) {
  RecordingServer s;
  // next_method and next_body are what the final /end request must carry after one redirect with
  // the given status.
  struct Case {
    int status;
    std::string method;
    std::string next_method;
    std::string next_body;
  } cases[] = {
      {301, "POST", "GET", ""},   {302, "POST", "GET", ""}, {303, "POST", "GET", ""}, {303, "PUT", "GET", ""},
      {307, "POST", "POST", "b"}, {308, "PUT", "PUT", "b"}, {302, "PUT", "PUT", "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.method);
    auto r = request_to(redirect(s.base, c.status, "/end"));
    r.method = c.method;
    r.body = "b";
    // Taken before the transfer so that exactly two new entries, the redirect and /end, can be
    // expected.
    const auto before = s.requests().size();
    auto got = http::Client::shared().perform(std::move(r));
    ASSERT_TRUE(got.ok()) << got.error_text();
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "{\"ok\":true}");
    // got.url reports the final URL after following, not the URL that was requested.
    EXPECT_EQ(got.url, s.base + "/end");
    const auto seen = s.requests();
    ASSERT_EQ(seen.size(), before + 2);
    EXPECT_EQ(seen.back().path, "/end");
    EXPECT_EQ(seen.back().method, c.next_method);
    EXPECT_EQ(seen.back().body, c.next_body);
  }
}

TEST(HttpClient, EveryHopIsScreenedAndCountedAndCredentialsStayWithTheirOrigin) {
  RecordingServer a;
  RecordingServer b;
  // Same origin: the cookie goes along; another origin: it does not.
  for (const auto& [target, cookie] :
       {std::pair{a.base + "/end", std::string("s=1")}, std::pair{b.base + "/end", std::string()}}) {
    // Holds each URL handed to screen_redirect; one redirect must give exactly one call, with the
    // decoded Location as its argument.
    std::vector<std::string> screened;
    auto r = request_to(redirect(a.base, 302, target));
    r.headers = {"Cookie: s=1"};
    // Returning nullopt lets the hop go ahead; returning text refuses it, and that text becomes
    // the failure detail, as the refused case below shows.
    r.screen_redirect = [&](const std::string& next) -> std::optional<std::string> {
      screened.push_back(next);
      return std::nullopt;
    };
    auto got = http::Client::shared().perform(std::move(r));
    ASSERT_TRUE(got.ok()) << got.error_text();
    EXPECT_EQ(screened, std::vector<std::string>{target});
    // Picks the server the hop landed on: the cookie must arrive at a unchanged and at b as an
    // empty header.
    auto& server = target.starts_with(a.base) ? a : b;
    EXPECT_EQ(server.requests().back().cookie, cookie) << target;
  }

  // A refused hop is never requested.
  auto refused = request_to(redirect(a.base, 302, b.base + "/secret"));
  refused.screen_redirect = [](const std::string&) { return std::optional<std::string>("not there"); };
  // Counted first so the check can prove that the refused target was never contacted.
  const auto b_before = b.requests().size();
  auto got = http::Client::shared().perform(std::move(refused));
  EXPECT_EQ(got.failure, http::Failure::RedirectRefused);
  EXPECT_EQ(got.detail, "not there");
  EXPECT_EQ(b.requests().size(), b_before);

  // Two hops allowed: the third redirect is one too many.
  std::string chain = a.base + "/end";
  // Each pass wraps the previous URL in another redirect, so three redirects precede /end; with
  // max_redirects 2 the third one fails.
  for (int i = 0; i < 3; ++i) chain = redirect(a.base, 302, chain);
  auto limited = request_to(chain);
  limited.max_redirects = 2;
  auto too_many = http::Client::shared().perform(std::move(limited));
  EXPECT_EQ(too_many.failure, http::Failure::TooManyRedirects);
  EXPECT_EQ(too_many.detail, "Maximum (2) redirects followed");

  // No following at all: the redirect is the answer.
  auto plain = request_to(redirect(a.base, 302, "/end"));
  // With zero allowed, the 302 itself comes back as a successful response instead of being
  // followed.
  plain.max_redirects = 0;
  auto answer = http::Client::shared().perform(std::move(plain));
  ASSERT_TRUE(answer.ok()) << answer.error_text();
  EXPECT_EQ(answer.status, 302);
}

TEST(HttpClient, BodyCapProtocolsAndCallbacksEndATransfer) {
  RecordingServer s;
  // /big is 5000 bytes: a cap of 4999 fails with TooLarge and a cap of 5000 succeeds, so a body
  // exactly at the cap is allowed.
  auto capped = request_to(s.base + "/big");
  capped.max_body_bytes = 4999;
  EXPECT_EQ(http::Client::shared().perform(std::move(capped)).failure, http::Failure::TooLarge);
  auto fits = request_to(s.base + "/big");
  fits.max_body_bytes = 5000;
  EXPECT_EQ(http::Client::shared().perform(std::move(fits)).body.size(), 5000u);

  auto https_only = request_to(s.base + "/end");
  // Allowing only https makes a plain http URL fail as Transfer, with a non-empty error text.
  https_only.protocols = "https";
  auto refused = http::Client::shared().perform(std::move(https_only));
  EXPECT_EQ(refused.failure, http::Failure::Transfer);
  EXPECT_FALSE(refused.error_text().empty());

  auto stop_at_head = request_to(s.base + "/big");
  long head_status = 0;
  // on_head receives the status and the announced length before any body; returning false ends the
  // transfer as Stopped while head_received stays true.
  stop_at_head.on_head = [&](long status, std::optional<std::uint64_t> length) {
    head_status = status;
    EXPECT_EQ(length, 5000u);
    return false;
  };
  auto stopped = http::Client::shared().perform(std::move(stop_at_head));
  EXPECT_EQ(stopped.failure, http::Failure::Stopped);
  EXPECT_TRUE(stopped.head_received);
  EXPECT_EQ(head_status, 200);

  auto streamed = request_to(s.base + "/big");
  std::size_t bytes = 0;
  // With on_body set, the pieces go to the callback instead of the response, so bytes reaches 5000
  // and body stays empty.
  streamed.on_body = [&](std::string_view piece) {
    bytes += piece.size();
    return true;
  };
  auto whole = http::Client::shared().perform(std::move(streamed));
  ASSERT_TRUE(whole.ok()) << whole.error_text();
  EXPECT_EQ(bytes, 5000u);
  EXPECT_TRUE(whole.body.empty());

  auto thrown = request_to(s.base + "/big");
  // An exception thrown from the sink does not escape perform; it ends the transfer as Stopped,
  // with the exception message as detail.
  thrown.on_body = [](std::string_view) -> bool { throw std::runtime_error("sink broke"); };
  auto broke = http::Client::shared().perform(std::move(thrown));
  EXPECT_EQ(broke.failure, http::Failure::Stopped);
  EXPECT_EQ(broke.detail, "sink broke");
}

// start() returns without waiting, and its completion must run exactly once per transfer; done
// counts the calls and ok counts the correct answers.
TEST(HttpClient, ManyTransfersAtOnceEachCompletedOnce) {
  RecordingServer s;
  constexpr int kCount = 64;
  std::mutex mutex;
  std::condition_variable cv;
  int done = 0;
  int ok = 0;
  for (int i = 0; i < kCount; ++i) {
    auto r = request_to(s.base + "/n" + std::to_string(i));
    r.total_timeout = std::chrono::seconds(60);  // the test server accepts only a few at a time
    // The completion takes the mutex because it may run off the test thread, then wakes the waiter
    // after every count.
    http::Client::shared().start(std::move(r), [&](http::Response r) {
      std::lock_guard<std::mutex> lock(mutex);
      ++done;
      if (r.ok() && r.body == "{\"ok\":true}") ++ok;
      cv.notify_all();
    });
  }
  std::unique_lock<std::mutex> lock(mutex);
  // The predicate covers spurious wakeups; on a timeout the message shows how many completions
  // arrived.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return done == kCount; })) << done;
  EXPECT_EQ(ok, kCount);
  // Counted out before each completion runs.
  EXPECT_EQ(http::Client::shared().in_flight(), 0u);
}

}  // namespace
