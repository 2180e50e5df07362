/*
 * Runs a small HTTP/1.1 service, used for second-launch activation, that brings the window "main"
 * forward when asked with action=activate and otherwise sends the request's query pairs to every
 * window as `login_success`. One event-loop thread owns the listening socket, the epoll set and
 * every connection. It parses pipelined requests and passes each whole one as a Job, in arrival
 * order, through a mutex-guarded deque to a single handler thread. The handler answers one request
 * at a time, queues the answer back and wakes the loop through an eventfd, so each connection gets
 * its answers in request order. Answers are matched to connections by serial, and an answer for a
 * connection that has been dropped is discarded. start() launches the loop, wait_bound() reports
 * the bound port or the bind error, and stop() waits for binding to settle before signalling and
 * joining.
 */
#include "program/startup/activation.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "kerno/log.hpp"
#include "kerno/panic.hpp"
#include "program/startup/run_log.hpp"
#include "support/paths.hpp"
#include "support/signal_stack.hpp"
#include "support/text.hpp"
#include "support/url.hpp"
#include "window_manager/main_window.hpp"

namespace marovia::program {

namespace {}  // namespace

// Takes the text between the first '?' and the first '#' after it and decodes it as
// form-urlencoded. For example, "/?action=activate#x" gives [("action","activate")]. A target
// without '?' gives no pairs.
QueryPairs activation_query_pairs(std::string_view target) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  auto query = target.substr(q + 1);
  const auto hash = query.find('#');
  if (hash != std::string_view::npos) query = query.substr(0, hash);
  return support::form_urlencoded_parse(query);
}

bool is_activation_request(const QueryPairs& pairs) {
  for (const auto& [name, value] : pairs) {
    // Only the first "action" pair decides, so "?action=show&action=activate" is not an
    // activation.
    if (name == "action") return value == "activate";
  }
  return false;
}

bool activation_request_allowed(const ActivationRequest& request, int port) {
  // A repeated header could be read as either of its values: neither is trusted.
  if (request.repeated_header || !request.host) return false;
  const std::string host = support::ascii_lower(*request.host);
  if (host != fmt::format("127.0.0.1:{}", port) && host != fmt::format("localhost:{}", port)) return false;
  // A page's fetch, XHR, image or form in the background; a top-level
  // navigation (typing the address) says "navigate".
  if (request.sec_fetch_mode && *request.sec_fetch_mode != "navigate") return false;
  // A frame or an embed navigates too, but is not the top-level page.
  if (request.sec_fetch_dest && *request.sec_fetch_dest != "document") return false;
  // A request a page sends (a form, a script) names the page's origin; only
  // the service's own pages may send one. "null" (a sandboxed or opaque
  // document) is not ours either.
  if (request.origin) {
    const std::string origin = support::ascii_lower(*request.origin);
    if (origin != fmt::format("http://127.0.0.1:{}", port) && origin != fmt::format("http://localhost:{}", port))
      return false;
  }
  return true;
}

ActivationAnswer handle_activation_request(const ActivationRequest& request, const kerno::App& app, int port,
                                           const ShowMainWindow& show) {
  // Refusal comes before the query is read, so a refused request triggers no window action and no
  // event.
  if (!activation_request_allowed(request, port)) return {403, kRefusedBody};
  const QueryPairs pairs = activation_query_pairs(request.target);
  if (is_activation_request(pairs)) {
    kerno::log::info(kRunLogTarget, "本地激活服务：收到激活主窗口请求");
    // The request is answered 200 even when no window "main" exists; that case is only logged.
    if (auto main = app.window("main")) {
      // A `show` callback from the options replaces the default tray restore.
      if (show) {
        show(app, *main);
      } else {
        window_manager::show_main_window_from_tray(app, *main);
      }
      kerno::log::info(kRunLogTarget, "本地激活服务：主窗口已恢复显示");
    } else {
      kerno::log::error(kRunLogTarget, "本地激活服务：主窗口 label=main 不存在，无法激活");
    }
    return {200, kActivatedBody};
  }
  // Each pair becomes a two-element array, so "?a=1&b=2" gives [["a","1"],["b","2"]]. A request
  // with no query still emits the event, with an empty array.
  kerno::json payload = kerno::json::array();
  for (const auto& [name, value] : pairs) payload.push_back(kerno::json::array({name, value}));
  // A failed emit is only logged; the page still gets 200.
  if (auto sent = app.emit_all("login_success", payload); !sent) {
    kerno::log::warn(kRunLogTarget, fmt::format("本地激活服务：发送 login_success 事件失败: {}", sent.error()));
  }
  return {200, kOkBody};
}

namespace {

using Clock = std::chrono::steady_clock;

// Requests a connection may have waiting for their answers; beyond it (or
// with this much unsent) it is not read until the peer catches up.
constexpr std::size_t kMaxInFlight = 16;
constexpr std::size_t kMaxUnsent = 64 * 1024;

// Covers each status this file produces; any other status would get the generic phrase.
const char* reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    default: return "Error";
  }
}

// Content-Length is always sent, so a keep-alive peer can tell where the body ends. For example,
// answer_text(403, "x", true) gives "HTTP/1.1 403 Forbidden\r\nContent-Length: 1\r\nConnection:
// close\r\n\r\nx".
std::string answer_text(int status, const std::string& body, bool close) {
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\n{}\r\n{}", status, reason_of(status), body.size(),
                     close ? "Connection: close\r\n" : "", body);
}

// Only spaces and tabs count as blanks around a header value.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (c <= 32 || c >= 127 || std::strchr("()<>@,;:\\\"/[]?={}", c)) return false;
  return true;
}

// One request read off a connection, or why the connection must end.
struct Parsed {
  // Incomplete means more bytes are needed. Refused means answer with `status` and end the
  // connection.
  enum class Kind { Incomplete, Request, Refused } kind = Kind::Incomplete;
  ActivationRequest request;
  bool close = false;        // the peer asked to close after this one
  std::size_t consumed = 0;  // bytes of the buffer this request took
  int status = 0;            // Refused: the answer's status
  std::string why;           // Refused: for the record
};

// Looks only at the front of the buffer, and reports Incomplete until both the head and the
// declared body have arrived.
Parsed parse_request(std::string_view in, const ActivationServiceOptions& o) {
  Parsed p;
  const auto head_end = in.find("\r\n\r\n");
  if (head_end == std::string_view::npos) {
    // Without a blank line yet, a buffer already over the head limit can never become a valid
    // request, so it is refused instead of waited on.
    if (in.size() > o.max_head_bytes) {
      p.kind = Parsed::Kind::Refused;
      p.status = 431;
      p.why = "request head too long";
    }
    return p;
  }
  // The limit includes the final CRLFCRLF. With a limit of 8192, a blank line found at offset 8189
  // makes 8193 bytes and is refused.
  if (head_end + 4 > o.max_head_bytes) {
    p.kind = Parsed::Kind::Refused;
    p.status = 431;
    p.why = "request head too long";
    return p;
  }
  // Returns a copy of `p` with the refusal filled in.
  auto refuse = [&p](int status, std::string why) {
    p.kind = Parsed::Kind::Refused;
    p.status = status;
    p.why = std::move(why);
    return p;
  };
  std::string_view head = in.substr(0, head_end);
  const auto line_end = head.find("\r\n");
  const std::string_view line = head.substr(0, line_end);
  const auto sp1 = line.find(' ');
  const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // The request line must have exactly two spaces: method, target and version.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
    return refuse(400, "malformed request line");
  const std::string_view method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1),
                         version = line.substr(sp2 + 1);
  if (!is_token(method) || target.empty() || (version != "HTTP/1.1" && version != "HTTP/1.0"))
    return refuse(400, fmt::format("unsupported request {} {}", std::string(method).substr(0, 16),
                                   std::string(version).substr(0, 16)));
  p.request.target = std::string(target);
  // Keep-alive is the default for HTTP/1.1; an HTTP/1.0 connection closes unless it asks for
  // keep-alive.
  bool keep_alive = version == "HTTP/1.1";
  std::optional<std::size_t> length;
  int hosts = 0, modes = 0, dests = 0, origins = 0;
  std::size_t at = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (at < head.size()) {
    auto next = head.find("\r\n", at);
    if (next == std::string_view::npos) next = head.size();
    const std::string_view field = head.substr(at, next - at);
    at = next + 2;
    const auto colon = field.find(':');
    // A line without a colon, or a name with a blank before the colon, is refused.
    if (colon == std::string_view::npos || !is_token(field.substr(0, colon)))
      return refuse(400, "malformed header line");
    const std::string name = support::ascii_lower(field.substr(0, colon));
    const std::string value(trim(field.substr(colon + 1)));
    if (name == "host") {
      ++hosts;
      // The last value is kept, but repeats are counted so that activation_request_allowed can
      // refuse the request.
      p.request.host = value;
    } else if (name == "sec-fetch-mode") {
      ++modes;
      p.request.sec_fetch_mode = value;
    } else if (name == "sec-fetch-dest") {
      ++dests;
      p.request.sec_fetch_dest = value;
    } else if (name == "origin") {
      ++origins;
      p.request.origin = value;
    } else if (name == "content-length") {
      // At most 12 digits, so stoull cannot overflow. Repeated Content-Length headers must agree
      // in value: "5" and "05" pass, "5" and "6" are refused.
      if (value.empty() || value.size() > 12 || value.find_first_not_of("0123456789") != std::string::npos ||
          (length && *length != std::stoull(value)))
        return refuse(400, "invalid Content-Length");
      length = std::stoull(value);
    } else if (name == "transfer-encoding") {
      // Bodies are delimited only by Content-Length here, so chunked input cannot be framed.
      return refuse(501, "Transfer-Encoding not supported");
    } else if (name == "connection") {
      const std::string v = support::ascii_lower(value);
      // Matches a substring anywhere in the value, so "keep-alive, close" closes the connection.
      if (v.find("close") != std::string::npos) keep_alive = false;
      if (v.find("keep-alive") != std::string::npos && version == "HTTP/1.0") keep_alive = true;
    }
  }
  p.request.repeated_header = hosts > 1 || modes > 1 || dests > 1 || origins > 1;
  const std::size_t body = length.value_or(0);
  if (body > o.max_body_bytes) return refuse(413, "request body too large");
  // Kind is still Incomplete here, so the caller waits for the rest of the body.
  if (in.size() < head_end + 4 + body) return p;  // the body is still coming
  p.kind = Parsed::Kind::Request;
  p.close = !keep_alive;
  // For example, a blank line at offset 40 and a 5-byte body take 49 bytes off the buffer.
  p.consumed = head_end + 4 + body;
  return p;
}

struct Connection {
  int fd = -1;
  std::uint64_t serial = 0;
  // `in` holds bytes not yet parsed; `out` holds answers not yet sent.
  std::string in, out;
  // Counts Jobs handed to the handler whose answers have not come back. Refused requests count
  // too.
  std::size_t in_flight = 0;
  bool close_after = false;         // end once every answer is out
  bool peer_done = false;           // the peer sent its last byte
  Clock::time_point waiting_since;  // the current request's deadline runs from here
  Clock::time_point last_write;
  std::uint32_t events = 0;  // registered with epoll
  bool draining = false;     // answered and shut for writing: reading to the peer's end
  // Idle between requests with nothing owed. Only such connections are evicted to make room.
  bool waiting() const { return in_flight == 0 && out.empty() && !close_after; }
};

// `serial` leads the answer back to its connection, or to nothing if that connection has been
// dropped.
struct Job {
  std::uint64_t serial = 0;
  std::optional<ActivationRequest> request;  // none: `answer` is ready
  std::string answer;
  bool close = false;
};

}  // namespace

struct ActivationService::Impl {
  kerno::App app;
  ActivationServiceOptions options;
  // `thread` runs the event loop and `handler` runs handle_jobs.
  std::thread thread, handler;
  std::promise<support::Result<int>> bound_promise;
  // Shared so that wait_bound and stop can both wait on the same result.
  std::shared_future<support::Result<int>> bound = bound_promise.get_future().share();
  std::atomic<bool> stopping{false};
  // eventfd: answers are ready, or stop. It outlives the loop thread, so that
  // stop() never writes to a descriptor the loop has closed (or the system
  // has already handed to someone else).
  int wake_fd = -1;

  ~Impl() {
    if (wake_fd >= 0) ::close(wake_fd);
  }

  // Guards `jobs` and `answers`, and is the lock that jobs_ready waits with.
  std::mutex mutex;
  std::condition_variable jobs_ready;
  std::deque<Job> jobs;     // to the handler, in arrival order
  std::deque<Job> answers;  // back to the loop

  // ---- the handler thread: one request after the other ----------------------
  void handle_jobs(int port) {
    kerno::set_thread_name("activation-handler");
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex);
        jobs_ready.wait(lock, [&] { return !jobs.empty() || stopping.load(); });
        // Woken by stop with nothing queued, the handler exits. A job already taken is finished
        // first.
        if (jobs.empty()) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      if (job.request) {
        // This stands if the handler panics, so the peer still gets an answer.
        ActivationAnswer answer{500, "internal error"};
        kerno::catch_panic("serve_activation_connection",
                           [&] { answer = handle_activation_request(*job.request, app, port, options.show); });
        // Any answer other than 200 ends the connection after it is sent.
        if (answer.status != 200) job.close = true;
        job.answer = answer_text(answer.status, answer.body, job.close);
      }
      {
        std::lock_guard lock(mutex);
        answers.push_back(std::move(job));
      }
      // Adds 1 to the eventfd counter. Several writes before the loop reads collapse into one
      // wake-up.
      const std::uint64_t one = 1;
      (void)!::write(wake_fd, &one, sizeof one);
    }
  }

  // ---- the event loop ---------------------------------------------------------
  int epoll_fd = -1;
  int listen_fd = -1;
  // Starts at 1, because 0 and UINT64_MAX are the epoll ids of the listener and the eventfd.
  std::uint64_t next_serial = 1;
  // Ordered by serial, so iteration visits the oldest connection first, which evict_oldest_waiting
  // relies on.
  std::map<std::uint64_t, Connection> connections;  // by serial: oldest first
  std::map<int, std::uint64_t> by_fd;
  std::size_t max_connections = 0;

  void watch(Connection& c) {
    std::uint32_t want = 0;
    // Reading stops under back-pressure: too many answers owed, too much unsent, a close pending,
    // the peer finished, or the buffer over the largest possible request. While draining, it
    // always reads.
    const bool reading =
        c.draining || (!c.peer_done && !c.close_after && c.in_flight < kMaxInFlight && c.out.size() < kMaxUnsent &&
                       c.in.size() <= options.max_head_bytes + options.max_body_bytes);
    if (reading) want |= EPOLLIN | EPOLLRDHUP;
    if (!c.out.empty()) want |= EPOLLOUT;
    // epoll_ctl is called only when the wanted events differ from the ones registered.
    if (want == c.events) return;
    epoll_event ev{};
    ev.events = want;
    ev.data.u64 = c.serial;
    ::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, c.fd, &ev);
    c.events = want;
  }

  bool listener_paused = false;

  void drop(std::uint64_t serial) {
    auto it = connections.find(serial);
    if (it == connections.end()) return;
    ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, it->second.fd, nullptr);
    ::close(it->second.fd);
    by_fd.erase(it->second.fd);
    connections.erase(it);
    // Dropping a connection frees a slot, so a paused listener is registered again.
    if (listener_paused) {
      listener_paused = false;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = 0;
      ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, listen_fd, &ev);
    }
  }

  // Every connection is busy with a request: accept again once one ends.
  void pause_listener() {
    if (listener_paused) return;
    listener_paused = true;
    ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, listen_fd, nullptr);
  }

  // Done with a connection: its answers are out. Closing with unread bytes
  // would reset it and could lose them, so shut it for writing and read on
  // to the peer's end (or the deadline).
  void finish(Connection& c) {
    // If the peer has already ended there is nothing to drain, so the connection is closed at
    // once.
    if (c.peer_done) return drop(c.serial);
    ::shutdown(c.fd, SHUT_WR);
    c.draining = true;
    // The draining deadline, two seconds in sweep(), runs from here.
    c.last_write = Clock::now();
    // Bytes after the last answered request are no longer parsed.
    c.in.clear();
    watch(c);
  }

  // Room for one more: the oldest connection still waiting for a request goes.
  bool evict_oldest_waiting() {
    for (auto& [serial, c] : connections) {
      if (c.waiting()) {
        drop(serial);
        return true;
      }
    }
    return false;
  }

  void accept_all() {
    for (;;) {
      // Full, with no idle connection to evict: stop accepting until drop() frees a slot.
      if (connections.size() >= max_connections && !evict_oldest_waiting()) return pause_listener();
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) return;
        if (err == EINTR || err == ECONNABORTED) continue;
        // Out of descriptors: free an idle connection and retry the accept, else pause the
        // listener.
        if (err == EMFILE || err == ENFILE) {
          if (evict_oldest_waiting()) continue;
          return pause_listener();
        }
        kerno::log::warn(kRunLogTarget, fmt::format("本地激活服务：accept 失败: {}", support::os_error_text(err)));
        return;
      }
      Connection c;
      c.fd = fd;
      c.serial = next_serial++;
      c.waiting_since = c.last_write = Clock::now();
      // Must match what is registered just below, or watch() would skip a needed change.
      c.events = EPOLLIN | EPOLLRDHUP;
      epoll_event ev{};
      ev.events = c.events;
      ev.data.u64 = c.serial;
      if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
        ::close(fd);
        continue;
      }
      by_fd[fd] = c.serial;
      connections.emplace(c.serial, std::move(c));
    }
  }

  void hand_over(Job job) {
    {
      std::lock_guard lock(mutex);
      jobs.push_back(std::move(job));
    }
    jobs_ready.notify_one();
  }

  // Reads what the peer sent and hands every whole request on, in order.
  void take_requests(Connection& c) {
    // Stops at the same back-pressure limits as watch(). Unparsed bytes stay in `in` until settle
    // calls again after answers drain.
    while (!c.close_after && c.in_flight < kMaxInFlight && c.out.size() < kMaxUnsent) {
      Parsed p = parse_request(c.in, options);
      if (p.kind == Parsed::Kind::Incomplete) break;
      Job job;
      job.serial = c.serial;
      // A refusal also goes through the handler queue, so its prebuilt answer follows any earlier
      // pipelined answers on the same connection.
      ++c.in_flight;
      c.waiting_since = Clock::now();
      if (p.kind == Parsed::Kind::Refused) {
        kerno::log::warn(kRunLogTarget, fmt::format("本地激活服务：连接处理错误: {}", p.why));
        job.answer = answer_text(p.status, "", true);
        job.close = true;
        c.close_after = true;
        c.in.clear();
      } else {
        job.request = std::move(p.request);
        job.close = p.close;
        if (p.close) c.close_after = true;
        c.in.erase(0, p.consumed);
      }
      hand_over(std::move(job));
    }
  }

  void read_from(Connection& c) {
    // Reads at most one byte past the largest request a head and body can make, which is enough
    // for parse_request to see an overlong head.
    const std::size_t limit = options.max_head_bytes + options.max_body_bytes + 1;
    char buf[16384];
    if (c.draining) {
      for (;;) {
        const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        // End of stream or a real error ends draining; EAGAIN waits for more.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) c.peer_done = true;
        return;
      }
    }
    while (c.in.size() < limit) {
      const ssize_t n = ::recv(c.fd, buf, std::min(sizeof buf, limit - c.in.size()), 0);
      if (n > 0) {
        c.in.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) {
        c.peer_done = true;
      } else if (errno == EINTR) {
        continue;
      } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
        c.peer_done = true;
        c.close_after = true;
      }
      break;
    }
    // Runs even after the peer's end, so a request that arrived just before EOF is still answered.
    take_requests(c);
  }

  // False when the connection is finished with (answered to the end, or gone).
  bool write_to(Connection& c) {
    // A draining connection stays until the peer ends its side.
    if (c.draining) return !c.peer_done;
    while (!c.out.empty()) {
      const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
      if (n > 0) {
        c.out.erase(0, static_cast<std::size_t>(n));
        c.last_write = Clock::now();
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      // A send of 0 or any error other than EINTR or EAGAIN.
      return false;  // the peer is gone
    }
    // Whatever is left of a request after the peer's end never completes.
    if (c.out.empty() && c.in_flight == 0 && (c.close_after || c.peer_done)) return false;
    return true;
  }

  // Sends what it can, takes more requests now that back-pressure may have eased, sends again,
  // then updates epoll interest. A failed first send with bytes still unsent means the peer is
  // gone and the connection is dropped; otherwise it is shut down politely.
  void settle(Connection& c) {
    if (!write_to(c)) {
      if (c.draining || !c.out.empty()) return drop(c.serial);
      return finish(c);
    }
    take_requests(c);
    if (!write_to(c)) return finish(c);
    watch(c);
  }

  void take_answers() {
    std::deque<Job> done;
    {
      std::lock_guard lock(mutex);
      // Swaps the whole queue under the lock, so the handler never waits while the loop sends.
      done.swap(answers);
    }
    for (auto& job : done) {
      auto it = connections.find(job.serial);
      if (it == connections.end()) continue;  // closed meanwhile
      Connection& c = it->second;
      // Decremented before settle, so take_requests can accept another pipelined request.
      --c.in_flight;
      c.out += job.answer;
      if (job.close) c.close_after = true;
      // The idle deadline for the next request runs from this answer.
      c.waiting_since = Clock::now();
      settle(c);
    }
  }

  // Ends connections past their deadline: a request head (and body) not in
  // time, or answers the peer does not take.
  void sweep() {
    const auto now = Clock::now();
    std::vector<std::uint64_t> late;
    for (auto& [serial, c] : connections) {
      if (c.draining) {
        if (now - c.last_write > std::chrono::seconds(2)) late.push_back(serial);
      } else if (c.in_flight == 0 && c.out.empty() && now - c.waiting_since > options.request_deadline) {
        late.push_back(serial);
      } else if (!c.out.empty() && now - c.last_write > options.request_deadline) {
        late.push_back(serial);
      }
    }
    // Serials are collected first because drop() erases entries from the map being iterated.
    for (auto serial : late) drop(serial);
  }

  support::Result<int> bind_listener() {
    listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listen_fd < 0) return support::fail(support::os_error_text(errno));
    // Not SO_REUSEPORT: a second listener on the port must fail to bind.
    int yes = 1;
    ::setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // With port 0 the system chooses a port, and getsockname below reports the one it chose.
    sa.sin_port = htons(static_cast<std::uint16_t>(options.port));
    if (::inet_pton(AF_INET, options.address.c_str(), &sa.sin_addr) != 1) return support::fail("invalid address");
    // A backlog of 4096; the kernel may clamp it.
    if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listen_fd, 4096) != 0)
      return support::fail(support::os_error_text(errno));
    socklen_t len = sizeof sa;
    ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return static_cast<int>(ntohs(sa.sin_port));
  }

  void run() {
    kerno::set_thread_name("activation-service");
    const std::string shown = fmt::format("{}:{}", options.address, options.port);
    auto port = bind_listener();
    if (!port) {
      if (listen_fd >= 0) ::close(listen_fd);
      listen_fd = -1;
      kerno::log::error(kRunLogTarget,
                        fmt::format("绑定 {} 失败: {}。二次启动将无法通过单例激活主窗口；请检查端口是否被其它程序占用",
                                    shown, port.error()));
      // The promise is fulfilled on failure too, so wait_bound and stop never block forever. No
      // handler thread has started at this point.
      bound_promise.set_value(support::fail(port.error()));
      return;
    }
    // Every connection costs a descriptor: take what the system allows.
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
      lim.rlim_cur = lim.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &lim);
      ::getrlimit(RLIMIT_NOFILE, &lim);
    }
    // Half the descriptor limit, or 64 when the limit is 256 or less. For example, 1024 gives 512,
    // which is then capped by the options and kept at least 1.
    const std::size_t fd_room = lim.rlim_cur > 256 ? static_cast<std::size_t>(lim.rlim_cur) / 2 : 64;
    max_connections = std::max<std::size_t>(1, std::min(options.max_connections, fd_room));

    epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;  // the listener
    ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, listen_fd, &ev);
    ev.data.u64 = UINT64_MAX;  // answers ready
    ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &ev);
    // Started after wake_fd exists, because handle_jobs writes to it.
    handler = std::thread([this, p = *port] {
      support::ensure_signal_stack();
      handle_jobs(p);
    });

    kerno::log::info(kRunLogTarget,
                     fmt::format("本地激活服务已监听 {}:{}（供二次启动单例激活主窗口）", options.address, *port));
    // Set only once the eventfd exists, so stop(), which waits on this, can always write to
    // wake_fd.
    bound_promise.set_value(*port);

    std::vector<epoll_event> events(256);
    auto last_sweep = Clock::now();
    while (!stopping.load()) {
      // The 200 ms timeout lets the loop notice `stopping` and run sweep even with no traffic.
      const int n = ::epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()), 200);
      for (int i = 0; i < n; ++i) {
        const std::uint64_t id = events[i].data.u64;
        if (id == 0) {
          accept_all();
        } else if (id == UINT64_MAX) {
          std::uint64_t count = 0;
          (void)!::read(wake_fd, &count, sizeof count);
          take_answers();
        } else {
          auto it = connections.find(id);
          if (it == connections.end()) continue;
          Connection& c = it->second;
          // Reset or failed: nothing more can go either way.
          if (events[i].events & (EPOLLHUP | EPOLLERR)) {
            drop(id);
            continue;
          }
          // Data or a peer half-close is read first; settle then writes and updates interest.
          if (events[i].events & (EPOLLIN | EPOLLRDHUP)) read_from(c);
          settle(c);
        }
      }
      // Sweeps about every 200 ms, however busy the loop is.
      if (Clock::now() - last_sweep > std::chrono::milliseconds(200)) {
        sweep();
        last_sweep = Clock::now();
      }
    }
    {
      std::lock_guard lock(mutex);
      // Queued requests are abandoned; the handler finishes at most the job it holds.
      jobs.clear();
    }
    jobs_ready.notify_all();
    // Joined before connections are closed. The handler may still write to wake_fd, which stays
    // open until ~Impl.
    handler.join();
    for (auto& [serial, c] : connections) ::close(c.fd);
    connections.clear();
    ::close(listen_fd);
    ::close(epoll_fd);
  }
};

ActivationService::ActivationService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ActivationService::~ActivationService() { stop(); }

// The loop thread holds a raw pointer to Impl. This is valid because the service owns Impl and its
// destructor calls stop(), which joins the thread first.
std::shared_ptr<ActivationService> ActivationService::start(kerno::App app, ActivationServiceOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->app = std::move(app);
  impl->options = std::move(options);
  auto* raw = impl.get();
  std::shared_ptr<ActivationService> service(new ActivationService(std::move(impl)));
  raw->thread = std::thread([raw] {
    support::ensure_signal_stack();
    kerno::catch_panic("run_activation_service", [raw] { raw->run(); });
  });
  return service;
}

support::Result<int> ActivationService::wait_bound(std::chrono::milliseconds timeout) {
  // A timeout returns an error without consuming anything, so the call can be repeated.
  if (impl_->bound.wait_for(timeout) != std::future_status::ready) return support::fail("not bound yet");
  return impl_->bound.get();
}

void ActivationService::stop() {
  // Returns early on a second call, since the thread is no longer joinable after the join.
  if (!impl_ || !impl_->thread.joinable()) return;
  // Blocks until run() has either failed to bind or created wake_fd.
  impl_->bound.wait();
  // The flag is set before the wake-up, so a loop woken early sees it and leaves without waiting
  // out the 200 ms timeout.
  impl_->stopping.store(true);
  if (impl_->wake_fd >= 0) {
    const std::uint64_t one = 1;
    (void)!::write(impl_->wake_fd, &one, sizeof one);
  }
  // Wakes the handler so it can see `stopping` once its queue is empty.
  impl_->jobs_ready.notify_all();
  impl_->thread.join();
}

namespace {
std::mutex g_service_mutex;
// Never destroyed, so exit does not wait for open connections.
std::shared_ptr<ActivationService>* g_service = nullptr;
}  // namespace

void run_activation_service(const kerno::App& app) {
  std::lock_guard<std::mutex> lock(g_service_mutex);
  // A second call while a service exists does nothing.
  if (g_service) return;
  g_service = new std::shared_ptr<ActivationService>(ActivationService::start(app));
}

void stop_activation_service() {
  std::lock_guard<std::mutex> lock(g_service_mutex);
  // The pointer stays set after stopping, so a later run_activation_service does not start a new
  // service.
  if (g_service && *g_service) (*g_service)->stop();
}

}  // namespace marovia::program
