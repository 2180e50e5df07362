#pragma once
// A managed secondary window: the interface the window-manager registry in
// AppState holds its entries by.
#include <any>
#include <map>
#include <memory>
#include <string>

#include "kerno/app.hpp"

namespace marovia::window_manager {

class WindowManager {
 public:
  virtual ~WindowManager() = default;
  virtual kerno::Status create_window() = 0;
  virtual kerno::Status show_window() = 0;
  virtual kerno::Status hide_window() = 0;
  virtual kerno::Status close_window() = 0;
  virtual bool window_exists() const = 0;
  virtual std::string label() const = 0;
  virtual bool handles_url(const std::string& url) const = 0;
  virtual std::any as_any() = 0;
};

// The registry: the application handle the managers use and the managers by label.
struct WindowManagerRegistry {
  kerno::App app;
  std::map<std::string, std::unique_ptr<WindowManager>> managers;
};

}  // namespace marovia::window_manager
