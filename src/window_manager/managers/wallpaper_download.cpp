// The built-in wallpaper images, fetched on the program's HTTP client with
// bounds: https only (plain http to this machine only where the limits allow
// it), every redirect checked the same way, a 2xx answer whose body is a PNG
// image no larger than the limit. Anything else is an error and nothing is
// saved.
#include <fmt/format.h>

#include "support/http.hpp"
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

// The outcome of a finished transfer: the image's bytes, or the error.
kerno::Result<std::string> image_of(support::http::Response r, std::uint64_t max_bytes, long max_redirects) {
  namespace http = support::http;
  switch (r.failure) {
    case http::Failure::None: break;
    case http::Failure::RedirectRefused: return kerno::fail("下载失败: " + r.detail);
    case http::Failure::TooManyRedirects: return kerno::fail("下载失败: too many redirects");
    case http::Failure::TooLarge:
      return kerno::fail(fmt::format("获取字节失败: the image is larger than {} bytes", max_bytes));
    case http::Failure::Stopped:
      if (r.detail.empty()) return kerno::fail(fmt::format("下载失败: HTTP {}", r.status));
      [[fallthrough]];
    default: return kerno::fail((r.head_received ? "获取字节失败: " : "下载失败: ") + r.error_text());
  }
  if (r.status >= 300 && r.status <= 399) {
    if (max_redirects <= 0) return kerno::fail("下载失败: too many redirects");
    return kerno::fail(fmt::format("下载失败: HTTP {} without a location", r.status));
  }
  if (r.status < 200 || r.status > 299) return kerno::fail(fmt::format("下载失败: HTTP {}", r.status));
  if (!r.body.starts_with(kPngSignature)) return kerno::fail("获取字节失败: the answer is not a PNG image");
  return std::move(r.body);
}

}  // namespace

void start_wallpaper_image_download(const std::string& url, const WallpaperDownloadLimits& limits,
                                    WallpaperImageDone done) {
  if (auto why = refused_address(url, limits.allow_http_loopback)) {
    done(kerno::fail("下载失败: " + *why));
    return;
  }
  namespace http = support::http;
  http::Request request;
  request.url = url;
  request.protocols = limits.allow_http_loopback ? "http,https" : "https";
  request.connect_timeout = limits.connect_timeout;
  request.total_timeout = limits.total_timeout;
  request.max_body_bytes = limits.max_bytes;
  request.max_redirects = limits.max_redirects;
  // Every hop is checked like the first address.
  request.screen_redirect = [allow = limits.allow_http_loopback](const std::string& next) {
    return refused_address(next, allow);
  };
  // Error pages end the transfer at their head.
  request.on_head = [](long status, std::optional<std::uint64_t>) {
    return (status >= 200 && status <= 299) || (status >= 300 && status <= 399);
  };
  http::Client::shared().start(
      std::move(request), [max_bytes = limits.max_bytes, max_redirects = limits.max_redirects, done = std::move(done)](
                              http::Response r) { done(image_of(std::move(r), max_bytes, max_redirects)); });
}

}  // namespace marovia::window_manager::managers
