/*
 * Checks StatusOr from the caller's side: what it holds after being built from a value or from a
 * Status, and what each way of reading it then gives.
 */
#include "port/status_or.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace korvana {
namespace {

StatusOr<std::string> Named(bool found) {
  if (!found) return Status::NotFound("sem nome");
  return std::string("nota");
}

TEST(StatusOr, HoldsAValueOrWhyThereIsNone) {
  StatusOr<std::string> got = Named(true);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got.status().ok());
  EXPECT_EQ(*got, "nota");
  EXPECT_EQ(got->size(), 4u);
  EXPECT_EQ(got.value_or("outra"), "nota");

  StatusOr<std::string> none = Named(false);
  EXPECT_FALSE(none.ok());
  EXPECT_TRUE(none.status().IsNotFound());
  EXPECT_EQ(none.status().message(), "sem nome");
  EXPECT_EQ(none.value_or("outra"), "outra");
}

TEST(StatusOr, AnOkStatusIsNoValue) {
  // The constructor swaps the OK status for an error, so ok() and status() cannot disagree.
  StatusOr<int> odd = Status::OK();
  EXPECT_FALSE(odd.ok());
  EXPECT_FALSE(odd.status().ok());
  EXPECT_EQ(odd.value_or(7), 7);
}

TEST(StatusOr, MovesOutAValueThatCannotBeCopied) {
  StatusOr<std::unique_ptr<int>> held = std::make_unique<int>(5);
  ASSERT_TRUE(held.ok());
  // Only the rvalue overload of value() moves the pointer out; the others return references, and a
  // unique_ptr cannot be copied from them.
  std::unique_ptr<int> taken = std::move(held).value();
  EXPECT_EQ(*taken, 5);
  StatusOr<std::unique_ptr<int>> none = Status::IOError("disco cheio");
  EXPECT_EQ(std::move(none).value_or(nullptr), nullptr);
}

TEST(StatusOr, AnOptionalValueMayBeEmptyAndStillOk) {
  auto lookup = [](bool any) -> StatusOr<std::optional<int>> {
    if (!any) return std::nullopt;
    return 3;
  };
  ASSERT_TRUE(lookup(false).ok());
  // Here -> reaches the inner optional, so has_value() is about that one, not about the StatusOr.
  EXPECT_FALSE(lookup(false)->has_value());
  EXPECT_EQ(lookup(true).value(), 3);
}

}  // namespace
}  // namespace korvana
