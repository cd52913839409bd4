#include "gui/worker_pool.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

namespace velmoran_access_lib::gui {

WorkerPool::WorkerPool(std::size_t threads) {
  threads = std::max<std::size_t>(threads, 1);
  threads_.reserve(threads);
  {
    // The threads wait for work under the lock, so none counts itself out before
    // the count is final.
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < threads; ++i) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        // A thread limit: carry on with the workers there are; without any
        // the caller is told (no thread left running).
        if (threads_.empty()) throw;
        break;
      }
    }
    running_ = threads_.size();
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  wake_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

bool WorkerPool::stop(std::chrono::milliseconds grace) {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  queue_.clear();
  wake_.notify_all();
  const bool ended = idle_.wait_for(lock, grace, [this] { return running_ == 0; });
  lock.unlock();
  for (auto& t : threads_) {
    if (ended) {
      t.join();
    } else {
      t.detach();
    }
  }
  return ended;
}

void WorkerPool::submit(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
}

std::size_t WorkerPool::default_size() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8);
}

void WorkerPool::work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) {
        if (--running_ == 0) idle_.notify_all();
        return;
      }
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

}  // namespace velmoran_access_lib::gui
