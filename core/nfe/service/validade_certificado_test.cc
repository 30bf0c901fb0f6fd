// What follows from a certificate's validity and holder CNPJ (the refusal,
// the CNPJ-root check, the warning window, the once-a-day notice), and the
// waiting contingency list built from the outbox (age, order, warning).
#include "core/nfe/service/validade_certificado.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/nfe/service/contingencias_aguardando.h"
#include "core/store/outbox.h"
#include "tests/test_company.h"
#include "toolkit/data_hora.h"

namespace korvana::service {
namespace {

using std::chrono::hours;
constexpr auto kDia = hours(24);
const Instante kAgora = std::chrono::system_clock::now();

registros::CompanyRecord EmpresaDoCnpj(const std::string& cnpj) {
  return registros::ler_empresa({{"name", "LOJA TESTE LTDA"}, {"cnpj", cnpj}});
}

ValidadeCertificado Validade(const std::string& cnpj, Instante inicio, Instante fim) {
  return ValidadeCertificado{cnpj, inicio, fim};
}

TEST(ValidadeCertificado, RefusesOutsideTheValidityAndWarnsWithinTheWindow) {
  const registros::CompanyRecord empresa = EmpresaDoCnpj(testing::kCnpj);
  struct Caso {
    const char* nome;
    Instante inicio, fim;
    bool recusa;
    const char* aviso;  // part of the warning with a 30-day window; "" none
  } casos[] = {
      {"valid for long", kAgora - kDia, kAgora + 31 * kDia, false, ""},
      {"30 days left", kAgora - kDia, kAgora + 30 * kDia - hours(1), false, "faltam 30 dias"},
      {"hours left", kAgora - kDia, kAgora + hours(3), false, "falta 1 dia"},
      {"expired", kAgora - 300 * kDia, kAgora - hours(1), true, "venceu em"},
      {"not yet valid", kAgora + hours(2), kAgora + 300 * kDia, true, "ainda não é válido"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    const ValidadeCertificado v = Validade(testing::kCnpj, c.inicio, c.fim);
    auto recusa = certificado_fora_da_validade(empresa, v, kAgora);
    EXPECT_EQ(recusa.has_value(), c.recusa);
    if (recusa) {
      EXPECT_NE(recusa->find("LOJA TESTE LTDA (CNPJ 11.111.111/0001-91)"), std::string::npos);
      EXPECT_NE(recusa->find(data_brasil(c.fim > kAgora ? c.inicio : c.fim)), std::string::npos)
          << *recusa;
    }
    auto aviso = aviso_validade(empresa, v, kAgora, 30);
    EXPECT_EQ(aviso.has_value(), *c.aviso != '\0');
    if (aviso) {
      EXPECT_NE(aviso->find(c.aviso), std::string::npos) << *aviso;
    }
  }
  // The window is the setting's: none at all with 0 days, but expiry still is.
  EXPECT_FALSE(aviso_validade(empresa, Validade("", kAgora - kDia, kAgora + hours(3)), kAgora, 0));
  EXPECT_TRUE(aviso_validade(empresa, Validade("", kAgora - kDia, kAgora - hours(3)), kAgora, 0));
}

TEST(ValidadeCertificado, ComparesTheCnpjRootOnly) {
  const ValidadeCertificado de = Validade(testing::kCnpj, kAgora - kDia, kAgora + 300 * kDia);
  struct Caso {
    std::string empresa, certificado;
    bool divergente;
  } casos[] = {
      {"11111111000191", testing::kCnpj, false},
      {"11.111.111/0002-72", testing::kCnpj, false},  // a branch, written with punctuation
      {"22222222000191", testing::kCnpj, true},
      {"12abc34501de35", "12ABC34501DE35", false},  // alphanumeric CNPJ, any case
      {"12XYZ34501DE35", "12ABC34501DE35", true},
      {"12345678901", testing::kCnpj, false},  // a CPF: not compared
      {"22222222000191", "", false},           // no CNPJ in the certificate
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.empresa + " / " + c.certificado);
    ValidadeCertificado v = de;
    v.cnpj = c.certificado;
    auto msg = cnpj_divergente("loja-x", EmpresaDoCnpj(c.empresa), v);
    EXPECT_EQ(msg.has_value(), c.divergente);
    if (msg) {
      EXPECT_NE(msg->find("loja-x"), std::string::npos);
    }
  }
}

TEST(ValidadeCertificado, TheTrayNoticeComesOnceADayPerCertificate) {
  std::vector<std::string> avisos;
  QuadroCertificados quadro;
  quadro.definir_ouvinte_bandeja([&](const std::string& t) { avisos.push_back(t); });
  quadro.avisar_bandeja("a", "primeiro");
  quadro.avisar_bandeja("a", "de novo");
  quadro.avisar_bandeja("b", "outro certificado");
  EXPECT_EQ(avisos, (std::vector<std::string>{"primeiro", "outro certificado"}));
  // Another board keeps its own memory.
  QuadroCertificados outro;
  std::vector<std::string> do_outro;
  outro.definir_ouvinte_bandeja([&](const std::string& t) { do_outro.push_back(t); });
  outro.avisar_bandeja("a", "noutra estação");
  EXPECT_EQ(do_outro, (std::vector<std::string>{"noutra estação"}));
  quadro.esquecer_avisos_bandeja();
  quadro.avisar_bandeja("a", "no dia seguinte");
  EXPECT_EQ(avisos.size(), 3u);
  quadro.definir_ouvinte_bandeja(nullptr);
  quadro.avisar_bandeja("c", "sem bandeja");  // nothing to call, nothing breaks
}

TEST(ContingenciasAguardando, ListsOldestFirstAndWarnsPastTheDeadline) {
  auto env = NewMemEnv();
  store::Outbox outbox(env.get(), "logs/outbox");
  EXPECT_TRUE(contingencias_aguardando(outbox, kAgora, 24)["documents"].empty());
  auto guardar = [&](const std::string& fim_da_chave, std::optional<hours> idade) {
    store::EntradaOutbox e;
    e.transacao_id = "venda-" + fim_da_chave;
    e.company_id = "loja-a";
    e.chave = testing::ChaveDaEmpresa("412612", "6500100000101293239712" + fim_da_chave);
    e.modelo = "65";
    if (idade)
      e.criado_em =
          nfe::EmFuso(std::chrono::time_point_cast<std::chrono::seconds>(kAgora - *idade)).Iso();
    ASSERT_TRUE(outbox.put_contingency(e).ok());
  };
  guardar("01", hours(2));
  guardar("02", hours(30));
  guardar("03", std::nullopt);  // kept by an agent that wrote no time
  ASSERT_TRUE(env->WriteFileAtomic("logs/outbox/contingencia-" + std::string(44, '9') + ".json",
                                   "{broken", "", 0600)
                  .ok());

  Json c = contingencias_aguardando(outbox, kAgora, 24);
  ASSERT_EQ(c["documents"].size(), 3u) << c.dump();
  EXPECT_EQ(c["documents"][0]["transactionId"], "venda-02");
  EXPECT_TRUE(c["documents"][0]["late"].get<bool>());
  EXPECT_NEAR(c["documents"][0]["ageHours"].get<double>(), 30, 0.1);
  EXPECT_EQ(c["documents"][1]["transactionId"], "venda-01");
  EXPECT_FALSE(c["documents"][1]["late"].get<bool>());
  EXPECT_TRUE(c["documents"][2]["ageHours"].is_null());
  EXPECT_EQ(c["unreadable"].size(), 1u);
  ASSERT_TRUE(c["warning"].is_string());
  const std::string w = c["warning"];
  EXPECT_NE(w.find("1 documento em contingência aguarda"), std::string::npos) << w;
  EXPECT_NE(w.find(c["documents"][0]["accessKey"].get<std::string>()), std::string::npos) << w;
  // A later deadline: no warning.
  EXPECT_TRUE(contingencias_aguardando(outbox, kAgora, 48)["warning"].is_null());
}

}  // namespace
}  // namespace korvana::service
