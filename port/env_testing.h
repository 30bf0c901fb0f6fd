// Test support: a GoogleTest fixture that runs each test twice, over the
// operating system's file system (Env::Default()) and over a fresh in-memory
// Env, so that code behind the Env is shown to behave the same on both.
//
// Tests only (includes GoogleTest). The fixture owns the in-memory Env for
// the length of one test; env_ is valid from SetUp() on. One thread at a time
// uses the fixture itself; the Envs are thread-safe as always.
#ifndef KORVANA_PORT_ENV_TESTING_H_
#define KORVANA_PORT_ENV_TESTING_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "port/env.h"

namespace korvana {

// The parameter: true for the in-memory Env.
class BothEnvsTest : public ::testing::TestWithParam<bool> {
 protected:
  bool in_memory() const { return GetParam(); }
  void SetUp() override {
    if (in_memory()) {
      mem_ = NewMemEnv();
      env_ = mem_.get();
    } else {
      env_ = Env::Default();
    }
  }

  std::unique_ptr<Env> mem_;
  Env* env_ = nullptr;
};

// Test names ".../Posix" and ".../MemEnv", for INSTANTIATE_TEST_SUITE_P.
inline std::string EnvParamName(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "MemEnv" : "Posix";
}

// Runs the tests of `suite` (a BothEnvsTest) over both Envs.
#define KORVANA_TEST_BOTH_ENVS(suite) \
  INSTANTIATE_TEST_SUITE_P(Envs, suite, ::testing::Values(false, true), ::korvana::EnvParamName)

}  // namespace korvana

#endif  // KORVANA_PORT_ENV_TESTING_H_
