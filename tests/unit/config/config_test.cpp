// The compiled-in configuration: who may call commands from which page, the
// stored policy text, the open-externally pattern and the update settings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <sstream>

#include "config/config.hpp"

namespace {

using marovia::config::check_remote_command;
using ::testing::HasSubstr;

// One row of ScopeTable: the window label and page address given to check_remote_command, the
// command asked for, and whether the result is expected to hold a value (allowed) rather than an
// error.
struct ScopeCase {
  const char* label;
  const char* url;
  const char* command;
  bool allowed;
};

// Each row is independent, so row order carries no meaning. The groups cover the window labels on
// listed hosts, the scheme, hosts that only resemble listed ones, IP and localhost addresses,
// addresses with no host, the shell's asset origin, and plug-in commands. A change to a scope's
// window list, scheme or domain shows up as a flipped row here.
TEST(RemoteCommandCheck, ScopeTable) {
  const std::vector<ScopeCase> cases = {
      // The production portal: its windows yes, child web windows no.
      {"main", "https://gold.qelt.com/release/keltwin/?app=1&version=1.0.29", "get_cookie", true},
      {"popup-window", "https://gold.qelt.com/x", "get_cookie", true},
      {"wallpaper", "https://gold.qelt.com/x", "get_cookie", true},
      {"interval-window", "https://gold.qelt.com/release/keltwin/interval", "get_cookie", true},
      {"web-window", "https://gold.qelt.com/release/keltwin/?app=1", "get_cookie", false},
      {"ferrow-window", "https://gold.qelt.com/release/keltwin/?app=1", "get_cookie", false},
      {"updater-window", "https://gold.qelt.com/", "get_cookie", false},
      // The other listed hosts.
      {"news-window", "https://pre-gold.qelt.com/release/keltwin/", "x", true},
      {"news-window", "https://test-gold.qelt.com/release/keltwin/", "x", true},
      {"new-window", "https://pre-market.qelt.com/watch", "x", true},
      {"main", "https://qelt.com/", "x", true},
      {"main", "https://GOLD.Qelt.COM/", "x", true},  // host names are lower-cased first
      // Remote hosts only over https.
      {"main", "http://gold.qelt.com/release/keltwin/?app=1", "get_cookie", false},
      {"main", "wss://gold.qelt.com/", "get_cookie", false},
      // "*." is no pattern: other subdomains and look-alikes are refused.
      {"main", "https://news.qelt.com/", "get_cookie", false},
      {"main", "https://gold.qelt.com.evil.example/", "get_cookie", false},
      {"main", "https://evilqelt.com/", "get_cookie", false},
      {"main", "https://gold.qelt.com@evil.example/", "get_cookie", false},
      {"main", "https://evil.example\\@gold.qelt.com/", "get_cookie", false},
      {"main", "https://gold.qelt.com./", "get_cookie", false},
      // IP addresses and local hosts.
      {"main", "http://127.0.0.1/", "get_cookie", false},
      {"main", "http://127.0.0.1:3000/?action=activate", "get_cookie", false},
      {"main", "http://[::1]/", "get_cookie", false},
      {"main", "http://localhost/", "get_cookie", true},
      {"main", "http://localhost:5180/release/keltwin/?app=1", "get_cookie", true},
      {"popup-window", "https://localhost/", "get_cookie", true},
      {"wallpaper", "http://localhost/", "get_cookie", false},  // localhost: the four windows only
      // Addresses without a host.
      {"main", "file:///C:/portal/index.html", "get_cookie", false},
      {"main", "file:///home/user/index.html", "get_cookie", false},
      {"main", "about:blank", "get_cookie", false},
      {"main", "myapp://main", "get_cookie", false},
      {"main", "", "get_cookie", false},
      {"main", "not a url", "get_cookie", false},
      // The shell's own pages may call everything, from every window.
      {"web-window", "kerno://localhost/index.html", "get_cookie", true},
      {"wallpaper", "kerno://localhost/wallpaper?x=1", "plugin:autostart|enable", true},
      {"updater-window", "kerno://localhost", "plugin:log|log", true},
      // Look-alikes of the asset origin are not the shell's pages (in window
      // main, the localhost scope would still take the last two).
      {"main", "kerno://localhost.evil.example/", "get_cookie", false},
      {"web-window", "kerno://localhost:8080/", "get_cookie", false},
      {"web-window", "kerno://user@localhost/", "get_cookie", false},
      {"main", "kerno://user@localhost/", "plugin:autostart|enable", false},
      {"main", "kerno:/localhost/", "get_cookie", false},
      // Page API with the flag; plug-in commands never from remote pages.
      {"main", "https://gold.qelt.com/", "plugin:event|emit", true},
      {"main", "https://gold.qelt.com/", "plugin:window|show", true},
      {"main", "https://gold.qelt.com/", "plugin:autostart|enable", false},
      {"main", "http://localhost/", "plugin:log|log", false},
  };
  // EXPECT rather than ASSERT, so every wrong row is reported with its label, address and command
  // instead of the loop stopping at the first.
  for (const auto& c : cases) {
    auto st = check_remote_command(c.label, c.url, c.command);
    EXPECT_EQ(st.has_value(), c.allowed) << c.label << " " << c.url << " " << c.command;
  }
}

// A window refusal is expected to name both the label and the whole address. A plug-in refusal is
// expected to name the command. From the message alone one can tell which check refused.
TEST(RemoteCommandCheck, RefusalNamesWindowAndAddress) {
  auto st = check_remote_command("web-window", "https://gold.qelt.com/p", "get_cookie");
  // ASSERT stops the test before error() is read from a result that holds a value.
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error(), HasSubstr("web-window"));
  EXPECT_THAT(st.error(), HasSubstr("https://gold.qelt.com/p"));
  auto plugin = check_remote_command("main", "https://gold.qelt.com/p", "plugin:autostart|enable");
  ASSERT_FALSE(plugin);
  EXPECT_THAT(plugin.error(), HasSubstr("plugin:autostart|enable"));
}

// command_screen() returns a callable that takes the same three arguments. This test expects it to
// grant and refuse as check_remote_command does, and to carry the very same error text when it
// refuses.
TEST(RemoteCommandCheck, CommandScreenAgreesOnPagesAndCommands) {
  auto screen = marovia::config::command_screen();
  EXPECT_TRUE(screen("main", "https://gold.qelt.com/release/keltwin/?app=1", "zmr_mark_ready"));
  EXPECT_TRUE(screen("main", "https://gold.qelt.com/release/keltwin/?app=1", "plugin:window|hide"));
  EXPECT_TRUE(screen("web-window", "kerno://localhost/index.html", "plugin:autostart|enable"));
  // check_url is no plug-in command, so only the window and address check applies: web-window is
  // refused on a listed host, as in ScopeTable.
  EXPECT_FALSE(screen("web-window", "https://gold.qelt.com/", "check_url"));
  EXPECT_FALSE(screen("main", "http://127.0.0.1/", "check_url"));
  EXPECT_FALSE(screen("main", "file:///C:/index.html", "check_url"));
  // A scoped remote page still may not reach a plug-in its scope does not name.
  auto plugin = screen("main", "https://gold.qelt.com/p", "plugin:autostart|enable");
  ASSERT_FALSE(plugin);
  // Comparing against a direct call ties the two messages together, so rewording one refusal
  // without the other fails here.
  EXPECT_EQ(plugin.error(), check_remote_command("main", "https://gold.qelt.com/p", "plugin:autostart|enable").error());
  auto st = screen("ferrow-window", "https://gold.qelt.com/", "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), check_remote_command("ferrow-window", "https://gold.qelt.com/", "x").error());
}

// The scope list is pinned by position. Index 0 is localhost with no scheme, index 1 is the empty
// domain with the file scheme, index 2 is "*" with the myapp scheme, and indexes 3 to 8 are the
// six hosts over https.
TEST(RemoteCommandScopes, NineScopesInOrder) {
  const auto& scopes = marovia::config::remote_command_scopes();
  ASSERT_EQ(scopes.size(), 9u);
  // Domains are matched as whole host names. "*" and "*.qelt.com" match no real host: ScopeTable
  // refuses a myapp address and another subdomain of the listed domain.
  const std::vector<std::string> domains = {"localhost",
                                            "",
                                            "*",
                                            "qelt.com",
                                            "*.qelt.com",
                                            "test-gold.qelt.com",
                                            "pre-gold.qelt.com",
                                            "gold.qelt.com",
                                            "pre-market.qelt.com"};
  for (std::size_t i = 0; i < scopes.size(); ++i) {
    EXPECT_EQ(scopes[i].domain, domains[i]) << i;
    // No scope names a plug-in, so a plug-in row that ScopeTable allows cannot come from a scope's
    // plug-in list.
    EXPECT_TRUE(scopes[i].plugins.empty()) << i;
    // Only the file-scheme scope at index 1 has page_api off; every other scope has it on.
    EXPECT_EQ(scopes[i].page_api, i != 1) << i;
    // Four windows for the first three scopes and six for the https hosts. In ScopeTable the
    // labels that pass on a listed host are main, popup-window, wallpaper, interval-window,
    // news-window and new-window. On localhost, wallpaper is refused.
    EXPECT_EQ(scopes[i].windows.size(), i < 3 ? 4u : 6u) << i;
    if (i >= 3) {
      EXPECT_EQ(scopes[i].scheme, "https") << i;
    }
  }
  EXPECT_EQ(scopes[0].scheme, std::nullopt);
  EXPECT_EQ(scopes[1].scheme, "file");
  EXPECT_EQ(scopes[2].scheme, "myapp");
}

// The router acts for the portal's own documents: the scopes' hosts, the
// login host and the adapted hosts, over https.
TEST(RouterTrust, PortalHostsOnly) {
  using marovia::config::is_router_trusted_document;
  // A document is trusted only over https, or from the kerno asset origin, and only when its host
  // equals a listed host after lower-casing. A subdomain of a trusted host fails, and so does a
  // trusted name followed by another domain.
  const std::pair<const char*, bool> cases[] = {
      {"kerno://localhost/index.html", true},
      {"https://gold.qelt.com/release/keltwin/", true},
      {"https://passport.qelt.com/login?from=app", true},  // the login page's drag strip and help links
      {"https://PASSPORT.qelt.com/", true},
      {"https://agreement.qelt.com/privacy", true},
      {"https://ad.qelt.com/", true},
      {"https://login.qelt.com/account", true},  // the other login host
      {"http://passport.qelt.com/login", false},
      {"https://passport.qelt.com.evil.example/", false},
      {"https://evil.passport.qelt.com/", false},
      {"https://help.qelt.com/help/app/private_policy.html", false},  // opened outside, never a router page
      {"https://evil.example/", false},
      {"", false},
  };
  // EXPECT inside the loop, so each address is reported on its own.
  for (const auto& [url, trusted] : cases) EXPECT_EQ(is_router_trusted_document(url), trusted) << url;
  const auto& hosts = marovia::config::router_trusted_hosts();
  // std::count over the whole list, so a duplicated entry fails here even though
  // is_router_trusted_document would give the same answers with it.
  EXPECT_EQ(std::count(hosts.begin(), hosts.end(), "passport.qelt.com"), 1);  // the login host once
}

// Splits the stored text on ';' and drops one leading space from each piece. The name is the text
// up to the first space, or the whole piece when it has none.
TEST(ContentSecurityPolicy, StoredTextHasTwentyOneDirectives) {
  const std::string text = marovia::config::content_security_policy();
  // With a final ';', getline reaches end of input right after it and yields no empty last piece.
  // "a; b;" splits into "a" and " b", so the count of pieces equals the count of directives.
  EXPECT_EQ(text.back(), ';');
  std::vector<std::string> names;
  std::vector<std::string> directives;
  std::stringstream in(text);
  for (std::string d; std::getline(in, d, ';');) {
    if (!d.empty() && d.front() == ' ') d.erase(0, 1);
    directives.push_back(d);
    names.push_back(d.substr(0, d.find(' ')));
  }
  // Names repeat: default-src appears five times. The test pins the stored text as it is. Under
  // the CSP standard only the first of a repeated directive takes effect in one policy.
  const std::vector<std::string> expected_names = {
      "default-src", "connect-src", "default-src", "style-src", "script-src",  "font-src",  "default-src",
      "style-src",   "script-src",  "font-src",    "img-src",   "default-src", "style-src", "script-src",
      "font-src",    "img-src",     "default-src", "style-src", "script-src",  "font-src",  "img-src"};
  EXPECT_EQ(names, expected_names);
  // Spot checks of whole directives at indexes 0, 1, 4, 15, 19 and 20. The other directives are
  // pinned only by name.
  EXPECT_EQ(directives[0], "default-src https://*.qelt.com 'unsafe-inline' 'unsafe-eval'");
  EXPECT_EQ(directives[1], "connect-src https://*.qelt.com");
  EXPECT_EQ(directives[4], "script-src 'self' kerno: 'unsafe-inline' 'unsafe-eval'");
  EXPECT_EQ(directives[15], "img-src 'self' data: kerno: https://*.qeltimg.com");
  EXPECT_EQ(directives[19], "font-src 'self' data: kerno: https:");
  EXPECT_EQ(directives[20], "img-src 'self' data: kerno: https://*.qeltimg.com");
}

// The scheme is matched case-sensitively, and nothing may come before it. http and https need a
// host of at least two characters that does not start with '-'. mailto needs text after the colon.
// tel accepts digits but refuses "+86".
TEST(OpenExternally, Pattern) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"mailto:service@qelt.com", true},
      {"tel:4008001234", true},
      {"https://gold.qelt.com/help", true},
      {"http://example.com", true},
      {"https://a", false},  // one word character and nothing after it
      {"https://ab", true},
      {"https://", false},
      {"https://-evil.example", false},
      {"mailto:", false},
      {"tel:+86", false},
      {"HTTPS://example.com", false},
      {" https://example.com", false},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"ftp://example.com", false},
      {"myapp://main", false},
      {"", false},
  };
  // One EXPECT per address, so all failing rows are listed.
  for (const auto& [url, allowed] : cases) EXPECT_EQ(marovia::config::open_externally_allowed(url), allowed) << url;
}

// Pins the updater settings: active, no dialog, passive install with no extra arguments, and a
// single https endpoint ending in /updater.json.
TEST(UpdateSettings, EndpointAndPublicKeyOnly) {
  // libsodium must be initialised before its helpers are used. sodium_init returns 1 when it
  // already ran and -1 on failure.
  ASSERT_GE(sodium_init(), 0);
  const auto s = marovia::config::update_settings();
  EXPECT_TRUE(s.active);
  EXPECT_FALSE(s.dialog);
  EXPECT_EQ(s.install_mode, "passive");
  EXPECT_TRUE(s.installer_args.empty());
  ASSERT_EQ(s.endpoints.size(), 1u);
  EXPECT_TRUE(s.endpoints[0].starts_with("https://"));
  EXPECT_TRUE(s.endpoints[0].ends_with("/updater.json"));

  // The key is the Base64 of a two-line minisign public-key file.
  ASSERT_EQ(s.public_key.size(), 152u);
  // 152 Base64 characters decode to at most 114 bytes (152 / 4 * 3), so a buffer of 152 bytes
  // cannot overflow.
  std::string file(s.public_key.size(), '\0');
  std::size_t len = 0;
  // The original alphabet with padding. The null ignore set makes any whitespace in the key a
  // failure. 0 means success, with the byte count written to len.
  ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(file.data()), file.size(), s.public_key.c_str(),
                              s.public_key.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  // Trims the buffer to the decoded bytes, so the line split below sees no trailing zero bytes.
  file.resize(len);
  std::istringstream in(file);
  std::string comment, key, extra;
  std::getline(in, comment);
  std::getline(in, key);
  EXPECT_TRUE(comment.starts_with("untrusted comment: minisign public key ")) << comment;
  // 56 Base64 characters carry 42 bytes.
  EXPECT_EQ(key.size(), 56u);
  EXPECT_TRUE(key.starts_with("RW"));  // Ed25519 public key, not a secret key
  // At most the two lines: a third line fails the test only when it has content.
  EXPECT_FALSE(std::getline(in, extra) && !extra.empty());
}

}  // namespace
