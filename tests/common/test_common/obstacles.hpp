#pragma once
// What a name the program writes or reads can hold that is not a file of
// its own: a FIFO, a folder, a link, another user's file. For the tables of
// the program's writers and readers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <string>

namespace test {

enum class Obstacle { Fifo, Folder, Symlink, ForeignFile };
inline constexpr Obstacle kObstacles[] = {Obstacle::Fifo, Obstacle::Folder, Obstacle::Symlink, Obstacle::ForeignFile};

inline const char* obstacle_name(Obstacle o) {
  switch (o) {
    case Obstacle::Fifo: return "fifo";
    case Obstacle::Folder: return "folder";
    case Obstacle::Symlink: return "symlink";
    case Obstacle::ForeignFile: return "foreign";
  }
  return "?";
}

inline std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Puts `o` at `p`. The folder holds a file "inner"; the link points at
// "<name>.linked" beside it and another user's file is owned by nobody,
// both holding `content` (a good file, for readers to refuse). False when
// this user cannot make it: another user's file needs root.
inline bool place_obstacle(Obstacle o, const std::filesystem::path& p, const std::string& content = "obstacle") {
  namespace fs = std::filesystem;
  switch (o) {
    case Obstacle::Fifo: return ::mkfifo(p.c_str(), 0644) == 0;
    case Obstacle::Folder:
      if (!fs::create_directory(p)) return false;
      std::ofstream(p / "inner") << content;
      return true;
    case Obstacle::Symlink: {
      const fs::path linked = p.string() + ".linked";
      std::ofstream(linked) << content;
      fs::create_symlink(linked, p);
      return true;
    }
    case Obstacle::ForeignFile:
      if (::geteuid() != 0) return false;
      std::ofstream(p) << content;
      return ::chown(p.c_str(), 65534, 65534) == 0;
  }
  return false;
}

// `p` holds the obstacle `place_obstacle` put there, unchanged.
inline bool obstacle_intact(Obstacle o, const std::filesystem::path& p, const std::string& content = "obstacle") {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return false;
  switch (o) {
    case Obstacle::Fifo: return S_ISFIFO(st.st_mode);
    case Obstacle::Folder: return S_ISDIR(st.st_mode) && file_text(p / "inner") == content;
    case Obstacle::Symlink: return S_ISLNK(st.st_mode) && file_text(p.string() + ".linked") == content;
    case Obstacle::ForeignFile: return S_ISREG(st.st_mode) && st.st_uid == 65534 && file_text(p) == content;
  }
  return false;
}

// A regular file of this user (not a link), as a write leaves its target.
inline bool own_regular_file(const std::filesystem::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

// Runs `fn` on a thread of its own: true when it ends within `limit`. When
// it does not (it waits on a FIFO), `fifo` is opened from both ends so that
// it ends, and false is the answer.
inline bool ends_within(std::chrono::seconds limit, const std::function<void()>& fn,
                        const std::filesystem::path& fifo) {
  auto done = std::async(std::launch::async, fn);
  if (done.wait_for(limit) == std::future_status::ready) {
    done.get();
    return true;
  }
  const int r = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  done.get();
  if (r >= 0) ::close(r);
  if (w >= 0) ::close(w);
  return false;
}

}  // namespace test
