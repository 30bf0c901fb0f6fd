// ZipWriter: a ZIP archive built in memory, as the diagnostics export hands
// it out. Entries are stored uncompressed (method 0) with their CRC-32, UTF-8
// names (general-purpose flag bit 11) and the time given; the archive opens
// in Windows Explorer, unzip, 7-Zip and Python's zipfile. No ZIP64: an entry
// or the archive past 4 GiB, or more than 65,535 entries, is refused.
//
// Ownership: the writer owns the bytes until finish() hands them over. Not
// thread-safe: one thread builds one archive.
#ifndef KORVANA_CORE_DIAGNOSTICS_ZIP_WRITER_H_
#define KORVANA_CORE_DIAGNOSTICS_ZIP_WRITER_H_

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace korvana::diagnostics {

// The CRC-32 of ZIP and gzip (polynomial 0xEDB88320, reflected).
uint32_t crc32(std::string_view data);

class ZipWriter {
 public:
  // `hora`: the local time written as every entry's modification time.
  explicit ZipWriter(const std::tm& hora);

  // Adds the file `name` (a relative path with '/' separators) holding
  // `contents`. Throws std::length_error past the format's limits.
  void add(const std::string& name, std::string_view contents);

  // The whole archive; the writer is empty afterwards.
  std::string finish();

 private:
  uint16_t dos_time_ = 0, dos_date_ = 0;
  uint16_t count_ = 0;
  std::string data_;     // local headers and contents
  std::string central_;  // central directory records
};

}  // namespace korvana::diagnostics

#endif  // KORVANA_CORE_DIAGNOSTICS_ZIP_WRITER_H_
