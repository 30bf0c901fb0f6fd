/*
 * Converts between enum members and their wire values. Each text code set has one constexpr table,
 * which texto searches by member and the matching ler_ function by value, so both directions agree
 * and a new code needs one row. Environment and freight mode are numbers carried by the
 * enumerators themselves and need no table.
 */
#include "core/nfe/registros/codigos.h"

#include <utility>

namespace korvana::registros {
namespace {

// The view returned points at a string literal, so it stays valid for the whole program. A member
// without a row gives an empty view.
template <class E, size_t N>
std::string_view texto_de(const std::pair<E, std::string_view> (&tabela)[N], E v) {
  for (const auto& [membro, valor] : tabela)
    if (membro == v) return valor;
  return {};
}

// The comparison is exact, with no trimming or padding: "65" gives kNFCe, while "065" or " 65"
// gives nullopt.
template <class E, size_t N>
std::optional<E> membro_de(const std::pair<E, std::string_view> (&tabela)[N], std::string_view v) {
  for (const auto& [membro, valor] : tabela)
    if (valor == v) return membro;
  return std::nullopt;
}

constexpr std::pair<FormaEmissao, std::string_view> kFormas[] = {
    {FormaEmissao::kNormal, "1"}, {FormaEmissao::kContingenciaOfflineNfce, "9"}};
constexpr std::pair<ModeloDocumento, std::string_view> kModelos[] = {
    {ModeloDocumento::kNFe, "55"}, {ModeloDocumento::kNFCe, "65"}};
constexpr std::pair<TipoOperacao, std::string_view> kOperacoes[] = {
    {TipoOperacao::kEntrada, "0"}, {TipoOperacao::kSaida, "1"}};
constexpr std::pair<TipoImpressao, std::string_view> kImpressoes[] = {
    {TipoImpressao::kRetratoNFe, "1"}, {TipoImpressao::kBobinaNFCe, "4"}};
constexpr std::pair<FormaPagamentoDefault, std::string_view> kPagamentos[] = {
    {FormaPagamentoDefault::kDinheiro, "01"}, {FormaPagamentoDefault::kOutro, "99"}};
constexpr std::pair<RegimeTributario, std::string_view> kRegimes[] = {
    {RegimeTributario::kSimplesNacional, "1"},
    {RegimeTributario::kSimplesExcessoSublimite, "2"},
    {RegimeTributario::kRegimeNormal, "3"},
    {RegimeTributario::kMei, "4"}};

}  // namespace

std::string_view texto(FormaEmissao v) { return texto_de(kFormas, v); }
std::string_view texto(ModeloDocumento v) { return texto_de(kModelos, v); }
std::string_view texto(TipoOperacao v) { return texto_de(kOperacoes, v); }
std::string_view texto(TipoImpressao v) { return texto_de(kImpressoes, v); }
std::string_view texto(FormaPagamentoDefault v) { return texto_de(kPagamentos, v); }
std::string_view texto(RegimeTributario v) { return texto_de(kRegimes, v); }
// The enumerators' values are the wire numbers, so renumbering them in the header changes what is
// written.
int numero(AmbienteEmissao v) { return static_cast<int>(v); }
int numero(ModalidadeFrete v) { return static_cast<int>(v); }

std::optional<FormaEmissao> ler_forma_emissao(std::string_view v) { return membro_de(kFormas, v); }
std::optional<ModeloDocumento> ler_modelo(std::string_view v) { return membro_de(kModelos, v); }
std::optional<TipoOperacao> ler_tipo_operacao(std::string_view v) {
  return membro_de(kOperacoes, v);
}
std::optional<TipoImpressao> ler_tipo_impressao(std::string_view v) {
  return membro_de(kImpressoes, v);
}
std::optional<FormaPagamentoDefault> ler_forma_pagamento(std::string_view v) {
  return membro_de(kPagamentos, v);
}
std::optional<RegimeTributario> ler_regime(std::string_view v) { return membro_de(kRegimes, v); }

// Stricter than ambiente_de: 3 gives nullopt here, where ambiente_de gives production.
std::optional<AmbienteEmissao> ler_ambiente(long long v) {
  if (v == 1) return AmbienteEmissao::kProducao;
  if (v == 2) return AmbienteEmissao::kHomologacao;
  return std::nullopt;
}

// The enum has the single mode 9, so 0 or 1 gives nullopt.
std::optional<ModalidadeFrete> ler_modalidade_frete(long long v) {
  if (v == 9) return ModalidadeFrete::kSemFrete;
  return std::nullopt;
}

// An empty optional never equals kNFe, so a model that was not recognised ends up as "nfce"
// without a test of its own.
std::string_view rotulo(std::optional<ModeloDocumento> modelo) {
  return modelo == ModeloDocumento::kNFe ? "nfe" : "nfce";
}

}  // namespace korvana::registros
