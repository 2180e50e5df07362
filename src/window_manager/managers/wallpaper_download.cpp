// The built-in wallpaper images, fetched on libcurl with bounds: https only
// (plain http to this machine only where the limits allow it), every redirect
// checked the same way, a
// 2xx answer whose body is a PNG image no larger than the limit. Anything
// else is an error and nothing is saved.
#include <curl/curl.h>

#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "support/url.hpp"
#include "window_manager/managers/win_wallpaper.hpp"

namespace marovia::window_manager::managers {

namespace {

constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

bool is_loopback_host(const support::Url& url) {
  const std::string host = url.hostname();
  if (host == "localhost" || host == "[::1]") return true;
  // 127.0.0.0/8, as the parser serialises an IPv4 host.
  return host.starts_with("127.") && host.find_first_not_of("0123456789.") == std::string::npos;
}

// None when `url` may be fetched; otherwise why not.
std::optional<std::string> refused_address(const std::string& url, bool allow_http_loopback) {
  auto parsed = support::Url::parse(url);
  if (!parsed) return fmt::format("invalid address {}: {}", url, parsed.error());
  if (parsed->scheme() == "https") return std::nullopt;
  if (!allow_http_loopback) return fmt::format("address not allowed: {} (https only)", url);
  if (parsed->scheme() == "http" && is_loopback_host(*parsed)) return std::nullopt;
  return fmt::format("address not allowed: {} (https only, http only to this machine)", url);
}

struct Sink {
  CURL* easy = nullptr;
  std::string body;
  std::uint64_t limit = 0;
  bool headers_done = false;
  bool bad_status = false;
  bool too_large = false;
};

std::size_t header_line(char* data, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::string_view line(data, size * n);
  if (line == "\r\n" || line == "\n") sink->headers_done = true;
  return size * n;
}

std::size_t body_chunk(char* data, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  long status = 0;
  curl_easy_getinfo(sink->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    // Redirect bodies are dropped; error pages end the transfer.
    if (status >= 300 && status <= 399) return size * n;
    sink->bad_status = true;
    return 0;
  }
  if (sink->body.size() + size * n > sink->limit) {
    sink->too_large = true;
    return 0;
  }
  sink->body.append(data, size * n);
  return size * n;
}

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

}  // namespace

kerno::Result<std::string> download_wallpaper_image(const std::string& url, const WallpaperDownloadLimits& limits) {
  static std::once_flag curl_init;
  std::call_once(curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  std::string address = url;
  for (long hop = 0;; ++hop) {
    if (auto why = refused_address(address, limits.allow_http_loopback)) return kerno::fail("下载失败: " + *why);
    Easy easy(curl_easy_init(), curl_easy_cleanup);
    if (!easy) return kerno::fail("下载失败: cannot start an HTTP request");
    Sink sink;
    sink.easy = easy.get();
    sink.limit = limits.max_bytes;
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURL* c = easy.get();
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_URL, address.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, limits.allow_http_loopback ? "http,https" : "https");
    // Redirects are followed here, one checked hop at a time.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total_timeout.count()));
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, header_line);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, body_chunk);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);

    CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (sink.bad_status) return kerno::fail(fmt::format("下载失败: HTTP {}", status));
    if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED)
      return kerno::fail(fmt::format("获取字节失败: the image is larger than {} bytes", limits.max_bytes));
    if (rc != CURLE_OK) {
      std::string e = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
      return kerno::fail((sink.headers_done ? "获取字节失败: " : "下载失败: ") + e);
    }
    if (status >= 300 && status <= 399) {
      char* next = nullptr;
      curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next);
      if (!next) return kerno::fail(fmt::format("下载失败: HTTP {} without a location", status));
      if (hop >= limits.max_redirects) return kerno::fail("下载失败: too many redirects");
      address = next;
      continue;
    }
    if (status < 200 || status > 299) return kerno::fail(fmt::format("下载失败: HTTP {}", status));
    if (!sink.body.starts_with(kPngSignature)) return kerno::fail("获取字节失败: the answer is not a PNG image");
    return std::move(sink.body);
  }
}

}  // namespace marovia::window_manager::managers
