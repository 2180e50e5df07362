// The page HTTP proxy on the program's HTTP client: one fresh transfer per
// call, no cookie engine, no automatic decompression, the proxy environment
// variables; the wait for the server holds no task worker.
#include "program/bridge/proxy.hpp"

#include <future>
#include <string>

#include <fmt/format.h>

#include "support/http.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace marovia::program {
namespace {

using support::json;
namespace http = support::http;

const support::RecordReader<ProxyRequest>& proxy_request_reader() {
  static const auto reader = [] {
    support::RecordReader<ProxyRequest> r("ProxyRequest");
    r.text("url", &ProxyRequest::url);
    r.text("method", &ProxyRequest::method);
    r.member("headers", &ProxyRequest::headers, [](const json& v) {
      return support::read_list<std::pair<std::string, std::string>>(v, support::read_text_pair);
    });
    r.optional_text("body", &ProxyRequest::body);
    return r;
  }();
  return reader;
}

// RFC 9110 token characters.
bool is_tchar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~': return true;
    default: return false;
  }
}

bool valid_header_name(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!is_tchar(c)) return false;
  return true;
}

// A field value holds visible characters, spaces, tabs and bytes from 0x80 up;
// every other control character (CR, LF, NUL, DEL, ...) is refused.
bool valid_header_value(const std::string& value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

// The scheme of an absolute address, lower-cased; empty when it has none.
std::string url_scheme(const std::string& url) {
  std::string scheme;
  for (char c : url) {
    if (c == ':') return scheme;
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!alpha && !(other && !scheme.empty())) return {};
    scheme += support::ascii_lower(c);
  }
  return {};
}

// "Name:" with nothing but blanks after it would tell curl to drop the
// header; "Name;" sends it empty (surrounding blanks are not part of a value).
std::string header_line(const std::string& name, const std::string& value) {
  const bool blank = value.find_first_not_of(" \t") == std::string::npos;
  return blank ? name + ";" : name + ": " + value;
}

// The answer of a call from what the client received.
support::Result<std::string> finish_proxy_request(const http::Response& response, const ProxyLimits& limits) {
  switch (response.failure) {
    case http::Failure::None: break;
    case http::Failure::TooLarge:
      return support::fail(
          fmt::format("Read response error: response body larger than {} bytes", limits.max_response_bytes));
    case http::Failure::Read: return support::fail("Read response error: " + response.error_text());
    default: return support::fail("Request error: " + response.error_text());
  }
  std::string text = decode_response_body(response.body, response.content_type);
  auto parsed = support::parse_json(text);
  if (!parsed) return support::fail("Invalid JSON: " + parsed.error());
  return text;
}

bool has_header(const ProxyRequest& request, std::string_view name) {
  for (const auto& [key, _] : request.headers) {
    if (support::ascii_iequals(key, name)) return true;
  }
  return false;
}

}  // namespace

support::Result<ProxyRequest> read_proxy_request(const nlohmann::ordered_json& value) {
  return proxy_request_reader().read(value);
}

std::optional<std::string> cookie_header_value(const std::string& cookie) {
  if (cookie.empty()) return std::nullopt;
  auto parsed = support::parse_json(cookie);
  if (!parsed) return cookie;
  const json& v = *parsed;
  if (v.is_string()) return v.get<std::string>();
  if (v.is_object()) {
    std::string out;
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += "; ";
      first = false;
      out += it.key();
      out += '=';
      out += it.value().is_string() ? it.value().get<std::string>() : support::dump_json(it.value());
    }
    return out;
  }
  return support::dump_json(v);
}

support::Result<ProxySend> prepare_proxy_request(const ProxyRequest& request, AppState& state,
                                                 const ProxyLimits& limits) {
  const std::string& method = request.method;
  if (method != "GET" && method != "PUT" && method != "POST" && method != "DELETE") {
    return support::fail("Unsupported method");
  }

  std::optional<std::string> cookie;
  {
    auto guard = state.cookie.lock();
    if (!guard) return support::fail(guard.error());
    cookie = cookie_header_value(**guard);
  }

  // Only web addresses: a page must not read local files or other schemes
  // through the shell.
  const std::string scheme = url_scheme(request.url);
  if (scheme != "http" && scheme != "https") {
    return support::fail(
        fmt::format("Request error: URL scheme is not allowed: {}", scheme.empty() ? "(none)" : scheme));
  }

  http::Request r;
  r.url = request.url;
  r.method = method;
  r.body = request.body;
  r.protocols = "http,https";
  r.connect_timeout = limits.connect_timeout;
  r.total_timeout = limits.total_timeout;
  r.max_body_bytes = limits.max_response_bytes;
  r.max_redirects = limits.max_redirects;
  r.screen_redirect = [](const std::string& next) -> std::optional<std::string> {
    const std::string to = url_scheme(next);
    if (to == "http" || to == "https") return std::nullopt;
    return fmt::format("URL scheme is not allowed: {}", to.empty() ? "(none)" : to);
  };
  if (cookie) {
    if (!valid_header_value(*cookie)) return support::fail("Request error: invalid HTTP header value for Cookie");
    r.headers.push_back(header_line("Cookie", *cookie));
  }
  for (const auto& [name, value] : request.headers) {
    if (!valid_header_name(name)) {
      return support::fail(fmt::format("Request error: invalid HTTP header name: {}", support::js_literal(name)));
    }
    if (!valid_header_value(value)) {
      return support::fail(fmt::format("Request error: invalid HTTP header value for {}", name));
    }
    r.headers.push_back(header_line(name, value));
  }
  if (request.body || method == "POST") {
    // No content type of our own for the body, and no 100-continue round trip.
    if (!has_header(request, "Content-Type")) r.headers.emplace_back("Content-Type:");
    if (!has_header(request, "Expect")) r.headers.emplace_back("Expect:");
  }

  return ProxySend([r = std::move(r), limits](ProxyPost post, ProxyDone done) mutable {
    http::Client::shared().start(
        std::move(r), [limits, post = std::move(post), done = std::move(done)](http::Response response) mutable {
          // Decoding and the JSON check are the caller's work, not the network
          // thread's.
          post([limits, response = std::move(response), done = std::move(done)]() mutable {
            done(finish_proxy_request(response, limits));
          });
        });
  });
}

support::Result<std::string> proxy_request(const ProxyRequest& request, AppState& state, const ProxyLimits& limits) {
  auto send = prepare_proxy_request(request, state, limits);
  if (!send) return support::fail(send.error());
  std::promise<support::Result<std::string>> promise;
  auto answer = promise.get_future();
  (*send)([](std::function<void()> work) { work(); },
          [&promise](support::Result<std::string> result) { promise.set_value(std::move(result)); });
  return answer.get();
}

}  // namespace marovia::program
