/*
 * Checks the text helpers against literal inputs, many of them raw UTF-8 bytes, and the length
 * table against the schemas. Several tests are lists of input and expected result walked by one
 * loop, which prints the input on a mismatch. One test runs the Python generator, so it needs
 * python3 and the schema directory.
 */
#include "toolkit/texto_nfe.h"

#include <gtest/gtest.h>

#include "tests/testing.h"

namespace nfe {
namespace {

namespace kt = korvana::testing;

// Literals are split where the next letter is a hex digit, as in "\xC3\xB3" "d", because the
// escape would take that letter in. In "bad  byte" the two invalid bytes vanish and the spaces on
// both sides of them stay. "Ł" is U+0141, index 65 of the base-letter table, and becomes "L"; "Œ"
// becomes two letters.
TEST(TextoSeguro, GivesWhatTheFreeTextPatternAccepts) {
  struct Case {
    const char* in;
    size_t max;
    const char* out;
  } cases[] = {
      {"Arroz\ttipo 1\nPacote", 0, "Arroz tipo 1 Pacote"},
      {"  Rua das Flores   ", 0, "Rua das Flores"},
      {"\t\r\n x \x0B", 0, "x"},
      {"Café com açúcar ÀÉÎÕÜ ñ ç ÿ", 0, "Café com açúcar ÀÉÎÕÜ ñ ç ÿ"},
      {"\xE2\x80\x9C" "Caf\xC3\xA9" "\xE2\x80\x9D \xE2\x80\x98x\xE2\x80\x99", 0, "\"Café\" 'x'"},
      {"A \xE2\x80\x93 B \xE2\x80\x94 C", 0, "A - B - C"},
      {"Espera\xE2\x80\xA6", 0, "Espera..."},
      {"10 \xE2\x82\xAC", 0, "10 EUR"},
      {"Marca\xE2\x84\xA2", 0, "MarcaTM"},
      {"Ma\xC3\xA7\xC3\xA3 \xF0\x9F\x8D\x8E" "verde", 0, "Maçã verde"},
      {"\xF0\x9F\x8D\x8E\xF0\x9F\x98\x80", 0, ""},
      {"\xC5\x81\xC3\xB3" "d\xC5\xBA \xC5\x90 \xC5\x92uvre", 0, "Lódz O OEuvre"},
      {"zero\xE2\x80\x8Bwidth\xEF\xBB\xBF", 0, "zerowidth"},
      {"bad \xFF\xFE byte", 0, "bad  byte"},
      {"\xC2\xA0no-break\xC2\xA0", 0, "no-break"},
      {"DEL\x7F" "C1\xC2\x85" "x", 0, "DEL C1 x"},
      {"abcdef", 3, "abc"},
      {"ab cdef", 3, "ab"},
      {"ççççç", 4, "çççç"},
      {"", 10, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(TextoSeguro(c.in, c.max), c.out) << c.in;
}

TEST(TextoSeguro, FieldLimitsComeFromTheSchemaTable) {
  const LimiteTexto* xprod = LimiteDoCampo("det/prod/xProd");
  ASSERT_NE(xprod, nullptr);
  EXPECT_EQ(xprod->minimo, 1);
  EXPECT_EQ(xprod->maximo, 120);
  const LimiteTexto* nome = LimiteDoCampo("emit/xNome");
  ASSERT_NE(nome, nullptr);
  EXPECT_EQ(nome->minimo, 2);
  EXPECT_EQ(nome->maximo, 60);
  EXPECT_EQ(LimiteDoCampo("emit/CNPJ"), nullptr);  // not free text
  EXPECT_EQ(LimiteDoCampo("xProd"), nullptr);
  EXPECT_EQ(ContarCaracteres(TextoSeguroCampo("det/prod/xProd", std::string(200, 'x'))), 120u);
  // A path without a table entry means a maximum of 0: the text is still trimmed, but not cut.
  EXPECT_EQ(TextoSeguroCampo("emit/CNPJ", " 123 "), "123");
}

// Compares byte for byte, so a change to the table has to come through the script or the schemas;
// a hand edit of the .inc file fails here.
TEST(TextoSeguro, CommittedTableIsWhatTheGeneratorMakes) {
  kt::TempDir dir;
  auto r = kt::RunCommand({"python3", kt::SourcePath("scripts/gen_text_limits.py"),
                           kt::SourcePath("data/schemas/PL_010_V1.30"), dir / "campos.inc"});
  // Fatal, as a failed run may leave no file to read.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(kt::ReadFile(dir / "campos.inc"),
            kt::ReadFile(kt::SourcePath("toolkit/texto_nfe_campos.inc")));
}

// The refused cases are a truncated sequence, an overlong '/', the surrogate U+D800, the value
// 0x110000 and a byte that never begins a sequence.
TEST(Utf8, AcceptsWellFormedTextOnly) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"1.2.3", true},
      {"S\xC3\xA3o", true},
      {"\xEF\xBF\xBD", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xC3", false},
      {"\xC0\xAF", false},
      {"\xED\xA0\x80", false},
      {"\xF4\x90\x80\x80", false},
      {"a\xFF" "b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Utf8Valido(c.text), c.valid) << c.text;
}

TEST(Utf8, RepairAndControlCharacters) {
  EXPECT_TRUE(Utf8Valido("ação \xF0\x9F\x8D\x8E"));
  for (const char* bad : {"\xFF", "\xC3", "\xE0\x80\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80"}) {
    EXPECT_FALSE(Utf8Valido(bad)) << bad;
    const std::string fixed = CorrigirUtf8(std::string("a") + bad);
    EXPECT_TRUE(Utf8Valido(fixed));
    // The first four bytes are 'a' and one U+FFFD; more may follow, since E0 80 80 is replaced
    // byte by byte.
    EXPECT_EQ(fixed.substr(0, 4), "a\xEF\xBF\xBD");
  }
  EXPECT_EQ(CorrigirUtf8("a\xff" "b\xc3"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  EXPECT_EQ(RemoverCaracteresControle("a\x01\tb\x0B\nc\x1B\r"), "a\tb\nc\r");
  EXPECT_EQ(ContarCaracteres("ação"), 4u);
  EXPECT_EQ(PrimeirosCaracteres("ação", 2), "aç");
  EXPECT_EQ(PrimeirosCaracteres("ação", 9), "ação");
}

}  // namespace
TEST(Utf8, WhiteSpaceTrimmingAndZeroPadding) {
  struct Case {
    std::string text;
    size_t espaco;  // EspacoEm at 0
  } cases[] = {
      {" ", 1},         {"\t", 1},          {"\x1F", 1},     {"\xC2\xA0", 2},
      {"\xC2\x85", 2},  {"\xE1\x9A\x80", 3}, {"\xE2\x80\x8A", 3}, {"\xE2\x80\xAF", 3},
      {"\xE2\x81\x9F", 3}, {"\xE3\x80\x80", 3}, {"\xE2\x80\x8B", 0},  // zero width: no space
      {"a", 0},         {"\xC2", 0},        {"", 0},
  };
  // The lone C2 and the empty text exercise the reads past the end.
  for (const Case& c : cases) EXPECT_EQ(EspacoEm(c.text, 0), c.espaco) << c.text;
  EXPECT_EQ(Aparar("\xC2\xA0 a b\t\xE3\x80\x80"), "a b");
  EXPECT_EQ(Aparar("\xC3\xA0"), "\xC3\xA0");  // a letter ending in byte 0xA0 stays
  EXPECT_EQ(Aparar(" \n "), "");
  EXPECT_EQ(PreencherZeros("7", 3), "007");
  EXPECT_EQ(PreencherZeros("1234", 3), "1234");
  EXPECT_EQ(PreencherZeros("", 2), "00");
}

}  // namespace nfe
