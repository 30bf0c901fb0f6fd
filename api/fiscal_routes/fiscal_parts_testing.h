// Tests' fiscal parts: open_fiscal_parts(env, dir) opens them or throws
// std::runtime_error with the reason, so that a fixture member can be one.
// The caller owns the parts; `env` must outlive them.
#ifndef KORVANA_API_FISCAL_ROUTES_FISCAL_PARTS_TESTING_H_
#define KORVANA_API_FISCAL_ROUTES_FISCAL_PARTS_TESTING_H_

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "api/fiscal_routes/fiscal_parts.h"

namespace korvana::testing {

inline std::unique_ptr<FiscalParts> open_fiscal_parts(Env* env, const std::string& dir) {
  StatusOr<std::unique_ptr<FiscalParts>> opened = FiscalParts::open({env, dir, {}});
  if (!opened.ok()) throw std::runtime_error("fiscal parts: " + opened.status().message());
  return std::move(*opened);
}

}  // namespace korvana::testing

#endif  // KORVANA_API_FISCAL_ROUTES_FISCAL_PARTS_TESTING_H_
