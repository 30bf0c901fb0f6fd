// The first three build steps: the identification block, the emitter and
// the recipient; and the intermediary step, which the identification's
// presence decides (run after the payments, where infIntermed stands).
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
std::string estado_emitente(const registros::CompanyRecord& company) {
  return company.uf.value_or("PR");
}

}  // namespace

std::shared_ptr<nfe::NotaFiscal> NFeBuilder::montar_dados_basicos() const {
  const registros::EnderecoEmpresa& address = company_.endereco;
  nfe::Identificacao ide;
  ide.uf = address.uf.value_or("PR");
  ide.cMunFG = address.codigo_ibge.value_or("");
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
  // An NFC-e is always a sale to the final consumer; so is an NF-e to a
  // recipient who is not an ICMS taxpayer (indIEDest 9).
  const bool nao_contribuinte = !cliente.ind_ie_dest.erro && cliente.ind_ie_dest.numero == 9;
  ide.indFinal = (ide.mod == "65" || cliente.consumidor_final || nao_contribuinte) ? 1 : 0;
  ide.indPres = static_cast<int>(pedido_.presenca.exigir());
  // A remote sale (internet, telephone, home delivery, other) says whether
  // it went through an intermediary's platform.
  if (presenca_com_intermediador(ide.indPres)) ide.indIntermed = pedido_.intermediario ? 1 : 0;
  ide.finNFe = "1";
  return std::make_shared<nfe::NotaFiscal>(std::move(ide));
}

void NFeBuilder::adicionar_emitente(nfe::NotaFiscal& nota) const {
  const registros::EnderecoEmpresa& address = company_.endereco;
  nfe::Emitente e;
  std::string uf = estado_emitente(company_);
  e.xNome = nfe::Aparar(company_.nome);
  e.xFant = nfe::Aparar(company_.nome_fantasia);
  if (nfe::ContarCaracteres(e.xFant) < 2) e.xFant = nfe::PrimeirosCaracteres(e.xNome, 30);
  e.cnpj = company_.cnpj_texto;
  e.ie = company_.ie.value_or("");
  e.crt = company_.crt_texto;
  e.endereco.xLgr = address.logradouro.value_or("Rua Principal");
  e.endereco.nro = address.numero.value_or("S/N");
  e.endereco.xBairro = address.bairro.value_or("Centro");
  e.endereco.xMun = address.municipio.value_or("Curitiba");
  e.endereco.uf = uf;
  e.endereco.cep = address.cep.value_or("80000000");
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
    // cMun: looked up from xMun and uf when written.
    d.endereco = nfe::Endereco{.xLgr = endereco.logradouro, .nro = endereco.numero,
                               .xBairro = endereco.bairro, .cMun = std::nullopt,
                               .xMun = endereco.municipio, .uf = endereco.uf, .cep = endereco.cep,
                               .cPais = "1058", .xPais = "Brasil"};
  } else if (nfe55) {
    throw std::runtime_error(
        "O endereço do destinatário é obrigatório para emissão de NF-e (Modelo 55).");
  }  // an NFC-e customer without a full address of the store's state: no enderDest
  d.documento = *cliente.documento;
  d.cpf = d.documento.size() == 11;
  d.indIEDest = static_cast<int>(cliente.ind_ie_dest.exigir());
  d.ie = cliente.ie;
  if (!nfe55) {
    // The NFC-e's recipient is never an ICMS taxpayer and carries no IE.
    d.indIEDest = 9;
    d.ie.clear();
  }
  nota.set_destinatario(std::move(d));
}

void NFeBuilder::adicionar_intermediador(nfe::NotaFiscal& nota) const {
  if (!pedido_.intermediario || !presenca_com_intermediador(nota.ide().indPres)) return;
  const registros::IntermediarioPedido& i = *pedido_.intermediario;
  nota.set_intermediador(
      nfe::Intermediador{i.cnpj.value_or(""), nfe::Aparar(i.identificador.value_or(""))});
}

bool presenca_com_intermediador(int ind_pres) {
  return ind_pres == 2 || ind_pres == 3 || ind_pres == 4 || ind_pres == 9;
}

}  // namespace korvana::builders
