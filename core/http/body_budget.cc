/*
 * Counts body bytes against one shared atomic total and lets each share return exactly what it
 * took.
 */
#include "core/http/body_budget.h"

namespace korvana::http {

bool BodyBudget::take(size_t bytes) {
  size_t now = in_use_.load();
  do {
    // Subtracting avoids the wrap-around of now + bytes: with capacity 100 and 40 held, 61 fails
    // as 40 > 39. A lost exchange reloads now, so the check runs again.
    if (bytes > capacity_ || now > capacity_ - bytes) return false;
  } while (!in_use_.compare_exchange_weak(now, now + bytes));
  return true;
}

bool BodyShare::reserve(size_t bytes) {
  if (!budget_) return true;
  if (!budget_->take(bytes)) return false;
  reserved_ += bytes;
  return true;
}

void BodyShare::release() {
  if (budget_ && reserved_ > 0) budget_->give_back(reserved_);
  // Makes a second release, such as the destructor's, give back nothing.
  reserved_ = 0;
}

}  // namespace korvana::http
