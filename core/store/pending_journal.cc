/*
 * Turns pending results into checksummed journal lines and one-line snapshot text, and reads both
 * back. Writing builds outwards: member() makes an entry's text, save_record() or remove_record()
 * wraps it into a body, and framed() puts the sum in front. parse() undoes this line by line and
 * stops at the first line that fails a check, while scan_snapshot() cuts a snapshot into the same
 * entry texts. Both readers find their boundaries with string_end(), so ids are decoded but the
 * text of a result is passed on unparsed. Nothing is kept between calls.
 */
#include "core/store/pending_journal.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "toolkit/digest.h"

namespace korvana::store::journal {
namespace {

constexpr std::string_view kMagic = "korvana-pendencias 1 ";

std::string hex8(uint32_t v) {
  // Eight digits and the terminating NUL. The zero-padded width is fixed because parse() takes the
  // sum from the first eight columns of a line.
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", v);
  return buf;
}

// Accepts just the lowercase form hex8() writes; on failure *v is left untouched.
bool read_hex8(std::string_view s, uint32_t* v) {
  if (s.size() != 8) return false;
  uint32_t out = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else return false;
    // Each digit moves the earlier ones up four bits: "1f" gives 1, then 1 << 4 | 15 = 31. Eight
    // digits fill 32 bits exactly, so none is shifted out.
    out = out << 4 | uint32_t(d);
  }
  *v = out;
  return true;
}

// The end of the JSON string that starts at text[pos] (a '"'): the position
// just after its closing quote, or npos.
size_t string_end(std::string_view text, size_t pos) {
  if (pos >= text.size() || text[pos] != '"') return std::string_view::npos;
  size_t i = pos + 1;
  for (;;) {
    const void* q = std::memchr(text.data() + i, '"', text.size() - i);
    if (!q) return std::string_view::npos;
    size_t at = size_t(static_cast<const char*>(q) - text.data());
    // An odd run of backslashes before a quote escapes it, an even run is made of escaped
    // backslashes and leaves the quote closing. The count stops at the opening quote, so text
    // before the string has no say.
    size_t slashes = 0;
    while (at - slashes > pos + 1 && text[at - slashes - 1] == '\\') ++slashes;
    if (slashes % 2 == 0) return at + 1;
    i = at + 1;
  }
}

// Decodes a JSON string's text (quotes included); nullopt when it is none.
std::optional<std::string> decode_string(std::string_view raw) {
  try {
    Json v = Json::parse(raw);
    if (v.is_string()) return v.get<std::string>();
  } catch (const Json::exception&) {
  }
  return std::nullopt;
}

// The end of the JSON value at text[pos] in the store's own form: the first
// ',' or '}' outside every string and nesting, or npos.
size_t value_end(std::string_view text, size_t pos) {
  int depth = 0;
  for (size_t i = pos; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      i = string_end(text, i);
      if (i == std::string_view::npos) return i;
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      // At depth 0 a '}' belongs to the object around the value and so ends it, while a ']' there
      // has no opener. In `[1, 2], "b"` the comma at index 2 is passed over at depth 1 and the one
      // at index 6 is returned.
      if (depth == 0) return c == '}' ? i : std::string_view::npos;
      --depth;
    } else if (c == ',' && depth == 0) {
      return i;
    }
    ++i;
  }
  return std::string_view::npos;
}

}  // namespace

uint32_t sum(std::string_view bytes) {
  const std::string d = nfe::Sha256(bytes);
  // Plain char may be signed; without the cast a byte of 0x80 or more would be sign-extended and
  // overwrite the higher bytes in the OR.
  const auto md = [&d](size_t i) { return static_cast<unsigned char>(d[i]); };
  return uint32_t(md(0)) << 24 | uint32_t(md(1)) << 16 | uint32_t(md(2)) << 8 | uint32_t(md(3));
}

std::string header(std::optional<Mark> snapshot) {
  std::string h(kMagic);
  if (snapshot) {
    h += std::to_string(snapshot->size) + " " + hex8(snapshot->sum);
  } else {
    h += "- -";
  }
  return h + "\n";
}

std::string member(const std::string& id, const Json& result) {
  std::string text = dumps_ascii(Json(id));
  text += ": ";
  text += dumps_ascii(result);
  return text;
}

std::string_view member_value(std::string_view member) {
  const size_t key_end = string_end(member, 0);
  // For `"a": 5` key_end is 3 and the value starts at 5. The result is a view into the argument,
  // so it lives no longer than that text.
  if (key_end == std::string_view::npos || member.substr(key_end, 2) != ": ") return {};
  return member.substr(key_end + 2);
}

namespace {
// The sum covers the body alone, without the space before it or the line end after it; parse()
// checks the same range.
std::string framed(const std::string& body) { return hex8(sum(body)) + " " + body + "\n"; }
}  // namespace

std::string save_record(std::string_view archive_path, std::string_view member) {
  std::string body = "S" + dumps_ascii(Json(std::string(archive_path))) + " ";
  body += member;
  return framed(body);
}

std::string remove_record(const std::string& id) { return framed("R" + dumps_ascii(Json(id))); }

Parsed parse(std::string_view text) {
  Parsed out;
  size_t eol = text.find('\n');
  // The magic holds no line end, so once it matches, eol lies at or past its end and the
  // subtraction below cannot wrap.
  if (eol == std::string_view::npos || text.substr(0, kMagic.size()) != kMagic) return out;
  std::string_view rest = text.substr(kMagic.size(), eol - kMagic.size());
  if (rest != "- -") {
    size_t sp = rest.find(' ');
    uint32_t sum = 0;
    if (sp == std::string_view::npos || !read_hex8(rest.substr(sp + 1), &sum)) return out;
    Mark m;
    m.sum = sum;
    // stoull throws when there is no leading number or it overflows; the result then goes back
    // with header_ok still false and no records.
    try {
      m.size = std::stoull(std::string(rest.substr(0, sp)));
    } catch (const std::exception&) {
      return out;
    }
    out.snapshot = m;
  }
  out.header_ok = true;
  for (size_t pos = eol + 1; pos < text.size(); pos = eol + 1) {
    eol = text.find('\n', pos);
    if (eol == std::string_view::npos) {
      out.cut = true;
      break;
    }
    std::string_view line = text.substr(pos, eol - pos);
    uint32_t written = 0;
    Record r;
    // The length test comes first: it makes line[8] readable and leaves a body of at least two
    // characters, enough for the kind letter and the start of its string.
    bool ok = line.size() > 10 && line[8] == ' ' && read_hex8(line.substr(0, 8), &written) &&
              sum(line.substr(9)) == written;
    if (ok) {
      std::string_view body = line.substr(9);
      const size_t str_end = string_end(body, 1);
      std::optional<std::string> s;
      // Positions count from the start of the body, kind letter included: in `R"ab"` str_end is 5
      // and the string is the 4 characters from 1.
      if (str_end != std::string_view::npos) s = decode_string(body.substr(1, str_end - 1));
      ok = s.has_value();
      if (ok && body[0] == 'R' && str_end == body.size()) {
        r.id = *s;
      } else if (ok && body[0] == 'S' && str_end < body.size() && body[str_end] == ' ') {
        r.save = true;
        r.archive = *s;
        r.member = std::string(body.substr(str_end + 1));
        // A save has no separate id field; the id is the key of its own member text.
        const size_t key_end = string_end(r.member, 0);
        std::optional<std::string> id;
        if (key_end != std::string_view::npos) id = decode_string(std::string_view(r.member).substr(0, key_end));
        ok = id.has_value();
        if (ok) r.id = *id;
      } else {
        ok = false;
      }
    }
    if (!ok) {
      out.cut = true;
      break;
    }
    r.line = std::string(text.substr(pos, eol + 1 - pos));
    out.records.push_back(std::move(r));
  }
  return out;
}

std::string snapshot(const std::vector<std::shared_ptr<const std::string>>& members) {
  // Two braces plus two bytes of separator per member, slightly more than needed: members of 5 and
  // 7 bytes reserve 18 and use 16.
  size_t size = 2;
  for (const auto& m : members) size += m->size() + 2;
  std::string text;
  text.reserve(size);
  text += '{';
  for (size_t i = 0; i < members.size(); ++i) {
    if (i) text += ", ";
    text += *members[i];
  }
  text += '}';
  return text;
}

bool scan_snapshot(std::string_view text,
                   const std::function<void(std::string id, std::string_view member)>& each) {
  // A false return may come after some calls of `each`, so the caller has to discard what it
  // collected.
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') return false;
  if (text == "{}") return true;
  size_t pos = 1;
  for (;;) {
    const size_t key_end = string_end(text, pos);
    if (key_end == std::string_view::npos || text.substr(key_end, 2) != ": ") return false;
    std::optional<std::string> id = decode_string(text.substr(pos, key_end - pos));
    if (!id) return false;
    const size_t end = value_end(text, key_end + 2);
    if (end == std::string_view::npos || end == key_end + 2) return false;
    // The id is handed over, but the member is a view into `text` and must be copied to outlive
    // it.
    each(std::move(*id), text.substr(pos, end - pos));
    // The first closing brace outside a value must be the last byte; otherwise the text is
    // refused.
    if (text[end] == '}') return end + 1 == text.size();
    if (text.substr(end, 2) != ", ") return false;
    pos = end + 2;
  }
}

}  // namespace korvana::store::journal
