/*
 * Serves the embedded, Brotli-compressed pages of the `kerno` scheme. A request's URI is reduced
 * to an asset path, looked up with route fallbacks, and its bytes are taken from a cache that
 * decompresses each asset once. A background thread fills that cache ahead of requests. Every
 * .html answer gets two fresh nonces written over its placeholders, plus a Content-Security-Policy
 * header that joins the configured policy with those nonces and the page's recorded inline hashes.
 */
#include "kerno/assets.hpp"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <stop_token>
#include <thread>
#include <utility>

#include <fmt/core.h>

#include "support/brotli.hpp"
#include "support/console.hpp"
#include "support/url.hpp"

namespace kerno {
namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that itself contains `from` is
  // not replaced again.
  for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Runs of blanks separate words, and blanks at either end give no empty words: "  a \t b " gives
// {"a", "b"}.
std::vector<std::string> split_blanks(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_blank(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_blank(text[i])) ++i;
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

// The decompressed bytes of a table's assets, each decompressed once. A thread
// started with the cache works through the whole table, so that requests,
// which the backend answers on its main thread, find the bytes ready; one
// for an asset the thread has not reached yet decompresses that asset itself.
class AssetCache {
 public:
  // The entries array holds one once_flag per table slot and exists before the warming thread
  // starts. That thread walks the slots in order until it is asked to stop, which the jthread does
  // when it is destroyed.
  explicit AssetCache(AssetTable table) : table_(table), entries_(std::make_unique<Entry[]>(table.size())) {
    warm_ = std::jthread([this](std::stop_token stop) {
      for (std::size_t i = 0; i < table_.size() && !stop.stop_requested(); ++i) bytes(i);
    });
  }

  // call_once makes each asset decompress exactly once even when the warming thread and a request
  // reach it together; the later caller waits for the first. An error result is stored like bytes,
  // so a failed asset is not retried. `index` must be below the table size; it is not checked.
  const Result<std::string>& bytes(std::size_t index) {
    Entry& e = entries_[index];
    std::call_once(e.once, [&] { e.bytes = support::brotli_decompress(table_[index].brotli); });
    return e.bytes;
  }

 private:
  struct Entry {
    std::once_flag once;
    Result<std::string> bytes;
  };
  AssetTable table_;
  std::unique_ptr<Entry[]> entries_;
  std::jthread warm_;  // declared last: stopped and joined before the entries go
};

}  // namespace

std::string asset_request_path(std::string_view uri) {
  // Drop the scheme and authority, whatever form the backend hands over.
  std::string_view rest = uri;
  // The "://" counts as a scheme only when no "/", "?" or "#" comes before it, so one inside a
  // path or query is left alone.
  if (auto scheme_end = rest.find("://");
      scheme_end != std::string_view::npos && rest.find_first_of("/?#") > scheme_end) {
    rest.remove_prefix(scheme_end + 3);
    auto authority_end = rest.find_first_of("/?#");
    rest = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  }
  if (auto cut = rest.find_first_of("?#"); cut != std::string_view::npos) rest = rest.substr(0, cut);
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  std::string path = support::percent_decode_bytes(rest);
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";
  return path;
}

// A linear scan in table order: the first entry whose key matches, with one leading "/" ignored,
// wins.
const Asset* find_asset(AssetTable table, std::string_view path) {
  for (const Asset& a : table) {
    std::string_view key = a.path;
    if (!key.empty() && key.front() == '/') key.remove_prefix(1);
    if (key == path) return &a;
  }
  return nullptr;
}

// For "about" the candidates are "about.html", "about/index.html", then "index.html". The returned
// path is the candidate that matched, so the caller sees the ".html" ending of a fallback.
ResolvedAsset resolve_asset(AssetTable table, const std::string& path) {
  if (const Asset* a = find_asset(table, path)) return {a, path};
  support::err_line(fmt::format("asset not found: {}, trying fallback {}.html", path, path));
  for (std::string candidate : {path + ".html", path + "/index.html", std::string("index.html")}) {
    if (const Asset* a = find_asset(table, candidate)) return {a, std::move(candidate)};
  }
  return {};
}

// Example: "default-src 'self'; script-src a; script-src b" keeps script-src in second place with
// sources {b}, then appends the nonce and the script hashes to it. A directive absent from the
// policy is added at the end. Names are compared exactly, case included.
std::string content_security_policy_header(std::string_view policy, std::string_view script_nonce,
                                           std::string_view style_nonce,
                                           std::span<const std::string_view> script_hashes,
                                           std::span<const std::string_view> style_hashes) {
  // Directive name -> sources, in order of first appearance.
  std::vector<std::pair<std::string, std::vector<std::string>>> directives;
  auto entry = [&](const std::string& name) -> std::vector<std::string>& {
    for (auto& d : directives)
      if (d.first == name) return d.second;
    return directives.emplace_back(name, std::vector<std::string>{}).second;
  };
  std::size_t start = 0;
  // The `<=` also processes a last segment with no ";" after it; empty segments such as the one
  // between ";;" yield no words and are skipped.
  while (start <= policy.size()) {
    std::size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    auto words = split_blanks(policy.substr(start, end - start));
    if (!words.empty()) {
      auto& sources = entry(words.front());
      sources.assign(words.begin() + 1, words.end());
    }
    start = end + 1;
  }
  auto add = [&](const char* name, std::string_view nonce, std::span<const std::string_view> hashes) {
    auto& sources = entry(name);
    sources.push_back(fmt::format("'nonce-{}'", nonce));
    for (auto h : hashes) sources.emplace_back(h);
  };
  add("script-src", script_nonce, script_hashes);
  add("style-src", style_nonce, style_hashes);

  std::string header;
  for (const auto& [name, sources] : directives) {
    if (!header.empty()) header += "; ";
    header += name;
    for (const auto& s : sources) {
      header += ' ';
      header += s;
    }
  }
  return header;
}

// One random_device per thread. Each of four 32-bit draws is printed as eight zero-padded hex
// digits, 32 in all.
std::string make_nonce() {
  static thread_local std::random_device device;
  std::string out;
  for (int i = 0; i < 4; ++i) out += fmt::format("{:08x}", static_cast<std::uint32_t>(device()));
  return out;
}

SchemeHandler asset_handler(AssetTable table, std::string policy) {
  // One cache is shared by every copy of the handler; creating it here starts decompressing the
  // whole table at once.
  auto cache = std::make_shared<AssetCache>(table);
  return [table, cache, policy = std::move(policy)](App&, const SchemeRequest& request) -> SchemeResponse {
    SchemeResponse response;
    const std::string path = asset_request_path(request.uri);
    ResolvedAsset found = resolve_asset(table, path);
    if (!found.asset) {
      response.status = 404;
      response.body = fmt::format("asset not found: {}", path);
      return response;
    }
    // The asset pointer came from `table`, so its offset from the start is the cache slot.
    const auto& body = cache->bytes(static_cast<std::size_t>(found.asset - table.data()));
    if (!body) {
      support::err_line(fmt::format("asset {} cannot be read: {}", found.path, body.error()));
      response.status = 500;
      response.body = "internal error";
      return response;
    }
    response.content_type = std::string(found.asset->mime_type);
    // The cached bytes are copied, so the nonce replacement below never changes the cache.
    response.body = *body;
    // Nonces are made per answer, so two loads of the same page never share one.
    if (ends_with(found.path, ".html")) {
      const std::string script_nonce = make_nonce();
      const std::string style_nonce = make_nonce();
      replace_all(response.body, kScriptNoncePlaceholder, script_nonce);
      replace_all(response.body, kStyleNoncePlaceholder, style_nonce);
      response.headers.emplace_back(
          "Content-Security-Policy",
          content_security_policy_header(policy, script_nonce, style_nonce, found.asset->script_hashes,
                                         found.asset->style_hashes));
    }
    return response;
  };
}

}  // namespace kerno
