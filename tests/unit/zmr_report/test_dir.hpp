/*
 * Makes a fresh folder under the system temp directory for each test object and deletes it, with
 * its contents, when the object is destroyed.
 */
#pragma once
// A fresh temporary folder per test, removed afterwards.
#include <cstdlib>
#include <filesystem>
#include <string>

struct TestDir {
  std::filesystem::path path;
  TestDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zmr-test-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    // If mkdtemp fails, path holds the template buffer instead of a created folder.
    path = made ? std::filesystem::path(made) : std::filesystem::path(tmpl);
  }
  ~TestDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(path, ec);
  }
  // Copying is deleted so that two objects never remove the same folder.
  TestDir(const TestDir&) = delete;
  TestDir& operator=(const TestDir&) = delete;
};
