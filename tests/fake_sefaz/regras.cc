/*
 * Judges an invoice by recomputing what it states about itself: access key, emission time, item
 * values, totals, payments and QR code, and then by a table of further rules. The first broken
 * rule ends the judgement and gives the rejection code, so the order of the checks decides which
 * code a document with several errors gets. QR addresses, CSCs and the numbers already authorized
 * live in maps guarded by mu_. They are filled by the loading and registering methods, which must
 * run before the judgements that depend on them.
 */
#include "tests/fake_sefaz/regras.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <vector>

#include "tests/fake_sefaz/decimal_exato.h"
#include "tests/fake_sefaz/local_xml.h"
#include "tests/fake_sefaz/regras_tabela.h"
#include "toolkit/data_hora.h"
#include "toolkit/digest.h"

namespace korvana::fake_sefaz {

namespace {

// Longer strings come back whole, not cut: "1" padded to 3 is "001", while "1234" stays "1234".
std::string LeftPad(const std::string& s, size_t n) {
  return s.size() >= n ? s : std::string(n - s.size(), '0') + s;
}

// ---- time -------------------------------------------------------------------

// "YYYY-MM-DDThh:mm:ss±hh:mm" as seconds since the epoch; nullopt otherwise.
std::optional<std::time_t> Instant(const std::string& s) {
  const auto instante = nfe::LerIso(s);
  if (!instante) return std::nullopt;
  return std::chrono::system_clock::to_time_t(*instante);
}

// ---- access key and QR code ---------------------------------------------------

char CheckDigit(const std::string& first43) {
  // Weights run 2 to 9 from the rightmost digit and then start again at 2. The digit is 11 minus
  // the remainder of the sum by 11, or 0 for remainders 0 and 1, where the subtraction would give
  // two digits: remainder 4 gives '7'. The input must hold digits only.
  int sum = 0, weight = 2;
  for (size_t i = first43.size(); i-- > 0;) {
    sum += (first43[i] - '0') * weight;
    weight = weight == 9 ? 2 : weight + 1;
  }
  const int r = sum % 11;
  return static_cast<char>('0' + (r < 2 ? 0 : 11 - r));
}

// Compares without regard to case, since the hash in a QR code may use either.
bool SameHex(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Empty fields are kept and the result has at least one element, so f[0] exists even for an empty
// string: "a||b" gives "a", "" and "b".
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out(1);
  for (char c : s) {
    if (c == sep)
      out.emplace_back();
    else
      out.back() += c;
  }
  return out;
}

// An issuer without a CNPJ is identified by its CPF.
std::string Emitente(xmlNodePtr emit) {
  std::string doc = At(emit, {"CNPJ"});
  return doc.empty() ? At(emit, {"CPF"}) : doc;
}

std::optional<Rejeicao> Falha(const char* cstat, std::string detalhe) {
  return Rejeicao{cstat, std::move(detalhe), ""};
}

// Tolerance of the item-value rules (629, 630): one cent.
constexpr Int kToleranciaItem = 1;
// Clock difference accepted for a future emission time (703) and the delay
// an NFC-e issued online may have (704): five minutes.
constexpr std::time_t kToleranciaRelogio = 5 * 60;
constexpr std::time_t kAtrasoNfce = 5 * 60;

}  // namespace

void Regras::CarregarTabela(const std::string& texto) {
  std::istringstream in(texto);
  std::lock_guard lock(mu_);
  for (std::string line; std::getline(in, line);) {
    auto f = Split(line, '\t');
    // Rows of another kind or another number of fields are passed over. The key must match the
    // lookup in the QR check, state then tpAmb, as in "SP|1". A later row with the same key
    // replaces the earlier one.
    if (f.size() == 5 && f[0] == "qrcode") qr_urls_[f[1] + "|" + f[2]] = {f[3], f[4]};
  }
}

void Regras::RegistrarCsc(const std::string& cnpj, const std::string& tp_amb,
                          const std::string& id_token, const std::string& csc) {
  // Leading zeros are dropped here and again at lookup, so "000001" and "1" name the same CSC. An
  // identifier of zeros only becomes "".
  const size_t nz = id_token.find_first_not_of('0');
  std::lock_guard lock(mu_);
  cscs_[cnpj + "|" + tp_amb + "|" + (nz == std::string::npos ? "" : id_token.substr(nz))] = csc;
}

std::optional<Rejeicao> Regras::Julgar(xmlNodePtr nfe, std::time_t agora) const {
  // The rule table is consulted only when the key, totals and QR code pass. `agora` is the time of
  // receipt, used by the emission time checks alone.
  if (auto r = JulgarChaveTotaisQrCode(nfe, agora)) return r;
  return JulgarTabela(nfe);
}

std::optional<Rejeicao> Regras::JulgarChaveTotaisQrCode(xmlNodePtr nfe, std::time_t agora) const {
  xmlNodePtr inf = Child(nfe, "infNFe");
  xmlNodePtr ide = Child(inf, "ide");
  xmlNodePtr emit = Child(inf, "emit");
  xmlNodePtr icms_tot = Child(Child(inf, "total"), "ICMSTot");
  const std::string id = Attr(inf, "Id");
  const std::string chave = id.rfind("NFe", 0) == 0 ? id.substr(3) : id;
  const std::string mod = At(ide, {"mod"}), tp_amb = At(ide, {"tpAmb"});
  const std::string tp_emis = At(ide, {"tpEmis"}), dh_emi = At(ide, {"dhEmi"});

  // 502 / 253: the key is the concatenation of the ide fields, its last digit
  // the modulo-11 check digit of the first 43.
  const std::string composta =
      At(ide, {"cUF"}) + (dh_emi.size() >= 7 ? dh_emi.substr(2, 2) + dh_emi.substr(5, 2) : "") +
      LeftPad(Emitente(emit), 14) + mod + LeftPad(At(ide, {"serie"}), 3) +
      LeftPad(At(ide, {"nNF"}), 9) + tp_emis + At(ide, {"cNF"}) + At(ide, {"cDV"});
  // The length test also protects what follows, which takes 43 characters and reads index 43. In
  // the composed key a dhEmi starting "2024-05" contributes "2405", and an 11-digit CPF is padded
  // to 14.
  if (chave.size() != 44 || composta != chave)
    return Falha("502", "key " + chave + ", ide fields give " + composta);
  if (CheckDigit(chave.substr(0, 43)) != chave[43])
    return Falha("253", std::string("check digit of ") + chave + " should be " +
                            CheckDigit(chave.substr(0, 43)));

  // 703 / 704: the emission time against the time of receipt.
  const auto emitido = Instant(dh_emi);
  // Exactly 300 s ahead still passes and 301 s is rejected. A dhEmi that cannot be read skips both
  // time checks.
  if (emitido && *emitido > agora + kToleranciaRelogio)
    return Falha("703", "dhEmi " + dh_emi + " is " + std::to_string(*emitido - agora) +
                            " s after the receipt");
  // Applies only to an NFC-e with tpEmis 1; other emission types may arrive later than this.
  if (emitido && mod == "65" && tp_emis == "1" && *emitido < agora - kAtrasoNfce)
    return Falha("704", "dhEmi " + dh_emi + " is " + std::to_string(agora - *emitido) +
                            " s before the receipt");

  // 773 / 772: the destination indicator against the recipient's state.
  const std::string uf_emit = At(emit, {"enderEmit", "UF"});
  const std::string uf_dest = At(Child(inf, "dest"), {"enderDest", "UF"});
  const std::string id_dest = At(ide, {"idDest"});
  // Without a recipient state there is nothing to compare, and idDest values other than 1 and 2
  // are not judged here.
  if (!uf_dest.empty() && id_dest == "1" && uf_dest != uf_emit)
    return Falha("773", "idDest 1 from " + uf_emit + " to " + uf_dest);
  if (!uf_dest.empty() && id_dest == "2" && uf_dest == uf_emit)
    return Falha("772", "idDest 2 within " + uf_emit);

  // Items: 629 / 630, and the sums the totals are checked against.
  Int soma_vprod = 0, soma_vbc = 0, deson_deduzido = 0;
  for (xmlNodePtr det : Children(inf, "det")) {
    xmlNodePtr prod = Child(det, "prod");
    const std::string item = Attr(det, "nItem");
    const Int vprod = Cents(At(prod, {"vProd"}));
    for (const auto& [q, v, code] : {std::tuple{"qCom", "vUnCom", "629"},
                                     std::tuple{"qTrib", "vUnTrib", "630"}}) {
      const Num qn = ParseDecimal(At(prod, {q})), vn = ParseDecimal(At(prod, {v}));
      // Multiplying the unscaled values and adding the scales keeps the product exact, so rounding
      // happens once. 3 x 1.333 is 3.999, rounded to 4.00: a vProd of 3.99 is within the cent
      // allowed, 3.98 is not.
      const Int esperado = Rounded(Num{qn.v * vn.v, qn.scale + vn.scale}, 2);
      const Int diff = esperado > vprod ? esperado - vprod : vprod - esperado;
      if (diff > kToleranciaItem)
        return Falha(code, "item " + item + ": vProd " + Money(vprod) + ", " + q + " x " + v +
                               " = " + Money(esperado));
    }
    // An item with another indTot still has its own value checked above but stays out of the
    // total.
    if (At(prod, {"indTot"}) == "1") soma_vprod += vprod;
    // The element inside ICMS has a name that varies with the tax situation, so it is taken by
    // position.
    xmlNodePtr icms = FirstElement(Child(Child(det, "imposto"), "ICMS"));
    soma_vbc += Cents(At(icms, {"vBC"}));
    if (At(icms, {"indDeduzDeson"}) == "1") deson_deduzido += Cents(At(icms, {"vICMSDeson"}));
  }

  // 564 / 531 / 610: the totals.
  auto tot = [&](const char* name) { return Cents(At(icms_tot, {name})); };
  // Unlike the item values, the totals must match to the cent.
  if (tot("vProd") != soma_vprod)
    return Falha("564", "vProd " + Money(tot("vProd")) + ", items " + Money(soma_vprod));
  if (tot("vBC") != soma_vbc)
    return Falha("531", "vBC " + Money(tot("vBC")) + ", items " + Money(soma_vbc));
  const Int vnf = tot("vNF");
  // With vProd 100.00, vDesc 10.00, vFrete 5.00 and the other parts zero, vNF must be 95.00.
  const Int esperado_vnf = tot("vProd") - tot("vDesc") - deson_deduzido + tot("vST") +
                           tot("vFCPST") + tot("vFrete") + tot("vSeg") + tot("vOutro") +
                           tot("vII") + tot("vIPI") + tot("vIPIDevol") +
                           Cents(At(Child(inf, "total"), {"ISSQNtot", "vServ"}));
  if (vnf != esperado_vnf)
    return Falha("610", "vNF " + Money(vnf) + ", its parts sum " + Money(esperado_vnf));

  // The payment and QR code checks below concern only the NFC-e, model 65.
  if (mod != "65") return std::nullopt;

  // 767: NFC-e payments minus change equal vNF.
  xmlNodePtr pag = Child(inf, "pag");
  Int pagos = 0;
  bool sem_pagamento = false;
  for (xmlNodePtr det_pag : Children(pag, "detPag")) {
    pagos += Cents(At(det_pag, {"vPag"}));
    sem_pagamento = sem_pagamento || At(det_pag, {"tPag"}) == "90";
  }
  const Int troco = Cents(At(pag, {"vTroco"}));
  // Payments of 50.00 with change of 8.00 fit a vNF of 42.00. One detPag with tPag 90 turns the
  // comparison off for the whole document.
  if (!sem_pagamento && pagos - troco != vnf)
    return Falha("767", "payments " + Money(pagos) + " - vTroco " + Money(troco) + ", vNF " +
                            Money(vnf));

  // 394 / 395 / 396 / 397 / 398 / 462 / 464 / 796: the QR code.
  const std::string qr = At(nfe, {"infNFeSupl", "qrCode"});
  if (qr.empty()) return Falha("394", "no infNFeSupl/qrCode");
  const size_t q = qr.find('?');
  // Without a '?' the whole text is the address and the query is empty, which is rejected further
  // down for lacking p=.
  const std::string base = qr.substr(0, q), consulta = q == std::string::npos ? "" : qr.substr(q + 1);
  const std::string uf = UfDoCodigo(At(ide, {"cUF"}));
  // Held until the method returns, because `tabela` and later `it` point into maps that other
  // threads may change.
  std::unique_lock lock(mu_);
  auto tabela = qr_urls_.find(uf + "|" + tp_amb);
  // With no table loaded the address is not judged. With one loaded, a state and environment
  // without a row expect "", so a QR code with an address fails.
  if (!qr_urls_.empty()) {
    const std::string previsto = tabela == qr_urls_.end() ? "" : tabela->second.url;
    if (base != previsto) return Falha("395", "QR address " + base + ", expected " + previsto);
  }
  if (consulta.rfind("p=", 0) != 0) {
    // The retired first version names its parameters (chNFe=...&nVersao=100&...).
    if (consulta.find("nVersao=") != std::string::npos)
      return Falha("398", "QR code of the first version: " + consulta.substr(0, 60));
    return Falha("396", "QR code without p=");
  }
  const auto f = Split(consulta.substr(2), '|');
  if (f[0].empty()) return Falha("396", "QR code without the key");
  if (f[0] != chave) return Falha("397", "QR key " + f[0] + ", document " + chave);
  // Version 2 is accepted everywhere; version 3 where the table says it is in force.
  const bool v3_vigente = tabela != qr_urls_.end() && tabela->second.versao >= "300";
  if (f.size() < 2 || (f[1] != "2" && !(f[1] == "3" && v3_vigente)))
    return Falha("398", "QR version " + (f.size() < 2 ? std::string() : f[1]));
  if (f[1] == "3") return std::nullopt;  // version 3 carries no CSC hash
  // Both forms end with the CSC identifier and the hash, so these are read from the end whatever
  // the number of fields.
  const bool online = f.size() == 5, offline = f.size() == 8;
  if (!online && !offline) return Falha("398", "QR code of " + std::to_string(f.size()) + " fields");
  const std::string cnpj = Emitente(emit);
  const std::string& id_token = f[f.size() - 2];
  const size_t nz = id_token.find_first_not_of('0');
  auto it = cscs_.find(cnpj + "|" + tp_amb + "|" +
                       (nz == std::string::npos ? "" : id_token.substr(nz)));
  // The codes tell two cases apart: 462 when the issuer has some CSC in this environment but not
  // this one, 796 when it has none.
  if (it == cscs_.end()) {
    bool tem_csc = false;
    for (const auto& [k, v] : cscs_) tem_csc = tem_csc || k.rfind(cnpj + "|" + tp_amb + "|", 0) == 0;
    return Falha(tem_csc ? "462" : "796", "no CSC " + id_token + " of " + cnpj + " in tpAmb " +
                                              tp_amb);
  }
  std::string dados = consulta.substr(2);
  // Cuts the hash and the '|' before it. For "K|2|1|1|H" the text hashed is "K|2|1|1" followed
  // directly by the CSC.
  dados.resize(dados.size() - f.back().size() - 1);
  if (!SameHex(f.back(), nfe::HexUpper(nfe::Sha1(dados + it->second))))
    return Falha("464", "QR hash " + f.back() + " differs from the one computed");
  return std::nullopt;
}

namespace {
// Identifies a document by issuer, model, series, number and environment, so the same number in
// another environment does not clash.
std::string Numero(xmlNodePtr nfe) {
  xmlNodePtr inf = Child(nfe, "infNFe");
  xmlNodePtr ide = Child(inf, "ide");
  return Emitente(Child(inf, "emit")) + "|" + At(ide, {"mod"}) + "|" + At(ide, {"serie"}) + "|" +
         At(ide, {"nNF"}) + "|" + At(ide, {"tpAmb"});
}
std::string Chave(xmlNodePtr nfe) {
  const std::string id = Attr(Child(nfe, "infNFe"), "Id");
  return id.rfind("NFe", 0) == 0 ? id.substr(3) : id;
}
}  // namespace

// Finds a number already authorized under a different access key and returns that earlier
// authorization. The same key sent again gives nullopt, so a repeat is not reported as a clash.
std::optional<Regras::Autorizada> Regras::OutraChaveNoNumero(xmlNodePtr nfe) const {
  std::lock_guard lock(mu_);
  auto it = numeros_.find(Numero(nfe));
  if (it == numeros_.end() || it->second.chave == Chave(nfe)) return std::nullopt;
  return it->second;
}

void Regras::Registrar(xmlNodePtr nfe, const std::string& nrec) {
  std::lock_guard lock(mu_);
  // emplace does not overwrite, so a number already recorded keeps its first key and receipt.
  numeros_.emplace(Numero(nfe), Autorizada{Chave(nfe), nrec});
}

// Only the authorized numbers go; the QR addresses and registered CSCs stay.
void Regras::EsquecerNumeros() {
  std::lock_guard lock(mu_);
  numeros_.clear();
}

}  // namespace korvana::fake_sefaz
