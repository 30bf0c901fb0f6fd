/*
 * Checks the CRC against known values, then has the unzip command test, list and unpack an
 * archive, so that command must be installed where the tests run.
 */
#include "core/diagnostics/zip_writer.h"

#include <gtest/gtest.h>

#include "tests/testing.h"

namespace korvana::diagnostics {
namespace {

TEST(ZipWriterTest, Crc32OfKnownTexts) {
  EXPECT_EQ(crc32(""), 0u);
  EXPECT_EQ(crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(crc32("The quick brown fox jumps over the lazy dog"), 0x414FA339u);
}

// The archive as an independent reader (Info-ZIP's unzip) sees it.
TEST(ZipWriterTest, UnzipReadsEveryEntryBackExactly) {
  std::tm hora{};
  hora.tm_year = 2026 - 1900;
  // tm_mon counts from 0, so 11 is the December expected in the listing.
  hora.tm_mon = 11;
  hora.tm_mday = 21;
  hora.tm_hour = 10;
  hora.tm_min = 30;
  hora.tm_sec = 44;
  ZipWriter zip(hora);
  std::string binary;
  // 7919 is odd, so the bytes pass through all 256 values, zero included, in each run of 256.
  // 70000 bytes is also more than a 16-bit size could hold.
  for (int i = 0; i < 70000; ++i) binary += static_cast<char>((i * 7919) % 256);
  const std::vector<std::pair<std::string, std::string>> files = {
      {"LEIA-ME.txt", "Diagnóstico do agente\n"},
      {"vazio.txt", ""},
      {"logs/registro.txt", "linha 1\nlinha 2\n"},
      {"dados.bin", binary},
  };
  for (const auto& [name, contents] : files) zip.add(name, contents);
  const std::string archive = zip.finish();

  testing::TempDir dir;
  const std::string path = dir / "diag.zip";
  testing::WriteFile(path, archive);
  auto test = testing::RunCommand({"unzip", "-t", path});
  EXPECT_EQ(test.exit_code, 0) << test.out << test.err;
  EXPECT_NE(test.out.find("No errors detected"), std::string::npos) << test.out;
  auto list = testing::RunCommand({"unzip", "-l", path});
  EXPECT_NE(list.out.find("2026-12-21 10:30"), std::string::npos) << list.out;
  // The -t run only compares the data with the CRC stored in the archive; unpacking allows a
  // comparison with the original bytes.
  auto unpacked = testing::RunCommand({"unzip", "-q", path, "-d", dir / "out"});
  ASSERT_EQ(unpacked.exit_code, 0) << unpacked.err;
  // EXPECT_TRUE on the comparison prints the file name on failure, not the binary contents.
  for (const auto& [name, contents] : files)
    EXPECT_TRUE(testing::ReadFile(dir / ("out/" + name)) == contents) << name;
  // Without entries only the end record remains: a 4-byte signature, four 16-bit fields, two
  // 32-bit fields and a 16-bit comment length, 22 bytes in all.
  EXPECT_TRUE(zip.finish().size() == 22u) << "the writer starts over empty";
}

}  // namespace
}  // namespace korvana::diagnostics
