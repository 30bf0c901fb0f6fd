// Status: the outcome of a file or system operation: ok, or an error of one
// kind (its code) with a text for people.
//
// Callers test the kind with the Is...() methods, never by reading the text.
// The text (message()) is meant for logs and HTTP answers, exactly as the
// operation wrote it (no prefix for the kind); it never carries secrets
// because the operations that produce it never see any.
//
// A plain value: cheap to copy, no ownership, safe to use from any thread.
#ifndef KORVANA_PORT_STATUS_H_
#define KORVANA_PORT_STATUS_H_

#include <string>
#include <utility>

namespace korvana {

class Status {
 public:
  enum class Code { kOk, kNotFound, kCorruption, kNotSupported, kInvalidArgument, kIOError };

  Status() = default;
  static Status OK() { return Status(); }
  // A file or directory that does not exist.
  static Status NotFound(std::string message) { return {Code::kNotFound, std::move(message)}; }
  // Stored bytes that do not hold what they should.
  static Status Corruption(std::string message) {
    return {Code::kCorruption, std::move(message)};
  }
  static Status NotSupported(std::string message) {
    return {Code::kNotSupported, std::move(message)};
  }
  // A value from a caller that the operation refuses.
  static Status InvalidArgument(std::string message) {
    return {Code::kInvalidArgument, std::move(message)};
  }
  // The operating system refused or failed a call (a file already there
  // included).
  static Status IOError(std::string message) { return {Code::kIOError, std::move(message)}; }

  bool ok() const { return code_ == Code::kOk; }
  bool IsNotFound() const { return code_ == Code::kNotFound; }
  bool IsCorruption() const { return code_ == Code::kCorruption; }
  bool IsNotSupported() const { return code_ == Code::kNotSupported; }
  bool IsInvalidArgument() const { return code_ == Code::kInvalidArgument; }
  bool IsIOError() const { return code_ == Code::kIOError; }

  Code code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  Status(Code code, std::string message) : code_(code), message_(std::move(message)) {}
  Code code_ = Code::kOk;
  std::string message_;
};

}  // namespace korvana

#endif  // KORVANA_PORT_STATUS_H_
