#pragma once
// Embedded assets of the shell's own pages: a table of Brotli-compressed files
// made at build time, and the `kerno` scheme handler that serves it with the
// route fallbacks and a per-answer content-security policy.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kerno/app.hpp"

namespace kerno {

// One embedded file. All views point at static (or caller-owned) storage.
struct Asset {
  std::string_view path;       // key, with a leading "/": "/index.html"
  std::string_view mime_type;  // "text/html", "text/javascript", ...
  std::string_view brotli;     // the file's bytes, Brotli-compressed
  // CSP sources ("'sha256-...'") of the inline <script> / <style> code of an
  // .html file, recorded when the table was made.
  std::span<const std::string_view> script_hashes;
  std::span<const std::string_view> style_hashes;
};

using AssetTable = std::span<const Asset>;

// Placeholders in the pages that every answer fills with fresh nonces.
inline constexpr std::string_view kScriptNoncePlaceholder = "__KERNO_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__KERNO_STYLE_NONCE__";

// The asset path a request names: the part after the asset origin, cut at
// the first "?" or "#", without one trailing "/", percent-decoded, without
// the leading "/"; "index.html" when nothing is left.
std::string asset_request_path(std::string_view uri);

// The entry for `path` (without leading "/"), or null.
const Asset* find_asset(AssetTable table, std::string_view path);

struct ResolvedAsset {
  const Asset* asset = nullptr;  // null when even the start page is missing
  std::string path;              // the path that was found
};
// Looks `path` up with the fallbacks: path + ".html", path + "/index.html",
// then "index.html". A miss of `path` prints one standard-error line naming
// it and its first fallback.
ResolvedAsset resolve_asset(AssetTable table, const std::string& path);

// The policy header of one answer: `policy` split into directives at ";"
// and into name and sources at blanks, a repeated name replacing the earlier
// entry; the nonces and hashes added to "script-src" and "style-src".
std::string content_security_policy_header(std::string_view policy, std::string_view script_nonce,
                                           std::string_view style_nonce,
                                           std::span<const std::string_view> script_hashes,
                                           std::span<const std::string_view> style_hashes);

// A fresh random nonce (32 hex digits).
std::string make_nonce();

// The handler for Builder::assets(): serves `table` with `policy` as the
// content-security policy of every .html answer.
SchemeHandler asset_handler(AssetTable table, std::string policy);

}  // namespace kerno
