#include "core/nfe/service/validacao.h"

#include <string>
#include <variant>
#include <vector>

#include "core/config/request_values.h"
#include "toolkit/decimal.h"
#include "toolkit/texto_nfe.h"

namespace korvana::service {
namespace {

std::optional<Json> Resultado(const char* cabecalho, const std::vector<std::string>& erros) {
  if (erros.empty()) return std::nullopt;
  std::string message = cabecalho;
  for (const std::string& erro : erros) message += "\n- " + erro;
  return Json{{"status", "error"}, {"message", message}};
}

bool EmpresaAusente(const Json& company) { return !company.is_object() || company.empty(); }

// A price or quantity: the sign (-1, 0, 1) of its value rounded to the
// places the document carries (`casas`), or nothing when it is neither a
// JSON number nor a text that reads completely as a decimal number.
std::optional<int> SinalNumerico(const Json& item, const char* key, int casas) {
  if (!item.is_object() || !item.contains(key)) return 0;
  const Json& v = item[key];
  if (v.is_number_integer()) return v.get<long long>() > 0 ? 1 : (v.get<long long>() < 0 ? -1 : 0);
  if (v.is_number_unsigned()) return v.get<unsigned long long>() > 0 ? 1 : 0;
  const auto sinal = [casas](const nfe::Decimal& d) {
    return (d.scale() > casas ? d.Round(casas) : d).Sign();
  };
  try {
    if (v.is_number_float()) return sinal(nfe::Decimal::FromDouble(v.get<double>()));
    if (!v.is_string()) return std::nullopt;
    return sinal(nfe::Decimal::Parse(v.get_ref<const std::string&>()));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void ValidarItem(const Json& item, size_t n, std::vector<std::string>& erros) {
  std::string nome;
  if (item.is_object() && item.contains("description") && !item["description"].is_null()) {
    nome = nfe::Aparar(as_text(item["description"]));
  } else {
    nome = "Item " + std::to_string(n);
  }
  const std::string ncm = nfe::Aparar(text_unless_null(item, "ncm"));
  if (nfe::ContarCaracteres(ncm) < 2)
    erros.push_back("O produto '" + nome + "' está sem o NCM ou é inválido.");

  const std::string mal_formatado =
      "O produto '" + nome + "' possui valores numéricos mal formatados.";
  const std::optional<int> preco = SinalNumerico(item, "unitPrice", 10);
  if (!preco) {
    erros.push_back(mal_formatado);
    return;
  }
  if (*preco <= 0) erros.push_back("O produto '" + nome + "' não pode ter preço zero.");
  const std::optional<int> quantidade = SinalNumerico(item, "quantity", 4);
  if (!quantidade) {
    erros.push_back(mal_formatado);
  } else if (*quantidade <= 0) {
    erros.push_back("O produto '" + nome + "' está com quantidade zerada.");
  }
}

// The text of obj[key] as the document will carry it (schema-safe), or
// nothing when the key is absent or null.
std::optional<std::string> TextoNoDocumento(const Json& obj, const char* key,
                                            const char* caminho) {
  if (!obj.is_object() || !obj.contains(key) || obj[key].is_null()) return std::nullopt;
  return nfe::TextoSeguroCampo(caminho, as_text(obj[key]));
}

// A text that is given but too short for its element once made schema-safe.
bool CurtoDemais(const std::optional<std::string>& texto, const char* caminho) {
  if (!texto) return false;
  const nfe::LimiteTexto* l = nfe::LimiteDoCampo(caminho);
  return nfe::ContarCaracteres(*texto) < static_cast<size_t>(l ? l->minimo : 1);
}

bool Informado(const Json& item, const char* key) {
  return item.is_object() && item.contains(key) && !item[key].is_null();
}

// The values an item's ICMS code needs beyond the request's basic fields.
void ValidarTributos(const Json& company, const Json& item, const std::string& nome,
                     std::vector<std::string>& erros) {
  std::string codigo = nfe::Aparar(text_unless_null(item, "cstIcms"));
  const bool simples = text_unless_null(company, "crt", "1") == "1";
  if (!simples && codigo.size() == 3) codigo = codigo.substr(1);
  const bool st = simples ? (codigo == "201" || codigo == "202" || codigo == "203")
                          : (codigo == "10" || codigo == "30" || codigo == "70");
  std::vector<const char*> faltam;
  if (st) {
    for (const char* k : {"icmsStBase", "icmsStRate", "icmsStValue"}) {
      if (!Informado(item, k)) faltam.push_back(k);
    }
  }
  if (simples && codigo == "201") {
    for (const char* k : {"icmsCreditRate", "icmsCreditValue"}) {
      if (!Informado(item, k)) faltam.push_back(k);
    }
  }
  const bool retido = simples ? codigo == "500" : codigo == "60";
  if (retido && (Informado(item, "icmsStRetBase") || Informado(item, "icmsStRetRate") ||
                 Informado(item, "icmsStRetValue"))) {
    for (const char* k : {"icmsStRetBase", "icmsStRetRate", "icmsStRetValue"}) {
      if (!Informado(item, k)) faltam.push_back(k);
    }
  }
  for (const char* k : faltam) {
    erros.push_back("O produto '" + nome + "' (" + (simples ? "CSOSN " : "CST ") + codigo +
                    ") está sem o valor '" + k + "' da substituição tributária.");
  }
  bool ibs_cbs = false;
  for (const char* k : {"ibsValue", "cbsValue", "ibsUfRate", "ibsMunRate", "cbsRate",
                        "ibsMunValue", "ibsCbsBase"}) {
    ibs_cbs = ibs_cbs || !is_unset_at(item, k);
  }
  if (ibs_cbs && is_unset_at(item, "cClassTrib")) {
    erros.push_back("O produto '" + nome +
                    "' informa valores de IBS/CBS sem o 'cClassTrib' que os leva ao documento.");
  }
}

// Texts the document requires that would end empty (or too short) once the
// characters the schema refuses are removed.
void ValidarTextos(const Json& company, const Json& request, std::vector<std::string>& erros) {
  auto checar = [&](const Json& obj, const char* key, const char* caminho, const std::string& o) {
    if (CurtoDemais(TextoNoDocumento(obj, key, caminho), caminho)) {
      erros.push_back("O texto d" + o + " ficou vazio ou curto demais depois de removidos os caracteres que "
                          "a SEFAZ não aceita.");
    }
  };
  checar(company, "name", "emit/xNome", "a razão social da loja");
  checar(request, "naturezaOperacao", "ide/natOp", "a natureza da operação");
  if (request.is_object() && request.contains("customer") && !is_unset_at(request, "customer") &&
      !is_unset_at(request["customer"], "document")) {
    checar(request["customer"], "name", "dest/xNome", "o nome do cliente");
  }
  if (!request.is_object() || !request.contains("items") || !request["items"].is_array()) return;
  size_t n = 0;
  for (const Json& item : request["items"]) {
    const std::string onde = "do produto " + std::to_string(++n);
    checar(item, "description", "det/prod/xProd", "a descrição " + onde);
    checar(item, "unit", "det/prod/uCom", "a unidade " + onde);
    checar(item, "gtin", "det/prod/cProd", "o código " + onde);
  }
}

// The technical responsible is written whole or not at all: a CNPJ with a
// contact name, an e-mail and a telephone of digits.
void ValidarResponsavelTecnico(const Json& company, std::vector<std::string>& erros) {
  if (!company.is_object() || is_unset_at(company, "developer")) return;
  const Json& dev = company["developer"];
  if (is_unset_at(dev, "cnpj")) return;  // no block is written
  std::vector<std::string> faltam;
  if (CurtoDemais(TextoNoDocumento(dev, "contato", "infRespTec/xContato").value_or(""),
                  "infRespTec/xContato")) {
    faltam.push_back("contato");
  }
  const std::string email = TextoNoDocumento(dev, "email", "infRespTec/email").value_or("");
  if (CurtoDemais(email, "infRespTec/email") || email.find('@') == std::string::npos) {
    faltam.push_back("e-mail");
  }
  const std::string fone = nfe::Aparar(text_unless_null(dev, "fone"));
  bool fone_ok = fone.size() >= 6 && fone.size() <= 14;
  for (const char c : fone) fone_ok = fone_ok && c >= '0' && c <= '9';
  if (!fone_ok) faltam.push_back("telefone (6 a 14 dígitos)");
  if (faltam.empty()) return;
  std::string lista;
  for (const std::string& f : faltam) lista += (lista.empty() ? "" : ", ") + f;
  erros.push_back("Os dados do responsável técnico estão incompletos: falta " + lista +
                  " (informe todos ou nenhum).");
}

bool DoisDigitos(const std::string& text) {
  return text.size() == 2 && text[0] >= '0' && text[0] <= '9' && text[1] >= '0' && text[1] <= '9';
}

}  // namespace

std::optional<Json> validar_dados_emissao(const Json& company, const Json& request) {
  std::vector<std::string> erros;
  const registros::CompanyRecord empresa = registros::ler_empresa(company);
  if (!empresa.informada) {
    erros.push_back("Dados da empresa não informados.");
  } else {
    if (!empresa.cnpj) erros.push_back("O CNPJ da loja é obrigatório.");
    if (!empresa.ie) erros.push_back("A Inscrição Estadual (IE) da loja é obrigatória.");
    if (!empresa.credenciais.certificado_base64) {
      erros.push_back("O Certificado Digital não foi enviado.");
    }
    if (!empresa.credenciais.senha) {
      erros.push_back("A senha do Certificado Digital é obrigatória.");
    }
  }

  const std::string modelo = text_or(request, "model", "65");
  if (modelo != "55" && modelo != "65") {
    erros.push_back("O modelo da nota precisa ser 55 (NF-e) ou 65 (NFC-e).");
  }
  if (modelo == "55") {
    const Json vazio = Json::object();
    const Json& cliente = is_unset_at(request, "customer") ? vazio : request["customer"];
    if (is_unset_at(cliente, "document")) {
      erros.push_back("Para NF-e (Modelo 55), o CPF ou CNPJ do cliente é obrigatório.");
    }
  }

  const bool tem_itens = request.is_object() && request.contains("items") &&
                         request["items"].is_array() && !request["items"].empty();
  if (!tem_itens) {
    erros.push_back("A nota precisa ter pelo menos um produto.");
  } else {
    size_t n = 0;
    for (const Json& item : request["items"]) {
      ValidarItem(item, ++n, erros);
      std::string nome = "Item " + std::to_string(n);
      if (item.is_object() && item.contains("description") && !item["description"].is_null()) {
        nome = nfe::Aparar(as_text(item["description"]));
      }
      ValidarTributos(EmpresaAusente(company) ? Json::object() : company, item, nome, erros);
    }
  }
  ValidarTextos(EmpresaAusente(company) ? Json::object() : company, request, erros);
  if (!EmpresaAusente(company)) ValidarResponsavelTecnico(company, erros);
  return Resultado("Verifique os seguintes dados antes de emitir:", erros);
}

std::optional<registros::FiscalResult> validar_dados_evento(
    const registros::CompanyRecord& company, const registros::PedidoEvento& pedido) {
  std::vector<std::string> erros;
  if (!company.informada) {
    erros.push_back("Dados da empresa não informados.");
  } else {
    if (!company.cnpj) erros.push_back("O CNPJ da loja é obrigatório para eventos.");
    if (!company.uf) erros.push_back("A UF (Estado) da loja é obrigatória.");
    if (!company.credenciais.certificado_base64 || !company.credenciais.senha) {
      erros.push_back("Certificado Digital e senha são obrigatórios.");
    }
  }
  const auto justificativa_curta = [](const std::string& texto) {
    return nfe::ContarCaracteres(nfe::Aparar(texto)) < 15;
  };
  const auto checar_chave = [&](const std::string& valor) {
    const std::string chave = nfe::Aparar(valor);
    bool valida = chave.size() == 44;
    for (const char c : chave) valida = valida && c >= '0' && c <= '9';
    if (!valida) {
      erros.push_back(
          "A chave de acesso informada é inválida (deve conter exatamente 44 números). "
          "Informado: '" +
          chave + "'");
    }
  };
  if (const auto* p = std::get_if<registros::PedidoCancelamento>(&pedido)) {
    checar_chave(p->chave);
    if (nfe::Aparar(p->protocolo).empty()) {
      erros.push_back("O número do protocolo de autorização é obrigatório para cancelar a nota.");
    }
    if (justificativa_curta(p->justificativa)) {
      erros.push_back(
          "A SEFAZ exige que a justificativa de cancelamento tenha no mínimo 15 caracteres.");
    }
  } else if (const auto* p = std::get_if<registros::PedidoCartaCorrecao>(&pedido)) {
    checar_chave(p->chave);
    if (justificativa_curta(p->correcao)) {
      erros.push_back(
          "A SEFAZ exige que o texto da Carta de Correção tenha no mínimo 15 caracteres.");
    }
  } else if (const auto* p = std::get_if<registros::PedidoInutilizacao>(&pedido)) {
    if (justificativa_curta(p->justificativa)) {
      erros.push_back(
          "A SEFAZ exige que a justificativa de inutilização tenha no mínimo 15 caracteres.");
    }
    if (p->numero_inicial <= 0 || p->numero_final <= 0) {
      erros.push_back("O número inicial e final da inutilização devem ser maiores que zero.");
    }
    if (p->numero_final < p->numero_inicial) {
      erros.push_back("O número final da inutilização não pode ser menor que o número inicial.");
    }
    if (!DoisDigitos(p->ano)) {
      erros.push_back("O ano para inutilização deve conter exatamente 2 dígitos (ex: 23, 24).");
    }
  }
  if (auto r = Resultado("Verifique os seguintes dados antes de enviar o evento:", erros))
    return registros::recusa(r->value("message", ""));
  return std::nullopt;
}

std::optional<Json> validar_dados_emissao(const std::shared_ptr<const Json>& company,
                                          const Json& request) {
  return validar_dados_emissao(company ? *company : Json(), request);
}

}  // namespace korvana::service
