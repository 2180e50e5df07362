#pragma once
// A one-shot signal between tasks: one sender, one receiver. The receiver
// waits until the signal is sent, the sender is dropped (which counts as
// sent), or a deadline on the runtime's clock passes. On the manual runtime a
// waiting task counts as asleep, so virtual time can move on around it.
#include <memory>
#include <optional>
#include <utility>

#include "kerno/runtime.hpp"

namespace kerno {

class Signal {
 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<SignalState> state) : state_(std::move(state)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        send();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Sender() { send(); }
    // Sends once; later calls do nothing.
    void send() {
      if (state_) state_->fire();
      state_.reset();
    }

   private:
    std::shared_ptr<SignalState> state_;
  };

  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<SignalState> state) : state_(std::move(state)) {}
    // True once the signal came (sent or sender dropped); false when `timeout`
    // passed first. No timeout: waits as long as it takes.
    bool wait(Runtime& runtime, std::optional<Millis> timeout = std::nullopt) const {
      return !state_ || runtime.wait_signal(state_, timeout);
    }
    // As wait(), until `deadline` on the runtime's clock.
    bool wait_until(Runtime& runtime, support::Clock::MonoTime deadline) const {
      auto left = std::chrono::duration_cast<Millis>(deadline - runtime.clock().now_mono());
      return wait(runtime, left.count() > 0 ? left : Millis(0));
    }
    bool received() const { return !state_ || state_->is_fired(); }

   private:
    std::shared_ptr<SignalState> state_;
  };

  static std::pair<Sender, Receiver> make() {
    auto state = std::make_shared<SignalState>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace kerno
