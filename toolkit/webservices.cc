/*
 * Reads a tab-separated table into four maps and answers lookups with keys joined by '|'. Load and
 * Shared both lead to Parse, which checks each record as it comes, then the table as a whole, and
 * hands over the maps as an immutable shared object. Url works in two steps, from state to
 * authorizer and from authorizer to address, while the QR-code and urlChave lookups go by state
 * directly. A bad table or a failed lookup throws Error.
 */
#include "toolkit/webservices.h"

#include <array>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#include "toolkit/error.h"
#include "toolkit/tabela_tsv.h"

namespace nfe {

namespace {

// The list serves twice: Parse refuses a url record for another operation, and requires each of
// these for each authorizer in use. A name added here makes a table without its addresses fail to
// load.
constexpr std::array<const char*, 6> kOperacoes = {"NFeAutorizacao4",       "NFeRetAutorizacao4",
                                                   "NFeConsultaProtocolo4", "NFeRecepcaoEvento4",
                                                   "NFeInutilizacao4",      "NFeStatusServico4"};

bool OperacaoConhecida(const std::string& op) {
  for (const char* o : kOperacoes) {
    if (op == o) return true;
  }
  return false;
}

// The range of 2 to 5 letters lets one test serve both states ("BA") and authorizers ("SVRS").
bool IsUf(const std::string& s) {
  if (s.size() < 2 || s.size() > 5) return false;
  for (char c : s) {
    if (c < 'A' || c > 'Z') return false;
  }
  return true;
}

bool IsUrl(const std::string& s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= ' ' || c >= 0x7F) return false;
  }
  return true;
}

// "nfe"/"55" -> "nfe", "nfce"/"65" -> "nfce", anything else "".
std::string Modelo(const std::string& m) {
  if (m == "nfe" || m == "55") return "nfe";
  if (m == "nfce" || m == "65") return "nfce";
  return "";
}

std::string Amb(bool homologacao) { return homologacao ? "2" : "1"; }
std::string AmbNome(bool homologacao) { return homologacao ? "homologação" : "produção"; }

}  // namespace

WebServices WebServices::Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error("Não foi possível abrir a tabela de web services da SEFAZ: " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw Error("Falha ao ler a tabela de web services da SEFAZ: " + path);
  // An empty file gets this far too; Parse refuses it for having no authorizer.
  return Parse(ss.str(), path);
}

WebServices WebServices::Parse(std::string_view text, const std::string& origem) {
  auto t = std::make_shared<Tables>();
  std::set<std::string> autorizadores_com_url;
  size_t line_no = 0;
  // Holds line_no by reference, so the message names the record being read when the error is made.
  auto fault = [&](const std::string& what) {
    return Error("Tabela de web services inválida (" + origem + ", linha " +
                 std::to_string(line_no) + "): " + what);
  };
  auto put = [&](std::map<std::string, std::string>& m, const std::string& key,
                 const std::string& value) {
    // emplace leaves an existing entry alone and reports false, so a second record for a key is an
    // error even with the same value.
    if (!m.emplace(key, value).second) throw fault("registro repetido");
  };
  // A per-state NFC-e address (qrcode, urlchave): kind, state, environment,
  // ..., address in the last of its `campos` fields.
  auto put_por_uf = [&](std::map<std::string, std::string>& m, const std::vector<std::string>& f,
                        size_t campos) {
    if (f.size() != campos) throw fault(f[0] + " espera " + std::to_string(campos) + " campos");
    if (!IsUf(f[1])) throw fault("UF inválida: " + f[1]);
    if (f[2] != "1" && f[2] != "2") throw fault("ambiente deve ser 1 ou 2: " + f[2]);
    if (!IsUrl(f.back())) throw fault("endereço inválido");
    // In a five-field qrcode record the fourth field is neither checked nor stored: BA, 1, 200 and
    // an address are kept under "BA|1".
    put(m, f[1] + "|" + f[2], f.back());
  };
  ParaCadaLinhaTsv(text, [&](size_t numero, std::vector<std::string> f) {
    line_no = numero;
    // The reader passes at least one field per line, so f[0] exists.
    const std::string& kind = f[0];
    if (kind == "autorizador") {
      if (f.size() != 4) throw fault("autorizador espera 4 campos");
      // The table must use the label itself: "55" maps to "nfe", which differs from what was
      // written, and is refused.
      if (Modelo(f[1]) != f[1]) throw fault("modelo desconhecido: " + f[1]);
      if (!IsUf(f[2]) || !IsUf(f[3])) throw fault("UF ou autorizador inválido");
      put(t->autorizador, f[1] + "|" + f[2], f[3]);
    } else if (kind == "url") {
      if (f.size() != 6) throw fault("url espera 6 campos");
      if (Modelo(f[1]) != f[1]) throw fault("modelo desconhecido: " + f[1]);
      if (!IsUf(f[2])) throw fault("autorizador inválido: " + f[2]);
      if (f[3] != "1" && f[3] != "2") throw fault("ambiente deve ser 1 ou 2: " + f[3]);
      if (!OperacaoConhecida(f[4])) throw fault("operação desconhecida: " + f[4]);
      if (!IsUrl(f[5])) throw fault("endereço inválido");
      put(t->url, f[1] + "|" + f[2] + "|" + f[3] + "|" + f[4], f[5]);
      autorizadores_com_url.insert(f[1] + "|" + f[2]);
    } else if (kind == "qrcode") {
      put_por_uf(t->qrcode, f, 5);
    } else if (kind == "urlchave") {
      put_por_uf(t->urlchave, f, 4);
    } else {
      throw fault("tipo de registro desconhecido: " + kind);
    }
  });
  // Whole-table checks: every authorizer named for a state answers every
  // operation in both environments.
  line_no = 0;
  auto whole = [&](const std::string& what) {
    return Error("Tabela de web services inválida (" + origem + "): " + what);
  };
  if (t->autorizador.empty()) throw whole("nenhum autorizador");
  // Waits for the last line because records may come in any order, an authorizer before its
  // addresses included. For "nfce|BA" served by SVRS it looks for twelve url keys, from
  // "nfce|SVRS|1|NFeAutorizacao4" on, and then for BA's own QR-code and urlChave addresses in both
  // environments.
  for (const auto& [key, aut] : t->autorizador) {
    std::string modelo = key.substr(0, key.find('|'));
    for (const char* amb : {"1", "2"}) {
      for (const char* op : kOperacoes) {
        if (t->url.count(modelo + "|" + aut + "|" + amb + "|" + op) == 0) {
          throw whole("autorizador " + aut + " (" + modelo + ", ambiente " + amb + ") sem " + op);
        }
      }
    }
    if (modelo == "nfce") {
      std::string uf = key.substr(key.find('|') + 1);
      for (const char* amb : {"1", "2"}) {
        if (t->qrcode.count(uf + "|" + amb) == 0) {
          throw whole("UF " + uf + " sem endereço do QR Code da NFC-e (ambiente " + amb + ")");
        }
        if (t->urlchave.count(uf + "|" + amb) == 0) {
          throw whole("UF " + uf + " sem urlChave da NFC-e (ambiente " + amb + ")");
        }
      }
    }
  }
  WebServices ws;
  ws.t_ = std::move(t);
  return ws;
}

std::shared_ptr<const WebServices> WebServices::Shared(const std::string& path) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<const WebServices>> cache;
  // Held during the load as well, so threads asking for one path at the same time read the file
  // once; a caller for another path waits too.
  std::lock_guard<std::mutex> lock(mu);
  // Paths are compared as written, and an entry is never replaced, so a later change to the file
  // is not seen through Shared.
  auto it = cache.find(path);
  if (it != cache.end()) return it->second;
  auto ws = std::make_shared<const WebServices>(Load(path));
  cache.emplace(path, ws);
  return ws;
}

std::string WebServices::Autorizador(const std::string& uf, const std::string& modelo) const {
  std::string m = Modelo(modelo);
  if (m.empty()) throw Error("Modelo de documento desconhecido: " + modelo);
  // A default-constructed object has no tables.
  if (!t_) throw Error("Tabela de web services não carregada");
  auto it = t_->autorizador.find(m + "|" + uf);
  if (it == t_->autorizador.end()) {
    throw Error("UF sem autorizador de " + std::string(m == "nfe" ? "NF-e" : "NFC-e") + ": " + uf);
  }
  return it->second;
}

std::string WebServices::Url(const std::string& uf, const std::string& modelo, bool homologacao,
                             const std::string& operacao) const {
  // Comes first because it refuses an unknown model and an unloaded table, and the lines below
  // rely on both. BA with "65" gives SVRS, so in homologation the key is "nfce|SVRS|2|" plus the
  // operation.
  std::string aut = Autorizador(uf, modelo);
  std::string m = Modelo(modelo);
  auto it = t_->url.find(m + "|" + aut + "|" + Amb(homologacao) + "|" + operacao);
  // Parse has made sure of the known operations for each authorizer, so what fails here is a name
  // outside kOperacoes.
  if (it == t_->url.end()) {
    throw Error("Serviço " + operacao + " não disponível para " + uf + " (autorizador " + aut +
                ", " + AmbNome(homologacao) + ")");
  }
  return it->second;
}

std::string WebServices::UrlQrCode(const std::string& uf, bool homologacao) const {
  if (!t_) throw Error("Tabela de web services não carregada");
  auto it = t_->qrcode.find(uf + "|" + Amb(homologacao));
  if (it == t_->qrcode.end()) {
    throw Error("UF sem endereço de consulta do QR Code da NFC-e: " + uf + " (" +
                AmbNome(homologacao) + ")");
  }
  return it->second;
}

std::string WebServices::UrlChave(const std::string& uf, bool homologacao) const {
  if (!t_) throw Error("Tabela de web services não carregada");
  auto it = t_->urlchave.find(uf + "|" + Amb(homologacao));
  if (it == t_->urlchave.end()) {
    throw Error("UF sem urlChave da NFC-e: " + uf + " (" + AmbNome(homologacao) + ")");
  }
  return it->second;
}

}  // namespace nfe
