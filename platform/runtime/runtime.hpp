// The async run time: a pool of workers for command tasks and a pool beside it for blocking
// work (lock waits, network requests). Both pools grow on demand up to a cap, so a task that
// waits on the blocking pool never starves the others.
#pragma once

#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

namespace talvo::runtime {

class Pool {
public:
  Pool(std::size_t max_threads);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Queues the job; an idle thread takes it, or a new one while below the cap. The queue is
  // first in, first out, so a pool of one thread runs its jobs one at a time in that order.
  void spawn(std::function<void()> job);

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide pools.
Pool& workers();
Pool& blocking();

// Runs fn on the blocking pool; the future holds its result, or the exception it threw
// (a task that "panicked").
template <class F> auto spawn_blocking(F fn) -> std::future<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
  auto fut = task->get_future();
  blocking().spawn([task] { (*task)(); });
  return fut;
}

} // namespace talvo::runtime
