/*
 * Screens emission and event requests and turns the faults found into one refusal message. Each
 * entry point keeps a local list of errors, which the helpers append to in call order; an empty
 * list gives nullopt, so the operation may go on. An emission goes through the company's fields,
 * the model, each item, then charges, sale, texts and technical responsible. An event goes through
 * the company's fields and then the checks of the alternative its variant holds. Most faults don't
 * stop the later checks, so the user sees several at once.
 */
#include "core/nfe/service/validacao.h"

#include <algorithm>
#include <exception>
#include <initializer_list>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/config/request_values.h"
#include "core/nfe/builders/nfe_builder.h"
#include "core/nfe/builders/rateio.h"
#include "core/nfe/eventos/evento_builder.h"
#include "core/nfe/service/validacao_grupos_icms.h"
#include "toolkit/data_hora.h"
#include "toolkit/decimal.h"
#include "toolkit/texto_nfe.h"

namespace korvana::service {
namespace {

// Two errors give the heading followed by two lines starting with "- ". Callers treat nullopt as a
// passed validation, so the list must be complete before this is called.
std::optional<Json> resultado(const char* cabecalho, const std::vector<std::string>& erros) {
  if (erros.empty()) return std::nullopt;
  std::string message = cabecalho;
  for (const std::string& erro : erros) message += "\n- " + erro;
  return Json{{"status", "error"}, {"message", message}};
}

// An item's name in the messages: its description, else "Item <n>".
std::string nome_do_item(const registros::ItemPedido& item, size_t n) {
  return item.descricao_dada ? nfe::Aparar(*item.descricao_dada) : "Item " + std::to_string(n);
}

// Works on the signs already worked out for price and quantity: nullopt means the value could not
// be read, zero or less that it is not positive. Here n is the item's position counted from 1.
void validar_item(const registros::ItemPedido& item, size_t n, std::vector<std::string>& erros) {
  const std::string nome = nome_do_item(item, n);
  const std::string ncm = nfe::Aparar(item.ncm_dado.value_or(""));
  // An absent NCM becomes an empty text and is caught by the same test. Only the length after
  // trimming is checked at this point.
  if (nfe::ContarCaracteres(ncm) < 2)
    erros.push_back("O produto '" + nome + "' está sem o NCM ou é inválido.");

  const std::string mal_formatado =
      "O produto '" + nome + "' possui valores numéricos mal formatados.";
  const std::optional<int> preco = item.sinal_preco;
  if (!preco) {
    erros.push_back(mal_formatado);
    // The message for an unreadable price is the same as for an unreadable quantity. Leaving here
    // keeps it from appearing twice for one item, at the cost of not reporting a zero quantity
    // until the price is readable.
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

// A text that is given but too short for its element once made schema-safe.
bool curto_demais(const std::optional<std::string>& texto, const char* caminho) {
  // Absent text passes, so optional fields may be left out. A caller that requires the text passes
  // value_or(""), which turns absence into a length of 0.
  if (!texto) return false;
  const nfe::LimiteTexto* l = nfe::LimiteDoCampo(caminho);
  // A path without an entry in the limits table still needs one character.
  return nfe::ContarCaracteres(*texto) < static_cast<size_t>(l ? l->minimo : 1);
}

// A text as given (absent or null: nothing) as the document will carry it
// (schema-safe).
std::optional<std::string> texto_no_documento(const std::optional<std::string>& dado,
                                            const char* caminho) {
  // Keeps absent apart from empty: a given text that loses all its characters comes back as an
  // empty text, which curto_demais then reports, while nullopt would pass.
  if (!dado) return std::nullopt;
  return nfe::TextoSeguroCampo(caminho, *dado);
}

// The values an item's ICMS code needs beyond the request's basic fields.
void validar_tributos(const registros::CompanyRecord& company, const registros::ItemPedido& item,
                     const std::string& nome, std::vector<std::string>& erros) {
  using registros::ItemPedido;
  using registros::Montante;
  // Pairs a member of the item with its key in the request, so one loop can test a group of
  // amounts and name the missing ones as the sender knows them.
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
  const bool simples = company.crt == registros::RegimeTributario::kSimplesNacional;
  // Outside Simples Nacional a three-character code is reduced to its last two, so "060" is
  // handled as "60". Simples codes such as "201" have three digits themselves and must stay whole.
  if (!simples && codigo.size() == 3) codigo = codigo.substr(1);
  const bool st = simples ? (codigo == "201" || codigo == "202" || codigo == "203")
                          : (codigo == "10" || codigo == "30" || codigo == "70");
  // Collects keys from up to two groups: code "201" adds the credit amounts to the three of the
  // substitution, so one item can yield five messages.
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
  // The retained amounts go all together or not at all. With none given nothing is missing; giving
  // only icmsStRetBase makes the rate and the value required.
  if (retido && (!item.base_st_retido.nulo() || !item.aliquota_st_retido.nulo() ||
                 !item.valor_st_retido.nulo())) {
    faltando({{&ItemPedido::base_st_retido, "icmsStRetBase"},
              {&ItemPedido::aliquota_st_retido, "icmsStRetRate"},
              {&ItemPedido::valor_st_retido, "icmsStRetValue"}},
             faltam);
  }
  // The message shows the code after the reduction above, labelled CSOSN or CST according to the
  // company's regime.
  for (const char* k : faltam) {
    erros.push_back("O produto '" + nome + "' (" + (simples ? "CSOSN " : "CST ") + codigo +
                    ") está sem o valor '" + k + "' da substituição tributária.");
  }
}

// Texts the document requires that would end empty (or too short) once the
// characters the schema refuses are removed.
void validar_textos(const registros::CompanyRecord& company,
                    const registros::EmissionRequest& pedido, std::vector<std::string>& erros) {
  // The label starts with its article because the message puts a "d" before it: "a razão social da
  // loja" becomes "da razão social da loja". Absent texts are not reported here.
  auto checar = [&](const std::optional<std::string>& dado, const char* caminho,
                    const std::string& o) {
    if (curto_demais(texto_no_documento(dado, caminho), caminho)) {
      erros.push_back("O texto d" + o + " ficou vazio ou curto demais depois de removidos os caracteres que "
                          "a SEFAZ não aceita.");
    }
  };
  checar(company.nome_dado, "emit/xNome", "a razão social da loja");
  checar(pedido.natureza_operacao_dada, "ide/natOp", "a natureza da operação");
  // The customer's name is checked only when the customer comes with a document.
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
void validar_responsavel_tecnico(const registros::ResponsavelTecnico& dev,
                                 std::vector<std::string>& erros) {
  // The CNPJ decides whether the other fields matter: without it they are ignored even if filled
  // in.
  if (dev.cnpj.empty()) return;  // no block is written
  std::vector<std::string> faltam;
  // An absent contact is turned into an empty text, because curto_demais would let nullopt pass
  // and the contact is required here.
  if (curto_demais(texto_no_documento(dev.contato, "infRespTec/xContato").value_or(""),
                  "infRespTec/xContato")) {
    faltam.push_back("contato");
  }
  const std::string email = texto_no_documento(dev.email, "infRespTec/email").value_or("");
  // The e-mail is tested in its schema-safe form, so an address that lost its @ there is also
  // counted as missing.
  if (curto_demais(email, "infRespTec/email") || email.find('@') == std::string::npos) {
    faltam.push_back("e-mail");
  }
  const std::string fone = nfe::Aparar(dev.fone);
  bool fone_ok = fone.size() >= 6 && fone.size() <= 14;
  // One character that is not a digit makes the whole number fail, so "(11) 4000-0000" is refused
  // although its length fits.
  for (const char c : fone) fone_ok = fone_ok && c >= '0' && c <= '9';
  if (!fone_ok) faltam.push_back("telefone (6 a 14 dígitos)");
  if (faltam.empty()) return;
  std::string lista;
  // Joins the names with commas, as in "contato, e-mail", so that one message covers the whole
  // block.
  for (const std::string& f : faltam) lista += (lista.empty() ? "" : ", ") + f;
  erros.push_back("Os dados do responsável técnico estão incompletos: falta " + lista +
                  " (informe todos ou nenhum).");
}

// The discount and charges of the items and of the sale: readable, not
// negative, and no item discounted beyond its value.
void validar_encargos(const registros::EmissionRequest& pedido, std::vector<std::string>& erros) {
  using registros::Encargos;
  using registros::Montante;
  // One table serves the items and the sale, so both are held to the same rules and the messages
  // name the field as the request spells it.
  const std::pair<Montante Encargos::*, const char*> kValores[] = {
      {&Encargos::desconto, "O desconto (discount)"},
      {&Encargos::frete, "O frete (freight)"},
      {&Encargos::seguro, "O seguro (insurance)"},
      {&Encargos::outras, "O valor de outras despesas (otherCharges)"}};
  bool legiveis = true;
  const auto checar = [&](const Encargos& e, const std::string& de) {
    for (const auto& [membro, nome] : kValores) {
      const Montante& m = e.*membro;
      // An amount not given is no fault and must be skipped before it is read.
      if (m.nulo()) continue;
      try {
        if (m.valor().Sign() < 0)
          erros.push_back(std::string(nome) + " " + de + " não pode ser negativo.");
      } catch (const std::exception&) {
        // Reading a text that is not a number throws. The flag stops the comparisons further down,
        // which need every amount to be readable, while the loop goes on to report the remaining
        // ones.
        legiveis = false;
        erros.push_back(std::string(nome) + " " + de + " não é um valor numérico.");
      }
    }
  };
  size_t n = 0;
  for (const registros::ItemPedido& item : pedido.itens) {
    checar(item.encargos, "do produto '" + nome_do_item(item, ++n) + "'");
  }
  checar(pedido.encargos, "da venda");
  // Without a discount or charge on the sale or on any item there is nothing to compare, so the
  // per-item calculation is skipped.
  if (!legiveis || (!pedido.encargos.algum() &&
                    std::none_of(pedido.itens.begin(), pedido.itens.end(),
                                 [](const auto& i) { return i.encargos.algum(); }))) {
    return;
  }
  std::vector<builders::EncargosItem> encargos;
  try {
    // Gives one entry per item, in the order of the request; the loop at the end relies on this to
    // find the item's name by index.
    encargos = builders::encargos_dos_itens(pedido);
  } catch (const std::exception&) {
    return;  // a quantity or price that cannot be read has its own message
  }
  nfe::Decimal produtos;
  for (const builders::EncargosItem& e : encargos) produtos += e.vProd;
  const nfe::Decimal desconto_venda = pedido.encargos.desconto.valor();
  // With products of R$ 100.00, a sale discount of 120.00 is refused and one of exactly 100.00 is
  // accepted. The early return leaves this single message instead of adding one for each item
  // affected.
  if (desconto_venda > produtos) {
    erros.push_back("O desconto da venda (R$ " + desconto_venda.ToString(2) +
                    ") é maior que a soma dos produtos (R$ " + produtos.ToString(2) + ").");
    return;
  }
  for (size_t i = 0; i < encargos.size(); ++i) {
    // A discount equal to the item's value is accepted. Both figures come from the same
    // calculation, so they are compared as computed there and not as the request gave them.
    if (encargos[i].vDesc > encargos[i].vProd) {
      erros.push_back("O desconto do produto '" + nome_do_item(pedido.itens[i], i + 1) + "' (R$ " +
                      encargos[i].vDesc.ToString(2) + ") é maior que o valor do item (R$ " +
                      encargos[i].vProd.ToString(2) + ").");
    }
  }
}

// Tests characters against '0' to '9' directly, so the locale has no influence. Punctuation
// counts: a CNPJ written with dots and a slash fails.
bool so_digitos(const std::string& text, size_t tamanho) {
  return text.size() == tamanho &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The card group of a card or PIX payment: its integration type and the
// CNPJs it is written with.
void validar_cartao(const registros::PagamentoPedido& pag, const std::string& pagamento,
                    std::vector<std::string>& erros) {
  // The comparison is textual, so "01" is refused as well as an empty type.
  if (pag.integracao != "1" && pag.integracao != "2") {
    erros.push_back(pagamento +
                    ": o tipo de integração (card.integrationType) precisa ser 1 (integrado) ou 2 "
                    "(não integrado). Informado: '" +
                    pag.integracao + "'");
  }
  const std::pair<const std::optional<std::string>*, const char*> cnpjs[] = {
      {pag.integracao == "1" ? &pag.cnpj : nullptr, "da credenciadora (card.cnpj)"},
      {&pag.cnpj_recebedor, "do recebedor (card.receiverCnpj)"}};
  for (const auto& [cnpj, de] : cnpjs) {
    // Tests in turn that the entry applies, that the CNPJ was given and that it has the right
    // form. An absent CNPJ is therefore not a fault.
    if (cnpj && *cnpj && !so_digitos(**cnpj, 14)) {
      erros.push_back(pagamento + ": o CNPJ " + de + " precisa ter 14 dígitos. Informado: '" +
                      **cnpj + "'");
    }
  }
}

// The presence of the buyer, what it allows (transport on an NFC-e, the
// intermediary) and the payments' descriptions.
void validar_venda(const registros::EmissionRequest& pedido, std::vector<std::string>& erros) {
  const bool nfce = pedido.modelo == "65";
  // Stays empty unless the presence is valid for the model. The rules below that depend on it are
  // then skipped, so a wrong presence is not followed by misleading messages.
  std::optional<long long> presenca;
  if (pedido.presenca.erro) {
    erros.push_back(*pedido.presenca.erro);
  } else {
    const long long p = pedido.presenca.numero;
    // Accepts 0 to 5 and 9. For example, 7 is above 5 and is not 9, so it is refused.
    if (p < 0 || p > 9 || (p > 5 && p != 9)) {
      erros.push_back("A presença do comprador (presence) precisa ser 0, 1, 2, 3, 4, 5 ou 9.");
    } else if (nfce && p != 1 && p != 4) {
      erros.push_back(
          "A NFC-e só aceita venda presencial (presence 1) ou entrega em domicílio (presence 4).");
    } else {
      presenca = p;
    }
  }
  const registros::Inteiro& modalidade = pedido.transporte.modalidade;
  // An NFC-e with presence 1 and modality 0 is refused, while the same modality with presence 4
  // passes. A modality that could not be read is left out of this comparison.
  if (nfce && presenca && *presenca != 4 && !modalidade.erro && modalidade.numero != 9) {
    erros.push_back(
        "Frete e transportadora (freight.modFrete diferente de 9) só podem ir em NFC-e "
        "de entrega em domicílio (presence 4).");
  }
  if (const auto& i = pedido.intermediario) {
    // The presence is within 0 to 9 at this point, so narrowing it to int loses nothing.
    if (presenca && !builders::presenca_com_intermediador(static_cast<int>(*presenca))) {
      erros.push_back(
          "O intermediador (intermediary) só vale para venda não presencial "
          "(presence 2, 3, 4 ou 9).");
    }
    // The CNPJ and the identifier are checked even when the presence is wrong, so that all faults
    // of the intermediary show at once.
    if (!i->cnpj) {
      erros.push_back("O intermediador (intermediary) precisa do CNPJ da plataforma (cnpj).");
    } else if (!so_digitos(*i->cnpj, 14)) {
      erros.push_back("O CNPJ do intermediador precisa ter 14 dígitos. Informado: '" + *i->cnpj +
                      "'");
    }
    if (curto_demais(texto_no_documento(i->identificador.value_or(""), "infIntermed/idCadIntTran"),
                     "infIntermed/idCadIntTran")) {
      erros.push_back(
          "O intermediador (intermediary) precisa do identificador do vendedor na "
          "plataforma (identifier).");
    }
  }
  size_t n = 0;
  for (const registros::PagamentoPedido& pag : pedido.pagamentos) {
    ++n;
    // Padding lets a method sent as "3" match the two-digit codes below.
    const std::string forma = nfe::PreencherZeros(pag.forma, 2);
    if (forma == "03" || forma == "04" || forma == "17") {
      validar_cartao(pag, "O pagamento " + std::to_string(n), erros);
      // Card and PIX payments have their own rules and need no description, so the test for method
      // 99 is passed over.
      continue;
    }
    if (forma != "99") continue;
    // An absent description counts as an empty text and is refused like one that is too short.
    if (curto_demais(texto_no_documento(pag.descricao.value_or(""), "pag/detPag/xPag"),
                     "pag/detPag/xPag")) {
      erros.push_back("O pagamento " + std::to_string(n) +
                      " (method 99, outros) precisa de uma descrição (description) de ao menos 2 "
                      "caracteres.");
    }
  }
}

bool dois_digitos(const std::string& text) {
  return text.size() == 2 && text[0] >= '0' && text[0] <= '9' && text[1] >= '0' && text[1] <= '9';
}

// "Dados da empresa não informados." for a company never registered; else
// the message of each field that is missing (`falta` true), in order.
void exigir_da_empresa(const registros::CompanyRecord& company,
                       std::initializer_list<std::pair<bool, const char*>> faltas,
                       std::vector<std::string>& erros) {
  // A company never registered lacks all the fields, so one message stands for them. The caller's
  // remaining checks still run after this return.
  if (!company.informada) {
    erros.push_back("Dados da empresa não informados.");
    return;
  }
  // Each pair holds true when the field is missing. The caller computes the conditions before the
  // call, also for a company never registered, so they must be valid on an empty record.
  for (const auto& [falta, mensagem] : faltas) {
    if (falta) erros.push_back(mensagem);
  }
}

}  // namespace

// Looks at the request as received and changes nothing in it. A returned value is the refusal
// itself, in JSON, with status "error" and the joined messages.
std::optional<Json> validar_dados_emissao(const registros::CompanyRecord& empresa,
                                          const registros::EmissionRequest& pedido) {
  std::vector<std::string> erros;
  exigir_da_empresa(empresa,
                    {{!empresa.cnpj, "O CNPJ da loja é obrigatório."},
                     {!empresa.ie, "A Inscrição Estadual (IE) da loja é obrigatória."},
                     {!empresa.credenciais.certificado_base64,
                      "O Certificado Digital não foi enviado."},
                     {!empresa.credenciais.senha, "A senha do Certificado Digital é obrigatória."}},
                    erros);

  // A wrong model is reported and the validation continues; the later checks that depend on the
  // model simply compare it with "55" or "65".
  const std::string& modelo = pedido.modelo;
  if (modelo != "55" && modelo != "65") {
    erros.push_back("O modelo da nota precisa ser 55 (NF-e) ou 65 (NFC-e).");
  }
  if (modelo == "55") {
    // For model 65 a missing customer document is accepted.
    if (!pedido.cliente.documento) {
      erros.push_back("Para NF-e (Modelo 55), o CPF ou CNPJ do cliente é obrigatório.");
    }
  }

  // Read once before the loop, so that all items are judged by the same year even if it changes
  // while they are being checked.
  const int ano = nfe::Agora(nfe::kFusoBrasilia).ano;  // of the document's dhEmi
  if (pedido.itens.empty()) {
    erros.push_back("A nota precisa ter pelo menos um produto.");
  } else {
    size_t n = 0;
    for (const registros::ItemPedido& item : pedido.itens) {
      // The counter is raised in this call alone; the next two statements reuse it, which keeps
      // the same item number in the messages of all three checks.
      validar_item(item, ++n, erros);
      validar_tributos(empresa, item, nome_do_item(item, n), erros);
      validar_grupos_icms(empresa, pedido, item, nome_do_item(item, n), ano, erros);
    }
  }
  // Must go together with the item loop: it gives up silently on a price or quantity it cannot
  // read and counts on validar_item having reported it.
  validar_encargos(pedido, erros);
  validar_venda(pedido, erros);
  validar_textos(empresa, pedido, erros);
  validar_responsavel_tecnico(empresa.responsavel_tecnico, erros);
  return resultado("Verifique os seguintes dados antes de emitir:", erros);
}

// Shares the collecting scheme of the emission, but returns a record. A request whose alternative
// matches none of the branches below is judged by the company's fields alone.
std::optional<registros::FiscalResult> validar_dados_evento(
    const registros::CompanyRecord& company, const registros::PedidoEvento& pedido) {
  std::vector<std::string> erros;
  exigir_da_empresa(
      company,
      {{!company.cnpj, "O CNPJ da loja é obrigatório para eventos."},
       {!company.uf, "A UF (Estado) da loja é obrigatória."},
       {!company.credenciais.certificado_base64 || !company.credenciais.senha,
        "Certificado Digital e senha são obrigatórios."}},
      erros);
  // Measured as the event will carry the text.
  const auto justificativa_curta = [](const std::string& texto) {
    // Blanks or characters that the event text does not keep do not help to reach the 15.
    return nfe::ContarCaracteres(eventos::texto_do_evento(texto, 0)) < 15;
  };
  const auto checar_chave = [&](const std::string& valor) {
    const std::string chave = nfe::Aparar(valor);
    // Checks the length after trimming and that there are only digits; the check digit is not
    // verified. A key copied with spaces between its groups fails on length.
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
    // A protocol made only of blanks is trimmed to nothing and counts as missing.
    if (nfe::Aparar(p->protocolo).empty()) {
      erros.push_back("O número do protocolo de autorização é obrigatório para cancelar a nota.");
    }
    if (justificativa_curta(p->justificativa)) {
      erros.push_back(
          "A SEFAZ exige que a justificativa de cancelamento tenha no mínimo 15 caracteres.");
    }
  } else if (const auto* p = std::get_if<registros::PedidoCartaCorrecao>(&pedido)) {
    // A correction needs the key and the text, but no protocol.
    checar_chave(p->chave);
    if (justificativa_curta(p->correcao)) {
      erros.push_back(
          "A SEFAZ exige que o texto da Carta de Correção tenha no mínimo 15 caracteres.");
    }
  } else if (const auto* p = std::get_if<registros::PedidoInutilizacao>(&pedido)) {
    // This request covers a range of numbers and carries no access key, so checar_chave is not
    // called.
    if (justificativa_curta(p->justificativa)) {
      erros.push_back(
          "A SEFAZ exige que a justificativa de inutilização tenha no mínimo 15 caracteres.");
    }
    if (p->numero_inicial <= 0 || p->numero_final <= 0) {
      erros.push_back("O número inicial e final da inutilização devem ser maiores que zero.");
    }
    // Equal numbers are accepted, so 5 to 5 covers a single number, while 10 to 5 is refused. This
    // test is independent of the one above, so 10 to 0 gives both messages.
    if (p->numero_final < p->numero_inicial) {
      erros.push_back("O número final da inutilização não pode ser menor que o número inicial.");
    }
    // "24" passes and "2024" does not.
    if (!dois_digitos(p->ano)) {
      erros.push_back("O ano para inutilização deve conter exatamente 2 dígitos (ex: 23, 24).");
    }
  }
  // Only the message is taken from the JSON; recusa turns it into the record that the event
  // operations return.
  if (auto r = resultado("Verifique os seguintes dados antes de enviar o evento:", erros))
    return registros::recusa(r->value("message", ""));
  return std::nullopt;
}

}  // namespace korvana::service
