#include "core/nfe/service/clientes_sefaz.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "core/nfe/service/tabelas_sefaz.h"
#include "toolkit/digest.h"

namespace korvana::service {
namespace {

constexpr size_t kMaxCertificados = 64;
constexpr size_t kMaxClientesLivres = 16;  // per certificate, state and environment

std::string Digest(const std::string& bytes, const std::string& senha) {
  nfe::Sha256Stream sha;
  sha.Update(bytes);
  sha.Update(std::string_view("\0", 1));
  sha.Update(senha);
  return sha.Final();
}

std::mutex assinadores_mu;
std::map<std::string, std::shared_ptr<const nfe::AssinaturaA1>>* assinadores =
    new std::map<std::string, std::shared_ptr<const nfe::AssinaturaA1>>;  // never freed

// A SEFAZ client with the tables it refers to, and its place in the pool.
struct ClienteSefaz {
  std::shared_ptr<const TabelasSefaz> tabelas;
  std::unique_ptr<nfe::ComunicacaoSefaz> cliente;
  std::string chave;
};

std::mutex clientes_mu;
std::map<std::string, std::vector<std::unique_ptr<ClienteSefaz>>>* clientes_livres =
    new std::map<std::string, std::vector<std::unique_ptr<ClienteSefaz>>>;  // never freed

void devolver_cliente(std::unique_ptr<ClienteSefaz> c) {
  // A client made with tables that have since been replaced is dropped.
  if (c->tabelas != tabelas_atuais()) return;
  std::lock_guard<std::mutex> lock(clientes_mu);
  auto& livres = (*clientes_livres)[c->chave];
  if (livres.size() < kMaxClientesLivres) livres.push_back(std::move(c));
}

}  // namespace

std::shared_ptr<const nfe::AssinaturaA1> assinador(const std::string& cert_der,
                                                   const std::string& senha) {
  const std::string chave = Digest(cert_der, senha);
  {
    std::lock_guard<std::mutex> lock(assinadores_mu);
    auto it = assinadores->find(chave);
    if (it != assinadores->end()) return it->second;
  }
  auto novo =
      std::make_shared<const nfe::AssinaturaA1>(nfe::Pkcs12::FromBytes(cert_der, senha));
  std::lock_guard<std::mutex> lock(assinadores_mu);
  if (assinadores->size() >= kMaxCertificados) assinadores->clear();
  assinadores->emplace(chave, novo);
  return novo;
}

std::shared_ptr<nfe::ComunicacaoSefaz> cliente_sefaz(const std::string& uf, bool homologacao,
                                                     const std::string& cert_der,
                                                     const std::string& senha) {
  auto t = tabelas_atuais();
  const std::string chave = Digest(cert_der, senha) + "|" + uf + "|" +
                            (homologacao ? "2" : "1") + "|" +
                            std::to_string(reinterpret_cast<uintptr_t>(t.get()));
  std::unique_ptr<ClienteSefaz> c;
  {
    std::lock_guard<std::mutex> lock(clientes_mu);
    auto it = clientes_livres->find(chave);
    if (it != clientes_livres->end() && !it->second.empty()) {
      c = std::move(it->second.back());
      it->second.pop_back();
    }
  }
  if (!c) {
    c = std::make_unique<ClienteSefaz>();
    c->tabelas = t;
    c->chave = chave;
    // The client refers to the table, which the holder keeps alive.
    // The certificate as the signer already read it: no second PKCS#12 parse.
    c->cliente = std::make_unique<nfe::ComunicacaoSefaz>(
        uf, assinador(cert_der, senha)->certificado(), homologacao, *t->webservices, t->trust_dir);
  }
  // One call at a time uses a client; it goes back to the pool afterwards.
  nfe::ComunicacaoSefaz* raw = c->cliente.get();
  return std::shared_ptr<nfe::ComunicacaoSefaz>(
      raw, [holder = c.release()](nfe::ComunicacaoSefaz*) {
        devolver_cliente(std::unique_ptr<ClienteSefaz>(holder));
      });
}

void esquecer_clientes_livres() {
  std::lock_guard<std::mutex> lock(clientes_mu);
  clientes_livres->clear();
}

}  // namespace korvana::service
