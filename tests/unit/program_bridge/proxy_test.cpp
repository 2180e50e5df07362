// The page HTTP proxy against loopback servers: cpp-httplib for answers,
// a raw socket for the exact bytes of the request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "program/bridge/proxy.hpp"
#include "test_common/loopback_server.hpp"

namespace mw = marovia::program;
using json = nlohmann::ordered_json;

namespace {

// The proxy's answers to test against, on a loopback port of their own.
class PortalServer {
 public:
  PortalServer() {
    // Connections stay open for up to 4 requests each, so EachCallHasAConnectionOfItsOwn can only
    // pass if the proxy opens a new connection per call; a reused one would report the same client
    // port twice.
    server_.set_keep_alive_max_count(4);
    // The logger runs once per answered request, so hits counts requests that reached the server;
    // tests that expect a refusal check that it stays 0.
    server_.set_logger([this](const httplib::Request&, const httplib::Response&) { ++hits; });
    // A JSON body with status 500: the proxy is expected to hand back the body whatever the
    // status.
    server_.Get("/json500", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content(R"({"error":"boom"})", "application/json");
    });
    // Status 204 with no body gives the proxy empty text, which it must refuse as invalid JSON.
    server_.Get("/empty204", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    // JSON, then a NUL and something else: not JSON as a whole.
    server_.Get("/nul", [](const httplib::Request&, httplib::Response& res) {
      // The explicit length of 14 (7 bytes of JSON, the NUL, 6 more bytes) keeps everything after
      // the NUL; building the string from the C literal alone would stop at the NUL and leave
      // valid JSON.
      res.set_content(std::string("{\"a\":1}\0<html>", 14), "application/json");
    });
    // A UTF-8 byte order mark before the JSON; DecodesByBomAndCharset expects it stripped.
    server_.Get("/bom", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("\xEF\xBB\xBF{\"a\":1}", "application/json");
    });
    // The charset label comes only from the Content-Type parameter, in lower case; the expected
    // UTF-8 text is in DecodesByBomAndCharset.
    server_.Get("/gbk", [](const httplib::Request&, httplib::Response& res) {
      // {"name":"黄金价格"} in GBK.
      res.set_content("{\"name\":\"\xbb\xc6\xbd\xf0\xbc\xdb\xb8\xf1\"}", "application/json; charset=gbk");
    });
    // Same as /gbk but the label is quoted and mixed case, so charset matching must unquote and
    // ignore case.
    server_.Get("/sjis", [](const httplib::Request&, httplib::Response& res) {
      // {"t":"日本"} in Shift_JIS, the label quoted and in capitals.
      res.set_content("{\"t\":\"\x93\xfa\x96\x7b\"}", "application/json; charset=\"Shift_JIS\"");
    });
    // The body is a BOM followed by UTF-16LE code units, while the header claims gbk.
    server_.Get("/utf16-bom", [](const httplib::Request&, httplib::Response& res) {
      // A UTF-16LE BOM overrides the charset parameter.
      std::string body("\xFF\xFE", 2);
      // Each ASCII character followed by a zero byte is its UTF-16LE code unit; the 9-character
      // JSON gives 2 + 18 = 20 bytes.
      for (char c : std::string(R"({"k":"v"})")) {
        body += c;
        body += '\0';
      }
      // The gbk label disagrees with the BOM; the expected result shows the BOM wins.
      res.set_content(body, "application/json; charset=gbk");
    });
    // The literal is split after \xFF because a hex escape consumes every following hex digit, so
    // "\xFFb" would be one escape and the byte 'b' would be lost.
    server_.Get("/bad-utf8", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          "{\"k\":\"a\xFF"
          "b\"}",
          "application/json");
    });
    server_.Get("/text",
                [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
    // The body is 5000 x's plus the four bytes of [""], 5004 bytes: over the 1000-byte cap in the
    // size test and under 10000.
    server_.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("[\"" + std::string(5000, 'x') + "\"]", "application/json");
    });
    // /redirect/n redirects to /redirect/n-1 until n is 0, which answers JSON, so /redirect/10
    // takes exactly 10 redirects and /redirect/11 takes 11.
    server_.Get(R"(/redirect/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      int n = std::stoi(req.matches[1]);
      if (n == 0) {
        res.set_content(R"({"done":true})", "application/json");
      } else {
        res.set_redirect("/redirect/" + std::to_string(n - 1));
      }
    });
    // Answers the client's source port, which is also valid JSON as a bare number; two connections
    // give two different ports.
    server_.Get("/port", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::to_string(req.remote_port), "application/json");
    });
    // Redirects to a file URL, which the proxy must refuse to follow.
    server_.Get("/to-file",
                [](const httplib::Request&, httplib::Response& res) { res.set_redirect("file:///etc/passwd"); });
    // Routes are all registered above before the server starts and reports its port.
    port_ = loopback_.start();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // Atomic because the logger increments it on server threads while the test thread reads it.
  std::atomic<int> hits{0};

 private:
  // loopback_ must be declared before server_, since server_ is a reference into it and members
  // are initialised in declaration order.
  test::LoopbackServer loopback_;
  httplib::Server& server_ = loopback_.http;
  int port_ = 0;
};

// Accepts connections on 127.0.0.1, keeps each request's raw bytes and
// answers `reply` (a JSON text). Reads are bounded by a 5 s timeout.
class RawCaptureServer {
 public:
  // Binding to port 0 lets the kernel choose a free port, read back with getsockname; the thread
  // starts last so loop() sees fd_ already listening.
  explicit RawCaptureServer(std::string reply = R"({"ok":true})") : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    // sin_port is in network byte order, so it is converted before use in url().
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  // stop_ is seen by loop() within one 50 ms poll, or after the connection in progress ends; the
  // socket is closed only after join, so the loop never polls a closed descriptor.
  ~RawCaptureServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Returns a copy taken under the lock because the loop thread may be appending at the same time.
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  // Handles one connection at a time: read the whole request, record it, answer, close. Requests
  // are therefore stored in the order the proxy sent them.
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms timeout bounds how long a stop request waits; a timeout or a poll error just
      // goes round again.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      // A 5 s receive timeout keeps a client that stops sending from blocking the loop for good.
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string data;
      char buf[4096];
      // want stays npos until the head is complete, then becomes head length plus body length.
      std::size_t want = std::string::npos;
      while (want == std::string::npos || data.size() < want) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        // End of stream, error or timeout: whatever arrived so far is recorded.
        if (n <= 0) break;
        data.append(buf, static_cast<std::size_t>(n));
        if (want == std::string::npos) {
          auto end = data.find("\r\n\r\n");
          if (end == std::string::npos) continue;
          std::size_t length = 0;
          auto cl = data.find("Content-Length: ");
          // Only a Content-Length line inside the head counts, matched exactly as written; cl + 16
          // skips the 16 characters of "Content-Length: " and stoul stops at the CR. With the
          // blank line at offset 100 and a length of 3, want = 100 + 4 + 3 = 107.
          if (cl != std::string::npos && cl < end) length = std::stoul(data.substr(cl + 16));
          want = end + 4 + length;
        }
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(data);
      }
      // Connection: close, then closing the socket, means every proxy call needs a fresh
      // connection here.
      std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(reply_.size()) +
          "\r\nConnection: close\r\n\r\n" + reply_;
      ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the destructor sets it on the test thread while loop() reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Guards requests_, shared between loop() and requests().
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

// A GET with no page headers and no body.
mw::ProxyRequest get(const std::string& url) { return mw::ProxyRequest{url, "GET", {}, std::nullopt}; }

// The request head's header lines, in order, without the request line.
std::vector<std::string> header_lines(const std::string& raw) {
  std::vector<std::string> lines;
  std::size_t end = raw.find("\r\n\r\n");
  // Skips the request line; for "GET / HTTP/1.1\r\nA: 1\r\n\r\n" the result is {"A: 1"}.
  std::size_t pos = raw.find("\r\n") + 2;
  while (pos < end) {
    std::size_t next = raw.find("\r\n", pos);
    lines.push_back(raw.substr(pos, next - pos));
    pos = next + 2;
  }
  return lines;
}

// Everything after the first blank line, or empty when there is no body.
std::string body_of(const std::string& raw) { return raw.substr(raw.find("\r\n\r\n") + 4); }

class ProxyTest : public ::testing::Test {
 protected:
  // Overwrites any inherited no_proxy so requests to the loopback servers are not routed through a
  // proxy from the environment.
  void SetUp() override { ::setenv("no_proxy", "127.0.0.1", 1); }
  // A fresh state per test, so a cookie set in one test never reaches another.
  marovia::AppState state;
};

}  // namespace

TEST_F(ProxyTest, AnswersJsonWhateverTheStatusAndRefusesBodiesThatAreNotJson) {
  PortalServer server;
  auto r500 = mw::proxy_request(get(server.url("/json500")), state);
  ASSERT_TRUE(r500) << r500.error();
  EXPECT_EQ(*r500, R"({"error":"boom"})");

  auto r204 = mw::proxy_request(get(server.url("/empty204")), state);
  ASSERT_FALSE(r204);
  EXPECT_TRUE(r204.error().starts_with("Invalid JSON: ")) << r204.error();

  auto text = mw::proxy_request(get(server.url("/text")), state);
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().starts_with("Invalid JSON: ")) << text.error();

  auto nul = mw::proxy_request(get(server.url("/nul")), state);
  // If the body were wrongly accepted, *nul prints the text the proxy returned.
  ASSERT_FALSE(nul) << *nul;
  EXPECT_TRUE(nul.error().starts_with("Invalid JSON: ")) << nul.error();
}

TEST_F(ProxyTest, DecodesByBomAndCharset) {
  PortalServer server;
  struct Case {
    const char* path;
    std::string expected;
  } cases[] = {
      {"/bom", R"({"a":1})"},
      {"/gbk", "{\"name\":\"黄金价格\"}"},
      {"/sjis", "{\"t\":\"日本\"}"},
      {"/utf16-bom", R"({"k":"v"})"},
      {"/bad-utf8",
       "{\"k\":\"a\xEF\xBF\xBD"
       "b\"}"},
  };
  for (const auto& c : cases) {
    auto r = mw::proxy_request(get(server.url(c.path)), state);
    ASSERT_TRUE(r) << c.path << ": " << r.error();
    EXPECT_EQ(*r, c.expected) << c.path;
  }
}

// 10 redirects are followed; the 11th is refused as a request error.
TEST_F(ProxyTest, FollowsTenRedirectsButNotEleven) {
  PortalServer server;
  auto ten = mw::proxy_request(get(server.url("/redirect/10")), state);
  ASSERT_TRUE(ten) << ten.error();
  EXPECT_EQ(*ten, R"({"done":true})");

  auto eleven = mw::proxy_request(get(server.url("/redirect/11")), state);
  ASSERT_FALSE(eleven);
  EXPECT_TRUE(eleven.error().starts_with("Request error: ")) << eleven.error();
}

TEST_F(ProxyTest, EachCallHasAConnectionOfItsOwn) {
  PortalServer server;
  // The server keeps connections alive; a call must still not reuse one.
  auto first = mw::proxy_request(get(server.url("/port")), state);
  auto second = mw::proxy_request(get(server.url("/port")), state);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  // Different client ports prove two separate connections despite the server's keep-alive.
  EXPECT_NE(*first, *second);
}

TEST_F(ProxyTest, ReadsNoFileAndFollowsNoRedirectToOne) {
  PortalServer server;
  for (const char* url :
       {"file:///etc/passwd", "FILE:///etc/passwd", "ftp://127.0.0.1/x", "/etc/passwd", "127.0.0.1/etc/passwd"}) {
    auto r = mw::proxy_request(get(url), state);
    ASSERT_FALSE(r) << url;
    EXPECT_TRUE(r.error().starts_with("Request error: ")) << url << ": " << r.error();
    // No text of the named file may appear in the error.
    EXPECT_EQ(r.error().find("root:"), std::string::npos);
  }
  auto via = mw::proxy_request(get(server.url("/to-file")), state);
  ASSERT_FALSE(via);
  EXPECT_TRUE(via.error().starts_with("Request error: ")) << via.error();
  EXPECT_EQ(via.error().find("root:"), std::string::npos);
}

// Each case must fail before connecting: control characters, CR, LF, NUL and DEL in values, a
// space, a colon or nothing in names, and methods outside the supported set, matched
// case-sensitively.
TEST_F(ProxyTest, RefusesBadHeadersAndMethodsWithoutSendingAnything) {
  PortalServer server;
  struct Case {
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string error_prefix;
  } cases[] = {
      {"GET", {{"X-Test", "a\nInjected: 1"}}, "Request error: "},
      {"GET", {{"X-Test", "a\rb"}}, "Request error: "},
      {"GET", {{"X-Test", std::string("a\0b", 3)}}, "Request error: "},
      {"GET", {{"X-Test", "a\x01b"}}, "Request error: "},
      {"GET", {{"X-Test", "a\x1f"}}, "Request error: "},
      {"GET",
       {{"X-Test",
         "a\x7f"
         "b"}},
       "Request error: "},
      {"GET", {{"X Test", "a"}}, "Request error: "},
      {"GET", {{"X-Test:", "a"}}, "Request error: "},
      {"GET", {{"", "a"}}, "Request error: "},
      {"get", {}, "Unsupported method"},
      {"PATCH", {}, "Unsupported method"},
      {"HEAD", {}, "Unsupported method"},
  };
  for (const auto& c : cases) {
    mw::ProxyRequest req{server.url("/json500"), c.method, c.headers, std::nullopt};
    auto r = mw::proxy_request(req, state);
    ASSERT_FALSE(r) << c.method;
    EXPECT_TRUE(r.error().starts_with(c.error_prefix)) << r.error();
  }
  // No request reached the server for any of the cases above.
  EXPECT_EQ(server.hits.load(), 0);

  // A cookie text that would split the request head is refused as well.
  ASSERT_TRUE(state.cookie.set("a=1\r\nX-Evil: 1"));
  auto r = mw::proxy_request(get(server.url("/json500")), state);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Request error: ")) << r.error();
  EXPECT_EQ(server.hits.load(), 0);
}

TEST_F(ProxyTest, SendsTheCookieThenThePageHeadersInOrderAndTheBodyAsGiven) {
  RawCaptureServer server;
  // A JSON object cookie is sent as "a=x; b=2", per the cookie_header_value cases below.
  ASSERT_TRUE(state.cookie.set(R"({"a":"x","b":2})"));
  mw::ProxyRequest req{server.url("/echo?q=1"),
                       "GET",
                       {{"X-B", "2"}, {"X-A", "1\t\xc3\xa9"}, {"Cookie", "page=1"}, {"X-B", "3"}},
                       std::string("{\"body\":\"as given\"}")};
  auto r = mw::proxy_request(req, state);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, R"({"ok":true})");

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& raw = requests[0];
  EXPECT_TRUE(raw.starts_with("GET /echo?q=1 HTTP/1.1\r\n")) << raw;
  std::vector<std::string> ours;
  for (const auto& line : header_lines(raw)) {
    // Skips the headers the HTTP client adds itself, leaving only the state's cookie and the
    // page's headers.
    if (line.starts_with("Host:") || line.starts_with("Accept:") || line.starts_with("Content-Length:")) continue;
    ours.push_back(line);
  }
  // A tab and bytes from 0x80 up are field-value characters: sent as given.
  EXPECT_EQ(ours,
            (std::vector<std::string>{"Cookie: a=x; b=2", "X-B: 2", "X-A: 1\t\xc3\xa9", "Cookie: page=1", "X-B: 3"}));
  EXPECT_EQ(body_of(raw), "{\"body\":\"as given\"}");
  EXPECT_EQ(raw.find("User-Agent"), std::string::npos);
  EXPECT_EQ(raw.find("Content-Type"), std::string::npos);
  EXPECT_NE(raw.find("Accept: */*\r\n"), std::string::npos);
}

// A cookie text whose header value comes out empty still sends the header,
// with nothing after the colon.
TEST_F(ProxyTest, SendsACookieHeaderWithAnEmptyValue) {
  RawCaptureServer server;
  // Each of these texts gives an empty header value, yet the request must still carry a Cookie
  // line.
  for (const char* cookie : {"{}", "\"\"", "  "}) {
    ASSERT_TRUE(state.cookie.set(cookie));
    auto r = mw::proxy_request(get(server.url("/echo")), state);
    ASSERT_TRUE(r) << cookie << ": " << r.error();
  }
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& raw : requests) {
    std::vector<std::string> cookies;
    for (const auto& line : header_lines(raw))
      if (line.starts_with("Cookie")) cookies.push_back(line);
    EXPECT_EQ(cookies, (std::vector<std::string>{"Cookie:"})) << raw;
  }
}

TEST_F(ProxyTest, MethodsAndBodies) {
  RawCaptureServer server;
  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::string request_line_start;
    std::string sent_body;
  } cases[] = {
      {"GET", std::nullopt, "GET ", ""},       {"POST", std::string("p=1"), "POST ", "p=1"},
      {"POST", std::nullopt, "POST ", ""},     {"PUT", std::string("[1]"), "PUT ", "[1]"},
      {"DELETE", std::nullopt, "DELETE ", ""},
  };
  for (const auto& c : cases) {
    auto r = mw::proxy_request(mw::ProxyRequest{server.url("/m"), c.method, {}, c.body}, state);
    ASSERT_TRUE(r) << c.method << ": " << r.error();
  }
  auto requests = server.requests();
  // One stored request per call, in call order, since calls run one after another and the server
  // takes one connection at a time.
  ASSERT_EQ(requests.size(), std::size(cases));
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_TRUE(requests[i].starts_with(cases[i].request_line_start)) << requests[i];
    EXPECT_EQ(body_of(requests[i]), cases[i].sent_body) << cases[i].method;
    EXPECT_EQ(requests[i].find("Content-Type"), std::string::npos) << requests[i];
    // The state's cookie was never set, so no Cookie header is sent.
    EXPECT_EQ(requests[i].find("Cookie"), std::string::npos) << requests[i];  // empty cookie: none
  }
}

TEST_F(ProxyTest, PoisonedCookieLockAndResponseSizeCap) {
  PortalServer server;
  // A poisoned cookie lock fails the call with this exact text before any request is sent;
  // clear_poison lets the rest of the test use the cookie again.
  state.cookie.poison_for_test();
  auto poisoned = mw::proxy_request(get(server.url("/json500")), state);
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error(), "poisoned lock: another task failed inside");
  EXPECT_EQ(server.hits.load(), 0);
  state.cookie.clear_poison();

  mw::ProxyLimits limits;
  // 1000 is under the 5004-byte /big body, so reading fails; 10000 lets it through.
  limits.max_response_bytes = 1000;
  auto big = mw::proxy_request(get(server.url("/big")), state, limits);
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().starts_with("Read response error: ")) << big.error();
  limits.max_response_bytes = 10000;
  EXPECT_TRUE(mw::proxy_request(get(server.url("/big")), state, limits));
}

TEST_F(ProxyTest, ConnectionFailureIsARequestError) {
  int port;
  {
    RawCaptureServer closed;  // take a free port, then let it go
    port = std::stoi(closed.url("").substr(17));
  }
  auto r = mw::proxy_request(get("http://127.0.0.1:" + std::to_string(port) + "/"), state);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Request error: ")) << r.error();
}

TEST_F(ProxyTest, AServerThatNeverAnswersIsGivenUpOn) {
  // Accepted by the kernel's backlog, never read or answered.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening without ever calling accept: connections complete in the backlog but never get an
  // answer.
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  mw::ProxyLimits limits;
  // A 300 ms total limit makes the call give up instead of waiting on the silent server.
  limits.total_timeout = std::chrono::milliseconds(300);
  auto r = mw::proxy_request(get("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/"), state, limits);
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Request error: ")) << r.error();
}

// Empty text gives no header; a JSON string is unquoted; a JSON object becomes key=value pairs in
// key order, joined by "; ", with non-string values as JSON text; surrounding spaces are ignored;
// other JSON and text that is not JSON pass through as written.
TEST(ProxyCookie, HeaderValueFromTheCookieText) {
  struct Case {
    std::string cookie;
    std::optional<std::string> header;
  } cases[] = {
      {"", std::nullopt},
      {"a=1; b=2", "a=1; b=2"},
      {R"("sid=abc; x=\"q\"")", R"(sid=abc; x="q")"},
      {R"({"a":"x","b":2})", "a=x; b=2"},
      {R"(  {"z":true,"a":null,"n":{"k":[1]}}  )", R"(z=true; a=null; n={"k":[1]})"},
      {"{}", ""},
      {"[1,\"a\"]", "[1,\"a\"]"},
      {"42", "42"},
      {"null", "null"},
      {"{\"a\":1", "{\"a\":1"},  // not JSON: as it is
  };
  for (const auto& c : cases) EXPECT_EQ(mw::cookie_header_value(c.cookie), c.header) << c.cookie;
}

// Accepts either an object with url, method and headers (body optional, extra keys ignored) or an
// array of exactly four elements; each refusal has this exact message.
TEST(ProxyRequestReader, ObjectAndArrayForms) {
  struct Case {
    std::string json_text;
    std::string error;  // empty: accepted
  } cases[] = {
      {R"({"url":"u","method":"GET","headers":[]})", ""},
      {R"({"url":"u","method":"GET","headers":[],"body":null,"extra":1})", ""},
      {R"(["u","GET",[["a","b"]],null])", ""},
      {R"(["u","GET",[]])", "invalid length 3, expected struct ProxyRequest with 4 elements"},
      {R"(["u","GET",[],null,1])", "invalid length 5, expected fewer elements in array"},
      {R"({"method":"GET","headers":[]})", "missing field `url`"},
      {R"({"url":"u"})", "missing field `method`"},
      {R"({"url":"u","method":"GET"})", "missing field `headers`"},
      {R"({"url":1,"method":"GET","headers":[]})", "invalid type: integer `1`, expected a string"},
      {R"({"url":"u","method":"GET","headers":"x"})", "invalid type: string \"x\", expected a sequence"},
      {R"({"url":"u","method":"GET","headers":[1]})", "invalid type: integer `1`, expected a tuple of size 2"},
      {R"({"url":"u","method":"GET","headers":[["a","b","c"]]})", "invalid length 3, expected fewer elements in array"},
      {R"({"url":"u","method":"GET","headers":[],"body":5})", "invalid type: integer `5`, expected a string"},
      {R"("u")", "invalid type: string \"u\", expected struct ProxyRequest"},
      {"null", "invalid type: null, expected struct ProxyRequest"},
  };
  for (const auto& c : cases) {
    auto r = mw::read_proxy_request(json::parse(c.json_text));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.json_text << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.json_text;
      EXPECT_EQ(r.error(), c.error) << c.json_text;
    }
  }
  // Headers with the same name are kept, in order.
  auto full = mw::read_proxy_request(json::parse(R"(["u","PUT",[["a","b"],["a","c"]],"x"])"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->method, "PUT");
  EXPECT_EQ(full->headers, (std::vector<std::pair<std::string, std::string>>{{"a", "b"}, {"a", "c"}}));
  EXPECT_EQ(full->body, std::optional<std::string>("x"));
}
