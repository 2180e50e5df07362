// The updater's checks that need no network: minisign signatures made by
// Debian's minisign at test time, key settings, versions and manifests.
#include <gtest/gtest.h>

#include <functional>

#include "kerno/updater/minisign.hpp"
#include "kerno/updater/semver.hpp"
#include "kerno/updater/updater.hpp"
#include "update/signing.hpp"

namespace {

using namespace kerno::updater;
using updater_fixture::Signer;

// Views the string's bytes as the unsigned span verify_package takes, without copying, so the
// string must outlive the span.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Replaces line `index` (0-based) of a .minisig text.
std::string with_line(const std::string& sig, std::size_t index, const std::string& line) {
  // Splitting on newline keeps a carriage return on each line of CRLF text; at throws when index
  // is past the last line, and every line written back ends in a single newline.
  std::vector<std::string> lines;
  std::stringstream in(sig);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  lines.at(index) = line;
  std::string out;
  for (auto& l : lines) out += l + "\n";
  return out;
}

std::string line_of(const std::string& sig, std::size_t index) {
  std::stringstream in(sig);
  std::string l;
  for (std::size_t i = 0; i <= index; ++i) std::getline(in, l);
  return l;
}

// The signature line's raw bytes edited by `edit`, written back.
std::string edit_signature_bytes(const std::string& sig, const std::function<void(std::string&)>& edit) {
  // Decodes the signature line, lets the caller change the raw bytes, and encodes them back into
  // that same line, so the other three lines stay as they were.
  auto raw = base64_decode(line_of(sig, 1));
  EXPECT_TRUE(raw.has_value());
  edit(*raw);
  return with_line(sig, 1, base64_encode(*raw));
}

// Both signers are made once per suite and shared by its tests, which only sign with them and read
// their keys.
class Signatures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    key_ = new Signer("main");
    other_ = new Signer("other");
  }
  static void TearDownTestSuite() {
    delete key_;
    delete other_;
  }
  static Signer* key_;
  static Signer* other_;
};
Signer* Signatures::key_ = nullptr;
Signer* Signatures::other_ = nullptr;

// The first two decoded bytes name the algorithm: the default sign gives ED (prehashed) and
// passing true gives the legacy Ed.
TEST_F(Signatures, AcceptedAndRefusedPackages) {
  const std::string package = "#!/bin/sh\necho installing\n";
  const std::string prehashed = key_->sign(package);
  const std::string legacy = key_->sign(package, true);
  ASSERT_EQ(base64_decode(line_of(prehashed, 1))->substr(0, 2), "ED");
  ASSERT_EQ(base64_decode(line_of(legacy, 1))->substr(0, 2), "Ed");

  // Every newline becomes CRLF; the signature must still verify.
  std::string crlf;
  for (char c : prehashed) crlf += (c == '\n') ? std::string("\r\n") : std::string(1, c);
  std::string flipped = package;
  // One bit of the payload changed must break both kinds of signature.
  flipped[5] ^= 0x01;
  const std::string by_other = other_->sign(package);
  // The other key's signature carrying this key's id: the id check passes, the signature does not.
  const std::string own_id = base64_decode(line_of(prehashed, 1))->substr(2, 8);
  const std::string id_edited = edit_signature_bytes(by_other, [&](std::string& raw) { raw.replace(2, 8, own_id); });
  // Byte 1 is the second letter of the algorithm; X gives a name that is neither ED nor Ed.
  const std::string unknown_alg = edit_signature_bytes(prehashed, [](std::string& raw) { raw[1] = 'X'; });
  // rfind from size() - 2 skips the closing newline and finds the one that ends line three, so the
  // cut keeps exactly three lines.
  const std::string three_lines = prehashed.substr(0, prehashed.rfind('\n', prehashed.size() - 2) + 1);

  struct Case {
    const char* name;
    std::string signature;
    std::string data;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"prehashed ED", prehashed, package, nullptr},
      {"legacy Ed", legacy, package, nullptr},
      {"CRLF line ends", crlf, package, nullptr},
      {"edited untrusted comment", with_line(prehashed, 0, "untrusted comment: edited by anyone"), package, nullptr},
      {"flipped package byte", prehashed, flipped, "signature verification failed"},
      {"flipped byte, legacy", legacy, flipped, "signature verification failed"},
      {"other key", by_other, package, "does not match the public key"},
      {"key id edited to match", id_edited, package, "signature verification failed"},
      {"edited trusted comment", with_line(prehashed, 2, "trusted comment: timestamp:1\tfile:other"), package,
       "trusted comment verification failed"},
      {"garbage", "this is not a signature\n", package, "invalid signature"},
      {"unknown algorithm", unknown_alg, package, "unsupported algorithm"},
      {"three lines", three_lines, package, "expected four lines"},
      {"no trusted comment prefix", with_line(prehashed, 2, "comment: x"), package, "no trusted comment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Errors are matched by substring, so the text around each key phrase may change without
    // breaking the test.
    auto st = verify_package(key_->key_setting(), base64_encode(c.signature), bytes_of(c.data));
    if (!c.error) {
      EXPECT_TRUE(st.has_value()) << st.error();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_NE(st.error().find(c.error), std::string::npos) << st.error();
    }
  }
}

// Every case must be refused; none may fall back to accepting the package.
TEST_F(Signatures, MissingOrBadKeysAndSignaturesFailClosed) {
  const std::string package = "payload";
  const std::string sig = base64_encode(key_->sign(package));
  const std::string pub = key_->pub_file();
  const std::string key_line = line_of(pub, 1);
  auto raw_key = *base64_decode(key_line);
  // Builds a key setting from a .pub text: its first line is kept, the key line is replaced, and
  // the whole is Base64-encoded.
  auto pub_with_key_line = [&](const std::string& line) { return base64_encode(line_of(pub, 0) + "\n" + line + "\n"); };
  std::string not_ed = raw_key;
  // The decoded key begins with the two algorithm bytes Ed; changing the second keeps the length
  // right but names an unsupported algorithm.
  not_ed[1] = 'D';

  struct Case {
    const char* name;
    std::string key;
    std::string signature;
    const char* error;
  };
  // A minisign public key decodes to 42 bytes (2 algorithm, 8 id, 32 key), so both 41 bytes and 43
  // bytes give wrong length.
  const Case cases[] = {
      {"no key", "", sig, "no public key"},
      {"key setting not Base64", "%%%not base64%%%", sig, "not Base64"},
      {"key line not Base64", pub_with_key_line("RWT***"), sig, "not Base64"},
      {"key too short", pub_with_key_line(base64_encode(raw_key.substr(0, 41))), sig, "wrong length"},
      {"key too long", pub_with_key_line(base64_encode(raw_key + "x")), sig, "wrong length"},
      {"key not Ed", pub_with_key_line(base64_encode(not_ed)), sig, "unsupported algorithm"},
      {"key of one line", base64_encode(line_of(pub, 0) + "\n"), sig, "two lines"},
      {"no signature", key_->key_setting(), "", "no signature"},
      {"signature not Base64", key_->key_setting(), "***", "not Base64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = verify_package(c.key, c.signature, bytes_of(package));
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().find(c.error), std::string::npos) << st.error();
  }
}

// compare_versions returns a negative, zero or positive result; each neighbouring pair is checked
// both ways, so a comparison that ignored argument order would fail.
TEST(Versions, PrecedenceAndErrors) {
  // Each row ranks below the next.
  const char* ascending[] = {
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",  "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
      "1.0.0",       "1.0.3",         "1.0.29",           "1.0.30-beta", "1.0.30",       "1.1.0",         "2.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    SCOPED_TRACE(std::string(ascending[i]) + " < " + ascending[i + 1]);
    auto a = parse_version(ascending[i]);
    auto b = parse_version(ascending[i + 1]);
    ASSERT_TRUE(a && b);
    EXPECT_LT(compare_versions(*a, *b), 0);
    EXPECT_GT(compare_versions(*b, *a), 0);
  }
  // Build metadata after + takes no part in precedence, so 1.0.30+build.7 ranks equal to 1.0.30.
  EXPECT_EQ(compare_versions(*parse_version("1.0.30+build.7"), *parse_version("1.0.30")), 0);

  // Refused: a v prefix, fewer or more than three parts, a leading zero in a number or a numeric
  // prerelease, an empty prerelease or build, a non-digit part, a leading space and an underscore
  // in an identifier.
  for (const char* bad : {"v1.0.30", "1.0", "1", "", "1.0.30.1", "01.0.0", "1.0.0-", "1.0.0-01", "1.0.x", "1.0.0+",
                          " 1.0.0", "1.0.0-be_ta"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_version(bad).has_value());
  }
}

// parse_manifest takes the entry under platforms for the named platform and ignores the others;
// date_text gives pub_date exactly as written when it is valid.
TEST(Manifests, ReadForThePlatform) {
  const std::string full =
      R"({"version":"1.0.30","name":"Marovia Pro","notes":"fixes","pub_date":"2026-01-02T03:04:05Z",
    "platforms":{"linux-x86_64":{"url":"https://x.test/p","signature":"c2ln"},"windows-x86_64":{"url":"u","signature":"s"}}})";
  auto info = parse_manifest(full, "linux-x86_64");
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->version, "1.0.30");
  EXPECT_EQ(info->name, "Marovia Pro");
  EXPECT_EQ(info->notes, "fixes");
  EXPECT_EQ(info->date_text(), "2026-01-02T03:04:05Z");
  EXPECT_EQ(info->url, "https://x.test/p");
  EXPECT_EQ(info->signature, "c2ln");

  // Only version and the chosen platform's url and signature are required; an absent name stays
  // empty and an absent date reads Unknown date.
  auto minimal = parse_manifest(R"({"version":"1.0.30","platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})",
                                "linux-x86_64");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_FALSE(minimal->name.has_value());
  EXPECT_EQ(minimal->date_text(), "Unknown date");

  struct DateCase {
    const char* pub_date;
    const char* shown;
  };
  // Valid RFC 3339 text, with a fraction, an offset or a lower-case z, is shown unchanged; 29
  // February passes in 2024 but not in 2023, and a space for T, month 13 or free text give Unknown
  // date.
  const DateCase dates[] = {
      {"2026-01-02T03:04:05.123+08:00", "2026-01-02T03:04:05.123+08:00"},
      {"2024-02-29T00:00:00z", "2024-02-29T00:00:00z"},
      {"2023-02-29T00:00:00Z", "Unknown date"},
      {"2026-01-02 03:04:05", "Unknown date"},
      {"2026-13-02T03:04:05Z", "Unknown date"},
      {"yesterday", "Unknown date"},
  };
  for (const auto& d : dates) {
    SCOPED_TRACE(d.pub_date);
    auto m = parse_manifest(std::string(R"({"version":"1.0.30","pub_date":")") + d.pub_date +
                                R"(","platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})",
                            "linux-x86_64");
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->date_text(), d.shown);
  }

  struct Bad {
    const char* name;
    std::string text;
    const char* error;
  };
  // Repeated keys are refused at any depth rather than one value winning; the size limit is tested
  // with notes of 70000 bytes, which is more than 64 KiB (65536).
  const Bad bad[] = {
      {"repeated key", R"({"version":"1.0.30","version":"9.0.0","platforms":{}})", "duplicate field `version`"},
      {"repeated nested key",
       R"({"version":"1.0.30","platforms":{"linux-x86_64":{"url":"a","url":"b","signature":"s"}}})",
       "duplicate field `url`"},
      {"no platform entry", R"({"version":"1.0.30","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})",
       "nothing for linux-x86_64"},
      {"no signature", R"({"version":"1.0.30","platforms":{"linux-x86_64":{"url":"u"}}})", "no `signature`"},
      {"version unparsable", R"({"version":"v1.0.30","platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})",
       "invalid version"},
      {"version not text", R"({"version":1,"platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})", "not a string"},
      {"not an object", R"(["1.0.30"])", "not a JSON object"},
      {"not JSON", "<html>", "invalid manifest"},
      {"over 64 KiB", R"({"version":"1.0.30","notes":")" + std::string(70000, 'n') + R"("})", "larger than"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    auto m = parse_manifest(b.text, "linux-x86_64");
    ASSERT_FALSE(m.has_value());
    EXPECT_NE(m.error().find(b.error), std::string::npos) << m.error();
  }
}

}  // namespace
