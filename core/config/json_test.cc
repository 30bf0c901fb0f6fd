/*
 * Compares dumps_ascii with exact expected texts, then parses its output back into an equal value.
 */
#include "core/config/json.h"

#include <gtest/gtest.h>

namespace korvana {
namespace {

// In the last case 0xC3 opens a two-byte sequence but a space follows, so that one byte becomes
// U+FFFD and the space stays.
TEST(DumpsAscii, WritesTheSingleLineAsciiForm) {
  struct Case {
    Json value;
    std::string text;
  } cases[] = {
      {Json::object(), "{}"},
      {Json::parse(R"({"b": 1, "a": [1, 2.5, null, true]})"),
       R"({"b": 1, "a": [1, 2.5, null, true]})"},
      {Json("Não foi possível"), R"("N\u00e3o foi poss\u00edvel")"},
      {Json("ç\"\\\n\t\x01"), R"("\u00e7\"\\\n\t\u0001")"},
      {Json("emoji \xF0\x9F\x98\x80"), R"("emoji \ud83d\ude00")"},
      {Json(1.0), "1.0"},
      {Json(0.1), "0.1"},
      {Json(12.5), "12.5"},
      {Json(1e16), "1e+16"},
      {Json(0.0001), "0.0001"},
      {Json(0.00001), "1e-05"},
      {Json(-3), "-3"},
      {Json("bad \xC3 utf8"), R"("bad \ufffd utf8")"},
  };
  for (const auto& c : cases) EXPECT_EQ(dumps_ascii(c.value), c.text);
}

// Equality is on parsed values, so spacing plays no part: the accented letters must come back from
// their escapes unchanged.
TEST(DumpsAscii, RoundTripsThroughTheParser) {
  Json v = {{"status", "rejected"}, {"sefaz", {{"cStat", 225}, {"message", "Rejeição: ã"}}}};
  EXPECT_EQ(Json::parse(dumps_ascii(v)), v);
}

}  // namespace
}  // namespace korvana
