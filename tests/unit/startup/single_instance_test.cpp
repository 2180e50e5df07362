/*
 * Tests the single-instance pieces of start-up: where the lock file goes, how
 * acquire_instance_lock tells a first instance from a second and which paths it refuses, and how
 * send_activation_request classes what a running instance sends back. The network tests use real
 * loopback sockets: httplib servers, a listener that accepts but never answers, and a listener
 * that sends fixed bytes and then goes quiet. Short time limits of 300 keep the slow cases quick,
 * and the proxy variables are set only around the call that reads them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include "program/startup/single_instance.hpp"
#include "test_common/loopback_server.hpp"
#include "test_common/temp_dir.hpp"

namespace wm = marovia::program;
namespace fs = std::filesystem;

namespace {

using test::TempDir;

// A TCP listener on a free loopback port that accepts and never answers.
struct SilentListener {
  // Both stay at -1 and 0 only when the socket cannot be made.
  int fd = -1;
  int port = 0;
  SilentListener() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    // sin_port stays 0 from the value initialisation, so bind lets the system pick a free port,
    // and getsockname reads it back.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    // A connect completes in the kernel's backlog without any accept, so a client connects and
    // then waits for an answer that never comes.
    listen(fd, 4);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  ~SilentListener() { close(fd); }
};

// The port was just free, and the listener is closed when l goes out of scope, so a connect to it
// should be refused.
int free_port() {
  SilentListener l;
  return l.port;  // closed again: nothing listens there
}

}  // namespace

// The runtime folder is used only when it exists, is absolute and has mode 0700. Otherwise the
// lock goes to the run folder under XDG_DATA_HOME. Mode 0777, empty, relative, missing and unset
// values all fall back.
TEST(InstanceLock, LockPathIsInAPrivateFolder) {
  TempDir dir;
  setenv("XDG_DATA_HOME", (dir.path / "data").c_str(), 1);
  const std::string fallback =
      (dir.path / "data" / "com.qelt.tollvane" / "run" / "com.qelt.com.tollvane.lock").string();
  fs::create_directories(dir.path / "rt");
  ::chmod((dir.path / "rt").c_str(), 0700);
  setenv("XDG_RUNTIME_DIR", (dir.path / "rt").c_str(), 1);
  EXPECT_EQ(wm::instance_lock_path("com.qelt.com.tollvane").value(),
            (dir.path / "rt" / "com.qelt.com.tollvane.lock").string());
  ::chmod((dir.path / "rt").c_str(), 0777);  // others could delete the lock there
  EXPECT_EQ(wm::instance_lock_path("com.qelt.com.tollvane").value(), fallback);
  for (const char* bad : {"", "relative/dir", "/nonexistent/runtime"}) {
    setenv("XDG_RUNTIME_DIR", bad, 1);
    EXPECT_EQ(wm::instance_lock_path("com.qelt.com.tollvane").value(), fallback) << bad;
  }
  unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(wm::instance_lock_path("com.qelt.com.tollvane").value(), fallback);
  // Clears the variable so later tests do not see this test's temporary folder.
  unsetenv("XDG_DATA_HOME");
}

// While the first guard lives, another acquisition of the same path succeeds but is not first.
// Once the guard is released, a new acquisition is first again.
TEST(InstanceLock, SecondHolderIsTheSecondInstanceUntilTheFirstEnds) {
  TempDir dir;
  const std::string path = (dir.path / "id.lock").string();
  auto first = wm::acquire_instance_lock(path);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->first());
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Masks the permission bits: only the owner may read and write the lock file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto second = wm::acquire_instance_lock(path);
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(second->first());

  first->guard.reset();  // the first instance ends
  auto third = wm::acquire_instance_lock(path);
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->first());
}

// A symbolic link, a directory and, when the test runs as root, a file owned by another user are
// all refused.
TEST(InstanceLock, RefusesLinksAndFilesOfOthers) {
  TempDir dir;
  const auto target = dir.path / "elsewhere";
  const auto link = dir.path / "link.lock";
  fs::create_symlink(target, link);
  auto through_link = wm::acquire_instance_lock(link.string());
  EXPECT_FALSE(through_link);
  // The link points at nothing, so a file created through it would appear here.
  EXPECT_FALSE(fs::exists(target));  // nothing created through the link

  const auto dirpath = dir.path / "a-directory.lock";
  fs::create_directory(dirpath);
  EXPECT_FALSE(wm::acquire_instance_lock(dirpath.string()));

  if (geteuid() == 0) {  // only root can hand a file to another user
    const auto foreign = dir.path / "foreign.lock";
    {
      std::FILE* f = std::fopen(foreign.c_str(), "w");
      std::fclose(f);
    }
    // Hands the file to another user and group so that ownership is the only reason for the
    // refusal.
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    auto r = wm::acquire_instance_lock(foreign.string());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("not a regular file of this user"), std::string::npos);
  }
}

// Any HTTP answer counts, even a 404. The status is kept, only one request is sent, and the path
// and query arrive unchanged.
TEST(ActivationRequest, AnyHttpAnswerCountsAsAnswered) {
  test::LoopbackServer server;
  std::string seen_target;
  int requests = 0;
  server.http.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    ++requests;
    seen_target = req.target;
    res.status = 404;
    res.set_content("missing", "text/plain");
  });
  const int port = server.start();

  auto out = wm::send_activation_request("http://127.0.0.1:" + std::to_string(port) + "/?action=activate");
  server.stop();
  EXPECT_EQ(out.kind, wm::ActivationOutcome::Kind::Answered) << out.error;
  EXPECT_EQ(out.status, 404);
  EXPECT_EQ(requests, 1);
  EXPECT_EQ(seen_target, "/?action=activate");
}

// With the connect refused, the outcome is a request error whose text mentions the connect.
TEST(ActivationRequest, NothingListeningIsAConnectionError) {
  auto out = wm::send_activation_request("http://127.0.0.1:" + std::to_string(free_port()) + "/?action=activate");
  EXPECT_EQ(out.kind, wm::ActivationOutcome::Kind::RequestError);
  EXPECT_NE(out.error.find("connect"), std::string::npos) << out.error;
}

// With 300 as the limit, the call must give up after at least 290 ms and well within 2 s.
TEST(ActivationRequest, ASilentListenerIsGivenUpAtTheLimit) {
  SilentListener listener;
  const auto start = std::chrono::steady_clock::now();
  auto out =
      wm::send_activation_request("http://127.0.0.1:" + std::to_string(listener.port) + "/?action=activate", 300);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(out.kind, wm::ActivationOutcome::Kind::RequestError);
  EXPECT_NE(out.error.find("Timeout"), std::string::npos) << out.error;
  EXPECT_GE(took, std::chrono::milliseconds(290));
  EXPECT_LT(took, std::chrono::seconds(2));
}

// A listener that answers with the given bytes and then goes quiet,
// keeping the connection open until it is destroyed.
struct StallingAnswer {
  SilentListener listener;
  std::string bytes;
  std::thread thread;
  int conn = -1;
  // bytes is set in the initialiser list before the thread that reads it starts.
  explicit StallingAnswer(std::string answer) : bytes(std::move(answer)) {
    thread = std::thread([this] {
      conn = accept(listener.fd, nullptr, nullptr);
      if (conn < 0) return;
      char buf[2048];
      (void)recv(conn, buf, sizeof buf, 0);
      (void)send(conn, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    });
  }
  ~StallingAnswer() {
    // Joining first means conn holds its final value before it is checked and closed.
    thread.join();
    if (conn >= 0) close(conn);
  }
};

// A complete head counts as an answer even when the body stays short of its Content-Length. A head
// cut off after the status line gives a request error once the limit passes.
TEST(ActivationRequest, AnAnswerHeadIsEnoughAndAHalfHeadIsNot) {
  struct Case {
    std::string sent;
    wm::ActivationOutcome::Kind kind;
  } cases[] = {
      // Head complete, body never comes: the instance has answered.
      {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", wm::ActivationOutcome::Kind::Answered},
      {"HTTP/1.1 500 Oops\r\nContent-Length: 5\r\n\r\nab", wm::ActivationOutcome::Kind::Answered},
      // The head stops after the status line: no answer within the limit.
      {"HTTP/1.1 200 OK\r\n", wm::ActivationOutcome::Kind::RequestError},
  };
  for (const auto& c : cases) {
    // A fresh server for each case, torn down at the end of the iteration.
    StallingAnswer server(c.sent);
    auto out = wm::send_activation_request(
        "http://127.0.0.1:" + std::to_string(server.listener.port) + "/?action=activate", 300);
    EXPECT_EQ(out.kind, c.kind) << c.sent << ": " << out.error;
  }
}

// All three proxy variables point at a live server. The request to a closed port must still fail
// as a connect error, and the proxy must see no request.
TEST(ActivationRequest, NeverGoesThroughAProxy) {
  // A proxy that would answer: the request must not reach it.
  SilentListener nothing;
  test::LoopbackServer proxy;
  int proxied = 0;
  proxy.http.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++proxied;
    res.status = 200;
  });
  const int proxy_port = proxy.start();
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy_port);
  setenv("http_proxy", proxy_url.c_str(), 1);
  setenv("HTTP_PROXY", proxy_url.c_str(), 1);
  setenv("ALL_PROXY", proxy_url.c_str(), 1);
  auto out = wm::send_activation_request("http://127.0.0.1:" + std::to_string(free_port()) + "/?action=activate");
  // Removed right after the call so no later test sends its traffic to the proxy.
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");
  unsetenv("ALL_PROXY");
  proxy.stop();
  EXPECT_EQ(out.kind, wm::ActivationOutcome::Kind::RequestError);
  EXPECT_EQ(proxied, 0);
}
