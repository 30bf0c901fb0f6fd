#include "toolkit/xml_canonico.h"

#include <algorithm>

namespace nfe {
namespace {

bool Dropped(unsigned char c) { return c < 0x20 && c != '\t' && c != '\n' && c != '\r'; }

// Appends `text`, replacing the characters for which `escape` gives an
// entity and dropping those XML cannot carry.
template <class Escape>
void AppendEscaped(std::string& out, std::string_view text, Escape escape) {
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const char* entity = escape(c);
    if (entity == nullptr && !Dropped(c)) continue;
    out.append(text.data() + start, i - start);
    if (entity != nullptr) out.append(entity);
    start = i + 1;
  }
  out.append(text.data() + start, text.size() - start);
}

}  // namespace

void AppendCanonicalText(std::string& out, std::string_view text) {
  AppendEscaped(out, text, [](unsigned char c) -> const char* {
    switch (c) {
      case '&': return "&amp;";
      case '<': return "&lt;";
      case '>': return "&gt;";
      case '\r': return "&#xD;";
      default: return nullptr;
    }
  });
}

void AppendCanonicalAttribute(std::string& out, std::string_view value) {
  AppendEscaped(out, value, [](unsigned char c) -> const char* {
    switch (c) {
      case '&': return "&amp;";
      case '<': return "&lt;";
      case '"': return "&quot;";
      case '\t': return "&#x9;";
      case '\n': return "&#xA;";
      case '\r': return "&#xD;";
      default: return nullptr;
    }
  });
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
  std::vector<Atributo> sorted(atributos, atributos + n);
  std::sort(sorted.begin(), sorted.end(),
            [](const Atributo& x, const Atributo& y) { return x.first < y.first; });
  for (const Atributo& a : sorted) {
    out_.push_back(' ');
    out_.append(a.first);
    out_.append("=\"");
    AppendCanonicalAttribute(out_, a.second);
    out_.push_back('"');
  }
  out_.push_back('>');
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
