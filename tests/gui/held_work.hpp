// Holds a decryption at one of its checkpoints until its cancel flag is set,
// so that a test cancels or closes the window at a known point of the work
// instead of racing it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "gui/channel.hpp"
#include "gui/commands.hpp"

namespace velmoran_test {

class HeldWork {
 public:
  using Checkpoint = velmoran_access_lib::gui::commands::Checkpoint;

  explicit HeldWork(Checkpoint at) : state_(std::make_shared<State>()) { state_->at = at; }

  // For Channel::hold_work_with: the first time the work reaches the
  // checkpoint it waits there until it is cancelled (or `limit` runs out).
  [[nodiscard]] velmoran_access_lib::gui::Channel::CheckpointHook hook() const {
    return [state = state_](Checkpoint point, const std::atomic<bool>& cancel) {
      {
        std::lock_guard lock(state->mutex);
        if (point != state->at || state->reached) return;
        state->reached = true;
      }
      state->changed.notify_all();
      const auto give_up = std::chrono::steady_clock::now() + limit;
      while (!cancel.load() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      {
        std::lock_guard lock(state->mutex);
        state->released = true;
      }
      state->changed.notify_all();
    };
  }

  // True once the work waits at the checkpoint.
  bool wait_reached() const {
    return wait([&] { return state_->reached; });
  }
  // True once the work went on from the checkpoint.
  bool wait_released() const {
    return wait([&] { return state_->released; });
  }
  [[nodiscard]] bool reached() const {
    std::lock_guard lock(state_->mutex);
    return state_->reached;
  }

  // Long enough for a sanitizer build on a loaded machine.
  static constexpr auto limit = std::chrono::minutes(5);

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    Checkpoint at{};
    bool reached = false;
    bool released = false;
  };
  template <typename Done>
  bool wait(Done done) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, done);
  }
  std::shared_ptr<State> state_;
};

}  // namespace velmoran_test
