// The first three build steps: the identification block, the emitter and
// the recipient.
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/config/request_values.h"
#include "core/nfe/builders/cnf.h"
#include "core/nfe/builders/nfe_builder.h"
#include "core/nfe/builders/nfe_builder_campos.h"
#include "toolkit/data_hora.h"
#include "toolkit/texto_nfe.h"

namespace korvana::builders {
namespace {

constexpr const char kNomeHomologacao[] =
    "NF-E EMITIDA EM AMBIENTE DE HOMOLOGACAO - SEM VALOR FISCAL";

// The emitter's state: its address's, else the record's `uf`, else "PR".
std::string EstadoEmitente(const Json& company) {
  return text_unless_unset(object_or_empty(company, "address"), "state",
                           text_unless_unset(company, "uf", "PR"));
}

// The recipient's address as handed over: each value when set.
constexpr Campo<nfe::Endereco, std::optional<std::string>> kEnderecoDestinatario[] = {
    {&nfe::Endereco::xLgr, "street"}, {&nfe::Endereco::nro, "number"},
    {&nfe::Endereco::xBairro, "district"}, {&nfe::Endereco::xMun, "city"},
    {&nfe::Endereco::uf, "state"},     {&nfe::Endereco::cep, "zipcode"}};

}  // namespace

std::string modelo(const Json& payload) { return text_or(payload, "model", "65"); }

std::shared_ptr<nfe::NotaFiscal> NFeBuilder::montar_dados_basicos() const {
  const Json& address = object_or_empty(company_, "address");
  nfe::Identificacao ide;
  ide.uf = text_or(address, "state", "PR");
  ide.cMunFG = text_or(address, "ibgeCode", "");
  ide.dhEmi = nfe::Agora(nfe::kFusoBrasilia);
  ide.mod = modelo(payload_);
  ide.tpImp = ide.mod == "65" ? "4" : "1";
  ide.tpNF = (!has_key(payload_, "tipoSaida") || !is_unset(get(payload_, "tipoSaida"))) ? "1" : "0";
  static const Json kConsumidorFinal = {{"isFinalConsumer", true}};
  const Json& customer =
      is_unset(get(payload_, "customer")) ? kConsumidorFinal : get(payload_, "customer");
  ide.tpEmis = std::string(registros::texto(modo_.forma));
  ide.cNF = gerar_cnf_por_uuid(get(payload_, "documentId"));
  if (ide.mod == "65") {
    ide.idDest = 1;
  } else {
    const Json& state = get(object_or_empty(customer, "address"), "state");
    ide.idDest = (is_unset(state) || as_text(state) == ide.uf) ? 1 : 2;
  }
  ide.natOp = text_or(payload_, "naturezaOperacao", "VENDA");
  ide.serie = text_or(payload_, "series", "1");
  ide.nNF = text_or(payload_, "number", "1");
  ide.indFinal = is_unset(get(customer, "isFinalConsumer")) ? 0 : 1;
  ide.indPres = 1;
  ide.finNFe = "1";
  return std::make_shared<nfe::NotaFiscal>(std::move(ide));
}

void NFeBuilder::adicionar_emitente(nfe::NotaFiscal& nota) const {
  const Json& address = object_or_empty(company_, "address");
  nfe::Emitente e;
  std::string uf = EstadoEmitente(company_);
  e.xNome = nfe::Aparar(text_or(company_, "name", ""));
  e.xFant = nfe::Aparar(text_or(company_, "nome_fantasia", ""));
  if (nfe::ContarCaracteres(e.xFant) < 2) e.xFant = nfe::PrimeirosCaracteres(e.xNome, 30);
  e.cnpj = as_text(get(company_, "cnpj"));
  e.ie = as_text(get(company_, "ie"));
  e.crt = text_or(company_, "crt", "1");
  e.endereco.xLgr = text_or(address, "street", "Rua Principal");
  e.endereco.nro = text_or(address, "number", "S/N");
  e.endereco.xBairro = text_or(address, "district", "Centro");
  e.endereco.xMun = text_unless_unset(address, "city", "Curitiba");
  e.endereco.uf = uf;
  e.endereco.cep = text_or(address, "zipcode", "80000000");
  nota.set_emitente(std::move(e));
}

void NFeBuilder::adicionar_destinatario(nfe::NotaFiscal& nota) const {
  const Json& customer = object_or_empty(payload_, "customer");
  std::string name = text_or(customer, "name", "CONSUMIDOR");
  if (ambiente_do_pedido(payload_) == kAmbienteHomologacao) name = kNomeHomologacao;
  const bool nfe55 = modelo(payload_) == "55";

  nota.set_destinatario(nfe::Destinatario{});
  nfe::Destinatario d;
  d.vazio = false;
  d.xNome = name;
  const Json& document = get(customer, "document");
  if (is_unset(document)) {
    if (nfe55) {
      throw std::runtime_error("Destinatário é obrigatório para emissão de NF-e (Modelo 55).");
    }
    d.documento = "00000000000";
    d.cpf = true;
    d.indIEDest = 9;
    nota.set_destinatario(std::move(d));
    return;
  }
  const Json& address = object_or_empty(customer, "address");
  // An NFC-e is an in-person sale, an internal operation: an address in
  // another state cannot stand in it, so the customer is identified without.
  const bool fora_do_estado_nfce =
      !nfe55 && as_text(get(address, "state")) != EstadoEmitente(company_);
  if (!is_unset(get(address, "city")) && !is_unset(get(address, "state")) &&
      !fora_do_estado_nfce) {
    nfe::Endereco a;
    ler_campos(a, address, kEnderecoDestinatario, text_if_set);
    a.cPais = "1058";
    a.xPais = "Brasil";
    d.endereco = std::move(a);
  } else if (nfe55) {
    throw std::runtime_error(
        "O endereço do destinatário é obrigatório para emissão de NF-e (Modelo 55).");
  }  // an NFC-e customer without a full address of the store's state: no enderDest
  d.documento = as_text(document);
  d.cpf = d.documento.size() == 11;
  d.indIEDest = static_cast<int>(int_or(customer, "indIEDest", 9));
  d.ie = text_or(customer, "ie", "");
  nota.set_destinatario(std::move(d));
}

}  // namespace korvana::builders
