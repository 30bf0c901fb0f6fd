/*
 * Holds the rules of the NF-e model: which tax values of an item count, how the access key is
 * assembled, how free texts are cleaned, and how items add up to the totals. The Icms, PIS/COFINS
 * and IPI predicates are the gates totals() applies to each item, so changing one changes the
 * sums. Neither the key nor the totals are stored: each call computes them from the current
 * fields, and the note must be filled before they are asked for.
 */
#include "toolkit/nfe_document.h"

#include <set>

#include "toolkit/chave_acesso.h"
#include "toolkit/ibge.h"
#include "toolkit/texto_nfe.h"

namespace nfe {
namespace {

bool AlgumValor(const Icms& icms) {
  return !icms.vBC.IsZero() || !icms.pICMS.IsZero() || !icms.vICMS.IsZero();
}

}  // namespace

// CST 00, 10, 20 and 70 count even when their values are zero; 51, 90 and CSOSN 900 count only
// when a base, rate or amount is not zero.
bool IcmsComValoresProprios(const Icms& icms) {
  const std::string& c = icms.codigo;
  if (icms.simples_nacional) return c == "900" && AlgumValor(icms);
  if (c == "00" || c == "10" || c == "20" || c == "70") return true;
  return (c == "51" || c == "90") && AlgumValor(icms);
}

// `codigo` holds either a CSOSN or a CST, so the regime flag must be read before the code is
// compared.
bool IcmsComSubstituicao(const Icms& icms) {
  const std::string& c = icms.codigo;
  if (icms.simples_nacional) return c == "201" || c == "202" || c == "203";
  return c == "10" || c == "30" || c == "70";
}

// For CST 51 and 90 a given pFCP is not enough: the item's own ICMS must count too.
bool IcmsComFcp(const Icms& icms) {
  if (icms.simples_nacional || !icms.pFCP) return false;
  const std::string& c = icms.codigo;
  return c == "00" || c == "10" || c == "20" || c == "70" ||
         ((c == "51" || c == "90") && IcmsComValoresProprios(icms));
}

// A true result guarantees that vICMSDeson is set, which totals() relies on when it dereferences
// it.
bool IcmsComDesoneracao(const Icms& icms) {
  if (icms.simples_nacional || !icms.vICMSDeson) return false;
  static const std::set<std::string> kComDesoneracao = {"20", "30", "40", "41", "50", "70", "90"};
  return kComDesoneracao.count(icms.codigo) > 0;
}

// Needs all three retained values, so totals() may dereference vFCPSTRet after a true result.
bool IcmsComFcpRetido(const Icms& icms) {
  if (!icms.vBCFCPSTRet || !icms.pFCPSTRet || !icms.vFCPSTRet) return false;
  return icms.codigo == (icms.simples_nacional ? "500" : "60");
}

bool PisCofinsComValor(const std::string& cst) {
  static const std::set<std::string> kComValor = {
      "01", "02", "03", "49", "50", "51", "52", "53", "54", "55", "56", "60", "61", "62",
      "63", "64", "65", "66", "67", "70", "71", "72", "73", "74", "75", "98", "99"};
  return kComValor.count(cst) > 0;
}

bool IpiTributado(const std::string& cst) {
  return cst == "00" || cst == "49" || cst == "50" || cst == "99";
}

// The body reads ide_ because the parameter has already been moved from.
NotaFiscal::NotaFiscal(Identificacao ide) : ide_(std::move(ide)) {
  CodigoUf(ide_.uf);  // an unknown state fails here, not at serialization
}

// Depends on the emitter's CNPJ as well as the identification, so a key taken before set_emitente
// differs from the final one.
std::string NotaFiscal::chave_acesso() const {
  ComponentesChave c;
  c.cUF = CodigoUf(ide_.uf);
  c.ano = ide_.dhEmi.ano;
  c.mes = ide_.dhEmi.mes;
  c.cnpj = emitente_.cnpj;
  c.mod = ide_.mod;
  c.serie = ide_.serie;
  c.nNF = ide_.nNF;
  c.tpEmis = ide_.tpEmis;
  c.cNF = ide_.cNF;
  return MontarChaveAcesso(c);
}

std::vector<std::string> NotaFiscal::TornarTextosSeguros() {
  std::vector<std::string> curtos;
  // A required text: cleaned, and reported when shorter than its minimum.
  auto obrigatorio = [&](const char* caminho, std::string& texto, const std::string& onde) {
    texto = TextoSeguroCampo(caminho, texto);
    const LimiteTexto* l = LimiteDoCampo(caminho);
    if (ContarCaracteres(texto) < static_cast<size_t>(l ? l->minimo : 1)) {
      const std::string_view c(caminho);
      // Keeps what follows the last slash: "det/prod/xProd" with " do item 2" gives "xProd do item
      // 2". With no slash, npos + 1 wraps to 0 and the whole path is used.
      curtos.push_back(std::string(c.substr(c.rfind('/') + 1)) + onde);
    }
  };
  // An optional text: cleaned, and dropped when too short to be written.
  auto opcional = [&](const char* caminho, std::optional<std::string>& texto) {
    if (!texto) return;
    *texto = TextoSeguroCampo(caminho, *texto);
    const LimiteTexto* l = LimiteDoCampo(caminho);
    if (ContarCaracteres(*texto) < static_cast<size_t>(l ? l->minimo : 1)) texto.reset();
  };
  auto endereco = [&](const std::string& grupo, Endereco& a) {
    opcional((grupo + "/xLgr").c_str(), a.xLgr);
    opcional((grupo + "/nro").c_str(), a.nro);
    opcional((grupo + "/xBairro").c_str(), a.xBairro);
    opcional((grupo + "/xMun").c_str(), a.xMun);
  };

  obrigatorio("ide/natOp", ide_.natOp, "");
  obrigatorio("emit/xNome", emitente_.xNome, " do emitente");
  // Only cleaned: a trade name that ends up empty is not reported.
  emitente_.xFant = TextoSeguroCampo("emit/xFant", emitente_.xFant);
  endereco("emit/enderEmit", emitente_.endereco);
  if (!destinatario_.vazio) {
    // A recipient without a name is accepted, so an empty one is not reported as too short.
    if (!destinatario_.xNome.empty()) obrigatorio("dest/xNome", destinatario_.xNome, " do destinatário");
    if (destinatario_.endereco) endereco("dest/enderDest", *destinatario_.endereco);
  }
  size_t n = 0;
  for (Item& item : itens_) {
    const std::string onde = " do item " + std::to_string(++n);
    obrigatorio("det/prod/cProd", item.prod.cProd, onde);
    obrigatorio("det/prod/xProd", item.prod.xProd, onde);
    obrigatorio("det/prod/uCom", item.prod.uCom, onde);
    obrigatorio("det/prod/uTrib", item.prod.uTrib, onde);
  }
  if (transportadora_) {
    opcional("transp/transporta/xNome", transportadora_->xNome);
    opcional("transp/transporta/xEnder", transportadora_->xEnder);
    opcional("transp/transporta/xMun", transportadora_->xMun);
  }
  for (Volume& v : volumes_) opcional("transp/vol/esp", v.esp);
  for (Pagamento& p : pagamentos_) {
    opcional("pag/detPag/xPag", p.xPag);
    opcional("pag/detPag/card/cAut", p.cAut);
    opcional("pag/detPag/card/idTermPag", p.idTermPag);
  }
  if (intermediador_) {
    obrigatorio("infIntermed/idCadIntTran", intermediador_->idCadIntTran, " do intermediador");
  }
  // Without a CNPJ the technical contact's texts are neither cleaned nor reported.
  if (resp_tecnico_ && !resp_tecnico_->cnpj.empty()) {
    obrigatorio("infRespTec/xContato", resp_tecnico_->xContato, " do responsável técnico");
    obrigatorio("infRespTec/email", resp_tecnico_->email, " do responsável técnico");
  }
  return curtos;
}

bool GtinValido(std::string_view code) {
  const size_t n = code.size();
  if (n != 8 && n != 12 && n != 13 && n != 14) return false;
  int soma = 0;
  for (size_t i = 0; i < n; ++i) {
    if (code[i] < '0' || code[i] > '9') return false;
    // From the right, the check digit has weight 1, then 3, 1, 3...
    if (i + 1 < n) soma += (code[i] - '0') * (((n - 1 - i) % 2 == 1) ? 3 : 1);
  }
  // The outer remainder handles sums that are multiples of ten. "12345670" adds 3+2+9+4+15+6+21 =
  // 60, and 10 - 0 becomes 0, which matches the last digit.
  return (10 - soma % 10) % 10 == code[n - 1] - '0';
}

// Rounds each value before adding it, so the totals equal the sum of the two-place figures per
// item. Three items of 0.333 total 0.99, where rounding only at the end would give 1.00.
TotaisNota NotaFiscal::totais() const {
  TotaisNota t;
  const bool nfce = ide_.mod == "65";
  for (const Item& item : itens_) {
    // indTot governs the product value alone; the item's freight, insurance, discount and other
    // charges are added whatever it says.
    if (item.prod.indTot == 1) t.vProd += item.prod.vProd.Round(2);
    t.vFrete += item.prod.vFrete.Round(2);
    t.vSeg += item.prod.vSeg.Round(2);
    t.vDesc += item.prod.vDesc.Round(2);
    t.vOutro += item.prod.vOutro.Round(2);
    if (IcmsComValoresProprios(item.icms)) {
      t.vBC += item.icms.vBC.Round(2);
      t.vICMS += item.icms.vICMS.Round(2);
    }
    if (IcmsComSubstituicao(item.icms)) {
      t.vBCST += item.icms.vBCST.value_or(Decimal(0)).Round(2);
      t.vST += item.icms.vICMSST.value_or(Decimal(0)).Round(2);
      if (item.icms.pFCPST) t.vFCPST += item.icms.vFCPST.value_or(Decimal(0)).Round(2);
    }
    if (IcmsComFcp(item.icms)) t.vFCP += item.icms.vFCP.value_or(Decimal(0)).Round(2);
    if (IcmsComFcpRetido(item.icms)) t.vFCPSTRet += item.icms.vFCPSTRet->Round(2);
    if (IcmsComDesoneracao(item.icms)) {
      t.vICMSDeson += item.icms.vICMSDeson->Round(2);
      // vICMSDeson totals all the relief, while this second sum holds just the part that lowers
      // vNF.
      if (item.icms.indDeduzDeson == "1") t.vICMSDesonDeduzido += item.icms.vICMSDeson->Round(2);
    }
    if (item.icms_uf_dest) {
      t.uf_dest = true;
      t.vFCPUFDest += item.icms_uf_dest->vFCPUFDest.value_or(Decimal(0)).Round(2);
      t.vICMSUFDest += item.icms_uf_dest->vICMSUFDest.Round(2);
      t.vICMSUFRemet += item.icms_uf_dest->vICMSUFRemet.Round(2);
    }
    // An NFC-e carries no IPI, so none may reach its vNF.
    if (!nfce && IpiTributado(item.ipi.cst)) t.vIPI += item.ipi.vIPI.Round(2);
    if (PisCofinsComValor(item.pis.cst)) t.vPIS += item.pis.valor.Round(2);
    if (PisCofinsComValor(item.cofins.cst)) t.vCOFINS += item.cofins.valor.Round(2);
    // The classification alone sets ibscbs; amounts count only beside it, so an item with ibscbs
    // but no cClassTrib adds nothing.
    if (item.cClassTrib) {
      t.ibscbs = true;
      if (item.ibscbs) {
        t.ibscbs_valores = true;
        t.vBCIBSCBS += item.ibscbs->vBC.Round(2);
        t.vIBSUF += item.ibscbs->vIBSUF.Round(2);
        t.vIBSMun += item.ibscbs->vIBSMun.Round(2);
        t.vIBS += item.ibscbs->vIBS.Round(2);
        t.vCBS += item.ibscbs->vCBS.Round(2);
      }
    }
  }
  t.vTotTrib = total_tributos_.Round(2);
  // Products of 100.00, discount 10.00, freight 5.00 and IPI 3.00 give 98.00. The item's own ICMS,
  // PIS and COFINS are totalled but do not enter vNF.
  t.vNF = t.vProd - t.vDesc - t.vICMSDesonDeduzido + t.vST + t.vFCPST + t.vFrete + t.vSeg + t.vOutro +
          t.vIPI;
  t.vNFTot = t.vNF + t.vIBS + t.vCBS;
  // The addends already had two places, so no amount changes here. vTotTrib is absent because it
  // was rounded above; a new total has to be added to this list by hand.
  for (Decimal* d : {&t.vBC, &t.vICMS, &t.vBCST, &t.vST, &t.vProd, &t.vIPI, &t.vPIS, &t.vCOFINS,
                     &t.vNF, &t.vFrete, &t.vSeg, &t.vDesc, &t.vOutro, &t.vBCIBSCBS, &t.vIBSUF, &t.vIBSMun, &t.vIBS, &t.vCBS, &t.vNFTot,
                     &t.vICMSDeson, &t.vFCP, &t.vFCPST, &t.vFCPSTRet, &t.vICMSDesonDeduzido,
                     &t.vFCPUFDest, &t.vICMSUFDest, &t.vICMSUFRemet}) {
    *d = d->Round(2);
  }
  return t;
}

}  // namespace nfe
