// Pre-flight checks of an item's FCP, ICMS relief, CST 51 deferral, DIFAL and
// IBS/CBS, by the year of emission.
#include "core/nfe/service/validacao_grupos_icms.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvana::service {
namespace {

// One row of the table: the year and two JSON patches go in, the exact messages come out. Rows
// share no state, since each starts from a freshly built sale, so their order is free.
struct CasoGrupo {
  const char* nome;
  int ano;
  Json item;    // merged into a CST 00 item of 10.50
  Json venda;   // merged into an NFC-e sale (null: none)
  std::vector<std::string> erros;
};

TEST(ValidarGruposIcms, RatesGroupsAndYears) {
  // Subject of every expected message. CAFE has to match the name handed to validar_grupos_icms in
  // the loop below, not merely the item's description.
  const std::string o = "O produto 'CAFE'";
  // Model 55 sold to a final consumer in MG, while the company set up below is in PR: the
  // differing states are what bring the DIFAL rules into play. The CST 40 row uses the same buyer
  // to show that the item's CST can still switch them off.
  const Json nfe_para_mg = {{"model", "55"},
                            {"customer",
                             {{"document", "12345678909"},
                              {"isFinalConsumer", true},
                              {"address", {{"state", "MG"}, {"city", "Belo Horizonte"}}}}}};
  Json nfe_sem_indicacao = nfe_para_mg;  // a non-contributor is a final consumer
  // With the flag gone, the row built on this copy must yield the same two DIFAL messages as with
  // the flag true.
  nfe_sem_indicacao["customer"].erase("isFinalConsumer");
  // Deferral rows: 100 at 18% is 18.00 of operation ICMS and 33.33% of it deferred is 6.00, so
  // vICMS 12 passes and 18 is reported against 12.00. In the row with CBS at 1%, 0.11 is 10.50 x
  // 1% rounded, so the value fits the rate sent and the rate alone is reported against 0.90%.
  const CasoGrupo casos[] = {
      {"FCP on the ICMS base", 2026, {{"icmsBase", 10.5}, {"fcpRate", 2}}, {}, {}},
      {"FCP without a base", 2026, {{"fcpRate", 2}}, {},
       {o + " informa FCP ('fcpRate') sem a base do ICMS ('icmsBase')."}},
      {"FCP rate out of range", 2026, {{"icmsBase", 10.5}, {"fcpRate", 150}}, {},
       {o + " informa 'fcpRate' 150.00%, fora da faixa de 0 a 100%."}},
      {"FCP on CST 40", 2026, {{"cstIcms", "40"}, {"fcpRate", 2}}, {},
       {o + " informa FCP ('fcpRate'), que o grupo do CST 40 não leva."}},
      {"ST FCP without substitution", 2026, {{"fcpStRate", 2}}, {},
       {o + " informa FCP da substituição tributária ('fcpStRate'), que o grupo do CST 00 não "
            "leva."}},
      {"relief deducted", 2026,
       {{"cstIcms", "40"}, {"icmsReliefValue", 1.89}, {"icmsReliefReason", "7"},
        {"icmsReliefDeducted", true}},
       {}, {}},
      {"relief with a reason the group refuses and a bad flag", 2026,
       {{"cstIcms", "20"}, {"icmsReliefValue", 1.89}, {"icmsReliefReason", 7},
        {"icmsReliefDeducted", "talvez"}},
       {},
       {o + " informa ICMS desonerado sem um motivo ('icmsReliefReason') aceito pelo CST 20: "
            "3 9 10 11 12.",
        o + " informa 'icmsReliefDeducted' 'talvez' (use true ou false)."}},
      {"relief on CST 00", 2026, {{"icmsReliefValue", 1}, {"icmsReliefReason", 9}}, {},
       {o + " informa ICMS desonerado ('icmsReliefValue'), que o grupo do CST 00 não leva."}},
      {"deferral consistent", 2026,
       {{"cstIcms", "51"}, {"icmsBase", 100}, {"icmsRate", 18}, {"icmsDeferralRate", 33.33},
        {"icmsValue", 12}},
       {}, {}},
      {"deferral with another vICMS", 2026,
       {{"cstIcms", "51"}, {"icmsBase", 100}, {"icmsRate", 18}, {"icmsDeferralRate", 33.33},
        {"icmsValue", 18}},
       {},
       {o + " informa 'icmsValue' 18.00, mas o ICMS da operação menos o diferido dá 12.00."}},
      {"deferral on CST 00", 2026, {{"icmsDeferralRate", 50}}, {},
       {o + " informa diferimento ('icmsDeferralRate'), que o grupo do CST 00 não leva."}},
      {"DIFAL rates missing", 2026, {{"icmsBase", 10.5}}, nfe_para_mg,
       {o + " é vendido a consumidor final não contribuinte de outra UF: informe a alíquota "
            "interna da UF de destino ('difalDestRate') para o DIFAL.",
        o + " é vendido a consumidor final não contribuinte de outra UF: informe a alíquota "
            "interestadual ('difalInterRate': 4, 7 ou 12) para o DIFAL."}},
      {"DIFAL rates missing, the consumer known by indIEDest 9 alone", 2026, {{"icmsBase", 10.5}}, nfe_sem_indicacao,
       {o + " é vendido a consumidor final não contribuinte de outra UF: informe a alíquota "
            "interna da UF de destino ('difalDestRate') para o DIFAL.",
        o + " é vendido a consumidor final não contribuinte de outra UF: informe a alíquota "
            "interestadual ('difalInterRate': 4, 7 ou 12) para o DIFAL."}},
      {"DIFAL rates given", 2026,
       {{"icmsBase", 10.5}, {"difalDestRate", 18}, {"difalInterRate", 12}, {"difalFcpRate", 2}},
       nfe_para_mg, {}},
      {"DIFAL not owed for CST 40", 2026, {{"cstIcms", "40"}}, nfe_para_mg, {}},
      {"interstate rate of no table", 2026, {{"difalDestRate", 18}, {"difalInterRate", 10}},
       nfe_para_mg, {o + " informa 'difalInterRate' 10.00%: a alíquota interestadual é 4, 7 ou 12%."}},
      {"IBS/CBS from the 2026 table", 2026, {{"cClassTrib", "000001"}, {"ibsValue", 0.01}}, {},
       {}},
      {"CBS rate other than 2026's", 2026,
       {{"cClassTrib", "000001"}, {"cbsRate", 1}, {"cbsValue", 0.11}}, {},
       {o + " informa 'cbsRate' 1.00%, mas a alíquota da CBS de 2026 é 0.90%."}},
      {"IBS value other than base x rate", 2026, {{"cClassTrib", "000001"}, {"ibsValue", 0.15}},
       {}, {o + " informa 'ibsValue' 0.15, mas base x alíquota dá 0.01."}},
      {"CBS rate the 2027 table lacks", 2027, {{"cClassTrib", "000001"}, {"ibsValue", 0.01}}, {},
       {o + " está sem a alíquota da CBS ('cbsRate'), que a tabela de alíquotas não fixa para "
            "2027."}},
      {"2027 with the CBS rate given", 2027,
       {{"cClassTrib", "000001"}, {"cbsRate", 0.9}, {"ibsValue", 0.02}, {"cbsValue", 0.09}}, {},
       {}},
      {"IBS rate other than 2027's", 2027,
       {{"cClassTrib", "000001"}, {"cbsRate", 0.9}, {"ibsUfRate", 0.1}}, {},
       {o + " informa 'ibsUfRate' 0.10%, mas a alíquota do IBS da UF de 2027 é 0.05%."}},
      {"IBS/CBS without cClassTrib is left to the builder", 2027, {{"ibsValue", 0.15}}, {}, {}},
  };
  const registros::CompanyRecord company =
      registros::ler_empresa({{"crt", "3"}, {"address", {{"state", "PR"}}}});
  for (const CasoGrupo& c : casos) {
    SCOPED_TRACE(c.nome);
    // Rebuilt for each row, because merge_patch edits the sale in place and one row's fields would
    // otherwise leak into the next.
    Json venda = {{"model", "65"},
                  {"items", Json::array({Json{{"description", "CAFE"},
                                              {"ncm", "09012100"},
                                              {"unitPrice", 10.5},
                                              {"quantity", 1},
                                              {"cstIcms", "00"}}})}};
    // A merge patch that is no object replaces its target outright, so a null patch would wipe the
    // sale; hence the guard.
    if (c.venda.is_object()) venda.merge_patch(c.venda);
    // Applied after the sale's patch, to the only item. Keys in the patch override the defaults,
    // as cstIcms 40 does over 00, and the others stay: price 10.50 and quantity 1 hold in all
    // rows.
    venda["items"][0].merge_patch(c.item);
    const registros::EmissionRequest pedido = registros::ler_pedido_emissao(venda);
    // Fatal on purpose: pedido.itens[0] is read next, and on an empty list that would be undefined
    // behaviour. A failure ends the whole test, while the comparison at the end of the loop lets
    // later rows run.
    ASSERT_EQ(pedido.itens.size(), 1u);
    std::vector<std::string> erros;
    validar_grupos_icms(company, pedido, pedido.itens[0], "CAFE", c.ano, erros);
    // Compares whole vectors, so an extra, missing or reordered message fails the row.
    EXPECT_EQ(erros, c.erros);
  }
}

}  // namespace
}  // namespace korvana::service
