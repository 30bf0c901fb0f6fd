// The NF-e code sets the agent writes into documents and reads from requests,
// as enums, with their wire values (the text or number SEFAZ and the front end
// use) and the reading of a wire value back.
//
// Constant tables and pure functions: safe from any thread.
#ifndef KORVANA_CORE_NFE_REGISTROS_CODIGOS_H_
#define KORVANA_CORE_NFE_REGISTROS_CODIGOS_H_

#include <optional>
#include <string_view>

namespace korvana::registros {

// tpAmb. Compared as a number: 1 production, 2 homologation.
enum class AmbienteEmissao { kProducao = 1, kHomologacao = 2 };
// tpEmis.
enum class FormaEmissao { kNormal, kContingenciaOfflineNfce };
// mod.
enum class ModeloDocumento { kNFe, kNFCe };
// tpNF.
enum class TipoOperacao { kEntrada, kSaida };
// tpImp.
enum class TipoImpressao { kRetratoNFe, kBobinaNFCe };
// modFrete. Compared as a number.
enum class ModalidadeFrete { kSemFrete = 9 };
// tPag of the default method and of the unpaid remainder.
enum class FormaPagamentoDefault { kDinheiro, kOutro };
// CRT: Simples Nacional, Simples Nacional over its sub-limit, the normal
// regime, MEI.
enum class RegimeTributario { kSimplesNacional, kSimplesExcessoSublimite, kRegimeNormal, kMei };

// The wire value: "1"/"9", "55"/"65", "0"/"1", "1"/"4", "01"/"99", "1" to "4".
std::string_view texto(FormaEmissao v);
std::string_view texto(ModeloDocumento v);
std::string_view texto(TipoOperacao v);
std::string_view texto(TipoImpressao v);
std::string_view texto(FormaPagamentoDefault v);
std::string_view texto(RegimeTributario v);
// The wire number: 1/2, 9.
int numero(AmbienteEmissao v);
int numero(ModalidadeFrete v);

// The member whose wire value is exactly `valor`; nothing for another value.
std::optional<FormaEmissao> ler_forma_emissao(std::string_view valor);
std::optional<ModeloDocumento> ler_modelo(std::string_view valor);
std::optional<TipoOperacao> ler_tipo_operacao(std::string_view valor);
std::optional<TipoImpressao> ler_tipo_impressao(std::string_view valor);
std::optional<FormaPagamentoDefault> ler_forma_pagamento(std::string_view valor);
std::optional<RegimeTributario> ler_regime(std::string_view valor);
std::optional<AmbienteEmissao> ler_ambiente(long long valor);
std::optional<ModalidadeFrete> ler_modalidade_frete(long long valor);

// The environment a request's number stands for: 2 is homologation, every
// other number production.
inline AmbienteEmissao ambiente_de(long long valor) {
  return valor == 2 ? AmbienteEmissao::kHomologacao : AmbienteEmissao::kProducao;
}

// The model label that selects the SEFAZ services: "nfe" for an NF-e, "nfce"
// for an NFC-e (and for a model text that is neither).
std::string_view rotulo(std::optional<ModeloDocumento> modelo);

}  // namespace korvana::registros

#endif  // KORVANA_CORE_NFE_REGISTROS_CODIGOS_H_
