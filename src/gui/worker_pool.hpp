// A fixed set of worker threads that run the page's command calls, so no
// command ever runs on the window's main thread.
#pragma once

#include <chrono>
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
  // Lets running tasks finish, drops queued ones and joins the workers
  // (unless stop() has already let them go).
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task`; some worker runs it to completion.
  void submit(std::function<void()> task);

  // Drops queued tasks and waits up to `grace` for the running ones. Returns
  // true when every worker ended and was joined. Otherwise the workers still
  // running are detached and false is returned: the pool must then never be
  // destroyed (they use it until their task ends), and the process may end
  // without waiting for them.
  bool stop(std::chrono::milliseconds grace);

  // A worker count suited to this machine.
  static std::size_t default_size();

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::size_t running_ = 0;  // workers that have not returned yet
  std::vector<std::thread> threads_;
};

}  // namespace velmoran_access_lib::gui
