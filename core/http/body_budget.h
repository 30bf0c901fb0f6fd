// BodyBudget: the bytes of request bodies held in memory or on their way,
// shared by the requests of one server (the ConnectionServer owns one, of
// Limits::body_budget bytes); BodyShare: one request's part of it.
//
// Ownership and threads: a BodyBudget is shared by every request thread of
// its server and must outlive their shares; take() and give_back() are
// thread-safe (one atomic counter). A BodyShare belongs to one request and is
// used by its thread only.
#ifndef KORVANA_CORE_HTTP_BODY_BUDGET_H_
#define KORVANA_CORE_HTTP_BODY_BUDGET_H_

#include <atomic>
#include <cstddef>

namespace korvana::http {

class BodyBudget {
 public:
  explicit BodyBudget(size_t capacity) : capacity_(capacity) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // Takes `bytes`; false (nothing taken) when what is left cannot hold them.
  bool take(size_t bytes);
  void give_back(size_t bytes) { in_use_ -= bytes; }
  size_t in_use() const { return in_use_.load(); }
  size_t capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  std::atomic<size_t> in_use_{0};
};

// One request's share of a BodyBudget: what it took, all given back by
// release() or the destructor. Used by its request's thread only; a share
// over no budget (null) grants everything and holds nothing.
class BodyShare {
 public:
  explicit BodyShare(BodyBudget* budget) : budget_(budget) {}
  ~BodyShare() { release(); }
  BodyShare(const BodyShare&) = delete;
  BodyShare& operator=(const BodyShare&) = delete;

  bool reserve(size_t bytes);
  void release();
  size_t reserved() const { return reserved_; }

 private:
  BodyBudget* const budget_;
  size_t reserved_ = 0;
};

}  // namespace korvana::http

#endif  // KORVANA_CORE_HTTP_BODY_BUDGET_H_
