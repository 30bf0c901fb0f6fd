// ThreadPerConnection: a cpp-httplib task queue that runs every accepted
// connection on a new thread of its own instead of a fixed pool, so a slow
// exchange (a SEFAZ call, a kept-alive idle client) never holds up another.
//
// Owned by the httplib::Server that created it (Server::new_task_queue).
// enqueue() may be called from the accepting thread only; shutdown() waits
// until every connection thread has ended.
#ifndef KORVANA_CORE_HTTP_THREAD_PER_CONNECTION_H_
#define KORVANA_CORE_HTTP_THREAD_PER_CONNECTION_H_

#include <httplib.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace korvana::http {

class ThreadPerConnection final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard<std::mutex> l(mu_);
      ++active_;
    }
    std::thread([this, fn = std::move(fn)] {
      fn();
      std::lock_guard<std::mutex> l(mu_);
      if (--active_ == 0) cv_.notify_all();
    }).detach();
  }
  void shutdown() override {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [this] { return active_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int active_ = 0;
};

}  // namespace korvana::http

#endif  // KORVANA_CORE_HTTP_THREAD_PER_CONNECTION_H_
