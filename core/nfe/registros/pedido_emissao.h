// EmissionRequest: the body of "POST /api/fiscal/emitir" read once into the
// values the document builder uses: the header keys, the customer, the items
// with their taxes, the payments and the transport.
//
// Each value's unset semantics are decided here, as the document has always
// read it: a text falls back to its default when absent (text_or), or when
// unset (text_unless_unset), or is nullopt when unset (text_if_set). Money is
// read by the D rule (money.h) into a Montante, and whole numbers into an
// Inteiro: a value that cannot be read is kept as the message its use throws
// (nfe::Error), so a build fails at the same step, with the same text, as a
// build that reads the body itself.
//
// A plain value; the record owns copies of everything it holds. Reading
// from several threads at once is safe.
#ifndef KORVANA_CORE_NFE_REGISTROS_PEDIDO_EMISSAO_H_
#define KORVANA_CORE_NFE_REGISTROS_PEDIDO_EMISSAO_H_

#include <optional>
#include <string>
#include <vector>

#include "core/config/json.h"
#include "core/nfe/registros/ambiente_pedido.h"
#include "toolkit/decimal.h"

namespace korvana::registros {

// A decimal value of the request: null (absent or null), its value, or the
// message of why it cannot be read.
class Montante {
 public:
  // How the value is read: by D (two places), by D_ate with 4 or 10 places,
  // or exactly as written (Decimal::Parse of its text, no rounding).
  enum class Leitura { kDuasCasas, kQuatroCasas, kDezCasas, kExata };
  static Montante ler(const Json& value, Leitura leitura = Leitura::kDuasCasas);

  bool nulo() const { return nulo_; }
  // The value, 0.00 when null; throws nfe::Error when it cannot be read.
  const nfe::Decimal& valor() const;
  // The value, nothing when null; throws as valor().
  std::optional<nfe::Decimal> se_presente() const;

 private:
  bool nulo_ = true;
  nfe::Decimal valor_ = nfe::Decimal(0).Round(2);
  std::optional<std::string> erro_;
};

// A whole number of the request (int_or): its value (the default when the
// key is absent), or the message "O campo '<key>' não é um número inteiro:
// <value>".
struct Inteiro {
  long long numero = 0;
  std::optional<std::string> erro;
  // The number; throws nfe::Error with `erro` when there is none.
  long long exigir() const;
};

struct EnderecoPedido {
  // street, number, district, city, state, zipcode: each when set.
  std::optional<std::string> logradouro, numero, bairro, municipio, uf, cep;
  std::string uf_texto;  // state as text ("" when absent or null)
};

struct ClientePedido {
  bool consumidor_final = true;          // isFinalConsumer set (true for a sale without customer)
  std::string nome = "CONSUMIDOR";       // name, "CONSUMIDOR" when absent
  std::optional<std::string> nome_dado;  // name as given (absent or null: nothing)
  std::optional<std::string> documento;  // document, when set
  EnderecoPedido endereco;               // address
  Inteiro ind_ie_dest{9, std::nullopt};  // indIEDest, 9 when absent
  std::string ie;                        // ie, "" when absent
};

// The discount and the charges of an item or of the whole sale: discount
// (vDesc), freight (vFrete), insurance (vSeg), otherCharges (vOutro).
struct Encargos {
  Montante desconto, frete, seguro, outras;
  // Whether any of the four is given (not null).
  bool algum() const {
    return !desconto.nulo() || !frete.nulo() || !seguro.nulo() || !outras.nulo();
  }
};

struct ItemPedido {
  Montante quantidade, preco_unitario;  // quantity (4 places), unitPrice (10 places)
  std::string gtin = "SEM GTIN";        // when unset
  std::string descricao = "PRODUTO";    // description, when absent
  std::string ncm = "00000000";         // when absent
  std::string unidade = "UN";           // unit, when absent
  std::string origem = "0";             // origem, when absent
  std::string cst_icms;                 // cstIcms trimmed, "" when unset
  std::string mod_bc_st = "4";          // icmsStModBC, when unset
  // cest, cfop, cClassTrib, cstPis, cstCofins: each when set.
  std::optional<std::string> cest, cfop, c_class_trib, cst_pis, cst_cofins;
  // description, unit, gtin, ncm and cstIcms as given (absent or null:
  // nothing), for the pre-flight checks.
  std::optional<std::string> descricao_dada, unidade_dada, gtin_dado, ncm_dado, cst_icms_dado;
  // The sign (-1, 0, 1) of unitPrice rounded to 10 places and of quantity
  // rounded to 4 (0 when absent); nothing when the value is neither a JSON
  // number nor a text that reads completely as a decimal number.
  std::optional<int> sinal_preco, sinal_quantidade;

  // Whether any of the IBS/CBS values is set.
  bool tem_ibs_cbs = false;
  Montante base_ibs_cbs, valor_ibs, valor_ibs_mun, aliquota_ibs_uf, aliquota_ibs_mun, valor_cbs,
      aliquota_cbs;  // ibsCbsBase ibsValue ibsMunValue ibsUfRate ibsMunRate cbsValue cbsRate
  Montante base_icms, aliquota_icms, valor_icms, reducao_icms;  // icmsBase/Rate/Value/Reduction
  // icmsStMva icmsStReduction icmsStBase icmsStRate icmsStValue icmsCreditRate
  // icmsCreditValue icmsStRetBase icmsStRetRate icmsSubstitutoValue icmsStRetValue
  Montante mva_st, reducao_st, base_st, aliquota_st, valor_st, aliquota_credito_sn,
      valor_credito_sn, base_st_retido, aliquota_st_retido, valor_icms_substituto, valor_st_retido;
  Montante base_pis, aliquota_pis, valor_pis;           // pisBase pisRate pisValue
  Montante base_cofins, aliquota_cofins, valor_cofins;  // cofinsBase cofinsRate cofinsValue

  std::optional<std::string> codigo_produto;  // productCode (cProd), when set
  Encargos encargos;                          // discount freight insurance otherCharges
  // FCP: fcpBase fcpRate fcpValue, fcpStBase fcpStRate fcpStValue and
  // fcpStRetBase fcpStRetRate fcpStRetValue (rates to 4 places).
  Montante base_fcp, aliquota_fcp, valor_fcp, base_fcp_st, aliquota_fcp_st, valor_fcp_st,
      base_fcp_st_retido, aliquota_fcp_st_retido, valor_fcp_st_retido;
  // ICMS relief: icmsReliefValue, icmsReliefReason (motDesICMS, when set) and
  // icmsReliefDeducted ("1" for true or 1, "0" for false or 0, any other
  // value as text; nothing when unset).
  Montante valor_desoneracao;
  std::optional<std::string> motivo_desoneracao, deduz_desoneracao;
  // CST 51 deferral: icmsDeferralRate (4 places), icmsOperationValue,
  // icmsDeferredValue.
  Montante aliquota_diferimento, valor_icms_operacao, valor_icms_diferido;
  // DIFAL: difalBase difalFcpBase difalDestRate difalInterRate difalFcpRate
  // (rates to 4 places) difalValue difalFcpValue.
  Montante base_difal, base_fcp_difal, aliquota_interna_destino, aliquota_interestadual,
      aliquota_fcp_destino, valor_difal, valor_fcp_difal;
};

struct PagamentoPedido {
  std::string forma = "01";         // method, when absent
  Montante valor;                   // value
  std::string integracao = "2";     // integration, when absent
  std::string bandeira = "99";      // brand, when absent
  std::optional<std::string> cnpj;  // when set
  std::string autorizacao;          // auth, "" when absent
  // description (xPag), when set.
  std::optional<std::string> descricao;
  // card.integrationType, card.cnpj, card.brand and card.authorization
  // take the place of integration, cnpj, brand and auth when set.
  bool tem_cartao = false;  // card set
  // card.receiverCnpj (CNPJReceb), card.terminalId (idTermPag): when set.
  std::optional<std::string> cnpj_recebedor, terminal;
};

struct VolumePedido {
  std::optional<std::string> quantidade = "1";  // quantity: "1" when absent, nothing when null
  std::optional<std::string> especie;           // species, when not null
  Montante peso_liquido, peso_bruto;            // netWeight, grossWeight, exact
};

struct TransportadoraPedido {
  std::optional<std::string> nome, ie;                   // name, ie: when not null
  std::string cnpj;                                      // document, "" when absent
  std::optional<std::string> logradouro, uf, municipio;  // address street/state/city, when not null
};

struct TransportePedido {
  Inteiro modalidade{9, std::nullopt};                 // freight.modFrete, 9 when absent
  std::optional<TransportadoraPedido> transportadora;  // freight.carrier, when set
  std::vector<VolumePedido> volumes;                   // freight.volumes
};

// The marketplace or platform a remote sale went through (infIntermed).
struct IntermediarioPedido {
  std::optional<std::string> cnpj, identificador;  // cnpj, identifier: when set
};

struct EmissionRequest {
  std::string modelo = "65";                          // model, when absent
  AmbienteDoPedido ambiente;                          // environment
  bool saida = true;                                  // tipoSaida absent or set
  std::optional<std::string> id_documento;            // documentId, when set
  std::string natureza_operacao = "VENDA";            // naturezaOperacao, when absent
  std::optional<std::string> natureza_operacao_dada;  // as given (absent or null: nothing)
  std::string serie = "1", numero = "1";              // series, number, when absent
  bool tem_cliente = false;                           // customer set
  ClientePedido cliente;
  std::vector<ItemPedido> itens;            // items (none when not a list)
  std::vector<PagamentoPedido> pagamentos;  // payments (none when unset or not a list)
  TransportePedido transporte;

  // What the emission route keys the sale by.
  std::string id_empresa;  // companyId as text, "" when absent or null
  // The key under which the result is stored and acknowledged: documentId as
  // text unless absent or null (an empty text included), else
  // "{companyId}-{series}-{number}", each as text, "" when absent or null.
  std::string id_transacao;
  // The sale's discount and charges (discount, freight.value, insurance,
  // otherCharges), apportioned over the items.
  Encargos encargos;
  Inteiro presenca{1, std::nullopt};                 // presence (indPres), 1 when absent
  std::optional<IntermediarioPedido> intermediario;  // intermediary, when set
};

// The record of an emission body. Never throws: what cannot be read is
// thrown where it is used.
EmissionRequest ler_pedido_emissao(const Json& body);

}  // namespace korvana::registros

#endif  // KORVANA_CORE_NFE_REGISTROS_PEDIDO_EMISSAO_H_
