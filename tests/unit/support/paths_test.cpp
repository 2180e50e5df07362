// XDG folder mapping and the private runtime folder.
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "support/paths.hpp"

namespace {

namespace fs = std::filesystem;

// Sets environment variables for one test and puts the old values back.
class EnvGuard {
 public:
  // The first set of a name records its prior value, or that it was unset; later sets keep that
  // record, so the destructor restores the state from before the guard. A null value unsets the
  // variable.
  void set(const char* name, const char* value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  // Puts back every name this guard touched, unsetting the ones that were unset before.
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

std::string opt(const std::optional<fs::path>& p) { return p ? p->string() : "<none>"; }

// For each case, app data and app local data both resolve to the data home plus the app folder,
// local and roaming both resolve to the data home, and autostart sits under the config home.
TEST(Paths, XdgVariablesAndHome) {
  struct Case {
    const char* home;
    const char* data;
    const char* config;
    std::string app_data, local, config_home, autostart;
  };
  const Case cases[] = {
      {"/h", nullptr, nullptr, "/h/.local/share/com.qelt.tollvane", "/h/.local/share", "/h/.config",
       "/h/.config/autostart"},
      {"/h", "/x/data", "/x/conf", "/x/data/com.qelt.tollvane", "/x/data", "/x/conf", "/x/conf/autostart"},
      // Relative or empty XDG values do not count.
      {"/h", "rel/data", "", "/h/.local/share/com.qelt.tollvane", "/h/.local/share", "/h/.config",
       "/h/.config/autostart"},
  };
  for (const auto& c : cases) {
    EnvGuard env;
    env.set("HOME", c.home);
    env.set("XDG_DATA_HOME", c.data);
    env.set("XDG_CONFIG_HOME", c.config);
    EXPECT_EQ(opt(support::home_dir()), c.home);
    EXPECT_EQ(opt(support::app_data_dir()), c.app_data);
    EXPECT_EQ(opt(support::app_local_data_dir()), c.app_data);
    EXPECT_EQ(opt(support::local_app_data_dir()), c.local);
    EXPECT_EQ(opt(support::roaming_app_data_dir()), c.local);
    EXPECT_EQ(opt(support::config_home_dir()), c.config_home);
    EXPECT_EQ(opt(support::autostart_dir()), c.autostart);
  }
}

// Where the instance lock lives: only a folder no other user can change.
TEST(Paths, RuntimeFileLivesOnlyInAPrivateFolder) {
  // mkdtemp replaces the XXXXXX in place, creates the folder, and returns null on failure.
  char tmpl[] = "/tmp/support-runtime-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path root = tmpl;
  // The folder expected whenever XDG_RUNTIME_DIR is unusable: the data home, the app folder, then
  // run.
  const fs::path fallback = root / "data" / "com.qelt.tollvane" / "run";
  struct Case {
    const char* name;
    std::function<std::optional<fs::path>()> runtime;  // XDG_RUNTIME_DIR, made ready
    std::optional<fs::path> expected_dir;              // none: refused
  };
  // Returns a maker rather than a folder, so each folder is created and given its mode only when
  // its case runs; root is captured by reference, name and mode by value.
  auto folder = [&](const char* name, mode_t mode) {
    return [&root, name, mode]() -> std::optional<fs::path> {
      const fs::path d = root / name;
      fs::create_directories(d);
      ::chmod(d.c_str(), mode);
      return d;
    };
  };
  // A runtime folder with mode 0700 or 0755 is used; a group-writable one (0770, 0777), a missing
  // one or an unset variable falls back.
  const std::vector<Case> cases = {
      {"own 0700 runtime folder", folder("rt700", 0700), root / "rt700"},
      {"own 0755 runtime folder", folder("rt755", 0755), root / "rt755"},
      {"0777 runtime folder", folder("rt777", 0777), fallback},
      {"0770 runtime folder", folder("rt770", 0770), fallback},
      {"runtime folder missing", [&]() -> std::optional<fs::path> { return root / "missing"; }, fallback},
      {"runtime variable unset", []() -> std::optional<fs::path> { return std::nullopt; }, fallback},
  };
  for (const auto& c : cases) {
    // Clearing the data home each round makes runtime_file create the fallback again, so the mode
    // check sees what it made.
    fs::remove_all(root / "data");
    EnvGuard env;
    env.set("XDG_DATA_HOME", (root / "data").c_str());
    const auto rt = c.runtime();
    env.set("XDG_RUNTIME_DIR", rt ? rt->c_str() : nullptr);
    auto got = support::runtime_file("marovia.lock");
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    EXPECT_EQ(*got, *c.expected_dir / "marovia.lock") << c.name;
    // lstat does not follow links, so the 0700 check applies to the fallback folder itself.
    if (*c.expected_dir == fallback) {
      struct stat st{};
      ASSERT_EQ(::lstat(fallback.c_str(), &st), 0) << c.name;
      EXPECT_EQ(st.st_mode & 0777, 0700u) << c.name;
    }
  }

  // A fallback folder that is a link, or that others may enter, is refused.
  EnvGuard env;
  env.set("XDG_DATA_HOME", (root / "data").c_str());
  env.set("XDG_RUNTIME_DIR", nullptr);
  // A link to another folder, or a real folder with mode 0755, must be refused with an error, not
  // used. A 0755 runtime folder is accepted above, but a 0755 fallback is not.
  for (const char* how : {"link", "open"}) {
    fs::remove_all(root / "data");
    fs::create_directories(fallback.parent_path());
    if (std::string(how) == "link") {
      fs::create_directories(root / "elsewhere");
      fs::create_directory_symlink(root / "elsewhere", fallback);
    } else {
      fs::create_directories(fallback);
      ::chmod(fallback.c_str(), 0755);
    }
    auto got = support::runtime_file("marovia.lock");
    EXPECT_FALSE(got) << how;
    if (!got) {
      EXPECT_NE(got.error().find("is not a private folder of this user"), std::string::npos) << got.error();
    }
  }
  // Removes the temporary tree, including the folders and links made by every case.
  fs::remove_all(root);
}

}  // namespace
