// The HTTP client: every transfer of the program on one libcurl multi handle,
// driven by one thread that never runs a caller's slow work.
#include "support/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "support/text.hpp"
#include "support/url.hpp"

namespace support::http {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The name of a header line: what comes before its ':' or ';'.
std::string_view header_name(std::string_view line) {
  // Example: "Location: /x" gives "Location". A line with neither ':' nor ';' gives an empty name,
  // which matches no header.
  const auto end = line.find_first_of(":;");
  return end == std::string_view::npos ? std::string_view{} : line.substr(0, end);
}

// The names compare without regard to ASCII case, as HTTP header names do.
bool named(std::string_view line, std::string_view name) { return ascii_iequals(header_name(line), name); }

std::string origin_of(const std::string& url) {
  auto parsed = Url::parse(url);
  // A URL that does not parse gets the origin "null".
  return parsed ? parsed->origin() : std::string("null");
}

// One caller's request from start to completion, owned by the network thread from start until
// finish. The fields after the request describe the current hop, and begin_hop resets them for
// each hop.
struct Transfer {
  Request request;
  Done done;
  Response response;
  SteadyClock::time_point deadline;

  // The hop in flight.
  std::string url;
  std::string method;
  std::optional<std::string> body;
  std::vector<std::string> header_lines;
  // Redirects already followed, compared against request.max_redirects.
  long hops = 0;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  // libcurl writes its error text here, since it is registered as CURLOPT_ERRORBUFFER.
  char error[CURL_ERROR_SIZE] = {0};
  bool has_location = false;
  bool following = false;  // this hop's head is a redirect that will be followed
  bool stopped = false;
  // Set by on_data when the body would pass max_body_bytes.
  bool too_large = false;
  std::string callback_error;
  std::uint64_t received = 0;

  ~Transfer() { release(); }
  // Can run more than once: the pointers are nulled after cleanup, so begin_hop can release a
  // previous hop's handle.
  void release() {
    if (easy) curl_easy_cleanup(easy);
    easy = nullptr;
    curl_slist_free_all(headers);
    headers = nullptr;
  }
  void stop_with(std::string why) {
    stopped = true;
    callback_error = std::move(why);
  }
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  // Every head, interim or redirect, starts with a status line, so the Location flag is reset per
  // head.
  if (line.starts_with("HTTP/")) {
    t.has_location = false;
    return n;
  }
  // Header lines before the blank line that ends the head are only checked for Location.
  if (line != "\r\n" && line != "\n") {
    if (named(line, "location")) t.has_location = true;
    return n;
  }
  long status = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) return n;  // an interim head; the final one follows
  t.response.status = status;
  // Only a 3xx with a Location, when redirects are allowed, is followed. Example: a 302 with
  // max_redirects 0 is delivered as the response itself.
  t.following = t.request.max_redirects > 0 && status >= 300 && status <= 399 && t.has_location;
  if (t.following) return n;
  t.response.head_received = true;
  curl_off_t length = -1;
  // libcurl reports -1 when the length is unknown, which leaves content_length empty.
  if (curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
    t.response.content_length = static_cast<std::uint64_t>(length);
  if (!t.request.on_head) return n;
  try {
    if (t.request.on_head(status, t.response.content_length)) return n;
    t.stopped = true;
  } catch (const std::exception& e) {
    t.stop_with(e.what());
  } catch (...) {
    t.stop_with("the head callback failed");
  }
  // Returning anything but n makes libcurl abort the transfer. stopped is set, so complete reports
  // Stopped.
  return 0;  // ends the transfer
}

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t.following) return n;  // a redirect's own body is dropped
  // Written as a subtraction so received + n cannot overflow. Example: max 100 and received 90
  // leave 10, so a 20-byte chunk ends the transfer.
  if (n > t.request.max_body_bytes - std::min(t.received, t.request.max_body_bytes)) {
    t.too_large = true;
    return 0;
  }
  t.received += n;
  try {
    if (!t.request.on_body) {
      t.response.body.append(data, n);
      return n;
    }
    if (t.request.on_body(std::string_view(data, n))) return n;
    t.stopped = true;
  } catch (const std::bad_alloc&) {
    t.stop_with("out of memory");
  } catch (const std::exception& e) {
    t.stop_with(e.what());
  } catch (...) {
    t.stop_with("the body callback failed");
  }
  return 0;
}

// Registered only when keep_going is set; a nonzero return aborts the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  auto& t = *static_cast<Transfer*>(user);
  try {
    if (t.request.keep_going()) return 0;
    t.stopped = true;
  } catch (...) {
    t.stop_with("the progress callback failed");
  }
  return 1;  // ends the transfer
}

}  // namespace

// State shared by callers and the network thread. Callers push new transfers into incoming under
// the mutex and wake the multi handle. After that, only the network thread touches the multi
// handle and the Transfers.
struct Client::Impl {
  CURLM* multi = nullptr;
  std::mutex mutex;
  std::vector<Transfer*> incoming;  // guarded by mutex
  // Counts a transfer from start until finish has taken its response, just before its completion
  // runs.
  std::atomic<std::size_t> in_flight{0};
  std::thread::id thread_id;  // set before the thread's first transfer

  void run() {
    for (;;) {
      std::vector<Transfer*> fresh;
      {
        std::lock_guard<std::mutex> lock(mutex);
        // The swap keeps the lock short, and begin_hop runs outside it.
        fresh.swap(incoming);
      }
      for (Transfer* t : fresh) {
        if (!begin_hop(*t)) finish(t);
      }
      int running = 0;
      curl_multi_perform(multi, &running);
      std::vector<std::pair<Transfer*, CURLcode>> ended;
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        Transfer* t = nullptr;
        // CURLOPT_PRIVATE holds the Transfer, set in begin_hop.
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
        // Ended hops are collected first, because completing them removes handles from the multi
        // and may add new ones.
        ended.emplace_back(t, msg->data.result);
      }
      bool next_hop = false;
      // complete comes before ||, so short-circuiting never skips a hop.
      for (auto [t, rc] : ended) next_hop = complete(t, rc) || next_hop;
      // A new hop is driven at once; otherwise wait for sockets, libcurl's
      // own timers or a new transfer.
      if (!next_hop) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }

  void fail(Transfer& t, Failure failure, std::string detail) {
    t.response.failure = failure;
    t.response.detail = std::move(detail);
  }

  // Sets up the hop at t.url and hands it to the multi handle; false (with
  // the failure set) when it cannot start.
  bool begin_hop(Transfer& t) {
    // A redirect reuses the Transfer, so the previous hop's handle and header list are freed and
    // every per-hop field is reset.
    t.release();
    t.error[0] = 0;
    t.has_location = t.following = false;
    t.received = 0;
    t.response.body.clear();
    t.response.status = 0;
    t.response.head_received = false;
    t.response.content_type.clear();
    t.response.content_length.reset();
    t.response.url = t.url;

    t.easy = curl_easy_init();
    if (!t.easy) {
      fail(t, Failure::Setup, "cannot start an HTTP transfer");
      return false;
    }
    for (const auto& line : t.header_lines) {
      curl_slist* next = curl_slist_append(t.headers, line.c_str());
      if (!next) {
        fail(t, Failure::Setup, "out of memory");
        return false;
      }
      t.headers = next;
    }
    const Request& r = t.request;
    // Time left to the overall deadline, rounded up: 2.5 ms gives 3. Each hop gets only the
    // remainder, so all hops share one total_timeout.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(t.deadline - SteadyClock::now());
    CURL* c = t.easy;
    curl_easy_setopt(c, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, t.error);
    curl_easy_setopt(c, CURLOPT_URL, t.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, r.protocols.c_str());
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, r.protocols.c_str());
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);  // hops are followed here, screened
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Every transfer on a connection of its own, closed after it: nothing
    // of one caller's exchange carries over into another's.
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.connect_timeout.count()));
    // At least 1 ms, because 0 would mean no time limit to libcurl.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, left.count())));
    if (r.stall_timeout.count() > 0) {
      // The transfer aborts if it stays below 1 byte per second for the stall time.
      curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(r.stall_timeout.count()));
    }
    // libcurl can refuse early when a declared length exceeds the bound; on_data enforces it on
    // the bytes actually received.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(r.max_body_bytes));
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    if (r.keep_going) {
      curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
      curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    }
    // "*" turns proxies off for every host.
    if (!r.use_proxy) curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    if (!r.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, r.user_agent.c_str());
    // HEAD asks for no body, and POST uses libcurl's POST. Any other method, or a GET with a body,
    // is sent as a custom method; a plain GET is set explicitly.
    if (t.method == "HEAD") {
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (t.method == "POST") {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
    } else if (t.method != "GET" || t.body) {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, t.method.c_str());
    } else {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }
    if (t.body) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body->size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, t.body->data());
    } else if (t.method == "POST") {
      // A POST without a body still gets an explicit empty one, of length 0.
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
    }
    if (t.headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, t.headers);
    if (curl_multi_add_handle(multi, c) != CURLM_OK) {
      fail(t, Failure::Setup, "cannot start an HTTP transfer");
      return false;
    }
    return true;
  }

  // The hop of `t` ended with `rc`: either the next hop is started (true)
  // or the transfer is finished.
  bool complete(Transfer* t, CURLcode rc) {
    // Taken off the multi before its info is read, and before begin_hop may free it.
    curl_multi_remove_handle(multi, t->easy);
    char* type = nullptr;
    if (curl_easy_getinfo(t->easy, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) t->response.content_type = type;
    // A stopped transfer never follows its redirect, even when libcurl ended cleanly.
    if (rc == CURLE_OK && t->following && !t->stopped) {
      char* location = nullptr;
      // With FOLLOWLOCATION off, libcurl still gives the Location here, resolved against the
      // current URL.
      curl_easy_getinfo(t->easy, CURLINFO_REDIRECT_URL, &location);
      if (!location) {
        fail(*t, Failure::Transfer, "cannot follow the redirect: no usable location");
      } else if (t->hops >= t->request.max_redirects) {
        fail(*t, Failure::TooManyRedirects, fmt::format("Maximum ({}) redirects followed", t->request.max_redirects));
      } else if (auto why = t->request.screen_redirect ? t->request.screen_redirect(location) : std::nullopt) {
        fail(*t, Failure::RedirectRefused, std::move(*why));
      } else {
        redirect(*t, location);
        // If begin_hop fails it has already set the failure, so the transfer finishes below.
        if (begin_hop(*t)) return true;
      }
      finish(t);
      return false;
    }
    // A callback's stop wins over the size bound, which wins over libcurl's own error, even though
    // a stopped transfer also ends with an error code.
    if (t->stopped) {
      fail(*t, Failure::Stopped, t->callback_error);
    } else if (t->too_large || rc == CURLE_FILESIZE_EXCEEDED) {
      fail(*t, Failure::TooLarge, fmt::format("the body is larger than {} bytes", t->request.max_body_bytes));
    } else if (rc != CURLE_OK) {
      fail(*t, rc == CURLE_RECV_ERROR || rc == CURLE_PARTIAL_FILE ? Failure::Read : Failure::Transfer, t->error);
    }
    // libcurl's general text for the code, kept beside the detail from the error buffer.
    if (rc != CURLE_OK) t->response.summary = curl_easy_strerror(rc);
    finish(t);
    return false;
  }

  // The next hop's request, as browsers make it: 303 turns any method but
  // HEAD into a GET without a body, 301 and 302 turn POST into one; the
  // credentials the page gave go only to the origin it gave them for.
  static void redirect(Transfer& t, std::string next) {
    const long status = t.response.status;
    // Example: a POST answered by 302 becomes a GET without a body; a PUT answered by 302 keeps
    // its method and body.
    if ((status == 303 && t.method != "HEAD") || ((status == 301 || status == 302) && t.method == "POST")) {
      t.method = "GET";
      t.body.reset();
      std::erase_if(t.header_lines, [](const std::string& line) {
        return named(line, "content-type") || named(line, "content-length") || named(line, "content-encoding") ||
               named(line, "transfer-encoding");
      });
    }
    // Credential headers are dropped whenever the next URL's origin differs from the current one.
    if (origin_of(next) != origin_of(t.url)) {
      std::erase_if(t.header_lines, [](const std::string& line) {
        return named(line, "cookie") || named(line, "authorization") || named(line, "proxy-authorization") ||
               named(line, "www-authenticate");
      });
    }
    t.url = std::move(next);
    ++t.hops;
  }

  void finish(Transfer* t) {
    // Frees the Transfer and lowers in_flight before the completion runs, so the completion sees a
    // count without its own transfer.
    std::unique_ptr<Transfer> owned(t);
    owned->release();
    Done done = std::move(owned->done);
    Response response = std::move(owned->response);
    owned.reset();
    in_flight.fetch_sub(1);
    try {
      // Runs on the network thread, so a slow completion holds up every transfer.
      done(std::move(response));
    } catch (...) {
      // A completion must not end the network thread; its caller's loss.
    }
  }
};

Client::Client() : impl_(new Impl) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  impl_->multi = curl_multi_init();
  // The detached thread runs run() for the rest of the process.
  std::thread network([impl = impl_] { impl->run(); });
  impl_->thread_id = network.get_id();
  network.detach();
}

Client& Client::shared() {
  // Built on first use and never destroyed.
  static Client* client = new Client();
  return *client;
}

void Client::start(Request request, Done done) {
  auto t = std::make_unique<Transfer>();
  // The deadline is fixed here, so queueing time and every redirect hop count against
  // total_timeout.
  t->deadline = SteadyClock::now() + request.total_timeout;
  t->url = request.url;
  t->method = request.method;
  // Copied into the hop fields, because redirects rewrite them while request keeps what the caller
  // gave.
  t->body = request.body;
  t->header_lines = request.headers;
  t->request = std::move(request);
  t->done = std::move(done);
  impl_->in_flight.fetch_add(1);
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Ownership passes to the network thread as a raw pointer; finish deletes it.
    impl_->incoming.push_back(t.release());
  }
  // Wakes curl_multi_poll, so the new transfer starts without waiting out the one-second poll.
  curl_multi_wakeup(impl_->multi);
}

Response Client::perform(Request request) {
  // On the network thread, waiting would block the only thread that can produce the answer.
  if (std::this_thread::get_id() == impl_->thread_id) {
    Response refused;
    refused.failure = Failure::Setup;
    refused.detail = "a transfer cannot wait on the network thread";
    return refused;
  }
  auto promise = std::make_shared<std::promise<Response>>();
  auto answer = promise->get_future();
  // The promise cannot be copied, so the completion holds it through a shared_ptr.
  start(std::move(request), [promise](Response response) { promise->set_value(std::move(response)); });
  return answer.get();
}

std::size_t Client::in_flight() const { return impl_->in_flight.load(); }

}  // namespace support::http
