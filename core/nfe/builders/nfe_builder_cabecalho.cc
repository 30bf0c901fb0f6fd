// The first three build steps: the identification block, the emitter and
// the recipient.
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/config/request_values.h"
#include "core/nfe/builders/cnf.h"
#include "core/nfe/builders/nfe_builder.h"
#include "toolkit/data_hora.h"
#include "toolkit/texto_nfe.h"

namespace korvana::builders {
namespace {

constexpr const char kNomeHomologacao[] =
    "NF-E EMITIDA EM AMBIENTE DE HOMOLOGACAO - SEM VALOR FISCAL";

// The emitter's state: its address's, else the record's `uf`, else "PR".
std::string estado_emitente(const Json& company) {
  return text_unless_unset(object_or_empty(company, "address"), "state",
                           text_unless_unset(company, "uf", "PR"));
}

}  // namespace

std::shared_ptr<nfe::NotaFiscal> NFeBuilder::montar_dados_basicos() const {
  const Json& address = object_or_empty(company_, "address");
  nfe::Identificacao ide;
  ide.uf = text_or(address, "state", "PR");
  ide.cMunFG = text_or(address, "ibgeCode", "");
  ide.dhEmi = emissao_.value_or(nfe::Agora(nfe::kFusoBrasilia));
  ide.mod = pedido_.modelo;
  ide.tpImp = ide.mod == "65" ? "4" : "1";
  ide.tpNF = std::string(registros::texto(pedido_.saida ? registros::TipoOperacao::kSaida
                                                        : registros::TipoOperacao::kEntrada));
  const registros::ClientePedido& cliente = pedido_.cliente;
  ide.tpEmis = std::string(registros::texto(modo_.forma));
  ide.cNF = gerar_cnf_por_uuid(pedido_.id_documento);
  if (ide.mod == "65") {
    ide.idDest = 1;
  } else {
    const registros::EnderecoPedido& endereco = cliente.endereco;
    ide.idDest = (!endereco.uf || endereco.uf_texto == ide.uf) ? 1 : 2;
  }
  ide.natOp = pedido_.natureza_operacao;
  ide.serie = pedido_.serie;
  ide.nNF = pedido_.numero;
  ide.indFinal = cliente.consumidor_final ? 1 : 0;
  ide.indPres = 1;
  ide.finNFe = "1";
  return std::make_shared<nfe::NotaFiscal>(std::move(ide));
}

void NFeBuilder::adicionar_emitente(nfe::NotaFiscal& nota) const {
  const Json& address = object_or_empty(company_, "address");
  nfe::Emitente e;
  std::string uf = estado_emitente(company_);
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
  const registros::ClientePedido& cliente = pedido_.cliente;
  std::string name = cliente.nome;
  if (pedido_.ambiente.ambiente() == registros::AmbienteEmissao::kHomologacao)
    name = kNomeHomologacao;
  const bool nfe55 = pedido_.modelo == registros::texto(registros::ModeloDocumento::kNFe);

  nota.set_destinatario(nfe::Destinatario{});
  nfe::Destinatario d;
  d.vazio = false;
  d.xNome = name;
  if (!cliente.documento) {
    if (nfe55) {
      throw std::runtime_error("Destinatário é obrigatório para emissão de NF-e (Modelo 55).");
    }
    d.documento = "00000000000";
    d.cpf = true;
    d.indIEDest = 9;
    nota.set_destinatario(std::move(d));
    return;
  }
  const registros::EnderecoPedido& endereco = cliente.endereco;
  // An NFC-e is an in-person sale, an internal operation: an address in
  // another state cannot stand in it, so the customer is identified without.
  const bool fora_do_estado_nfce = !nfe55 && endereco.uf_texto != estado_emitente(company_);
  if (endereco.municipio && endereco.uf && !fora_do_estado_nfce) {
    nfe::Endereco a;
    a.xLgr = endereco.logradouro;
    a.nro = endereco.numero;
    a.xBairro = endereco.bairro;
    a.xMun = endereco.municipio;
    a.uf = endereco.uf;
    a.cep = endereco.cep;
    a.cPais = "1058";
    a.xPais = "Brasil";
    d.endereco = std::move(a);
  } else if (nfe55) {
    throw std::runtime_error(
        "O endereço do destinatário é obrigatório para emissão de NF-e (Modelo 55).");
  }  // an NFC-e customer without a full address of the store's state: no enderDest
  d.documento = *cliente.documento;
  d.cpf = d.documento.size() == 11;
  d.indIEDest = static_cast<int>(cliente.ind_ie_dest.exigir());
  d.ie = cliente.ie;
  nota.set_destinatario(std::move(d));
}

}  // namespace korvana::builders
