// Serving the embedded assets: request paths, the route fallbacks, the
// per-answer content-security policy, and the table the build embeds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "config/assets.hpp"
#include "config/config.hpp"
#include "kerno/assets.hpp"
#include "support/brotli.hpp"
#include "support/console.hpp"
#include "test_common/console_text.hpp"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAreArray;

// A small table built at test time; the views point into `store`.
struct TestTable {
  // One source file per entry. The path is the lookup key with its leading slash, and the two hash
  // lists are passed into the asset unchanged.
  struct File {
    std::string path, mime, content;
    std::vector<std::string_view> script_hashes, style_hashes;
  };
  std::vector<File> files;
  // Brotli-compressed copies of each file's content, in the same order as files.
  std::vector<std::string> packed;
  // Built in the constructor from files and packed, one entry per file, in order.
  std::vector<kerno::Asset> assets;

  explicit TestTable(std::vector<File> f) : files(std::move(f)) {
    packed.reserve(files.size());
    // Each file is compressed once, in order, so packed[i] belongs to files[i].
    for (const auto& file : files) packed.push_back(support::brotli_compress(file.content));
    // The assets are built only after packed is complete, so packed does not grow while entries
    // are taken from it.
    for (std::size_t i = 0; i < files.size(); ++i)
      assets.push_back({files[i].path, files[i].mime, packed[i], files[i].script_hashes, files[i].style_hashes});
  }
  kerno::AssetTable table() const { return assets; }
};

// The start page holds both nonce placeholders, and the style one twice: once in its tag and once
// inside a body attribute. This lets a test check that every occurrence gets the same replacement.
const char* kPage =
    "<!doctype html><html><head><style nonce=\"__KERNO_STYLE_NONCE__\">b{}</style>"
    "<script nonce=\"__KERNO_SCRIPT_NONCE__\" src=\"/app.js\"></script></head>"
    "<body data-n=\"__KERNO_STYLE_NONCE__\"></body></html>";

// Five files: a start page with one recorded hash of each kind, a page carrying a script
// placeholder, a nested index page, a script that also holds a placeholder, and a file whose name
// has a space, which only a decoded request finds.
TestTable site() {
  return TestTable({
      {"/index.html", "text/html", kPage, {"'sha256-SCRIPT'"}, {"'sha256-STYLE'"}},
      {"/about.html", "text/html", "<p>about __KERNO_SCRIPT_NONCE__</p>", {}, {}},
      {"/docs/index.html", "text/html", "<p>docs</p>", {}, {}},
      {"/app.js", "text/javascript", "console.log('__KERNO_SCRIPT_NONCE__')", {}, {}},
      {"/a b.txt", "text/plain", "spaced", {}, {}},
  });
}

// Each call builds a fresh handler, so no two requests share a cache. The default policy is the
// program's own, and a throwaway App is enough because only the request's uri is set.
kerno::SchemeResponse serve(kerno::AssetTable table, const std::string& uri,
                            const std::string& policy = marovia::config::content_security_policy()) {
  auto handler = kerno::asset_handler(table, policy);
  kerno::App app;
  kerno::SchemeRequest request;
  request.uri = uri;
  return handler(app, request);
}

// Returns the first header with exactly that case-sensitive name, or nullopt when the answer has
// none.
std::optional<std::string> header(const kerno::SchemeResponse& r, const std::string& name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return std::nullopt;
}

// Splits on newlines. An empty text gives no lines, so a quiet console compares equal to an empty
// list.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Directive name -> sources, from a header "a x y; b z".
std::map<std::string, std::vector<std::string>> directives(const std::string& header) {
  // Directives are split only on "; ". Each name is the first word, and the rest are its sources.
  std::map<std::string, std::vector<std::string>> out;
  std::size_t start = 0;
  while (start < header.size()) {
    auto end = header.find("; ", start);
    if (end == std::string::npos) end = header.size();
    std::istringstream words(header.substr(start, end - start));
    std::string name;
    words >> name;
    // A repeated name fails the test; otherwise out[name] would quietly append the second
    // directive's sources to the first's.
    EXPECT_FALSE(out.contains(name)) << "directive listed twice: " << name;
    auto& sources = out[name];
    for (std::string w; words >> w;) sources.push_back(w);
    // Skips the two-character separator. For "a x y; b z", start goes 0, 7, then 12, which ends
    // the loop.
    start = end + 2;
  }
  return out;
}

// The request path has scheme and host removed and is cut at the first ? or #, whichever comes
// first. A trailing slash is dropped, percent escapes are decoded, and an empty path means
// index.html. A % with no hex digits after it stays as it is, and a bare path or relative name
// needs no scheme.
TEST(AssetRequestPath, CutsDecodesAndDefaults) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"kerno://localhost", "index.html"},
      {"kerno://localhost/", "index.html"},
      {"kerno://localhost/?from=tray", "index.html"},
      {"kerno://localhost/#/x", "index.html"},
      {"kerno://localhost/index.html", "index.html"},
      {"kerno://localhost/wallpaper", "wallpaper"},
      {"kerno://localhost/wallpaper/", "wallpaper"},
      {"kerno://localhost/wallpaper?x=1#y", "wallpaper"},
      {"kerno://localhost/a#b?c", "a"},
      {"kerno://localhost/assets/a%20b.js", "assets/a b.js"},
      {"kerno://localhost/%E9%A1%B5", "\xE9\xA1\xB5"},
      {"kerno://localhost/100%", "100%"},
      {"/updater", "updater"},
      {"local_notification?id=3", "local_notification"},
  };
  for (const auto& [uri, path] : cases) EXPECT_EQ(kerno::asset_request_path(uri), path) << uri;
}

// A miss prints one stderr line naming the name.html tried next, and every case still answers 200.
// docs/ ends at docs/index.html, and a name with no page of its own ends at the start page.
TEST(AssetServing, LookupAndFallbacks) {
  const auto table = site();
  struct Case {
    std::string uri;
    std::string content;  // of the file served ("" for the start page)
    std::string mime;
    std::vector<std::string> stderr_lines;
  };
  const std::vector<Case> cases = {
      {"kerno://localhost/", "", "text/html", {}},
      {"kerno://localhost/app.js", "console.log('__KERNO_SCRIPT_NONCE__')", "text/javascript", {}},
      {"kerno://localhost/a%20b.txt", "spaced", "text/plain", {}},
      {"kerno://localhost/about", "", "text/html", {"asset not found: about, trying fallback about.html"}},
      {"kerno://localhost/docs/", "<p>docs</p>", "text/html", {"asset not found: docs, trying fallback docs.html"}},
      {"kerno://localhost/wallpaper", "", "text/html", {"asset not found: wallpaper, trying fallback wallpaper.html"}},
      {"kerno://localhost/notification?id=1",
       "",
       "text/html",
       {"asset not found: notification, trying fallback notification.html"}},
  };
  for (const auto& c : cases) {
    support::ConsoleCapture console;
    auto r = serve(table.table(), c.uri);
    const std::string err = test::text_of(console.err_lines());
    EXPECT_EQ(r.status, 200) << c.uri;
    EXPECT_EQ(r.content_type, c.mime) << c.uri;
    EXPECT_EQ(lines(err), c.stderr_lines) << c.uri;
    // about.html has its script placeholder replaced, so only its fixed opening is compared.
    if (c.uri.ends_with("/about")) {
      EXPECT_THAT(r.body, HasSubstr("<p>about ")) << c.uri;
    } else if (c.content.empty()) {
      // The start page gets fresh nonces, so only the opening of its style tag is looked for.
      EXPECT_THAT(r.body, HasSubstr("<style nonce=")) << c.uri;  // the start page
    } else {
      EXPECT_EQ(r.body, c.content) << c.uri;
    }
  }
}

// With no start page to fall back to, a miss is a 404, and still only one line is printed.
TEST(AssetServing, NoStartPageIsNotFound) {
  TestTable table({{"/app.js", "text/javascript", "x", {}, {}}});
  support::ConsoleCapture console;
  auto r = serve(table.table(), "kerno://localhost/wallpaper");
  EXPECT_EQ(lines(test::text_of(console.err_lines())).size(), 1u);
  EXPECT_EQ(r.status, 404);
  // The start page itself missing prints the same single line.
  console.clear();
  EXPECT_EQ(serve(table.table(), "kerno://localhost/").status, 404);
  EXPECT_EQ(lines(test::text_of(console.err_lines())).size(), 1u);
}

// Bytes that fail to decompress give a 500, the file's name on stderr, and no policy header even
// though the entry is HTML.
TEST(AssetServing, DamagedAssetIsAnInternalError) {
  std::vector<kerno::Asset> table = {{"/index.html", "text/html", "not brotli at all", {}, {}}};
  support::ConsoleCapture console;
  auto r = serve(table, "kerno://localhost/");
  const std::string err = test::text_of(console.err_lines());
  EXPECT_EQ(r.status, 500);
  EXPECT_THAT(err, HasSubstr("index.html"));
  EXPECT_TRUE(header(r, "Content-Security-Policy") == std::nullopt);
}

// One handler answers many requests, from several threads at once, while its
// cache fills: every answer carries the file's whole bytes, and a damaged
// file stays an internal error on every request.
TEST(AssetServing, RepeatedAndConcurrentRequestsGetTheSameBytes) {
  // 20000 numbered lines, so any dropped or repeated chunk changes the body.
  std::string big;
  for (int i = 0; i < 20000; ++i) big += "line " + std::to_string(i) + "\n";
  TestTable table({
      {"/index.html", "text/html", kPage, {}, {}},
      {"/big.js", "text/javascript", big, {}, {}},
      {"/small.css", "text/css", "b{}", {}, {}},
  });
  // A copy of the good assets plus one entry that is not brotli data, all served by the same
  // handler.
  std::vector<kerno::Asset> assets = table.assets;
  assets.push_back({"/broken.js", "text/javascript", "not brotli at all", {}, {}});
  auto handler = kerno::asset_handler(assets, marovia::config::content_security_policy());
  const std::vector<std::pair<std::string, std::string>> want = {{"kerno://localhost/big.js", big},
                                                                 {"kerno://localhost/small.css", "b{}"}};
  // Held in an optional so the capture can be ended by reset after the threads join and before the
  // checks.
  std::optional<support::ConsoleCapture> console(std::in_place);  // the damaged file's lines
  // Atomic because four threads add to these counters at once.
  std::atomic<int> wrong = 0, broken_ok = 0;
  std::vector<std::thread> threads;
  // Four threads of twenty rounds each request the broken file once per round, so it must answer
  // 500 exactly 4 × 20 = 80 times.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // Each thread has its own App; only the handler is shared.
      kerno::App app;
      for (int round = 0; round < 20; ++round) {
        for (const auto& [uri, body] : want) {
          kerno::SchemeRequest request;
          request.uri = uri;
          auto r = handler(app, request);
          if (r.status != 200 || r.body != body) ++wrong;
        }
        kerno::SchemeRequest request;
        request.uri = "kerno://localhost/broken.js";
        if (handler(app, request).status == 500) ++broken_ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  console.reset();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(broken_ok.load(), 80);
  // The start page still gets fresh nonces from the cached bytes.
  auto a = serve(assets, "kerno://localhost/");
  auto b = serve(assets, "kerno://localhost/");
  EXPECT_THAT(a.body, Not(HasSubstr("__KERNO_STYLE_NONCE__")));
  // Equal bodies would mean two answers reused the same nonces.
  EXPECT_NE(a.body, b.body);
}

// A fallback answer's policy must name exactly the nonces written into its page.
TEST(AssetServing, PolicyInForceOnHtmlAnswers) {
  const auto table = site();
  auto r = serve(table.table(), "kerno://localhost/wallpaper");
  auto csp = header(r, "Content-Security-Policy");
  ASSERT_TRUE(csp);

  // The nonces put into the page are the ones the policy names.
  std::smatch m;
  // Nonces are matched as 32 lowercase hex characters; the style tag comes first in the page.
  ASSERT_TRUE(std::regex_search(r.body, m, std::regex("<style nonce=\"([0-9a-f]{32})\">")));
  const std::string style_nonce = m[1];
  ASSERT_TRUE(std::regex_search(r.body, m, std::regex("<script nonce=\"([0-9a-f]{32})\"")));
  const std::string script_nonce = m[1];
  // The two placeholders get different nonces.
  EXPECT_NE(script_nonce, style_nonce);
  EXPECT_THAT(r.body, HasSubstr("data-n=\"" + style_nonce + "\""));
  // No placeholder of any kind may remain.
  EXPECT_THAT(r.body, ::testing::Not(HasSubstr("__KERNO_")));

  // The program's policy with this answer's nonce and the recorded hash appended to style-src and
  // script-src, each directive listed once.
  const std::map<std::string, std::vector<std::string>> expected = {
      {"default-src", {"'self'"}},
      {"connect-src", {"https://*.qelt.com"}},
      {"style-src", {"'self'", "'unsafe-inline'", "'nonce-" + style_nonce + "'", "'sha256-STYLE'"}},
      {"script-src", {"'self'", "'unsafe-inline'", "'unsafe-eval'", "'nonce-" + script_nonce + "'", "'sha256-SCRIPT'"}},
      {"font-src", {"'self'", "data:", "kerno:", "https:"}},
      {"img-src", {"'self'", "data:", "kerno:", "https://*.qeltimg.com"}},
  };
  EXPECT_EQ(directives(*csp), expected);
}

// Five requests of the same page give five distinct policy headers, because each answer gets fresh
// nonces. Non-HTML answers have no headers and keep their placeholders.
TEST(AssetServing, FreshNoncesPerAnswerAndNoneOnOtherAnswers) {
  const auto table = site();
  std::set<std::string> headers;
  for (int i = 0; i < 5; ++i) {
    auto csp = header(serve(table.table(), "kerno://localhost/index.html"), "Content-Security-Policy");
    ASSERT_TRUE(csp);
    headers.insert(*csp);
  }
  EXPECT_EQ(headers.size(), 5u);

  auto js = serve(table.table(), "kerno://localhost/app.js");
  EXPECT_TRUE(js.headers.empty());
  EXPECT_EQ(js.body, "console.log('__KERNO_SCRIPT_NONCE__')");  // only pages get nonces
  EXPECT_TRUE(serve(table.table(), "kerno://localhost/a%20b.txt").headers.empty());
  // A fallback to another .html file is an .html answer too.
  auto about = serve(table.table(), "kerno://localhost/about");
  EXPECT_TRUE(header(about, "Content-Security-Policy"));
  EXPECT_THAT(about.body, ::testing::Not(HasSubstr("__KERNO_SCRIPT_NONCE__")));
}

// Empty directives from ";;" are dropped, and runs of spaces and tabs collapse. A directive
// repeated later replaces the earlier one whole, so default-src keeps only 'self'. The first nonce
// and hashes go to script-src, which is added though the text lacks it. The second pair goes to
// style-src.
TEST(ContentSecurityPolicyHeader, RepeatedDirectivesReplaceEarlierOnes) {
  // Only the first entry is passed as script hashes, and only the second as style hashes.
  const std::string_view no_hashes[] = {"'sha256-A'", "'sha256-B'"};
  auto h = kerno::content_security_policy_header(
      "default-src https://a 'unsafe-inline';; img-src x ;  default-src 'self';\tstyle-src  s1\ts2 ;upgrade;", "SN",
      "TN", std::span<const std::string_view>(no_hashes, 1), std::span<const std::string_view>(no_hashes + 1, 1));
  const std::map<std::string, std::vector<std::string>> expected = {
      {"default-src", {"'self'"}},
      {"img-src", {"x"}},
      {"style-src", {"s1", "s2", "'nonce-TN'", "'sha256-B'"}},
      {"upgrade", {}},
      {"script-src", {"'nonce-SN'", "'sha256-A'"}},
  };
  EXPECT_EQ(directives(h), expected);
  // No doubled spaces and no empty directives may remain in the result.
  EXPECT_EQ(h.find("  "), std::string::npos);
  EXPECT_THAT(h, ::testing::Not(HasSubstr(";;")));
}

// Empty, one-byte and 200000-byte inputs must round-trip. Half of the packed data, or bytes that
// are not brotli at all, must give no result.
TEST(Brotli, RoundTripsAndRejectsDamage) {
  std::string big;
  // Bytes run from 0 to 250; the largest product, 199999 × 7919, is about 1.58e9 and still fits in
  // an int.
  for (int i = 0; i < 200000; ++i) big += static_cast<char>((i * 7919) % 251);
  for (const std::string& data : {std::string(), std::string("a"), big}) {
    auto back = support::brotli_decompress(support::brotli_compress(data));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, data);
  }
  auto packed = support::brotli_compress(big);
  EXPECT_FALSE(support::brotli_decompress(packed.substr(0, packed.size() / 2)));
  EXPECT_FALSE(support::brotli_decompress("\xff\xff\xff garbage"));
}

// The CSP source form of a code block: the SHA-256 of its exact bytes in padded standard base64,
// wrapped as 'sha256-…'.
std::string sha256_source(const std::string& code) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(code.data()), code.size());
  // Sized by the library macro, which counts the terminating nul that sodium_bin2base64 writes.
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return std::string("'sha256-") + b64 + "'";
}

// Checks the build's own table: the start page is present, still holds its placeholders, and
// records exactly the hashes of its inline styles and scripts.
TEST(EmbeddedAssets, StartPageWithRecordedHashesServesEveryRoute) {
  // libsodium must be initialised before its hash calls; 0 and 1 both mean success.
  ASSERT_GE(sodium_init(), 0);
  const auto table = marovia::config::embedded_assets();
  const kerno::Asset* index = kerno::find_asset(table, "index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->mime_type, "text/html");
  EXPECT_EQ(index->path, "/index.html");
  auto html = support::brotli_decompress(index->brotli);
  ASSERT_TRUE(html);
  EXPECT_THAT(*html, HasSubstr("__KERNO_STYLE_NONCE__"));

  // The hashes recorded at build time are those of the page's inline code.
  std::vector<std::string> styles, scripts;
  // Non-greedy, so each style block ends at its own closing tag.
  const std::regex style_re("<style[^>]*>([\\s\\S]*?)</style>");
  for (auto it = std::sregex_iterator(html->begin(), html->end(), style_re); it != std::sregex_iterator(); ++it)
    styles.push_back(sha256_source((*it)[1]));
  // Scripts with a src attribute or an empty body are skipped, as they have no inline code to
  // hash.
  const std::regex script_re("<script([^>]*)>([\\s\\S]*?)</script>");
  for (auto it = std::sregex_iterator(html->begin(), html->end(), script_re); it != std::sregex_iterator(); ++it)
    if ((*it)[1].str().find(" src=") == std::string::npos && (*it)[2].length() > 0)
      scripts.push_back(sha256_source((*it)[2]));
  // At least one inline style must exist, or the comparison below would pass on two empty lists.
  ASSERT_FALSE(styles.empty());
  EXPECT_THAT(std::vector<std::string>(index->style_hashes.begin(), index->style_hashes.end()),
              UnorderedElementsAreArray(styles));
  EXPECT_THAT(std::vector<std::string>(index->script_hashes.begin(), index->script_hashes.end()),
              UnorderedElementsAreArray(scripts));

  // Every asset the start page refers to is in the table.
  const std::regex ref_re("(?:src|href)=\"/([^\"]+)\"");
  // Each root-relative src or href in the start page must resolve in the table; the leading slash
  // is stripped before the lookup.
  for (auto it = std::sregex_iterator(html->begin(), html->end(), ref_re); it != std::sregex_iterator(); ++it)
    EXPECT_NE(kerno::find_asset(table, (*it)[1].str()), nullptr) << (*it)[1];

  // These routes have no file of their own. Each prints one fallback line and gets the start page
  // with a policy and its nonces replaced.
  for (const char* route : {"wallpaper", "updater", "notification", "local_notification"}) {
    support::ConsoleCapture console;
    auto r = serve(table, std::string("kerno://localhost/") + route);
    EXPECT_EQ(lines(test::text_of(console.err_lines())).size(), 1u) << route;
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(header(r, "Content-Security-Policy"));
    EXPECT_THAT(r.body, ::testing::Not(HasSubstr("__KERNO_STYLE_NONCE__")));
  }
}

}  // namespace
