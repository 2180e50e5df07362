#pragma once
// A value that a module keeps for the life of one application: made on first
// use and managed by the application from then on, so that each App (each
// test's shell, too) starts with its own.
#include <memory>
#include <mutex>

#include "kerno/app.hpp"

namespace kerno {

template <class T>
std::shared_ptr<T> managed_state(const App& app) {
  static std::mutex creating;  // one maker at a time for T
  std::lock_guard<std::mutex> lock(creating);
  auto state = app.state<T>();
  if (!state) {
    state = std::make_shared<T>();
    app.manage(state);
  }
  return state;
}

}  // namespace kerno
