// Test support for the pending results store's tests: one stored result.
//
// Tests only; a plain function, safe from any thread.
#ifndef KORVANA_API_FISCAL_ROUTES_PENDING_STORE_TESTING_H_
#define KORVANA_API_FISCAL_ROUTES_PENDING_STORE_TESTING_H_

#include <string>

#include "core/config/json.h"
#include "tests/test_company.h"

namespace korvana::fiscal_routes::pending_testing {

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

}  // namespace korvana::fiscal_routes::pending_testing

#endif  // KORVANA_API_FISCAL_ROUTES_PENDING_STORE_TESTING_H_
