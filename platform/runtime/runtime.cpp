#include "platform/runtime/runtime.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace talvo::runtime {

struct Pool::Impl {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;
  std::size_t max_threads;
  bool stopping = false;

  void loop() {
    std::unique_lock lock(mu);
    for (;;) {
      ++idle;
      cv.wait(lock, [&] { return stopping || !queue.empty(); });
      --idle;
      if (queue.empty()) break; // stopping
      auto job = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      try {
        job();
      } catch (...) {
        // A job reports its failure through its own future; nothing escapes the pool.
      }
      lock.lock();
    }
    --threads;
  }
};

Pool::Pool(std::size_t max_threads) : impl_(std::make_unique<Impl>()) {
  impl_->max_threads = max_threads;
}

Pool::~Pool() {
  // The pools are process-wide and live until exit; their threads are detached and end with
  // the process.
  std::lock_guard lock(impl_->mu);
  impl_->stopping = true;
  impl_->cv.notify_all();
  impl_.release(); // leak on purpose: detached threads may still touch it at exit
}

void Pool::spawn(std::function<void()> job) {
  std::lock_guard lock(impl_->mu);
  impl_->queue.push_back(std::move(job));
  if (impl_->idle >= impl_->queue.size() || impl_->threads >= impl_->max_threads) {
    impl_->cv.notify_one();
    return;
  }
  ++impl_->threads;
  Impl* impl = impl_.get();
  std::thread([impl] { impl->loop(); }).detach();
}

Pool& workers() {
  static Pool* pool = new Pool(64);
  return *pool;
}

Pool& blocking() {
  static Pool* pool = new Pool(128);
  return *pool;
}

} // namespace talvo::runtime
