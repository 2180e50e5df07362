// The page HTTP proxy on libcurl: one fresh handle per call, no cookie
// engine, no automatic decompression, the proxy environment variables.
#include "windows-main/bridge/proxy.hpp"

#include <mutex>
#include <string>

#include <curl/curl.h>
#include <fmt/format.h>

#include "support/json.hpp"
#include "support/text.hpp"

namespace marovia::windows_main {
namespace {

using support::json;

// Built once and reused. url and method are required text, headers is a list of name/value text
// pairs, and body may be absent, which leaves the optional empty.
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
  // OR-ing 0x20 folds upper case onto lower: 'A' (0x41) becomes 'a' (0x61). No byte outside the
  // two letter ranges lands between 'a' and 'z' this way.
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

// An empty name, or one containing any non-token byte such as ':' or a space, is refused.
bool valid_header_name(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!is_tchar(c)) return false;
  return true;
}

// A field value holds visible characters, spaces, tabs and bytes from 0x80 up;
// every other control character (CR, LF, NUL, DEL, ...) is refused.
bool valid_header_value(const std::string& value) {
  // Example: "a\tb" passes, while "a\r\nb" fails at the CR, so a value cannot smuggle a second
  // header line.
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

// The overflow flag lets the caller tell its own size abort apart from curl's other write errors.
struct SinkState {
  std::string bytes;
  std::size_t cap = 0;
  bool overflow = false;
};

// The cap is checked before appending. With cap 10, 8 bytes held and a 4-byte chunk, 12 > 10 sets
// overflow and stores nothing of that chunk.
size_t write_sink(char* data, size_t size, size_t nmemb, void* user) {
  auto* sink = static_cast<SinkState*>(user);
  const size_t n = size * nmemb;
  if (sink->bytes.size() + n > sink->cap) {
    sink->overflow = true;
    return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  }
  sink->bytes.append(data, n);
  return n;
}

// Owns the easy handle and the header list and frees both on every return path. The list must stay
// alive until the transfer ends, because it is handed to curl.
struct CurlHandle {
  CURL* easy = curl_easy_init();
  curl_slist* headers = nullptr;
  ~CurlHandle() {
    curl_slist_free_all(headers);
    if (easy) curl_easy_cleanup(easy);
  }
  // curl_slist_append returns null on failure; the old head is kept then, so the destructor still
  // frees what was built.
  bool add_header(const std::string& line) {
    curl_slist* next = curl_slist_append(headers, line.c_str());
    if (!next) return false;
    headers = next;
    return true;
  }
};

// "Name:" with nothing but blanks after it would tell curl to drop the
// header; "Name;" sends it empty (surrounding blanks are not part of a value).
std::string header_line(const std::string& name, const std::string& value) {
  // Example: ("X-A", "  ") gives "X-A;", and ("X-A", "1") gives "X-A: 1".
  const bool blank = value.find_first_not_of(" \t") == std::string::npos;
  return blank ? name + ";" : name + ": " + value;
}

// Header names are compared without regard to ASCII case, so "content-type" counts as
// Content-Type.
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

// Empty means no Cookie header. Text that is not JSON is sent as is, and a JSON string yields its
// content. An object is joined as name=value pairs: {"a":"1","b":2} gives "a=1; b=2", with
// non-string values written as JSON. Any other JSON value is sent as its JSON text.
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

support::Result<std::string> proxy_request(const ProxyRequest& request, AppState& state, const ProxyLimits& limits) {
  const std::string& method = request.method;
  // The comparison is exact and case-sensitive, so "get" is refused.
  if (method != "GET" && method != "PUT" && method != "POST" && method != "DELETE") {
    return support::fail("Unsupported method");
  }

  std::optional<std::string> cookie;
  {
    // The lock lives only inside this block, so it is released before the network transfer starts.
    // A lock failure ends the call with that error.
    auto guard = state.cookie.lock();
    if (!guard) return support::fail(guard.error());
    cookie = cookie_header_value(**guard);
  }

  // Global curl set-up runs once per process, before the first handle is created.
  static std::once_flag curl_init;
  std::call_once(curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  // Only web addresses: a page must not read local files or other schemes
  // through the shell.
  const std::string scheme = url_scheme(request.url);
  if (scheme != "http" && scheme != "https") {
    return support::fail(
        fmt::format("Request error: URL scheme is not allowed: {}", scheme.empty() ? "(none)" : scheme));
  }

  CurlHandle h;
  if (!h.easy) return support::fail("Request error: could not create the HTTP client");

  // The stored cookie is checked like any page header, since it may hold CR or LF. The Cookie line
  // goes into the list ahead of the page's own headers.
  if (cookie) {
    if (!valid_header_value(*cookie)) return support::fail("Request error: invalid HTTP header value for Cookie");
    if (!h.add_header(header_line("Cookie", *cookie))) return support::fail("Request error: out of memory");
  }
  // The first invalid name or value aborts the whole request before anything is sent.
  for (const auto& [name, value] : request.headers) {
    if (!valid_header_name(name)) {
      return support::fail(fmt::format("Request error: invalid HTTP header name: {}", support::js_literal(name)));
    }
    if (!valid_header_value(value)) {
      return support::fail(fmt::format("Request error: invalid HTTP header value for {}", name));
    }
    if (!h.add_header(header_line(name, value))) return support::fail("Request error: out of memory");
  }
  // An empty "Name:" line stops curl from adding its own header. This suppresses curl's default
  // form Content-Type and its Expect: 100-continue, but only when the page did not set them
  // itself.
  if (request.body || method == "POST") {
    // No content type of our own for the body, and no 100-continue round trip.
    if (!has_header(request, "Content-Type")) h.add_header("Content-Type:");
    if (!has_header(request, "Expect")) h.add_header("Expect:");
  }

  char errbuf[CURL_ERROR_SIZE] = {0};
  SinkState sink;
  sink.cap = limits.max_response_bytes;

  CURL* c = h.easy;
  // Both protocol lists stay limited to http and https, so following a redirect cannot move to
  // another scheme. NOSIGNAL keeps timeouts from relying on signals.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, limits.max_redirects);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total_timeout.count()));
  // This lets curl refuse early when the announced length exceeds the cap; the sink still enforces
  // the cap on bodies of unknown length.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_response_bytes));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_sink);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);

  // POST uses curl's POST mode. PUT and DELETE, and a GET with a body, set the method explicitly,
  // so the attached body does not turn them into a POST. A plain GET keeps curl's default.
  if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
  } else if (method != "GET" || request.body) {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  // POSTFIELDS points at the request's own buffer, so the body must outlive curl_easy_perform. A
  // POST without a body sends an explicit empty body of size 0.
  if (request.body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
  } else if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
  }
  if (h.headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, h.headers);

  CURLcode rc = curl_easy_perform(c);
  // Both curl's own size refusal and the sink's abort give the same error naming the cap.
  if (sink.overflow || rc == CURLE_FILESIZE_EXCEEDED) {
    return support::fail(
        fmt::format("Read response error: response body larger than {} bytes", limits.max_response_bytes));
  }
  // curl's detailed message is preferred when present. Receive errors and partial files are
  // reported as read errors, and everything else as request errors.
  if (rc != CURLE_OK) {
    std::string e = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    if (rc == CURLE_RECV_ERROR || rc == CURLE_PARTIAL_FILE) {
      return support::fail("Read response error: " + e);
    }
    return support::fail("Request error: " + e);
  }

  // With no Content-Type header curl leaves the pointer null, and an empty type is passed on
  // instead.
  char* content_type = nullptr;
  curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &content_type);
  std::string text = decode_response_body(sink.bytes, content_type ? content_type : "");

  // The decoded text must parse as JSON, but the text itself is returned, not the parsed value.
  auto parsed = support::parse_json(text);
  if (!parsed) return support::fail("Invalid JSON: " + parsed.error());
  return text;
}

}  // namespace marovia::windows_main
