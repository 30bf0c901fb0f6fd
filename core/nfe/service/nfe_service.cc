#include "core/nfe/service/nfe_service.h"

#include <cxxabi.h>
#include <libxml/tree.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "core/config/config.h"
#include "core/config/request_values.h"
#include "core/nfe/builders/nfe_builder.h"
#include "core/nfe/eventos/evento_builder.h"
#include "core/nfe/service/envio_unico.h"
#include "core/nfe/service/monitor_sefaz.h"
#include "core/nfe/service/validacao.h"
#include "core/nfe/service/validacao_schema.h"
#include "toolkit/base64.h"
#include "toolkit/error.h"
#include "toolkit/nfe_proc.h"
#include "toolkit/qrcode.h"
#include "toolkit/signer.h"

namespace korvana::service {

const NFeService nfe_service;

namespace {

constexpr std::chrono::milliseconds kTimeoutAutorizacao{10000};

// ---- tables ---------------------------------------------------------------

struct Tabelas {
  std::shared_ptr<const nfe::WebServices> webservices;
  std::string trust_dir;
};

std::mutex tabelas_mu;
std::shared_ptr<const Tabelas> tabelas;  // guarded by tabelas_mu

// ---- certificates and SEFAZ clients kept between calls ---------------------
//
// Reading a PKCS#12 file costs milliseconds (key derivation), more than the
// rest of a build and signature. The certificates already read are kept in
// memory, by a SHA-256 digest of the certificate's bytes and its password
// (never by the secrets themselves), and so are idle SEFAZ clients, which
// hold their TLS certificate and key in memory. The certificate never goes
// to disk: the signer and the TLS client take it from memory. A company that
// sends a new certificate or password gets a new digest, so nothing stale is
// ever used.

std::string Digest(const std::string& bytes, const std::string& senha) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, bytes.data(), bytes.size()) == 1 &&
                  EVP_DigestUpdate(ctx, "\0", 1) == 1 &&
                  EVP_DigestUpdate(ctx, senha.data(), senha.size()) == 1 &&
                  EVP_DigestFinal_ex(ctx, md, &len) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) throw std::runtime_error("Falha ao calcular o resumo do certificado.");
  return std::string(reinterpret_cast<const char*>(md), len);
}

constexpr size_t kMaxCertificados = 64;
constexpr size_t kMaxClientesLivres = 16;  // per certificate, state and environment

std::mutex assinadores_mu;
std::map<std::string, std::shared_ptr<const nfe::AssinaturaA1>>* assinadores =
    new std::map<std::string, std::shared_ptr<const nfe::AssinaturaA1>>;  // never freed

std::shared_ptr<const nfe::AssinaturaA1> Assinador(const std::string& bytes,
                                                   const std::string& senha) {
  const std::string chave = Digest(bytes, senha);
  {
    std::lock_guard<std::mutex> lock(assinadores_mu);
    auto it = assinadores->find(chave);
    if (it != assinadores->end()) return it->second;
  }
  auto novo = std::make_shared<const nfe::AssinaturaA1>(nfe::Pkcs12::FromBytes(bytes, senha));
  std::lock_guard<std::mutex> lock(assinadores_mu);
  if (assinadores->size() >= kMaxCertificados) assinadores->clear();
  assinadores->emplace(chave, novo);
  return novo;
}

// A SEFAZ client with the tables it refers to, and its place in the pool.
struct ClienteSefaz {
  std::shared_ptr<const Tabelas> tabelas;
  std::unique_ptr<nfe::ComunicacaoSefaz> cliente;
  std::string chave;
};

std::mutex clientes_mu;
std::map<std::string, std::vector<std::unique_ptr<ClienteSefaz>>>* clientes_livres =
    new std::map<std::string, std::vector<std::unique_ptr<ClienteSefaz>>>;  // never freed

void DevolverCliente(std::unique_ptr<ClienteSefaz> c) {
  {
    // A client made with tables that have since been replaced is dropped.
    std::lock_guard<std::mutex> lock(tabelas_mu);
    if (c->tabelas != tabelas) return;
  }
  std::lock_guard<std::mutex> lock(clientes_mu);
  auto& livres = (*clientes_livres)[c->chave];
  if (livres.size() < kMaxClientesLivres) livres.push_back(std::move(c));
}

std::shared_ptr<const Tabelas> Carregar(const std::string& ws_path, const std::string& trust_dir) {
  auto t = std::make_shared<Tabelas>();
  try {
    t->webservices = std::make_shared<const nfe::WebServices>(nfe::WebServices::Load(ws_path));
  } catch (const std::exception& e) {
    throw std::runtime_error("Tabela de web services da SEFAZ inválida (" + ws_path +
                             "): " + e.what());
  }
  t->trust_dir = trust_dir;
  return t;
}

std::string DefaultWebServicesPath() {
  return config::resource_path("data/webservices.tsv").string();
}
std::string DefaultTrustDir() { return config::resource_path("certs").string(); }

// The tables of this process, loaded from the resource directory on first use
// when carregar_tabelas() was not called.
std::shared_ptr<const Tabelas> TabelasAtuais() {
  std::lock_guard<std::mutex> lock(tabelas_mu);
  if (!tabelas) tabelas = Carregar(DefaultWebServicesPath(), DefaultTrustDir());
  return tabelas;
}

// ---- small JSON helpers ----------------------------------------------------

// A SEFAZ status code as a whole number: 0 when empty or null.
int CodigoStatus(const std::optional<std::string>& cstat) {
  if (!cstat || cstat->empty()) return 0;
  const std::string& s = *cstat;
  if (s.find_first_not_of("0123456789") != std::string::npos || s.size() > 9) {
    throw std::runtime_error("Código de status da SEFAZ inválido: '" + s + "'");
  }
  return std::stoi(s);
}

Json TextoOuNulo(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

std::string ModeloLabel(const std::string& modelo) { return modelo == "55" ? "nfe" : "nfce"; }

// ---- console ---------------------------------------------------------------

// One line on standard output, written in one piece so lines of parallel
// requests never interleave.
void Console(const std::string& linha) {
  std::string s = linha + "\n";
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

std::string NomeTipo(const std::exception& e) {
  int status = 0;
  const char* mangled = typeid(e).name();
  char* nome = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string r = (status == 0 && nome) ? nome : mangled;
  std::free(nome);
  return r;
}

// The failure of an operation on standard error: the operation, the
// exception's type and text (and those of a nested cause), in one write.
void EscreverFalha(const char* operacao, const std::exception& e) {
  std::string s = std::string("Traceback (falha em ") + operacao + "):\n";
  s += "  " + NomeTipo(e) + ": " + e.what() + "\n";
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    s += "  causado por " + NomeTipo(inner) + ": " + inner.what() + "\n";
  } catch (...) {
  }
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

// ---- XML helpers -----------------------------------------------------------

// The access key of a prepared (not yet authorized) document: the Id of its
// infNFe without the leading "NFe".
std::string ChaveDoInfNFe(const nfe::XmlDoc& doc) {
  xmlNodePtr inf = nfe::FindFirst(doc, "//nfe:infNFe");
  auto id = nfe::Attribute(inf, "Id");
  if (!inf || !id) throw std::runtime_error("O documento não tem o atributo Id em infNFe.");
  std::string chave = *id;
  if (chave.rfind("NFe", 0) == 0) chave = chave.substr(3);
  return chave;
}

std::string TextoObrigatorio(const nfe::XmlDoc& doc, const char* tag) {
  xmlNodePtr n = nfe::FindFirst(doc, std::string("//nfe:") + tag);
  if (!n)
    throw std::runtime_error(std::string("O documento autorizado não tem o elemento ") + tag + ".");
  return nfe::NodeText(n);
}

std::string Base64Doc(const nfe::XmlDoc& doc) { return nfe::Base64Encode(nfe::SerializeXml(doc)); }

Json Sefaz(int cstat, Json message) {
  Json s = Json::object();
  s["cStat"] = cstat;
  s["message"] = std::move(message);
  return s;
}

}  // namespace

void carregar_tabelas() {
  carregar_tabelas(DefaultWebServicesPath(), DefaultTrustDir());
  carregar_schemas();
}

void carregar_tabelas(const std::string& webservices_path, const std::string& trust_dir) {
  auto t = Carregar(webservices_path, trust_dir);
  {
    std::lock_guard<std::mutex> lock(tabelas_mu);
    tabelas = std::move(t);
  }
  {
    // Idle clients refer to the old tables: new calls get new clients.
    std::lock_guard<std::mutex> lock(clientes_mu);
    clientes_livres->clear();
  }
  // Outages were found at the old addresses.
  monitor_sefaz().esquecer();
}

// ---- steps -----------------------------------------------------------------

std::optional<Json> NFeService::_validar_dados_emissao(const Json& company,
                                                       const Json& request) const {
  return validar_dados_emissao(company, request);
}

std::optional<Json> NFeService::_validar_dados_evento(const Json& company, const Json& request,
                                                      std::type_index tipo) const {
  return validar_dados_evento(company, request, tipo);
}

std::string NFeService::_decifrar_erro_schema(std::string_view motivo,
                                              const DocumentoEnviado& enviado) const {
  return decifrar_erro_schema(motivo, enviado);
}

std::unique_ptr<CertificadoTemporario> NFeService::_certificado_temporario(
    std::string_view cert_base64) const {
  return std::make_unique<CertificadoTemporario>(cert_base64);
}

std::shared_ptr<nfe::ComunicacaoSefaz> NFeService::_get_comunicacao(
    const Json& company, const Json& request, const std::string& cert_der) const {
  // The state whose SEFAZ is addressed: the address's state, else the
  // record's uf (the pre-flight check accepts either).
  std::string uf;
  if (company.contains("address") && company["address"].is_object())
    uf = text_or(company["address"], "state", "");
  if (uf.empty()) uf = text_or(company, "uf", "");
  if (uf.empty()) throw std::runtime_error("A UF (Estado) da empresa não foi informada.");
  const bool homologacao = ambiente_do_pedido(request) == 2;
  const std::string senha = text_or(company, "senha", "");
  auto t = TabelasAtuais();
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
        uf, Assinador(cert_der, senha)->certificado(), homologacao, *t->webservices, t->trust_dir);
  }
  // One call at a time uses a client; it goes back to the pool afterwards.
  nfe::ComunicacaoSefaz* raw = c->cliente.get();
  return std::shared_ptr<nfe::ComunicacaoSefaz>(
      raw, [holder = c.release()](nfe::ComunicacaoSefaz*) {
        DevolverCliente(std::unique_ptr<ClienteSefaz>(holder));
      });
}

nfe::XmlDoc NFeService::_assinar_xml(nfe::XmlDoc doc, const std::string& cert_der,
                                     const std::string& senha) const {
  return Assinador(cert_der, senha)->Assinar(std::move(doc));
}

std::string NFeService::_assinar_xml(std::string xml, const std::string& cert_der,
                                     const std::string& senha) const {
  return Assinador(cert_der, senha)->AssinarTexto(std::move(xml));
}

NFeService::Gerado NFeService::_gerar_e_assinar(const Json& company, const Json& request,
                                                const std::string& cert_der) const {
  builders::NFeBuilder builder(company, request);
  // Built, cleaned and written once; its infNFe is signed as written.
  auto final_xml = builder.gerar_xml_final();
  Gerado g;
  g.assinado = _assinar_xml(std::move(final_xml.xml), cert_der, text_or(company, "senha", ""));
  g.totais = Json::object();
  g.totais["totalProducts"] = final_xml.totais.vProd.ToDouble();
  g.totais["totalDocument"] = final_xml.totais.vNF.ToDouble();
  return g;
}

// ---- emission --------------------------------------------------------------

Json NFeService::emitir_nota(const Json& company, Json& request, const Remessa* remessa) const {
  if (auto erro = _validar_dados_emissao(company, request)) return *erro;

  std::string modelo = text_or(request, "model", "65");
  try {
    const int ambiente = static_cast<int>(ambiente_do_pedido(request));
    auto cert = _certificado_temporario(text_or(company, "cert_base64", ""));

    request["formaEmissao"] = "1";
    request["isContingency"] = false;
    // A retry of a sale whose document was kept before an earlier send
    // sends those very bytes again: same key, same digest.
    std::optional<EntradaOutbox> anterior = documento_guardado(remessa);
    if (anterior) modelo = anterior->modelo;
    const std::string label = ModeloLabel(modelo);

    std::string id_csc, csc;
    if (modelo == "65") {
      id_csc = text_or(company, ambiente == 1 ? "idCscProducao" : "idCscHomologacao", "");
      csc = text_or(company, ambiente == 1 ? "cscProducao" : "cscHomologacao", "");
    }
    auto tabs = TabelasAtuais();
    Json totais;
    std::string preparado_xml;
    if (anterior) {
      preparado_xml = anterior->xml;
      totais = anterior->totais;
    } else {
      Gerado gerado = _gerar_e_assinar(company, request, cert->der());
      totais = gerado.totais;
      preparado_xml = modelo == "65"
                          ? nfe::AdicionarQrCodeTexto(std::move(gerado.assinado), id_csc, csc,
                                                      true, *tabs->webservices)
                          : std::move(gerado.assinado);
    }
    // The one parse between building and sending.
    const nfe::XmlDoc preparado = nfe::ParseXml(preparado_xml);
    if (!anterior) {
      if (auto erro = validar_schema(preparado, Envio::kEmissao)) return *erro;
    }

    auto comunicacao = _get_comunicacao(company, request, cert->der());

    // A SEFAZ known to be down is not waited for (see monitor_sefaz.h).
    const ServicoSefaz servico{comunicacao->uf(), modelo, comunicacao->homologacao() ? 2 : 1};
    nfe::ResultadoAutorizacao resposta;
    std::optional<std::string> falha = monitor_sefaz().motivo_queda(servico);
    const bool enviado = !falha;
    if (!falha) {
      // Kept in the outbox before it leaves; nothing is sent otherwise.
      if (remessa && !anterior)
        guardar_antes_de_enviar(*remessa, preparado, nfe::SerializeXml(preparado), modelo,
                                ambiente, totais);
      try {
        resposta = comunicacao->Autorizar(label, preparado, kTimeoutAutorizacao);
        monitor_sefaz().registrar_resposta(servico);
      } catch (const nfe::SefazUnreachable& e) {
        falha = e.what();
        monitor_sefaz().registrar_falha(servico, *falha, sonda_de_status(comunicacao, label));
      }
    }
    if (falha) {
      if (modelo != "65") {
        throw std::runtime_error("Sefaz inacessível e o modelo " + modelo +
                                 " não suporta contingência offline. Erro: " + *falha);
      }
      Console(
          "\n[!] Falha de comunicação com a SEFAZ. Ativando contingência offline para NFC-e...");
      Console("[i] Motivo: " + *falha);
      request["formaEmissao"] = "9";
      request["isContingency"] = true;
      request["justificativaContingencia"] =
          "Falha de comunicacao com a SEFAZ no momento da emissao";
      Gerado contingencia = _gerar_e_assinar(company, request, cert->der());
      const std::string xml = nfe::AdicionarQrCodeTexto(std::move(contingencia.assinado), id_csc,
                                                        csc, false, *tabs->webservices);
      const nfe::XmlDoc doc = nfe::ParseXml(xml);
      if (auto erro = validar_schema(doc, Envio::kEmissao)) return *erro;
      if (remessa && enviado)
        guardar_contingencia(*remessa, ChaveDoInfNFe(preparado), doc, modelo, ambiente);
      Json r = Json::object();
      r["status"] = "contingency";
      r["accessKey"] = ChaveDoInfNFe(doc);
      r["protocol"] = "";
      r["xmlBase64"] = nfe::Base64Encode(xml);
      r["totals"] = totais;
      r["sefaz"] = Sefaz(0, "Emitido em contingência offline devido a falha de rede");
      r["contingencyReason"] = *falha;
      return r;
    }

    if (resposta.codigo == 0 && resposta.nfe_proc) {
      const nfe::XmlDoc& autorizado = *resposta.nfe_proc;
      Json r = Json::object();
      r["status"] = "authorized";
      r["accessKey"] = TextoObrigatorio(autorizado, "chNFe");
      r["protocol"] = TextoObrigatorio(autorizado, "nProt");
      r["xmlBase64"] = nfe::Base64Encode(resposta.nfe_proc_xml);
      r["totals"] = totais;
      r["sefaz"] = Sefaz(100, "Autorizado o uso da NF-e");
      return r;
    }

    SefazReply reply = _parse_sefaz_response(resposta, DocumentoEnviado(preparado));
    const int codigo = CodigoStatus(reply.cStat);
    if (codigo == 204) {
      Console("\n[i] Duplicidade detectada (204). Tentando resgatar XML da Sefaz...");
      const std::string chave = ChaveDoInfNFe(preparado);
      Json resgate = resgatar_xml_sefaz(*comunicacao, chave, preparado, label, totais);
      if (resgate.value("status", "") != "error") return resgate;
    }
    Json r = Json::object();
    r["status"] = "rejected";
    r["accessKey"] = "";
    r["protocol"] = "";
    r["xmlBase64"] = "";
    r["totals"] = Json::object();
    r["sefaz"] = Sefaz(codigo, TextoOuNulo(reply.xMotivo));
    return r;
  } catch (const std::exception& e) {
    EscreverFalha("emitir_nota", e);
    throw std::runtime_error(std::string("Falha na emissão: ") + e.what());
  }
}

Json NFeService::resgatar_xml_sefaz(nfe::ComunicacaoSefaz& comunicacao, const std::string& chave,
                                    const nfe::XmlDoc& enviado, const std::string& modelo,
                                    const Json& totais) const {
  try {
    return resgatar(comunicacao, chave, nfe::SerializeXml(enviado),
                    nfe::DigestValueDaNFe(enviado.root()), modelo, totais)
        .resultado;
  } catch (const std::exception& e) {
    return {{"status", "error"},
            {"sefaz", Sefaz(0, std::string("Falha ao tentar resgatar a nota: ") + e.what())}};
  }
}

// ---- contingency transmission ----------------------------------------------

Json NFeService::transmitir_contingencia(const Json& company, const Json& request,
                                         Outbox* outbox) const {
  try {
    const std::string b64 = text_or(request, "xmlBase64", "");
    nfe::XmlDoc doc = nfe::ParseXml(nfe::Base64Decode(b64));
    xmlNodePtr mod = nfe::FindFirst(doc, "//nfe:mod");
    const std::string label = (mod && nfe::NodeText(mod) == "55") ? "nfe" : "nfce";
    if (auto erro = validar_schema(doc, Envio::kTransmissao)) return *erro;

    auto cert = _certificado_temporario(text_or(company, "cert_base64", ""));
    auto comunicacao = _get_comunicacao(company, request, cert->der());
    // The online attempt this document replaced may have been authorized
    // after all: found out before this one is sent; then it is not sent.
    const std::string chave = outbox ? ChaveDoInfNFe(doc) : "";
    std::optional<TentativaOnline> online;
    if (outbox) online = consultar_tentativa_online(*outbox, *comunicacao, label, chave);
    if (online && online->autorizada) return tentativa_online_autorizada(*online, chave, b64);
    nfe::ResultadoAutorizacao resposta = comunicacao->Autorizar(label, doc);

    Json r = Json::object();
    if (resposta.codigo == 0 && resposta.nfe_proc) {
      r["status"] = "authorized";
      r["protocol"] = TextoObrigatorio(*resposta.nfe_proc, "nProt");
      r["xmlBase64"] = nfe::Base64Encode(resposta.nfe_proc_xml);
      r["sefaz"] = Sefaz(100, "Autorizado o uso da NF-e");
    } else {
      SefazReply reply = _parse_sefaz_response(resposta, DocumentoEnviado(doc));
      r["status"] = (reply.cStat && *reply.cStat == "204") ? "authorized" : "rejected";
      r["protocol"] = TextoOuNulo(reply.nProt);
      r["xmlBase64"] = b64;
      r["sefaz"] = Sefaz(CodigoStatus(reply.cStat), TextoOuNulo(reply.xMotivo));
    }
    if (outbox) encerrar_contingencia(*outbox, chave, r);
    return r;
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("Erro na retentativa de contingência: ") + e.what());
  }
}

// ---- events ----------------------------------------------------------------

namespace {

std::string GerarXmlEvento(const Json& company, const Json& request, std::type_index tipo) {
  if (tipo == typeid(eventos::CancelamentoBuilder))
    return eventos::CancelamentoBuilder(company, request).gerar_xml();
  if (tipo == typeid(eventos::CCeBuilder)) return eventos::CCeBuilder(company, request).gerar_xml();
  if (tipo == typeid(eventos::InutilizacaoBuilder))
    return eventos::InutilizacaoBuilder(company, request).gerar_xml();
  throw std::runtime_error("Tipo de evento desconhecido.");
}

// The event's own values inside retEvento replace the lot's.
void LerRetEvento(SefazReply& reply) {
  try {
    nfe::XmlDoc doc = nfe::ParseXml(reply.raw_xml);
    auto dentro = [&](const char* nome) -> xmlNodePtr {
      return nfe::FindFirst(
          doc, std::string("//*[local-name()='retEvento']//*[local-name()='") + nome + "']");
    };
    if (xmlNodePtr n = dentro("cStat")) reply.cStat = nfe::NodeText(n);
    if (xmlNodePtr n = dentro("nProt")) reply.nProt = nfe::NodeText(n);
    if (xmlNodePtr n = dentro("xMotivo")) reply.xMotivo = nfe::NodeText(n);
  } catch (const std::exception& e) {
    Console(std::string("Erro ao fazer deep parse do evento: ") + e.what());
  }
}

}  // namespace

Json NFeService::processar_evento(const Json& company, const Json& request,
                                  std::type_index tipo) const {
  if (auto erro = _validar_dados_evento(company, request, tipo)) return *erro;
  try {
    nfe::XmlDoc doc = nfe::ParseXml(GerarXmlEvento(company, request, tipo));
    auto cert = _certificado_temporario(text_or(company, "cert_base64", ""));
    nfe::XmlDoc assinado =
        _assinar_xml(std::move(doc), cert->der(), text_or(company, "senha", ""));
    if (auto erro = validar_schema(assinado, Envio::kEvento)) return *erro;
    auto comunicacao = _get_comunicacao(company, request, cert->der());

    std::string label;
    if (tipo == typeid(eventos::InutilizacaoBuilder)) {
      label = ModeloLabel(text_or(request, "modelo", "65"));
    } else {
      const std::string chave = text_or(request, "chave", "");
      label = ModeloLabel(chave.size() >= 22 ? chave.substr(20, 2) : "");
    }

    const nfe::RespostaSefaz resposta = tipo == typeid(eventos::InutilizacaoBuilder)
                                            ? comunicacao->Inutilizar(label, assinado)
                                            : comunicacao->EnviarEvento(label, assinado);

    SefazReply reply = _parse_sefaz_response(resposta, DocumentoEnviado(assinado));
    if (tipo != typeid(eventos::InutilizacaoBuilder)) LerRetEvento(reply);

    const std::string xml_b64 = Base64Doc(assinado);
    const std::string cstat = reply.cStat.value_or("");
    const bool sucesso = tipo == typeid(eventos::InutilizacaoBuilder)
                             ? cstat == "102"
                             : (cstat == "135" || cstat == "136");
    Json r = Json::object();
    r["status"] = sucesso ? "authorized" : "rejected";
    r["protocol"] = TextoOuNulo(reply.nProt);
    r["xmlBase64"] = xml_b64;
    r["sefaz"] = Sefaz(CodigoStatus(reply.cStat), TextoOuNulo(reply.xMotivo));
    return r;
  } catch (const std::exception& e) {
    EscreverFalha("processar_evento", e);
    throw std::runtime_error(std::string("Falha no processamento do evento: ") + e.what());
  }
}

}  // namespace korvana::service
