// Launch at login through the GTK backend's autostart entry, started by the
// real launchers of such entries: GLib's `gio launch`, dex, and the service
// that systemd's generator makes of the entry. The program is a stand-in that
// records how it was started; no display is needed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kerno/gtk/gtk.hpp"
#include "support/files.hpp"
#include "test_common/obstacles.hpp"
#include "test_common/temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// GLib reads the XDG folders once, so they are set before any test runs.
struct Folders {
  test::TempDir scratch{"kerno-autostart"};
  fs::path config = scratch.path / "config";
  fs::path data = scratch.path / "data";
  Folders() {
    fs::create_directories(config);
    fs::create_directories(data);
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    // The system's own entries stay out of the generator's sight.
    setenv("XDG_CONFIG_DIRS", (scratch.path / "none").c_str(), 1);
  }
};
Folders& folders() {
  static Folders f;
  return f;
}
[[maybe_unused]] const Folders& early = folders();

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs a command to its end; its exit code, or none when it cannot start.
std::optional<int> run(const std::vector<std::string>& argv, const fs::path& output) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return std::nullopt;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return std::nullopt;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool on_path(const std::string& program) { return run({"sh", "-c", "command -v " + program}, "/dev/null") == 0; }

// The words of a systemd ExecStart= value: quotes, backslash escapes and
// "%%" as systemd reads them; the prefix characters before the program go.
std::vector<std::string> exec_start_words(std::string value) {
  while (!value.empty() && std::string("@-:+!").find(value[0]) != std::string::npos) value.erase(0, 1);
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  char quote = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '\\' && i + 1 < value.size()) {
      const char e = value[++i];
      word += e == 'n' ? '\n' : e == 't' ? '\t' : e == 's' ? ' ' : e;
      in_word = true;
    } else if (quote) {
      if (c == quote)
        quote = 0;
      else
        word += c;
    } else if (c == '"' || c == '\'') {
      quote = c;
      in_word = true;
    } else if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else if (c == '%' && i + 1 < value.size() && value[i + 1] == '%') {
      word += '%';
      ++i;
      in_word = true;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(word);
  return words;
}

constexpr const char* kGenerator = "/usr/lib/systemd/user-generators/systemd-xdg-autostart-generator";

// What the stand-in recorded: its $0 and arguments, one a line.
std::optional<std::string> wait_for_record(const fs::path& record) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    if (fs::exists(record)) {
      const std::string text = read_file(record);
      if (text.size() > 4 && text.ends_with("end\n")) return text;
    }
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

// Program paths with characters an Exec line must quote, and those that
// launchers read differently once quoted.
TEST(GtkAutostart, EveryLauncherStartsTheProgramWhateverItsPath) {
  ASSERT_TRUE(on_path("gio")) << "gio is missing";
  ASSERT_TRUE(on_path("dex")) << "dex is missing";
  const bool have_generator = fs::exists(kGenerator);
  if (!have_generator) std::fprintf(stderr, "note: %s is not installed; its column is skipped\n", kGenerator);

  struct Case {
    std::string folder;
    bool linked;  // whether the entry names our link rather than the program
  };
  const Case cases[] = {
      {"Marovia apps", false}, {"it's mine", false},  {"金价 盯盘", false}, {"say \"hi\"", true},
      {"cost $HOME", true},    {"back\\slash", true}, {"100% gold", true},  {"tick`s", true},
  };
  const fs::path root = folders().scratch.path;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    const std::string name = "kerno-launch-" + std::to_string(++n);
    const fs::path dir = root / ("bin" + std::to_string(n)) / c.folder;
    fs::create_directories(dir);
    const fs::path program = dir / "stand-in";
    {
      std::ofstream out(program);
      out << "#!/bin/sh\n{ printf '%s\\n' \"$0\" \"$@\"; echo end; } > \"$KERNO_TEST_RECORD\"\n";
    }
    fs::permissions(program, fs::perms::owner_all);

    kerno::gtk::GtkOptions options;
    options.app_name = name;
    options.exec = program.string();
    options.exec_args = {"--hidden", "two words", "it's"};
    auto backend = kerno::gtk::make_backend(options);
    auto enabled = backend->enable_autostart();
    ASSERT_TRUE(enabled) << enabled.error();
    ASSERT_TRUE(backend->autostart_enabled().value_or(false));
    const fs::path entry = folders().config / "autostart" / (name + ".desktop");
    const fs::path link = folders().data / "kerno" / "autostart" / name;
    const std::string text = read_file(entry);
    // Started as the program itself or through our link to it.
    const std::string args = "\n--hidden\ntwo words\nit's\nend\n";
    auto started_right = [&](const std::string& got) {
      return got == program.string() + args || got == link.string() + args;
    };

    auto check = [&](const std::string& launcher, const std::vector<std::string>& argv) {
      const fs::path record = root / (name + "-" + launcher + ".record");
      setenv("KERNO_TEST_RECORD", record.c_str(), 1);
      const fs::path output = root / (name + "-" + launcher + ".out");
      const auto code = run(argv, output);
      EXPECT_EQ(code, 0) << launcher << ": " << read_file(output) << "\n" << text;
      const auto got = wait_for_record(record);
      ASSERT_TRUE(got.has_value()) << launcher << " did not start the program: " << read_file(output) << "\n" << text;
      EXPECT_TRUE(started_right(*got)) << launcher << " started it as:\n" << *got << "\n" << text;
    };
    check("gio", {"gio", "launch", entry.string()});
    check("dex", {"dex", entry.string()});
    if (have_generator) {
      const fs::path units = root / (name + "-units");
      fs::create_directories(units);
      const auto code = run({kGenerator, units.string(), units.string(), units.string()}, root / (name + "-gen.out"));
      ASSERT_EQ(code, 0) << read_file(root / (name + "-gen.out"));
      std::string exec_start;
      for (const auto& f : fs::directory_iterator(units)) {
        // Named after the entry with systemd's escapes; the folder holds only its unit.
        if (f.path().extension() != ".service") continue;
        std::istringstream lines(read_file(f.path()));
        for (std::string line; std::getline(lines, line);)
          if (line.rfind("ExecStart=", 0) == 0) exec_start = line.substr(10);
      }
      ASSERT_FALSE(exec_start.empty()) << "the generator made no service: " << read_file(root / (name + "-gen.out"))
                                       << "\n"
                                       << text;
      check("systemd", exec_start_words(exec_start));
    }

    EXPECT_EQ(fs::is_symlink(link), c.linked) << text;
    std::error_code ec;
    if (c.linked) {
      EXPECT_EQ(fs::read_symlink(link, ec), program);
    }

    ASSERT_TRUE(backend->disable_autostart());
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_FALSE(backend->autostart_enabled().value_or(true));
  }
}

// Where no Exec line every launcher reads alike can be written, the switch
// fails with its reason and leaves no entry behind.
TEST(GtkAutostart, FailsWhenNoEntryCanServeThePath) {
  const fs::path root = folders().scratch.path;
  const fs::path program = root / "odd" / "100%" / "stand-in";
  fs::create_directories(program.parent_path());
  std::ofstream(program) << "#!/bin/sh\n";

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string reason;
  };
  const Case cases[] = {
      // The link's place is taken by a folder of someone else's.
      {"kerno-blocked", {}, "cannot link"},
      // An argument dex would pass on with its escapes.
      {"kerno-odd-arg", {"50%"}, "would not pass its argument \"50%\" unchanged"},
  };
  fs::create_directories(folders().data / "kerno" / "autostart" / "kerno-blocked" / "kept");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kerno::gtk::GtkOptions options;
    options.app_name = c.name;
    options.exec = program.string();
    options.exec_args = c.args;
    auto backend = kerno::gtk::make_backend(options);
    auto enabled = backend->enable_autostart();
    ASSERT_FALSE(enabled);
    EXPECT_NE(enabled.error().find(c.reason), std::string::npos) << enabled.error();
    EXPECT_FALSE(fs::exists(folders().config / "autostart" / (c.name + ".desktop")));
    EXPECT_FALSE(backend->autostart_enabled().value_or(true));
  }
}

// The entry's rows of the table of every writer and reader of our files: a
// FIFO, a folder, a link or another user's file at the entry's name, or at
// the temporary name its write draws first. Switching on fails or goes on
// without blocking and never moves the thing into place; the thing at the
// entry's name stays and reads as no entry, at once.
TEST(GtkAutostart, NothingAtTheEntrysNamesBlocksOrBecomesTheEntry) {
  const fs::path program = folders().scratch.path / "plain" / "stand-in";
  fs::create_directories(program.parent_path());
  std::ofstream(program) << "#!/bin/sh\n";
  const std::string good = "[Desktop Entry]\nType=Application\nName=x\nExec=" + program.string() + "\n";
  int n = 0;
  for (const bool at_temporary : {false, true}) {
    for (test::Obstacle o : test::kObstacles) {
      SCOPED_TRACE(std::string(test::obstacle_name(o)) + (at_temporary ? " at the temporary name" : " at the entry"));
      kerno::gtk::GtkOptions options;
      options.app_name = "kerno-table-" + std::to_string(++n);
      options.exec = program.string();
      auto backend = kerno::gtk::make_backend(options);
      const fs::path entry = folders().config / "autostart" / (options.app_name + ".desktop");
      const fs::path where = at_temporary ? entry.parent_path() / ("." + entry.filename().string() + ".taken") : entry;
      fs::create_directories(entry.parent_path());
      if (!test::place_obstacle(o, where, good)) continue;
      support::set_temp_name_hook([](std::string_view target, int attempt) {
        return attempt == 0 ? "." + std::string(target) + ".taken" : "." + std::string(target) + ".fresh";
      });
      bool enabled_before = true;
      std::optional<std::string> refused;  // the switch's error
      const bool ended = test::ends_within(
          std::chrono::seconds(20),
          [&] {
            enabled_before = backend->autostart_enabled().value_or(true);
            if (auto switched = backend->enable_autostart(); !switched) refused = switched.error();
          },
          where);
      support::set_temp_name_hook(nullptr);
      ASSERT_TRUE(ended) << "blocked";
      EXPECT_TRUE(test::obstacle_intact(o, where, good));
      if (at_temporary) {
        EXPECT_FALSE(refused) << *refused;
        EXPECT_TRUE(test::own_regular_file(entry));
        EXPECT_TRUE(backend->autostart_enabled().value_or(false));
      } else {
        EXPECT_FALSE(enabled_before);
        EXPECT_TRUE(refused);
        EXPECT_FALSE(backend->autostart_enabled().value_or(true));
      }
      fs::remove_all(where);
      fs::remove_all(where.string() + ".linked");
      fs::remove_all(entry);
    }
  }
}

}  // namespace
