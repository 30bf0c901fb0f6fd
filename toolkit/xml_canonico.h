// EscritorCanonico writes XML text that is already in canonical form
// (inclusive C14N 1.0, without comments): what the serializer, the signer and
// the QR code write, so that the bytes written are the bytes a digest or a
// signature covers and no tree has to be built, walked or parsed again.
//
// What the writer guarantees, as C14N renders an element:
//   - attributes sorted by name, after the element's namespace declaration
//     (only unprefixed attributes and one default namespace are written);
//   - text escaped as C14N escapes it: & < > and CR in text; & < " TAB LF CR
//     in attribute values;
//   - no empty-element short form: an empty element is <a></a>;
//   - nothing between elements (no indentation).
// Characters that XML 1.0 cannot carry (U+0000-U+0008, U+000B, U+000C and
// U+000E-U+001F) are dropped from text and attribute values, so the result is
// always well-formed. Names are written as given: callers pass valid names.
//
// The writer appends to a string it does not own (it must outlive the
// writer). Open and Close pair up like tags; an exception thrown midway
// leaves a half-written string, which the caller throws away. One thread.
#ifndef NFE_TOOLKIT_XML_CANONICO_H_
#define NFE_TOOLKIT_XML_CANONICO_H_

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nfe {

// Text as C14N writes it inside an element or an attribute value.
void AppendCanonicalText(std::string& out, std::string_view text);
void AppendCanonicalAttribute(std::string& out, std::string_view value);

class EscritorCanonico {
 public:
  using Atributo = std::pair<std::string_view, std::string_view>;

  explicit EscritorCanonico(std::string& out) : out_(out) {}

  // "<name xmlns="ns" a="..." b="...">": `xmlns`, when not empty, is the
  // element's default-namespace declaration; attributes in any order.
  void Open(std::string_view name, std::initializer_list<Atributo> atributos = {},
            std::string_view xmlns = {}) {
    Open(name, atributos.begin(), atributos.size(), xmlns);
  }
  void Open(std::string_view name, const std::vector<Atributo>& atributos,
            std::string_view xmlns = {}) {
    Open(name, atributos.data(), atributos.size(), xmlns);
  }
  // Closes the innermost open element (none open: nothing happens).
  void Close();
  // <name>text</name>.
  void Tx(std::string_view name, std::string_view text);
  // <name>text</name> when the text is not empty.
  void Opt(std::string_view name, std::string_view text) {
    if (!text.empty()) Tx(name, text);
  }
  // Character data inside the innermost open element.
  void Text(std::string_view text) { AppendCanonicalText(out_, text); }
  // Appends text that is already canonical (a block written by another
  // EscritorCanonico) as it stands.
  void Raw(std::string_view canonical) { out_.append(canonical); }

  size_t depth() const { return open_.size(); }

 private:
  void Open(std::string_view name, const Atributo* atributos, size_t n, std::string_view xmlns);
  std::string& out_;
  std::vector<std::string> open_;  // names of the open elements
};

}  // namespace nfe

#endif  // NFE_TOOLKIT_XML_CANONICO_H_
