#pragma once
// The page HTTP proxy: a page has the shell make one HTTP request for it and
// gets the response body back as text, provided that the text is JSON.
//
// Only http and https are fetched, redirects included; header names and
// values are checked before anything is sent; connect time, total time and
// response size are bounded.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "program/app_state.hpp"
#include "support/result.hpp"

namespace marovia::program {

struct ProxyRequest {
  std::string url;
  std::string method;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
};

// Reads the `request` argument: an object with `url`, `method`, `headers`
// and optional `body`, or an array of exactly those four. The error is the
// reader's reason text ("invalid type: ...", "invalid length ...",
// "missing field `...`").
support::Result<ProxyRequest> read_proxy_request(const nlohmann::ordered_json& value);

struct ProxyLimits {
  std::chrono::milliseconds connect_timeout{15'000};
  std::chrono::milliseconds total_timeout{120'000};
  std::size_t max_response_bytes = 32u * 1024u * 1024u;
  long max_redirects = 10;
};

// The Cookie header value for the `cookie` text of AppState; none when empty.
std::optional<std::string> cookie_header_value(const std::string& cookie);

// Response bytes to text: a BOM (UTF-8, UTF-16LE, UTF-16BE) wins and is
// removed; otherwise the `charset` of `content_type` by its WHATWG label;
// otherwise UTF-8. Undecodable bytes become U+FFFD.
std::string decode_response_body(std::string_view bytes, std::string_view content_type);

// A call's answer, and where its last step (decoding, the JSON check) runs.
using ProxyDone = std::function<void(support::Result<std::string>)>;
using ProxyPost = std::function<void(std::function<void()>)>;
// Sends a checked call: the request goes out at once, the wait for its
// answer holds no thread of the caller's; the answer's last step is handed
// to `post` and ends in `done`.
using ProxySend = std::function<void(ProxyPost post, ProxyDone done)>;

// Checks a call and reads the cookie now; the error is the call's answer.
support::Result<ProxySend> prepare_proxy_request(const ProxyRequest& request, AppState& state,
                                                 const ProxyLimits& limits = {});

// The body of the `proxy_request` command, waiting for its answer.
support::Result<std::string> proxy_request(const ProxyRequest& request, AppState& state,
                                           const ProxyLimits& limits = {});

}  // namespace marovia::program
