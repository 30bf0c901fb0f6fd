/*
 * Runs the readers over tables of values and expected results, then checks the fallback rules on
 * small objects and the exact error text of int_or.
 */
#include "core/config/request_values.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace korvana {
namespace {

TEST(RequestValues, TextOfEveryKindOfValue) {
  struct Case {
    Json value;
    std::string text;
  } cases[] = {
      {nullptr, ""},           {"  x ", "  x "},   {1, "1"},
      {-7, "-7"},              {24.0, "24"},       {0.1, "0.1"},
      {1e16, "1e+16"},         {true, "true"},     {false, "false"},
      {Json::array({1}), "[1]"}, {Json{{"a", 1}}, "{\"a\":1}"},
  };
  for (const Case& c : cases) EXPECT_EQ(as_text(c.value), c.text) << c.value.dump();

  // A null and a zero tell the readers apart: text_or falls back on neither, text_unless_null on
  // the null, text_unless_unset on both.
  const Json obj = {{"n", nullptr}, {"z", 0}, {"s", "5"}};
  EXPECT_EQ(text_or(obj, "n", "d"), "");
  EXPECT_EQ(text_or(obj, "absent", "d"), "d");
  EXPECT_EQ(text_unless_null(obj, "n", "d"), "d");
  EXPECT_EQ(text_unless_null(obj, "z", "d"), "0");
  EXPECT_EQ(text_unless_unset(obj, "z", "d"), "d");
  EXPECT_EQ(text_if_set(obj, "s"), "5");
  EXPECT_EQ(text_if_set(obj, "z"), std::nullopt);
  // A list has no keys, so the reader falls back instead of throwing.
  EXPECT_EQ(text_or(Json::array(), "s", "d"), "d");
}

TEST(RequestValues, UnsetValues) {
  for (const Json& v : {Json(nullptr), Json(false), Json(0), Json(0.0), Json(""), Json::array(),
                        Json::object()}) {
    EXPECT_TRUE(is_unset(v)) << v.dump();
  }
  // A list holding only a zero is set: emptiness is judged by the number of items, not by what
  // they are.
  for (const Json& v : {Json(true), Json(-1), Json(" "), Json::array({0})}) {
    EXPECT_FALSE(is_unset(v)) << v.dump();
  }
  const Json obj = {{"a", ""}, {"b", "x"}};
  EXPECT_TRUE(is_unset_at(obj, "a"));
  EXPECT_TRUE(is_unset_at(obj, "absent"));
  EXPECT_TRUE(is_unset_at(Json("b"), "b"));
  EXPECT_FALSE(is_unset_at(obj, "b"));
}

// The texts ending in 807 and 808 lie on either side of the largest long long. The literal with
// Unicode spaces is split because a hex escape takes in every hex digit after it, so \xA0 followed
// directly by 7 would be read as \xA07.
TEST(RequestValues, WholeNumbers) {
  struct Case {
    Json value;
    std::optional<long long> number;
  } cases[] = {
      {5, 5},
      {5.0, 5},
      {"  -12 ", -12},
      {"+3", 3},
      {"\xC2\xA0" "7\xE3\x80\x80", 7},  // Unicode spaces around
      {"9223372036854775807", 9223372036854775807LL},
      {"9223372036854775808", std::nullopt},
      {18446744073709551615ULL, std::nullopt},
      {5.5, std::nullopt},
      {"5a", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {true, std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(int_value(c.value), c.number) << c.value.dump();

  EXPECT_EQ(int_or(Json{{"k", "4"}}, "k", 9), 4);
  EXPECT_EQ(int_or(Json::object(), "k", 9), 9);
  // The boolean is present, so the fallback 9 must not hide it. Catching std::runtime_error also
  // requires nfe::Error to derive from it.
  try {
    int_or(Json{{"k", true}}, "k", 9);
    FAIL() << "a boolean is no whole number";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "O campo 'k' não é um número inteiro: true");
  }
}

}  // namespace
}  // namespace korvana
