// A copy of the project's web-service table (data/webservices.tsv) whose every
// service address names one fake SEFAZ: https://127.0.0.1:PORT/{modelo}/{operation}.
// All other lines (authorizers, QR-code and consultation addresses) stay as they
// are, so the copy is a table of the same format that the agent loads as usual.
// Header-only; used by the fake_sefaz program and by the tests' helper.
#ifndef KORVANA_TESTS_FAKE_SEFAZ_WEBSERVICES_VARIANT_H_
#define KORVANA_TESTS_FAKE_SEFAZ_WEBSERVICES_VARIANT_H_

#include <sstream>
#include <string>
#include <vector>

namespace korvana::testing {

// `table` is the text of the original table; `base` e.g. "https://127.0.0.1:8443".
inline std::string WebServicesVariant(const std::string& table, const std::string& base) {
  std::istringstream in(table);
  std::ostringstream out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("url\t", 0) == 0) {
      // url MODELO AUTORIZADOR TPAMB OPERACAO URL
      std::vector<std::string> f;
      std::istringstream fields(line);
      for (std::string x; std::getline(fields, x, '\t');) f.push_back(x);
      if (f.size() == 6) {
        f[5] = base + "/" + f[1] + "/" + f[4];
        line.clear();
        for (size_t i = 0; i < f.size(); ++i) line += (i ? "\t" : "") + f[i];
      }
    }
    out << line << "\n";
  }
  return out.str();
}

}  // namespace korvana::testing

#endif  // KORVANA_TESTS_FAKE_SEFAZ_WEBSERVICES_VARIANT_H_
