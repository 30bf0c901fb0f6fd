// Test support for the pending results store's tests: one stored result, and
// the value of an operation that must succeed.
//
// Tests only; plain functions, safe from any thread.
#ifndef KORVANA_CORE_STORE_PENDING_STORE_TESTING_H_
#define KORVANA_CORE_STORE_PENDING_STORE_TESTING_H_

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "core/config/json.h"
#include "port/status_or.h"
#include "tests/test_company.h"

namespace korvana::store::pending_testing {

// An emission result of the test company with `status` and SEFAZ's `message`.
inline Json Result(const std::string& status, const std::string& message = "") {
  Json r = {{"status", status},
            {"accessKey", korvana::testing::kChaveNfce},
            {"protocol", "135240000000001"},
            {"xmlBase64", "PE5GZT4="},
            {"totals", {{"totalProducts", 10.5}, {"totalDocument", 10.5}}},
            {"sefaz", {{"cStat", 100}, {"message", message}}}};
  return r;
}

// The value of `r`; a failure fails the test (and gives a default T).
template <typename T>
T Ok(StatusOr<T> r) {
  EXPECT_TRUE(r.ok()) << r.status().message();
  return r.ok() ? std::move(r).value() : T();
}

}  // namespace korvana::store::pending_testing

#endif  // KORVANA_CORE_STORE_PENDING_STORE_TESTING_H_
