// ServedApp: serves an http::App on 127.0.0.1, on a free port and a thread of
// its own, for the lifetime of the object. For tests of routes over real HTTP.
//
// Register the routes before constructing it. Not copyable; the destructor
// stops the server and joins its thread, so the App must outlive it.
#ifndef KORVANA_TESTS_SERVED_APP_H_
#define KORVANA_TESTS_SERVED_APP_H_

#include <chrono>
#include <stdexcept>
#include <thread>

#include "core/http/app.h"

namespace korvana::testing {

class ServedApp {
 public:
  explicit ServedApp(http::App& app) : app_(app) {
    port_ = app_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind 127.0.0.1");
    thread_ = std::thread([this] { app_.listen_after_bind(); });
    while (!app_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~ServedApp() {
    app_.stop();
    thread_.join();
  }
  ServedApp(const ServedApp&) = delete;
  ServedApp& operator=(const ServedApp&) = delete;

  int port() const { return port_; }

 private:
  http::App& app_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace korvana::testing

#endif  // KORVANA_TESTS_SERVED_APP_H_
