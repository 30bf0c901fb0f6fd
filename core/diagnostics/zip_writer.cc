/*
 * Builds a ZIP archive in two growing buffers. add appends an entry's header, name and bytes to
 * data_ and a matching record to central_; finish joins the two, in that order, and closes them
 * with the end record. Each directory record holds the offset of its entry, so data_ must stay at
 * the very start of the output. add checks its limits before writing, so a refused entry leaves
 * the buffers as they were.
 */
#include "core/diagnostics/zip_writer.h"

#include <array>
#include <limits>
#include <stdexcept>

namespace korvana::diagnostics {

namespace {

// ZIP fields are little-endian; shifting the bytes out gives that order on any host.
void put16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& out, uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

constexpr uint16_t kVersion = 20;       // 2.0: stored entries, directories
constexpr uint16_t kUtf8Names = 1 << 11;

}  // namespace

uint32_t crc32(std::string_view data) {
  // Holds the result of eight bit steps for each byte value, so the loop below can take a whole
  // byte at a time. Built once, on the first call.
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  // Starts from all ones and inverts at the end; for empty data the two cancel out and the result
  // is 0.
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

ZipWriter::ZipWriter(const std::tm& hora) {
  const int ano = hora.tm_year + 1900;
  // The year has seven bits counted from 1980, so 2107 is the last that fits.
  if (ano >= 1980 && ano <= 2107) {
    // Seconds are stored in units of two, so odd ones round down: 10:30:44 gives 10 << 11 | 30 <<
    // 5 | 22 = 21462.
    dos_time_ = static_cast<uint16_t>((hora.tm_hour << 11) | (hora.tm_min << 5) | (hora.tm_sec / 2));
    dos_date_ = static_cast<uint16_t>(((ano - 1980) << 9) | ((hora.tm_mon + 1) << 5) | hora.tm_mday);
  } else {
    dos_date_ = (1 << 5) | 1;  // 1980-01-01
  }
}

void ZipWriter::add(const std::string& name, std::string_view contents) {
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  // Keeps every later narrowing to 16 or 32 bits free of loss. The 30 is the fixed size of the
  // local header written below.
  if (count_ == std::numeric_limits<uint16_t>::max() || name.size() > 0xFFFF ||
      contents.size() >= kMax || data_.size() + contents.size() + name.size() + 30 >= kMax)
    throw std::length_error("arquivo de diagnóstico grande demais");
  // Taken before the header is appended, since the directory record must point at its first byte.
  const uint32_t offset = static_cast<uint32_t>(data_.size());
  const uint32_t crc = crc32(contents);
  const uint32_t size = static_cast<uint32_t>(contents.size());

  put32(data_, 0x04034b50);  // local file header
  put16(data_, kVersion);
  put16(data_, kUtf8Names);
  put16(data_, 0);  // stored
  put16(data_, dos_time_);
  put16(data_, dos_date_);
  put32(data_, crc);
  // Compressed and uncompressed size, equal for a stored entry.
  put32(data_, size);
  put32(data_, size);
  put16(data_, static_cast<uint32_t>(name.size()));
  put16(data_, 0);  // no extra field
  data_ += name;
  data_.append(contents.data(), contents.size());

  put32(central_, 0x02014b50);  // central directory header
  put16(central_, kVersion);    // made by: MS-DOS attributes
  put16(central_, kVersion);
  put16(central_, kUtf8Names);
  put16(central_, 0);
  put16(central_, dos_time_);
  put16(central_, dos_date_);
  put32(central_, crc);
  put32(central_, size);
  put32(central_, size);
  put16(central_, static_cast<uint32_t>(name.size()));
  put16(central_, 0);  // extra
  put16(central_, 0);  // comment
  put16(central_, 0);  // disk
  put16(central_, 0);  // internal attributes
  put32(central_, 0);  // external attributes
  put32(central_, offset);
  central_ += name;
  ++count_;
}

std::string ZipWriter::finish() {
  // Checked before the move, so the buffers are still whole if this throws.
  if (data_.size() + central_.size() >= std::numeric_limits<uint32_t>::max())
    throw std::length_error("arquivo de diagnóstico grande demais");
  std::string out = std::move(data_);
  const uint32_t central_at = static_cast<uint32_t>(out.size());
  out += central_;
  put32(out, 0x06054b50);  // end of central directory
  // This disk's number and the directory's, both 0 in a single-file archive; for the same reason
  // the count here and the total count below are equal.
  put16(out, 0);
  put16(out, 0);
  put16(out, count_);
  put16(out, count_);
  put32(out, static_cast<uint32_t>(central_.size()));
  put32(out, central_at);
  put16(out, 0);  // no comment
  // A moved-from string has unspecified contents, so it is cleared before reuse. The entry time is
  // kept for the next archive.
  data_.clear();
  central_.clear();
  count_ = 0;
  return out;
}

}  // namespace korvana::diagnostics
