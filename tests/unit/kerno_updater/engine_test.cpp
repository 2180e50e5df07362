// The real engine against the stand-in update server on 127.0.0.1, with
// packages signed by minisign at test time and a fixture installer that
// records how it was started and the SHA-256 of the file it ran from.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kerno/updater/minisign.hpp"
#include "kerno/updater/updater.hpp"
#include "update/signing.hpp"

namespace {

using namespace kerno::updater;
using namespace updater_fixture;

// Lower-case hex, two digits per byte, 64 characters: the form sha256sum prints, so it compares
// directly with the third line an installer records.
std::string sha256_hex(const std::string& data) {
  unsigned char out[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(out, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  std::string hex;
  for (unsigned char b : out) hex += fmt::format("{:02x}", b);
  return hex;
}

class EngineOverLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    // sodium_init returns 1 when already initialised, so accepting any non-negative value lets
    // every test of the fixture call it.
    ASSERT_EQ(sodium_init() >= 0, true);
    fs::create_directories(root());
    record_ = tmp_.path / "record.txt";
    server_ = std::make_unique<UpdateServer>(fs::path(MAROVIA_SOURCE_DIR) / "tests/fixtures/update/serve.py", root());
  }

  fs::path root() const { return tmp_.path / "www"; }
  // The engine's updates_dir; SetUp never creates it, so a test can start with it missing or put
  // something else in its place.
  fs::path updates() const { return tmp_.path / "updates"; }

  // An installer that writes its argument count, stdin and own SHA-256.
  std::string installer(int exit_code = 0) const {
    // The doubled braces are fmt escapes for a literal shell group; the group's three lines
    // (argument count, the target of descriptor 0, the script's own hash) go to record_, and the
    // exit status is the one asked for.
    return fmt::format(
        "#!/bin/sh\n{{ echo \"argc=$#\"; echo \"stdin=$(readlink /proc/self/fd/0)\"; "
        "sha256sum \"$0\" | cut -d' ' -f1; }} > '{}'\nexit {}\n",
        record_.string(), exit_code);
  }

  // Publishes `package` with `signature` (a .minisig text) and a manifest offering `version`.
  void publish(const std::string& package, const std::string& signature, const std::string& version = "1.0.30",
               const std::string& package_path = "/pkg.sh") {
    // The bytes always live at /pkg.sh, but the manifest URL may name another server path so its
    // behaviour can be chosen per case.
    write_file(root() / "pkg.sh", package);
    write_file(
        root() / "updater.json",
        fmt::format(R"({{"version":"{}","notes":"n","platforms":{{"linux-x86_64":{{"url":"{}","signature":"{}"}}}}}})",
                    version, server_->url(package_path), base64_encode(signature)));
  }

  // The running version 1.0.29 sits one below the default published 1.0.30, and packages are
  // capped at 1 MiB unless a test raises the cap.
  EngineOptions options(const std::string& key) const {
    EngineOptions o;
    o.endpoints = {server_->url("/updater.json")};
    o.public_key = key;
    o.current_version = "1.0.29";
    o.allow_http_loopback = true;
    o.updates_dir = updates();
    o.max_package_bytes = 1 << 20;
    return o;
  }

  // True when the folder is missing or empty: no downloaded installer was left behind.
  bool updates_empty() const { return !fs::exists(updates()) || fs::is_empty(updates()); }

  // Members are destroyed in reverse order, so server_ goes before tmp_, whose folder it serves
  // from.
  TempDir tmp_;
  fs::path record_;
  std::unique_ptr<UpdateServer> server_;
  Signer key_{"main"};
};

TEST_F(EngineOverLoopback, SignedPackagesInstallTheirExactBytes) {
  // A large package (what follows the script's exit is never read by the
  // shell) is hashed while it downloads rather than after.
  struct Case {
    const char* name;
    bool legacy;
    std::size_t padding;
  };
  // Each package is checked with both the ED and the legacy Ed minisign forms; the 6 MiB padding
  // exceeds the 1 MiB default, hence the 8 MiB cap set below.
  for (const Case& c : {Case{"ED", false, 0}, Case{"Ed", true, 0}, Case{"ED, 6 MiB", false, 6u << 20}}) {
    SCOPED_TRACE(c.name);
    fs::remove(record_);
    const std::string package = installer() + std::string(c.padding, '#');
    publish(package, key_.sign(package, c.legacy));
    auto o = options(key_.key_setting());
    o.max_package_bytes = 8u << 20;
    auto engine = make_engine(o);
    auto found = engine->check();
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->version, "1.0.30");
    std::uint64_t seen = 0;
    int downloaded = 0;
    auto st = engine->install(
        **found,
        [&](std::uint64_t chunk, std::optional<std::uint64_t> total) {
          seen += chunk;
          // Every progress call reports the full package size as its total.
          EXPECT_EQ(total, package.size());
        },
        [&] { ++downloaded; });
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(seen, package.size());
    // The downloaded callback runs exactly once for a package that installs.
    EXPECT_EQ(downloaded, 1);
    // No arguments, stdin on /dev/null, and the file run hashes to exactly the published bytes.
    EXPECT_EQ(read_file(record_), "argc=0\nstdin=/dev/null\n" + sha256_hex(package) + "\n");
    EXPECT_TRUE(updates_empty());
  }
}

TEST_F(EngineOverLoopback, RefusedUpdatesRunNothingAndLeaveNothing) {
  const std::string package = installer();
  const std::string good = key_.sign(package);
  Signer other("other");
  std::string flipped = package;
  // Three bytes from the end lies inside the script's final exit line, so the shell would read the
  // changed byte.
  flipped[flipped.size() - 3] ^= 0x01;
  const std::string large = package + std::string(6u << 20, '#');
  std::string large_flipped = large;
  // At 3 MiB the change falls in the padding the shell never reads, so only the signature check
  // can notice it.
  large_flipped[3u << 20] ^= 0x01;
  std::string edited_comment = good;
  // The signature lines stay as signed while the trusted comment's timestamp changes from 0 to 9,
  // so only the check over the comment can fail.
  edited_comment.replace(edited_comment.find("trusted comment: ") + 17, 9, "timestamp");
  edited_comment.replace(edited_comment.find("timestamp:0"), 11, "timestamp:9");

  struct Case {
    const char* name;
    std::string served;     // the bytes at /pkg.sh
    std::string signature;  // .minisig text
    std::string path;       // package path in the manifest
    bool allow_http;
    const char* error;
  };
  const Case cases[] = {
      {"flipped byte", flipped, good, "/pkg.sh", true, "signature verification failed"},
      {"flipped byte in a large package", large_flipped, key_.sign(large), "/pkg.sh", true,
       "signature verification failed"},
      {"other key", package, other.sign(package), "/pkg.sh", true, "does not match the public key"},
      {"edited trusted comment", package, edited_comment, "/pkg.sh", true, "trusted comment verification failed"},
      {"garbage signature", package, "garbage\n", "/pkg.sh", true, "invalid signature"},
      {"404", package, good, "/missing.sh", true, "status 404"},
      {"truncated body", package, good, "/truncated/pkg.sh", true, "failed"},
      {"oversized Content-Length", package, good, "/oversized", true, "larger than"},
      {"http without the option", package, good, "/pkg.sh", false, "only https"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(record_);
    publish(c.served, c.signature, "1.0.30", c.path);
    auto o = options(key_.key_setting());
    o.max_package_bytes = 8u << 20;
    // install() gets a hand-built UpdateInfo and check() is skipped, so the manifest only fills
    // the server.
    UpdateInfo info;
    info.version = "1.0.30";
    info.url = server_->url(c.path);
    info.signature = base64_encode(c.signature);
    o.allow_http_loopback = c.allow_http;
    // Even a refusal found after a complete transfer must not fire this callback, so downloaded is
    // reported only once verification has passed.
    auto st = make_engine(o)->install(info, {}, [] { ADD_FAILURE() << "reported as downloaded"; });
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().find(c.error), std::string::npos) << st.error();
    EXPECT_FALSE(fs::exists(record_)) << "the installer ran";
    EXPECT_TRUE(updates_empty());
  }
}

TEST_F(EngineOverLoopback, OlderOrEqualVersionsAreUpToDateWithoutPackageRequests) {
  const std::string package = installer();
  // Equal, numerically older (3 is below 29, though "1.0.3" sorts after "1.0.29" as text), and a
  // pre-release of the running version all count as not newer.
  for (const char* version : {"1.0.29", "1.0.3", "1.0.29-rc.1"}) {
    SCOPED_TRACE(version);
    publish(package, key_.sign(package), version);
    auto found = make_engine(options(key_.key_setting()))->check();
    ASSERT_TRUE(found) << found.error();
    // An up-to-date result is success holding no update, not an error.
    EXPECT_FALSE(found->has_value());
  }
  // Install is refused too, whatever manifest handed it the update.
  UpdateInfo stale;
  stale.version = "1.0.29";
  stale.url = server_->url("/pkg.sh");
  stale.signature = base64_encode(key_.sign(package));
  auto st = make_engine(options(key_.key_setting()))->install(stale, {}, {});
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().find("not newer"), std::string::npos);
  // The request log names no package fetch for any of these checks or for the refused install.
  EXPECT_EQ(server_->requests().find("pkg.sh"), std::string::npos) << server_->requests();
  EXPECT_FALSE(fs::exists(record_));
}

// True once `pid` names no process, or only a dead one its parent has not
// collected yet; false when it still runs at the deadline.
bool ends_soon(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    // Each pass rereads the whole stat line; an empty read is taken as the process having gone.
    const std::string stat = read_file(fmt::format("/proc/{}/stat", pid));
    // The state letter follows the last ')', since the command name in parentheses may itself hold
    // a ')'.
    const auto paren = stat.rfind(')');
    // Z is a zombie: ended, only waiting for its parent to collect it.
    if (stat.empty() || (paren != std::string::npos && stat.compare(paren, 3, ") Z") == 0)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TEST_F(EngineOverLoopback, InstallerFailureAndCheckErrors) {
  // An installer that never ends: it starts a second sleeper and then becomes
  // one, after noting both process ids.
  const std::string hanging =
      fmt::format("#!/bin/sh\nsleep 30 &\necho \"$$ $!\" > '{}'\nexec sleep 30\n", record_.string());
  struct Run {
    const char* name;
    std::string package;
    std::chrono::milliseconds limit;
    std::string error;
  };
  const Run runs[] = {
      {"non-zero exit", installer(3), std::chrono::minutes(10), "installer exited with status 3"},
      {"time limit", hanging, std::chrono::milliseconds(300), "installer did not finish within 300 ms"},
  };
  // Keeps one offer that check() accepted, for the no-key install after the loop.
  std::optional<UpdateInfo> offered;
  for (const auto& run : runs) {
    SCOPED_TRACE(run.name);
    fs::remove(record_);
    publish(run.package, key_.sign(run.package));
    auto o = options(key_.key_setting());
    o.installer_timeout = run.limit;
    auto engine = make_engine(o);
    auto found = engine->check();
    ASSERT_TRUE(found && found->has_value());
    offered = **found;
    auto st = engine->install(**found, {}, {});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error(), run.error);
    EXPECT_TRUE(updates_empty());
    // Only the hanging run leaves processes to look for.
    if (run.package != hanging) continue;
    // Killed with what it started, and collected: no process is left.
    int installer_pid = 0, sleeper_pid = 0;
    ASSERT_EQ(std::sscanf(read_file(record_).c_str(), "%d %d", &installer_pid, &sleeper_pid), 2) << read_file(record_);
    errno = 0;
    // Signal 0 only probes; ESRCH means no process, not even a zombie, so the installer was killed
    // and also waited for.
    EXPECT_EQ(::kill(installer_pid, 0), -1) << "the installer is still there (not killed, or not reaped)";
    EXPECT_EQ(errno, ESRCH);
    // The sleeper's parent was the killed installer, so another process must collect it, which is
    // why ends_soon also accepts a zombie.
    EXPECT_TRUE(ends_soon(sleeper_pid)) << "what the installer started still runs";
  }

  // No key: nothing is fetched at all.
  ASSERT_TRUE(offered);
  auto no_key = make_engine(options(""))->install(*offered, {}, {});
  ASSERT_FALSE(no_key.has_value());
  EXPECT_NE(no_key.error().find("no public key"), std::string::npos);

  struct Case {
    const char* name;
    std::string endpoint;
    bool allow_http;
    const char* error;
  };
  const Case cases[] = {
      {"404 manifest", server_->url("/none.json"), true, "status 404"},
      {"http manifest without the option", server_->url("/updater.json"), false, "only https"},
      {"http to a host that is not loopback", "http://example.invalid/updater.json", true, "only https"},
      {"oversized manifest", server_->url("/oversized"), true, "larger than"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = options(key_.key_setting());
    o.endpoints = {c.endpoint};
    o.allow_http_loopback = c.allow_http;
    auto r = make_engine(o)->check();
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
  }
}

// The version offered is the one the signed trusted comment names: a package
// signed for another version, served under a manifest that claims a newer
// one, is refused before its bytes are fetched.
TEST_F(EngineOverLoopback, SignedVersionMustBeTheOfferedOneAndNewer) {
  const std::string package = installer();
  struct Case {
    const char* name;
    std::string comment;
    const char* error;  // none: installed
  };
  // The version is read from the signed comment whatever field separator comes before it; the tab
  // case and the mismatch cases fail before the package download.
  const Case cases[] = {
      {"no version field", "timestamp:0\tfile:package", "trusted comment names no version"},
      {"another newer version", "timestamp:0 file:package version:1.0.31",
       "the signed version 1.0.31 is not the offered version 1.0.30"},
      {"the running version", "timestamp:0 file:package version:1.0.29",
       "the signed version 1.0.29 is the running version 1.0.29"},
      {"an old release", "timestamp:1700000000 file:marovia-1.0.20-installer version:1.0.20",
       "the signed version 1.0.20 is older than the running 1.0.29"},
      {"garbled version", "timestamp:0 file:package version:1.0.30x",
       "trusted comment names an invalid version `1.0.30x`"},
      {"two version fields", "version:1.0.30 file:package version:1.0.30", "names more than one version"},
      {"the offered version", "version:1.0.30 file:marovia-1.0.30-installer", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(record_);
    publish(package, key_.sign(package, false, c.comment));
    // The request log only grows, so the offset keeps later searches to this case's own requests.
    const auto fetched_before = server_->requests().size();
    auto engine = make_engine(options(key_.key_setting()));
    auto found = engine->check();
    ASSERT_TRUE(found && found->has_value());
    auto st = engine->install(**found, {}, [&] {
      if (c.error) ADD_FAILURE() << "reported as downloaded";
    });
    EXPECT_TRUE(updates_empty());
    if (!c.error) {
      ASSERT_TRUE(st) << st.error();
      EXPECT_EQ(read_file(record_), "argc=0\nstdin=/dev/null\n" + sha256_hex(package) + "\n");
      continue;
    }
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().find(c.error), std::string::npos) << st.error();
    EXPECT_FALSE(fs::exists(record_)) << "the installer ran";
    // Refusal comes from the signature's comment alone, so pkg.sh is never requested.
    EXPECT_EQ(server_->requests().substr(fetched_before).find("pkg.sh"), std::string::npos)
        << "the package was fetched";
  }
}

std::string mode_and_listing(const fs::path& p) {
  struct stat st{};
  // lstat describes a link itself rather than its target, so replacing a link with a folder would
  // change the result.
  if (::lstat(p.c_str(), &st) != 0) return "missing";
  // Octal st_mode includes the file-type bits, so a file turning into a folder changes the text
  // too.
  std::string out = fmt::format("{:o}", st.st_mode);
  if (S_ISREG(st.st_mode)) return out + " " + read_file(p);
  if (!S_ISDIR(st.st_mode)) return out;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(p))
    names.push_back(e.path().filename().string() + "=" + read_file(e.path()));
  // Directory order is unspecified, so names are sorted to make two listings comparable.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) out += " " + n;
  return out;
}

// The folder installers are written under is used only when it is a folder
// of this user that nobody else can write to, reached without a link; what
// stands in its place is left exactly as it was.
TEST_F(EngineOverLoopback, UpdatesFolderThatIsNotOursIsRefusedAndLeftAlone) {
  const std::string package = installer();
  publish(package, key_.sign(package));
  const fs::path shared = tmp_.path / "shared";
  struct Case {
    const char* name;
    std::function<fs::path()> make;  // what the check must leave unchanged
    const char* error;
  };
  const Case cases[] = {
      {"link to a shared folder",
       [&] {
         fs::create_directory(shared);
         write_file(shared / "keep", "x");
         ::chmod(shared.c_str(), 01777);
         fs::create_directory_symlink(shared, updates());
         return shared;
       },
       "is a symbolic link"},
      {"another user's folder",
       [&] {
         fs::create_directory(updates());
         ::chmod(updates().c_str(), 0755);
         // Only root can hand the folder to another user id; other runs skip the case below.
         if (::geteuid() == 0 && ::chown(updates().c_str(), 65534, 65534) != 0) ADD_FAILURE() << "chown";
         return updates();
       },
       "belongs to another user"},
      {"a file",
       [&] {
         write_file(updates(), "not a folder");
         return updates();
       },
       "is not a folder"},
      {"own folder others can write to",
       [&] {
         fs::create_directory(updates());
         ::chmod(updates().c_str(), 0777);
         return updates();
       },
       "other users can write to it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without root the chown case cannot be built, so it is skipped rather than failed.
    if (std::string_view(c.name) == "another user's folder" && ::geteuid() != 0) continue;  // needs chown
    fs::remove_all(updates());
    fs::remove_all(shared);
    fs::remove(record_);
    const fs::path watched = c.make();
    // Captured after the setup and compared after the refused install: no mode, link or entry may
    // change.
    const std::string before = mode_and_listing(watched);
    auto engine = make_engine(options(key_.key_setting()));
    auto found = engine->check();
    ASSERT_TRUE(found && found->has_value());
    auto st = engine->install(**found, {}, {});
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().find(c.error), std::string::npos) << st.error();
    EXPECT_FALSE(fs::exists(record_)) << "the installer ran";
    EXPECT_EQ(mode_and_listing(watched), before);
  }
  // Made here when missing, 0700 whatever the umask.
  fs::remove_all(updates());
  auto engine = make_engine(options(key_.key_setting()));
  auto found = engine->check();
  ASSERT_TRUE(found && found->has_value());
  // With umask 0 nothing is masked off, so a 0700 result shows the engine sets that mode itself.
  const mode_t old_mask = ::umask(0);
  auto st = engine->install(**found, {}, {});
  ::umask(old_mask);
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(fs::status(updates()).permissions(), fs::perms::owner_all);
}

// The installer starts with standard input, output and error only, even when
// this process holds descriptors that do not close on exec.
TEST_F(EngineOverLoopback, InstallerGetsOnlyStandardDescriptors) {
  // The fixture program lists the descriptors it has open into the file named by FD_REPORT_OUT.
  const std::string package = read_file(MAROVIA_FD_REPORT);
  ASSERT_FALSE(package.empty());
  publish(package, key_.sign(package));
  const fs::path report = tmp_.path / "fds.txt";
  ASSERT_EQ(::setenv("FD_REPORT_OUT", report.c_str(), 1), 0);
  // Opened without O_CLOEXEC, these survive exec unless the engine closes them for the installer.
  const int leaked_file = ::open("/dev/null", O_RDONLY);
  int leaked_pipe[2] = {-1, -1};
  ASSERT_GE(leaked_file, 0);
  ASSERT_EQ(::pipe(leaked_pipe), 0);
  auto engine = make_engine(options(key_.key_setting()));
  auto found = engine->check();
  ASSERT_TRUE(found && found->has_value());
  auto st = engine->install(**found, {}, {});
  ::close(leaked_file);
  ::close(leaked_pipe[0]);
  ::close(leaked_pipe[1]);
  ::unsetenv("FD_REPORT_OUT");
  ASSERT_TRUE(st) << st.error();
  // Only 0, 1 and 2 reach the installer: the file and both pipe ends opened above do not.
  EXPECT_EQ(read_file(report), "0\n1\n2\n");
}

}  // namespace

namespace {

// Peak resident size of this process in KiB (VmHWM).
long peak_rss_kib() {
  const std::string status = read_file("/proc/self/status");
  const auto at = status.find("VmHWM:");
  // atol skips the spaces after the label and stops at " kB"; -1 marks a missing line.
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

// Memory follows the bytes that arrive, not the length announced: a Content-
// Length of 400 MiB with 200 bytes sent is refused without the peak resident
// size growing by the announced amount. Measured in a child process, whose
// peak starts from its own size.
TEST_F(EngineOverLoopback, AnnouncedLengthReservesNoMemory) {
  const std::string package = installer();
  publish(package, key_.sign(package));
  auto o = options(key_.key_setting());
  // 512 MiB is above the announced 400 MiB, so the size cap does not refuse the length before any
  // body is read.
  o.max_package_bytes = 512ull << 20;
  UpdateInfo info;
  info.version = "1.0.30";
  info.url = server_->url("/lying-length/pkg.sh");
  info.signature = base64_encode(key_.sign(package));
  auto engine = make_engine(o);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    // A child's peak starts from its own size, while this process's peak never falls, so each
    // round forks to measure afresh.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child reports its growth and result through the pipe and leaves with _exit, so no test
    // teardown runs twice.
    if (pid == 0) {
      ::close(out[0]);
      const long before = peak_rss_kib();
      auto st = engine->install(info, {}, {});
      const long grown = peak_rss_kib() - before;
      const std::string line = fmt::format("{} {}", grown, st ? std::string("installed") : st.error());
      (void)!::write(out[1], line.data(), line.size());
      ::_exit(0);
    }
    ::close(out[1]);
    std::string line;
    char buf[512];
    // Reads until EOF, which comes once the child has exited and closed its end.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) line.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    long grown_kib = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "%ld", &grown_kib), 1) << line;
    EXPECT_NE(line.find("failed"), std::string::npos) << line;
    // 16 * 1024 KiB is 16 MiB, far below the 400 MiB announced.
    EXPECT_LT(grown_kib, 16 * 1024) << line;
  }
  EXPECT_FALSE(fs::exists(record_));
  EXPECT_TRUE(updates_empty());
}

// A transfer that receives nothing for the stall time fails as any download
// failure does; one that is slow but steady goes on past it.
TEST_F(EngineOverLoopback, StalledTransfersFailAndSlowOnesFinish) {
  // About 30 kB: at 10 kB/s the slow case takes about 3 s, longer than the 2 s stall time.
  const std::string package = installer() + std::string(30000, '#');
  publish(package, key_.sign(package));
  auto o = options(key_.key_setting());
  o.stall_timeout = std::chrono::seconds(2);
  o.download_timeout = std::chrono::seconds(60);
  struct Case {
    const char* name;
    std::string path;
    const char* error;  // none: installed
  };
  const Case cases[] = {
      {"stalled after 1000 bytes", "/stall/pkg.sh", "too slow"},
      {"10 kB/s for 3 s", "/slow/pkg.sh?rate=10000", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(record_);
    UpdateInfo info;
    info.version = "1.0.30";
    info.url = server_->url(c.path);
    info.signature = base64_encode(key_.sign(package));
    std::uint64_t seen = 0;
    const auto started = std::chrono::steady_clock::now();
    auto st =
        make_engine(o)->install(info, [&](std::uint64_t chunk, std::optional<std::uint64_t>) { seen += chunk; }, {});
    const auto took = std::chrono::steady_clock::now() - started;
    if (!c.error) {
      ASSERT_TRUE(st) << st.error();
      EXPECT_EQ(seen, package.size());
      // A transfer slower in total than the stall time still succeeds, since the stall time counts
      // only time without bytes.
      EXPECT_GT(took, o.stall_timeout) << "the transfer was not slower than the stall time";
      EXPECT_TRUE(fs::exists(record_));
      continue;
    }
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().find(c.error), std::string::npos) << st.error();
    // The stall ends the transfer well before half the 60 s download limit.
    EXPECT_LT(took, o.download_timeout / 2);
    EXPECT_GT(seen, 0u);
    // The stall case sends 1000 bytes, so progress stops at or below that.
    EXPECT_LE(seen, 1000u);
    EXPECT_FALSE(fs::exists(record_));
    EXPECT_TRUE(updates_empty());
  }
}

bool eventually(const std::function<bool()>& done) {
  // Polls every 10 ms and gives up after 30 s.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A cancel during the download ends the transfer and leaves nothing; once the
// installer has started, a cancel no longer stops it.
TEST_F(EngineOverLoopback, CancelStopsTheDownloadButNotAStartedInstaller) {
  // About 100 kB at 20000 B/s takes about 5 s, long enough to cancel after the first chunk.
  const std::string slow = installer() + std::string(100000, '#');
  publish(slow, key_.sign(slow));
  UpdateInfo info;
  info.version = "1.0.30";
  info.url = server_->url("/slow/pkg.sh?rate=20000");
  info.signature = base64_encode(key_.sign(slow));
  {
    InstallControl control;
    int chunks = 0;
    auto st = make_engine(options(key_.key_setting()))
                  ->install(
                      info,
                      [&](std::uint64_t, std::optional<std::uint64_t>) {
                        if (++chunks == 1) {
                          // cancel() returns true while the download runs and can still be
                          // stopped.
                          EXPECT_TRUE(control.cancel());
                        }
                      },
                      [] { ADD_FAILURE() << "reported as downloaded"; }, control);
    // The first progress call is the only one: no bytes are reported after the cancel.
    EXPECT_EQ(chunks, 1) << "bytes kept coming after the cancel";
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error(), kCancelledText);
    // The server logs the closed connection separately, so the test waits for the log line.
    EXPECT_TRUE(eventually([&] { return server_->requests().find("slow pkg.sh ended early") != std::string::npos; }))
        << server_->requests();
    EXPECT_FALSE(fs::exists(record_));
    EXPECT_TRUE(updates_empty());
  }
  // This installer waits for the test to cancel before it ends.
  const fs::path go = tmp_.path / "go";
  // Writes "started", then waits for the go file, up to 600 rounds of 0.1 s.
  const std::string waiting = fmt::format(
      "#!/bin/sh\necho started > '{}'\ni=0\nwhile [ ! -e '{}' ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n",
      record_.string(), go.string());
  publish(waiting, key_.sign(waiting));
  info.url = server_->url("/pkg.sh");
  info.signature = base64_encode(key_.sign(waiting));
  InstallControl control;
  // Stays true if the installer never starts, failing the check below.
  bool stopped = true;
  std::thread closer([&] {
    // Cancelling only after the installer has written its record; go is written anyway so the
    // script ends.
    if (eventually([&] { return fs::exists(record_); })) stopped = control.cancel();
    write_file(go, "");
  });
  auto st = make_engine(options(key_.key_setting()))->install(info, {}, {}, control);
  closer.join();
  ASSERT_TRUE(st) << st.error();
  // cancel() returns false once the installer has started, and the install still succeeds.
  EXPECT_FALSE(stopped);
  // The request is remembered even though it stopped nothing.
  EXPECT_TRUE(control.cancel_requested());
  EXPECT_TRUE(updates_empty());
}

}  // namespace
