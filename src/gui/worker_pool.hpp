// A fixed set of worker threads that run the page's command calls, so no
// command ever runs on the window's main thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace velmoran_access_lib::gui {

class WorkerPool {
 public:
  // Starts `threads` workers (at least one).
  explicit WorkerPool(std::size_t threads);
  // Lets running tasks finish, drops queued ones and joins the workers.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task`; some worker runs it to completion.
  void submit(std::function<void()> task);

  // A worker count suited to this machine.
  static std::size_t default_size();

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace velmoran_access_lib::gui
