#include "core/nfe/service/tabelas_sefaz.h"

#include <exception>
#include <mutex>
#include <stdexcept>

#include "core/config/config.h"
#include "core/nfe/service/clientes_sefaz.h"
#include "core/nfe/service/validacao_schema.h"

namespace korvana::service {
namespace {

std::mutex tabelas_mu;
std::shared_ptr<const TabelasSefaz> tabelas;  // guarded by tabelas_mu

std::shared_ptr<const TabelasSefaz> carregar(const std::string& ws_path,
                                             const std::string& trust_dir) {
  auto t = std::make_shared<TabelasSefaz>();
  try {
    t->webservices = std::make_shared<const nfe::WebServices>(nfe::WebServices::Load(ws_path));
  } catch (const std::exception& e) {
    throw std::runtime_error("Tabela de web services da SEFAZ inválida (" + ws_path +
                             "): " + e.what());
  }
  t->trust_dir = trust_dir;
  return t;
}

std::string default_web_services_path() {
  return config::resource_path("data/webservices.tsv").string();
}
std::string default_trust_dir() { return config::resource_path("certs").string(); }

}  // namespace

void carregar_tabelas() {
  carregar_tabelas(default_web_services_path(), default_trust_dir());
  carregar_schemas();
}

void carregar_tabelas(const std::string& webservices_path, const std::string& trust_dir) {
  auto t = carregar(webservices_path, trust_dir);
  {
    std::lock_guard<std::mutex> lock(tabelas_mu);
    tabelas = std::move(t);
  }
  // Idle clients refer to the old tables: new calls get new clients.
  esquecer_clientes_livres();
  // Outages were found at the old addresses: the outage monitor forgets them
  // when an emission first uses the new set (MonitorSefaz::usar_tabelas).
}

std::shared_ptr<const TabelasSefaz> tabelas_atuais() {
  std::lock_guard<std::mutex> lock(tabelas_mu);
  if (!tabelas) tabelas = carregar(default_web_services_path(), default_trust_dir());
  return tabelas;
}

}  // namespace korvana::service
