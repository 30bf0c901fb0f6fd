/*
 * Writes canonical XML straight into the caller's string, without building a tree. Text and
 * attribute values pass through AppendEscaped, which looks each byte up in one of two constant
 * tables. Open pushes the element name on open_ and Close pops it to write the end tag, whereas Tx
 * writes a complete leaf and leaves the stack alone.
 */
#include "toolkit/xml_canonico.h"

#include <algorithm>
#include <initializer_list>
#include <utility>

namespace nfe {
namespace {

// What C14N writes for each byte: nullptr keeps the byte, "" drops it (a
// character XML cannot carry), anything else replaces it.
struct Escapes {
  const char* of[256] = {};
  explicit Escapes(std::initializer_list<std::pair<unsigned char, const char*>> entities) {
    for (unsigned c = 0; c < 0x20; ++c) {
      if (c != '\t' && c != '\n' && c != '\r') of[c] = "";
    }
    // Bytes from 0x80 up keep nullptr, so UTF-8 sequences pass through unchanged.
    for (const auto& [c, entity] : entities) of[c] = entity;
  }
};

const Escapes kText({{'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'\r', "&#xD;"}});
const Escapes kAttribute({{'&', "&amp;"},
                          {'<', "&lt;"},
                          {'"', "&quot;"},
                          {'\t', "&#x9;"},
                          {'\n', "&#xA;"},
                          {'\r', "&#xD;"}});

// Appends `text` with the replacements of `escapes`, copying the runs of
// bytes that need none at once.
void AppendEscaped(std::string& out, std::string_view text, const Escapes& escapes) {
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char* entity = escapes.of[static_cast<unsigned char>(text[i])];
    if (entity == nullptr) continue;
    out.append(text.data() + start, i - start);
    out.append(entity);
    // The next run starts after the replaced byte. For "a<b", i = 1 writes "a" and "&lt;" and sets
    // start to 2; the append after the loop writes "b".
    start = i + 1;
  }
  out.append(text.data() + start, text.size() - start);
}

}  // namespace

void AppendCanonicalText(std::string& out, std::string_view text) {
  AppendEscaped(out, text, kText);
}

void AppendCanonicalAttribute(std::string& out, std::string_view value) {
  AppendEscaped(out, value, kAttribute);
}

void EscritorCanonico::Open(std::string_view name, const Atributo* atributos, size_t n,
                            std::string_view xmlns) {
  out_.push_back('<');
  out_.append(name);
  if (!xmlns.empty()) {
    out_.append(" xmlns=\"");
    AppendCanonicalAttribute(out_, xmlns);
    out_.push_back('"');
  }
  // Unprefixed attributes sort by name alone (their namespace URI is empty).
  std::vector<Atributo> sorted;
  // Sorting works on a copy, so the caller's array keeps its order. Names compare bytewise, which
  // puts "Id" before "a".
  if (n > 1) {
    sorted.assign(atributos, atributos + n);
    std::sort(sorted.begin(), sorted.end(),
              [](const Atributo& x, const Atributo& y) { return x.first < y.first; });
    atributos = sorted.data();
  }
  for (size_t i = 0; i < n; ++i) {
    out_.push_back(' ');
    out_.append(atributos[i].first);
    out_.append("=\"");
    AppendCanonicalAttribute(out_, atributos[i].second);
    out_.push_back('"');
  }
  out_.push_back('>');
  // Stores a copy of the name, since the caller's view may no longer be valid when Close runs.
  open_.emplace_back(name);
}

void EscritorCanonico::Close() {
  if (open_.empty()) return;
  out_.append("</");
  out_.append(open_.back());
  out_.push_back('>');
  open_.pop_back();
}

void EscritorCanonico::Tx(std::string_view name, std::string_view text) {
  out_.push_back('<');
  out_.append(name);
  out_.push_back('>');
  AppendCanonicalText(out_, text);
  out_.append("</");
  out_.append(name);
  out_.push_back('>');
}

}  // namespace nfe
