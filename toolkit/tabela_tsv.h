// Reading the tab-separated data tables the toolkit and the agent load
// (data/*.tsv): lines end in "\n" or "\r\n"; blank lines and lines that
// begin with '#' are comments. Stateless; safe from any thread.
#ifndef KORVANA_TOOLKIT_TABELA_TSV_H_
#define KORVANA_TOOLKIT_TABELA_TSV_H_

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace nfe {

// Calls `linha(numero, campos)` for each line of `texto` that is not a
// comment, in order: `numero` counts every line from 1, comments included;
// `campos` is the line split at each tab (one field for a line without
// tabs), the fields as written. What `linha` throws reaches the caller.
void ParaCadaLinhaTsv(
    std::string_view texto,
    const std::function<void(size_t numero, std::vector<std::string> campos)>& linha);

}  // namespace nfe

#endif  // KORVANA_TOOLKIT_TABELA_TSV_H_
