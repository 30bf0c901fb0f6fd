// Status: the outcome of a file or system operation, ok or an error text.
//
// A plain value: cheap to copy, no ownership, safe to use from any thread.
// The error text is meant for people (logs, HTTP answers); it never carries
// secrets because the operations that produce it never see any.
#ifndef KORVANA_PORT_STATUS_H_
#define KORVANA_PORT_STATUS_H_

#include <string>
#include <utility>

namespace korvana {

class Status {
 public:
  Status() = default;
  static Status OK() { return Status(); }
  static Status Error(std::string message) { return Status(std::move(message), true); }

  bool ok() const { return !failed_; }
  const std::string& message() const { return message_; }

 private:
  Status(std::string message, bool failed) : message_(std::move(message)), failed_(failed) {}
  std::string message_;
  bool failed_ = false;
};

}  // namespace korvana

#endif  // KORVANA_PORT_STATUS_H_
