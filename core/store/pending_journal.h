// The text forms of the pending results store: the snapshot's members and the
// journal beside it (logs/pendencias.journal).
//
// Journal: lines of ASCII text, each ended by "\n".
//   The first line, the header, names the snapshot the records were written
//   over: "korvana-pendencias 1 SIZE SUM\n", SIZE and SUM (8 hex digits: the
//   first 32 bits of the SHA-256) of the snapshot file's bytes as the store
//   wrote them, or
//   "korvana-pendencias 1 - -\n" when the store did not write the snapshot
//   that was there (then it is read the slow way, see below).
//   Every further line is one record: 8 hex digits of the SUM of the rest
//   of the line after the space that follows them, then
//     "S" PATH " " MEMBER   a save: MEMBER is the entry exactly as the snapshot
//                           holds it ("id": result); PATH is a JSON string,
//                           "" or the path of the XML archive file written
//                           with the save (the decoded xmlBase64 of result);
//     "R" ID                a removal, ID a JSON string.
// A record is valid only whole, with its line end and a matching sum; the
// first one that is not ends the journal (a write cut short by a crash), and
// nothing after it is read. The sum guards against torn writes, not against
// deliberate forgery.
//
// Member text: dumps_ascii(id) + ": " + dumps_ascii(result), the form the
// snapshot file is made of ("{" members joined by ", " "}").
//
// Plain functions over values; safe from any thread.
#ifndef KORVANA_CORE_STORE_PENDING_JOURNAL_H_
#define KORVANA_CORE_STORE_PENDING_JOURNAL_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/json.h"

namespace korvana::store::journal {

// The first 32 bits of the SHA-256 of `bytes`.
uint32_t sum(std::string_view bytes);

// The snapshot a journal applies over: its size and sum as written.
struct Mark {
  uint64_t size = 0;
  uint32_t sum = 0;
  bool operator==(const Mark&) const = default;
};

std::string header(std::optional<Mark> snapshot);
std::string member(const std::string& id, const Json& result);
// The value's text in a member ("id": value).
std::string_view member_value(std::string_view member);
std::string save_record(std::string_view archive_path, std::string_view member);
std::string remove_record(const std::string& id);

struct Record {
  bool save = false;
  std::string id;
  std::string member;   // saves only
  std::string archive;  // saves only; may be empty
  std::string line;     // the record's whole line, "\n" included
};

struct Parsed {
  bool header_ok = false;         // false: no valid header (empty or foreign file)
  std::optional<Mark> snapshot;   // from the header
  std::vector<Record> records;    // the valid records, in order
  bool cut = false;               // something after the last valid record
};
Parsed parse(std::string_view text);

// The snapshot's text: "{" members joined by ", " "}".
std::string snapshot(const std::vector<std::shared_ptr<const std::string>>& members);

// Splits a snapshot written by the store (header()'s mark matched) into its
// members, calling `each(id, member)` in file order. Returns false when the
// text is not of that form; the caller then parses it as plain JSON.
bool scan_snapshot(std::string_view text,
                   const std::function<void(std::string id, std::string_view member)>& each);

}  // namespace korvana::store::journal

#endif  // KORVANA_CORE_STORE_PENDING_JOURNAL_H_
