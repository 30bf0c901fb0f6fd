// process_instance<T>(): the process-wide instance of a station manager
// (StationSecurity, PrinterManager), made with T's default constructor at the
// first call.
//
// The first call creates it under a mutex, so requests arriving together
// create exactly one; it then lives for the process and is never destroyed
// before exit. When the constructor throws nothing is kept, the exception
// reaches the caller (the HTTP layer answers 500) and the next call tries
// again. Thread-safe; the instance's own thread-safety is T's.
#ifndef KORVANA_API_ROUTES_PROCESS_INSTANCE_H_
#define KORVANA_API_ROUTES_PROCESS_INSTANCE_H_

#include <memory>
#include <mutex>

namespace korvana::routes {

template <class T>
T& process_instance() {
  static std::mutex mu;
  static std::unique_ptr<T> instance;
  std::lock_guard<std::mutex> lock(mu);
  if (!instance) instance = std::make_unique<T>();
  return *instance;
}

}  // namespace korvana::routes

#endif  // KORVANA_API_ROUTES_PROCESS_INSTANCE_H_
