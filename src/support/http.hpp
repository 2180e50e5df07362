#pragma once
// The program's one HTTP client, on libcurl: one owner, one global init, and
// one network thread that drives every transfer at once (libcurl's multi
// interface), so a transfer waiting on a slow or silent server holds no task
// worker. Every transfer gets the same base: a connection of its own (none
// is kept for another transfer), only the protocols it names,
// TLS peer and host checks, no signals, connect and total time-outs, an
// optional stall limit and a capped body. Redirects, where a caller wants
// them, are followed here one hop at a time, each asked of the caller's
// screen first.
//
// `start` returns at once; the completion runs on the network thread and
// must be short (hand longer work to a task). `perform` waits for the
// answer; never call it from a completion or a transfer callback.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace support::http {

struct Request {
  std::string url;
  // "GET", "POST", "HEAD" or any other method name; a GET with a body sends
  // it, a POST without one sends an empty body.
  std::string method = "GET";
  // Header lines as sent ("Name: value"; "Name:" removes one of the client's
  // own, "Name;" sends it empty).
  std::vector<std::string> headers;
  std::optional<std::string> body;
  std::string user_agent;  // empty: none
  // Schemes this transfer and every redirect hop may use, as libcurl names
  // them ("https", "http,https").
  std::string protocols = "https";
  bool use_proxy = true;  // the proxy environment variables; false: never

  std::chrono::milliseconds connect_timeout{15'000};
  // The whole transfer, redirect hops included.
  std::chrono::milliseconds total_timeout{120'000};
  // Receiving under one byte a second for this long ends the transfer; zero:
  // no such limit.
  std::chrono::seconds stall_timeout{0};
  std::uint64_t max_body_bytes = 32u * 1024u * 1024u;

  // Redirects followed in a row; zero: a 3xx answer is the answer.
  long max_redirects = 0;
  // Asked with the address of each redirect before it is followed: a text
  // refuses it (the transfer ends with Failure::RedirectRefused and that text).
  std::function<std::optional<std::string>(const std::string& next)> screen_redirect;

  // Called on the network thread with the status and announced length of
  // each final head (not of the redirects followed); false ends the
  // transfer (Failure::Stopped).
  std::function<bool(long status, std::optional<std::uint64_t> length)> on_head;
  // When set, body bytes go here instead of into Response::body (still
  // capped); false ends the transfer (Failure::Stopped).
  std::function<bool(std::string_view bytes)> on_body;
  // Asked now and then while the transfer runs, also when no byte comes;
  // false ends it (Failure::Stopped).
  std::function<bool()> keep_going;
};

enum class Failure {
  None,
  Setup,     // the transfer could not be started
  Transfer,  // address, connection, TLS, time-out, ... (see `detail`)
  Read,      // the connection failed while the body was arriving
  TooLarge,  // the body would exceed max_body_bytes
  Stopped,   // a callback of the request ended it
  TooManyRedirects,
  RedirectRefused,  // the screen refused a hop; `detail` is its text
};

struct Response {
  Failure failure = Failure::None;
  std::string summary;  // libcurl's text for its result code; empty when none
  std::string detail;   // libcurl's detailed message, or ours; may be empty
  long status = 0;      // of the last head received; 0 when none
  bool head_received = false;
  std::string content_type;
  std::optional<std::uint64_t> content_length;
  std::string url;   // the address of the last hop
  std::string body;  // unless the request streamed it to on_body

  bool ok() const { return failure == Failure::None; }
  // The detailed message when there is one, else the summary.
  std::string error_text() const { return detail.empty() ? summary : detail; }
};

using Done = std::function<void(Response)>;

class Client {
 public:
  // The program's client; made, with libcurl's global init, on first use.
  static Client& shared();

  // Starts `request`; `done` gets the outcome once, on the network thread.
  void start(Request request, Done done);
  // Starts `request` and waits for its outcome.
  Response perform(Request request);

  // Transfers in flight (started and not yet completed).
  std::size_t in_flight() const;

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

 private:
  Client();
  struct Impl;
  Impl* impl_;  // lives as long as the process: the thread never stops
};

}  // namespace support::http
