// The group writers of the NF-e serializer (serializer.h): one function per
// group of the layout (ide, emit, dest, det with prod and imposto, the tax
// groups, total, transp, pag, infRespTec), each writing its group into infNFe
// in the layout's order and formats, and the writer they share. Internal to
// the serializer's files; nothing else includes this header.
//
// Escritor appends canonical text (xml_canonico.h) to a string it does not
// own. A Node stands for an element written earlier; writing into it closes
// the elements opened after it, so each group reads like the tree it makes.
// Writing into an element already closed is a fault of the caller and throws
// nfe::Error. A group writer that meets a value it cannot write throws
// nfe::Error naming it and leaves a half-written text, which the serializer
// throws away. One thread per Escritor.
#ifndef NFE_TOOLKIT_SERIALIZER_GRUPOS_H_
#define NFE_TOOLKIT_SERIALIZER_GRUPOS_H_

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/decimal.h"
#include "toolkit/error.h"
#include "toolkit/ibge.h"
#include "toolkit/nfe_document.h"
#include "toolkit/xml_canonico.h"

namespace nfe::serializacao {

struct Node {
  size_t depth = 0;  // 0: outside every element
  uint64_t serial = 0;
};

class Escritor {
 public:
  explicit Escritor(std::string& out) : w_(out) {}
  Node El(Node parent, std::string_view name,
          std::initializer_list<EscritorCanonico::Atributo> attrs = {},
          std::string_view xmlns = {}) {
    Enter(parent);
    w_.Open(name, attrs, xmlns);
    open_.push_back(++serial_);
    return Node{open_.size(), serial_};
  }
  void Tx(Node parent, std::string_view name, std::string_view text) {
    Enter(parent);
    w_.Tx(name, text);
  }
  void Opt(Node parent, std::string_view name, const std::optional<std::string>& text) {
    if (text && !text->empty()) Tx(parent, name, *text);
  }
  // Appends a block already written in canonical form.
  void Raw(Node parent, std::string_view canonical) {
    Enter(parent);
    w_.Raw(canonical);
  }
  void End() { Enter(Node{}); }

 private:
  void Enter(Node parent) {
    if (parent.depth > open_.size() ||
        (parent.depth > 0 && open_[parent.depth - 1] != parent.serial)) {
      throw Error("Falha interna ao serializar a NF-e: bloco escrito fora de ordem");
    }
    while (open_.size() > parent.depth) {
      w_.Close();
      open_.pop_back();
    }
  }
  EscritorCanonico w_;
  std::vector<uint64_t> open_;  // serial of each open element, outermost first
  uint64_t serial_ = 0;
};

// What the serializer adds to the document: its settings and the IBGE table.
struct Contexto {
  bool homologacao = true;
  const std::optional<std::string>& so_contingencia;
  const std::string& versao_processo;
  const TabelaMunicipios& municipios;
};

// `d` with its own places, at least `min_places` and at most `max_places`.
inline std::string Places(const Decimal& d, int min_places, int max_places) {
  return d.ToString(std::clamp(d.scale(), min_places, max_places));
}
inline std::string Money(const Decimal& d) { return d.ToString(2); }
inline bool IsDigits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}
// " (item n)", for messages about item n (from 1).
inline std::string ItemRef(size_t n) { return " (item " + std::to_string(n) + ")"; }

// cMunFG: the document's, else the emitter's cMun, else looked up from the
// emitter's city (throws nfe::Error when the table lacks it).
std::string CodigoMunicipioEmitente(const NotaFiscal& nota, const Contexto& ctx);

// The groups of infNFe, in the layout's order. `chave` is the access key.
void WriteIde(Escritor& w, Node inf, const NotaFiscal& nota, const std::string& chave,
              const std::string& cmun_fg, const Contexto& ctx);
void WriteEmit(Escritor& w, Node inf, const NotaFiscal& nota, const std::string& cmun_fg);
// Nothing for the empty recipient.
void WriteDest(Escritor& w, Node inf, const NotaFiscal& nota, const Contexto& ctx);
// Item `n` (from 1): det with prod and imposto; no IPI on an NFC-e.
void WriteDet(Escritor& w, Node inf, const Item& item, size_t n, bool nfce);
void WriteTotal(Escritor& w, Node inf, const TotaisNota& tot);
void WriteTransp(Escritor& w, Node inf, const NotaFiscal& nota);
void WritePag(Escritor& w, Node inf, const NotaFiscal& nota);
void WriteInfIntermed(Escritor& w, Node inf, const NotaFiscal& nota);

// The tax groups of item `n`, into its imposto element.
void WriteIcms(Escritor& w, Node imposto, const Icms& icms, size_t n);
void WritePisCofins(Escritor& w, Node imposto, const PisCofins& t, bool pis, size_t n);
void WriteIpi(Escritor& w, Node imposto, const Ipi& ipi, size_t n);
void WriteIbsCbs(Escritor& w, Node imposto, const Item& item, size_t n);
void WriteIcmsUfDest(Escritor& w, Node imposto, const IcmsUfDest& difal);

}  // namespace nfe::serializacao

#endif  // NFE_TOOLKIT_SERIALIZER_GRUPOS_H_
