/*
 * Translates between state abbreviations and IBGE codes, and finds municipality codes by name.
 * Loading and lookup both pass city names through NormalizarMunicipio, so the table's spelling and
 * the caller's meet in the same key, "UF|NOME". Carregar reads the file and leaves the parsing to
 * DoTexto, which rejects the whole table at the first malformed line.
 */
#include "toolkit/ibge.h"

#include <array>
#include <cctype>
#include <fstream>
#include <sstream>
#include <utility>

#include "toolkit/error.h"
#include "toolkit/texto_nfe.h"

namespace nfe {
namespace {

// Abbreviations must stay in upper case, because CodigoUfIbge raises its input to upper case
// before comparing.
constexpr std::array<std::pair<const char*, const char*>, 27> kEstados = {{
    {"RO", "11"}, {"AC", "12"}, {"AM", "13"}, {"RR", "14"}, {"PA", "15"}, {"AP", "16"},
    {"TO", "17"}, {"MA", "21"}, {"PI", "22"}, {"CE", "23"}, {"RN", "24"}, {"PB", "25"},
    {"PE", "26"}, {"AL", "27"}, {"SE", "28"}, {"BA", "29"}, {"MG", "31"}, {"ES", "32"},
    {"RJ", "33"}, {"SP", "35"}, {"PR", "41"}, {"SC", "42"}, {"RS", "43"}, {"MS", "50"},
    {"MT", "51"}, {"GO", "52"}, {"DF", "53"},
}};

std::string Upper(std::string_view s) {
  std::string r(s);
  // The cast matters: toupper is undefined for negative values, which bytes of accented letters
  // become where char is signed.
  for (char& c : r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return r;
}

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// Base letter of a Latin-1 letter U+00C0..U+00FF, or 0 when it has none.
char BaseLatin1(unsigned cp) {
  // Indexed by code point minus 0xC0, so each row must hold exactly 16 entries; \0 marks signs and
  // letters without a base. Lower-case rows also give capitals: U+00E3 is index 35, 'A'.
  static const char* kMap =
      // C0-CF: ÀÁÂÃÄÅÆÇÈÉÊËÌÍÎÏ
      "AAAAAAACEEEEIIII"
      // D0-DF: ÐÑÒÓÔÕÖ×ØÙÚÛÜÝÞß
      "DNOOOOO\0OUUUUY\0S"
      // E0-EF
      "AAAAAAACEEEEIIII"
      // F0-FF: ðñòóôõö÷øùúûüýþÿ
      "DNOOOOO\0OUUUUY\0Y";
  if (cp < 0xC0 || cp > 0xFF) return 0;
  return kMap[cp - 0xC0];
}

}  // namespace

std::optional<std::string> CodigoUfIbge(std::string_view uf) {
  std::string u = Upper(Trim(uf));
  for (const auto& [sigla, codigo] : kEstados) {
    if (u == sigla) return std::string(codigo);
  }
  return std::nullopt;
}

std::string CodigoUf(std::string_view uf) {
  auto c = CodigoUfIbge(uf);
  if (!c) throw Error("UF inválida: '" + std::string(uf) + "'");
  return *c;
}

// Compares the code exactly, without the trimming CodigoUfIbge does.
std::optional<std::string> SiglaUf(std::string_view codigo) {
  for (const auto& [sigla, cod] : kEstados) {
    if (codigo == cod) return std::string(sigla);
  }
  return std::nullopt;
}

std::string NormalizarMunicipio(std::string_view nome) {
  std::string out;
  bool space = false;
  // A space is only remembered here and written when another character follows. That collapses
  // runs and drops trailing spaces, while the out.empty() test drops leading ones.
  auto put = [&](char c) {
    if (c == ' ') {
      space = !out.empty();
      return;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  };
  for (size_t i = 0; i < nome.size();) {
    unsigned char c = static_cast<unsigned char>(nome[i]);
    if (c < 0x80) {
      ++i;
      if (std::isspace(c) || c == '-' || c == '\'' || c == '`')
        put(' ');
      else
        put(static_cast<char>(std::toupper(c)));
      continue;
    }
    // One UTF-8 sequence; invalid bytes are kept as they are.
    char32_t cp = 0;
    const size_t len = DecodificarUtf8(nome, i, &cp);
    // Stepping a single byte keeps the loop moving and lets decoding resume at the next one.
    if (len == 0) {
      put(static_cast<char>(c));
      ++i;
      continue;
    }
    if (char b = BaseLatin1(cp)) {
      put(b);
    } else if (cp == 0x2019 || cp == 0x2018 || cp == 0xB4 || cp == 0xA0 || cp == 0x2013) {
      put(' ');  // typographic apostrophes, acute accent, no-break space, en dash
    } else if (cp >= 0x300 && cp <= 0x36F) {
      // combining accents (decomposed text) add nothing
    } else {
      // Bytes of a multi-byte sequence are all 0x80 or above, so put cannot mistake one for a
      // space.
      for (size_t k = 0; k < len; ++k) put(nome[i + k]);
    }
    i += len;
  }
  return out;
}

TabelaMunicipios TabelaMunicipios::Carregar(const std::string& caminho) {
  // Binary mode leaves line endings untouched; DoTexto strips the '\r' itself.
  std::ifstream in(caminho, std::ios::binary);
  if (!in) throw Error("Não foi possível ler a tabela de municípios do IBGE: " + caminho);
  std::ostringstream text;
  text << in.rdbuf();
  return DoTexto(text.str(), caminho);
}

TabelaMunicipios TabelaMunicipios::DoTexto(std::string_view texto, const std::string& origem) {
  TabelaMunicipios t;
  size_t line_no = 0;
  while (!texto.empty()) {
    size_t nl = texto.find('\n');
    std::string_view line = texto.substr(0, nl);
    // The last line may lack a newline. Without this case npos + 1 would wrap to 0 and the same
    // text would be read forever.
    texto = nl == std::string_view::npos ? std::string_view() : texto.substr(nl + 1);
    // Counted before blank and '#' lines are skipped, so messages give the real line of the file.
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    size_t t1 = line.find('\t');
    // Either missing tab leaves t2 at npos, so one test below covers both.
    size_t t2 = t1 == std::string_view::npos ? t1 : line.find('\t', t1 + 1);
    auto bad = [&] {
      throw Error("Tabela de municípios do IBGE inválida (" + origem + ", linha " +
                  std::to_string(line_no) + ")");
    };
    if (t2 == std::string_view::npos) bad();
    std::string codigo(line.substr(0, t1));
    std::string uf(line.substr(t1 + 1, t2 - t1 - 1));
    std::string nome = NormalizarMunicipio(line.substr(t2 + 1));
    auto cuf = CodigoUfIbge(uf);
    // The code must begin with its state's code: "4106902" fits PR (41) and fails for SP (35).
    if (codigo.size() != 7 || codigo.find_first_not_of("0123456789") != std::string::npos || !cuf ||
        codigo.compare(0, 2, *cuf) != 0 || nome.empty()) {
      bad();
    }
    // A name may appear once per state, compared after normalising. A code may repeat under other
    // names; por_codigo_ then keeps its first entry, and the prefix check means the state is the
    // same.
    if (!t.por_nome_.emplace(uf + "|" + nome, codigo).second) bad();
    t.por_codigo_.emplace(codigo, uf);
  }
  if (t.por_nome_.empty()) {
    throw Error("Tabela de municípios do IBGE vazia (" + origem + ")");
  }
  return t;
}

std::optional<std::string> TabelaMunicipios::Codigo(std::string_view cidade,
                                                    std::string_view uf) const {
  // The key must be built just as DoTexto builds it, or nothing matches.
  auto it = por_nome_.find(Upper(Trim(uf)) + "|" + NormalizarMunicipio(cidade));
  if (it == por_nome_.end()) return std::nullopt;
  return it->second;
}

std::string TabelaMunicipios::CodigoOuErro(std::string_view cidade, std::string_view uf) const {
  auto c = Codigo(cidade, uf);
  if (!c) {
    throw Error("Município não encontrado na tabela do IBGE: '" + std::string(cidade) + "' (UF " +
                std::string(uf) + "). Verifique o nome da cidade e a UF do endereço.");
  }
  return *c;
}

bool TabelaMunicipios::Contem(std::string_view codigo, std::string_view uf) const {
  auto it = por_codigo_.find(std::string(codigo));
  return it != por_codigo_.end() && it->second == Upper(Trim(uf));
}

}  // namespace nfe
