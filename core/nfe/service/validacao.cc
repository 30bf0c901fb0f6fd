#include "core/nfe/service/validacao.h"

#include <initializer_list>
#include <string>
#include <variant>
#include <vector>

#include "core/config/request_values.h"
#include "core/nfe/service/validacao_grupos_icms.h"
#include "toolkit/data_hora.h"
#include "toolkit/decimal.h"
#include "toolkit/texto_nfe.h"

namespace korvana::service {
namespace {

std::optional<Json> resultado(const char* cabecalho, const std::vector<std::string>& erros) {
  if (erros.empty()) return std::nullopt;
  std::string message = cabecalho;
  for (const std::string& erro : erros) message += "\n- " + erro;
  return Json{{"status", "error"}, {"message", message}};
}

bool empresa_ausente(const Json& company) { return !company.is_object() || company.empty(); }

// An item's name in the messages: its description, else "Item <n>".
std::string nome_do_item(const registros::ItemPedido& item, size_t n) {
  return item.descricao_dada ? nfe::Aparar(*item.descricao_dada) : "Item " + std::to_string(n);
}

void validar_item(const registros::ItemPedido& item, size_t n, std::vector<std::string>& erros) {
  const std::string nome = nome_do_item(item, n);
  const std::string ncm = nfe::Aparar(item.ncm_dado.value_or(""));
  if (nfe::ContarCaracteres(ncm) < 2)
    erros.push_back("O produto '" + nome + "' está sem o NCM ou é inválido.");

  const std::string mal_formatado =
      "O produto '" + nome + "' possui valores numéricos mal formatados.";
  const std::optional<int> preco = item.sinal_preco;
  if (!preco) {
    erros.push_back(mal_formatado);
    return;
  }
  if (*preco <= 0) erros.push_back("O produto '" + nome + "' não pode ter preço zero.");
  const std::optional<int> quantidade = item.sinal_quantidade;
  if (!quantidade) {
    erros.push_back(mal_formatado);
  } else if (*quantidade <= 0) {
    erros.push_back("O produto '" + nome + "' está com quantidade zerada.");
  }
}

// obj[key] as text, nothing when the key is absent or null.
std::optional<std::string> texto_dado(const Json& obj, const char* key) {
  if (!obj.is_object() || !obj.contains(key) || obj[key].is_null()) return std::nullopt;
  return as_text(obj[key]);
}

// A text that is given but too short for its element once made schema-safe.
bool curto_demais(const std::optional<std::string>& texto, const char* caminho) {
  if (!texto) return false;
  const nfe::LimiteTexto* l = nfe::LimiteDoCampo(caminho);
  return nfe::ContarCaracteres(*texto) < static_cast<size_t>(l ? l->minimo : 1);
}

// A text as given (absent or null: nothing) as the document will carry it
// (schema-safe).
std::optional<std::string> texto_no_documento(const std::optional<std::string>& dado,
                                            const char* caminho) {
  if (!dado) return std::nullopt;
  return nfe::TextoSeguroCampo(caminho, *dado);
}

// The values an item's ICMS code needs beyond the request's basic fields.
void validar_tributos(const Json& company, const registros::ItemPedido& item,
                     const std::string& nome, std::vector<std::string>& erros) {
  using registros::ItemPedido;
  using registros::Montante;
  struct Valor {
    Montante ItemPedido::*membro;
    const char* chave;
  };
  const auto faltando = [&item](std::initializer_list<Valor> valores,
                                std::vector<const char*>& faltam) {
    for (const Valor& v : valores) {
      if ((item.*v.membro).nulo()) faltam.push_back(v.chave);
    }
  };
  std::string codigo = nfe::Aparar(item.cst_icms_dado.value_or(""));
  const bool simples = text_unless_null(company, "crt", "1") == "1";
  if (!simples && codigo.size() == 3) codigo = codigo.substr(1);
  const bool st = simples ? (codigo == "201" || codigo == "202" || codigo == "203")
                          : (codigo == "10" || codigo == "30" || codigo == "70");
  std::vector<const char*> faltam;
  if (st) {
    faltando({{&ItemPedido::base_st, "icmsStBase"},
              {&ItemPedido::aliquota_st, "icmsStRate"},
              {&ItemPedido::valor_st, "icmsStValue"}},
             faltam);
  }
  if (simples && codigo == "201") {
    faltando({{&ItemPedido::aliquota_credito_sn, "icmsCreditRate"},
              {&ItemPedido::valor_credito_sn, "icmsCreditValue"}},
             faltam);
  }
  const bool retido = simples ? codigo == "500" : codigo == "60";
  if (retido && (!item.base_st_retido.nulo() || !item.aliquota_st_retido.nulo() ||
                 !item.valor_st_retido.nulo())) {
    faltando({{&ItemPedido::base_st_retido, "icmsStRetBase"},
              {&ItemPedido::aliquota_st_retido, "icmsStRetRate"},
              {&ItemPedido::valor_st_retido, "icmsStRetValue"}},
             faltam);
  }
  for (const char* k : faltam) {
    erros.push_back("O produto '" + nome + "' (" + (simples ? "CSOSN " : "CST ") + codigo +
                    ") está sem o valor '" + k + "' da substituição tributária.");
  }
}

// Texts the document requires that would end empty (or too short) once the
// characters the schema refuses are removed.
void validar_textos(const Json& company, const registros::EmissionRequest& pedido,
                   std::vector<std::string>& erros) {
  auto checar = [&](const std::optional<std::string>& dado, const char* caminho,
                    const std::string& o) {
    if (curto_demais(texto_no_documento(dado, caminho), caminho)) {
      erros.push_back("O texto d" + o + " ficou vazio ou curto demais depois de removidos os caracteres que "
                          "a SEFAZ não aceita.");
    }
  };
  checar(texto_dado(company, "name"), "emit/xNome", "a razão social da loja");
  checar(pedido.natureza_operacao_dada, "ide/natOp", "a natureza da operação");
  if (pedido.tem_cliente && pedido.cliente.documento) {
    checar(pedido.cliente.nome_dado, "dest/xNome", "o nome do cliente");
  }
  size_t n = 0;
  for (const registros::ItemPedido& item : pedido.itens) {
    const std::string onde = "do produto " + std::to_string(++n);
    checar(item.descricao_dada, "det/prod/xProd", "a descrição " + onde);
    checar(item.unidade_dada, "det/prod/uCom", "a unidade " + onde);
    checar(item.gtin_dado, "det/prod/cProd", "o código " + onde);
  }
}

// The technical responsible is written whole or not at all: a CNPJ with a
// contact name, an e-mail and a telephone of digits.
void validar_responsavel_tecnico(const Json& company, std::vector<std::string>& erros) {
  if (!company.is_object() || is_unset_at(company, "developer")) return;
  const Json& dev = company["developer"];
  if (is_unset_at(dev, "cnpj")) return;  // no block is written
  std::vector<std::string> faltam;
  if (curto_demais(texto_no_documento(texto_dado(dev, "contato"), "infRespTec/xContato").value_or(""),
                  "infRespTec/xContato")) {
    faltam.push_back("contato");
  }
  const std::string email =
      texto_no_documento(texto_dado(dev, "email"), "infRespTec/email").value_or("");
  if (curto_demais(email, "infRespTec/email") || email.find('@') == std::string::npos) {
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

bool dois_digitos(const std::string& text) {
  return text.size() == 2 && text[0] >= '0' && text[0] <= '9' && text[1] >= '0' && text[1] <= '9';
}

}  // namespace

std::optional<Json> validar_dados_emissao(const Json& company,
                                          const registros::EmissionRequest& pedido) {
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

  const std::string& modelo = pedido.modelo;
  if (modelo != "55" && modelo != "65") {
    erros.push_back("O modelo da nota precisa ser 55 (NF-e) ou 65 (NFC-e).");
  }
  if (modelo == "55") {
    if (!pedido.cliente.documento) {
      erros.push_back("Para NF-e (Modelo 55), o CPF ou CNPJ do cliente é obrigatório.");
    }
  }

  const int ano = nfe::Agora(nfe::kFusoBrasilia).ano;  // of the document's dhEmi
  if (pedido.itens.empty()) {
    erros.push_back("A nota precisa ter pelo menos um produto.");
  } else {
    size_t n = 0;
    for (const registros::ItemPedido& item : pedido.itens) {
      validar_item(item, ++n, erros);
      validar_tributos(empresa_ausente(company) ? Json::object() : company, item, nome_do_item(item, n),
                      erros);
      validar_grupos_icms(empresa_ausente(company) ? Json::object() : company, pedido, item,
                         nome_do_item(item, n), ano, erros);
    }
  }
  validar_textos(empresa_ausente(company) ? Json::object() : company, pedido, erros);
  if (!empresa_ausente(company)) validar_responsavel_tecnico(company, erros);
  return resultado("Verifique os seguintes dados antes de emitir:", erros);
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
    if (!dois_digitos(p->ano)) {
      erros.push_back("O ano para inutilização deve conter exatamente 2 dígitos (ex: 23, 24).");
    }
  }
  if (auto r = resultado("Verifique os seguintes dados antes de enviar o evento:", erros))
    return registros::recusa(r->value("message", ""));
  return std::nullopt;
}

std::optional<Json> validar_dados_emissao(const std::shared_ptr<const Json>& company,
                                          const registros::EmissionRequest& pedido) {
  return validar_dados_emissao(company ? *company : Json(), pedido);
}

}  // namespace korvana::service
