/*
 * Walks the text with views, copying just the fields it hands to the callback, one data line at a
 * time.
 */
#include "toolkit/tabela_tsv.h"

#include <utility>

namespace nfe {

void ParaCadaLinhaTsv(
    std::string_view texto,
    const std::function<void(size_t numero, std::vector<std::string> campos)>& linha) {
  size_t numero = 0;
  while (!texto.empty()) {
    const size_t nl = texto.find('\n');
    std::string_view line = texto.substr(0, nl);
    texto = nl == std::string_view::npos ? std::string_view() : texto.substr(nl + 1);
    ++numero;
    // Done before the blank test, so a line holding just "\r" counts as blank.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    std::vector<std::string> campos;
    for (size_t inicio = 0;;) {
      const size_t tab = line.find('\t', inicio);
      // "a\t\tb" gives "a", "" and "b"; when no tab is left, npos as the length takes the rest.
      campos.emplace_back(line.substr(inicio, tab == std::string_view::npos ? tab : tab - inicio));
      if (tab == std::string_view::npos) break;
      inicio = tab + 1;
    }
    linha(numero, std::move(campos));
  }
}

}  // namespace nfe
