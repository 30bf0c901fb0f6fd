// The document model of an NF-e (model 55) or NFC-e (model 65), layout 4.00:
// what a caller fills block by block and the serializer (serializer.h)
// writes. The model holds values as given; codes, formats and the totals
// group are the serializer's work.
//
// A NotaFiscal is created with its identification values, then filled by one
// thread; once handed to a serializer it is only read. It is an Entidade so a
// data source (fonte_dados.h) can hold it.
#ifndef KORVANA_TOOLKIT_NFE_DOCUMENT_H_
#define KORVANA_TOOLKIT_NFE_DOCUMENT_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/data_hora.h"
#include "toolkit/decimal.h"
#include "toolkit/fonte_dados.h"

namespace nfe {

struct Identificacao {
  std::string uf;      // state abbreviation; cUF is derived from it
  std::string cMunFG;  // "" lets the serializer look it up from the emitter's city
  std::string natOp, tpNF, tpEmis, mod, cNF, serie, nNF;
  DataHora dhEmi;
  int indFinal = 1, indPres = 1;
  std::optional<int> indIntermed;  // written when set (remote sales)
  std::string finNFe = "1", tpImp;
  int idDest = 1;
};

// Every value is optional; the serializer writes what is given.
struct Endereco {
  std::optional<std::string> xLgr, nro, xBairro, cMun, xMun, uf, cep, cPais, xPais;
};

struct Emitente {
  std::string cnpj, xNome, xFant, ie, crt;
  Endereco endereco;  // cMun looked up from xMun/uf when not given
};

struct Destinatario {
  bool vazio = true;  // the empty recipient: nothing is written
  std::string documento;
  bool cpf = false;  // documento is a CPF (else a CNPJ)
  std::string xNome;
  int indIEDest = 9;
  std::string ie;
  std::optional<Endereco> endereco;
};

struct Produto {
  std::string cProd, cEAN, xProd, ncm;
  std::optional<std::string> cest;
  std::string cfop, uCom;
  Decimal qCom, vUnCom, vProd;
  std::string cEANTrib, uTrib;
  Decimal qTrib, vUnTrib;
  // Freight, insurance, discount and other charges of the item: written
  // when greater than zero, summed into ICMSTot and vNF.
  Decimal vFrete, vSeg, vDesc, vOutro;
  int indTot = 1;
};

struct Icms {
  std::string orig = "0";
  bool simples_nacional = false;  // `codigo` is a CSOSN (else a CST)
  std::string codigo;             // selects the group: ICMS00.., ICMSSN101..
  Decimal vBC, pICMS, vICMS;
  std::optional<Decimal> pRedBC;  // base reduction of CST 20 and 70
  // Tax substitution charged here (CST 10, 30, 70; CSOSN 201, 202, 203):
  // vBCST, pICMSST and vICMSST are required there, the others optional.
  std::string modBCST = "4";
  std::optional<Decimal> pMVAST, pRedBCST, vBCST, pICMSST, vICMSST;
  std::optional<Decimal> pCredSN, vCredICMSSN;  // CSOSN 201
  // Tax substitution retained before (CST 60, CSOSN 500): the group is
  // written when vBCSTRet, pST and vICMSSTRet are all given.
  std::optional<Decimal> vBCSTRet, pST, vICMSSubstituto, vICMSSTRet;
  // FCP on the item's own ICMS (CST 00, 10, 20, 51, 70, 90), written when
  // pFCP is given; vBCFCP where the group carries it.
  std::optional<Decimal> vBCFCP, pFCP, vFCP;
  // FCP on the tax substitution charged (the ST groups), when pFCPST is given.
  std::optional<Decimal> vBCFCPST, pFCPST, vFCPST;
  // FCP on the substitution retained before (CST 60, CSOSN 500), when
  // pFCPSTRet is given.
  std::optional<Decimal> vBCFCPSTRet, pFCPSTRet, vFCPSTRet;
  // ICMS relief (CST 20, 30, 40, 41, 50, 70, 90), written when vICMSDeson is
  // given; indDeduzDeson "1" takes it off vNF.
  std::optional<Decimal> vICMSDeson;
  std::string motDesICMS, indDeduzDeson;
  // Deferral (CST 51), written when pDif is given: vICMS = vICMSOp - vICMSDif.
  std::optional<Decimal> vICMSOp, pDif, vICMSDif;
};

// The ICMS due to the destination state (DIFAL) of an interstate sale to a
// final consumer who does not pay ICMS (ICMSUFDest).
struct IcmsUfDest {
  Decimal vBCUFDest, pICMSUFDest, pICMSInter, pICMSInterPart, vICMSUFDest, vICMSUFRemet;
  std::optional<Decimal> vBCFCPUFDest, pFCPUFDest, vFCPUFDest;  // with the destination's FCP
};

// The IBS and CBS amounts of one item (gIBSCBS inside IBSCBS).
struct IbsCbs {
  Decimal vBC, pIBSUF, vIBSUF, pIBSMun, vIBSMun, vIBS, pCBS, vCBS;
};

// PIS or COFINS of one item; `cst` selects the group (Aliq, NT, Outr).
struct PisCofins {
  std::string cst;
  Decimal vBC, aliquota, valor;
};

struct Ipi {
  std::string cst = "99", cEnq = "999";
  Decimal vBC, pIPI, vIPI;
};

struct Item {
  Produto prod;
  Decimal vTotTrib;
  Icms icms;
  PisCofins pis, cofins;
  Ipi ipi;  // written only where the model allows IPI (not on an NFC-e)
  std::optional<std::string> cClassTrib;  // tax-reform classification (IBSCBS)
  std::optional<IbsCbs> ibscbs;           // its amounts, written with cClassTrib
  std::optional<IcmsUfDest> icms_uf_dest;  // DIFAL, when the sale owes it
};

// Carrier values are handed over as given; absent ones are not written.
struct Transportadora {
  std::optional<std::string> cnpj, xNome, ie, xEnder, uf, xMun;
};

struct Volume {
  std::optional<std::string> qVol, esp;
  std::optional<Decimal> pesoL, pesoB;
};

struct Pagamento {
  std::string tPag;
  Decimal vPag;
  std::optional<std::string> xPag, tpIntegra, tBand, cnpj, cAut;
  std::optional<std::string> CNPJReceb, idTermPag;  // in card, after cAut
};

// The intermediary (marketplace) of a remote sale: infIntermed.
struct Intermediador {
  std::string cnpj, idCadIntTran;
};

// Whether `code` is a GTIN-8, -12, -13 or -14 with its GS1 check digit.
bool GtinValido(std::string_view code);

struct ResponsavelTecnico {
  std::string cnpj, xContato, email, fone;
  std::optional<std::string> idCSRT, hashCSRT;  // written only when set
};

// The totals group (ICMSTot, IBSCBSTot, vNFTot) as the serializer writes it:
// sums of the values written per item, in two places.
struct TotaisNota {
  Decimal vBC, vICMS, vBCST, vST, vProd, vIPI, vPIS, vCOFINS, vNF, vTotTrib;
  Decimal vFrete, vSeg, vDesc, vOutro;
  bool ibscbs = false;  // some item has IBSCBS: IBSCBSTot and vNFTot are written
  bool ibscbs_valores = false;  // some item has gIBSCBS: gIBS and gCBS are written
  Decimal vBCIBSCBS, vIBSUF, vIBSMun, vIBS, vCBS;
  Decimal vNFTot;  // vNF + vIBS + vCBS
  // vNF = vProd - vICMSDeson deducted + vST + vFCPST + vIPI.
  Decimal vICMSDeson, vFCP, vFCPST, vFCPSTRet, vICMSDesonDeduzido;
  bool uf_dest = false;  // some item has ICMSUFDest: its totals are written
  Decimal vFCPUFDest, vICMSUFDest, vICMSUFRemet;
};

// Which written values of an item count in the totals group.
bool IcmsComValoresProprios(const Icms& icms);  // vBC and vICMS are written
bool IcmsComSubstituicao(const Icms& icms);     // vBCST and vICMSST are written
bool IcmsComFcp(const Icms& icms);              // pFCP and vFCP are written
bool IcmsComDesoneracao(const Icms& icms);      // vICMSDeson is written
bool IcmsComFcpRetido(const Icms& icms);        // vFCPSTRet is written
bool PisCofinsComValor(const std::string& cst);  // vPIS / vCOFINS is written
bool IpiTributado(const std::string& cst);       // IPITrib (an NF-e only)

class NotaFiscal : public Entidade {
 public:
  explicit NotaFiscal(Identificacao ide);

  void set_emitente(Emitente e) { emitente_ = std::move(e); }
  void set_destinatario(Destinatario d) { destinatario_ = std::move(d); }
  void adicionar_item(Item item) { itens_.push_back(std::move(item)); }
  void set_total_tributos(Decimal v) { total_tributos_ = v; }
  void set_modalidade_frete(int m) { modalidade_frete_ = m; }
  void set_transportadora(Transportadora t) { transportadora_ = std::move(t); }
  void adicionar_volume(Volume v) { volumes_.push_back(std::move(v)); }
  void adicionar_pagamento(Pagamento p) { pagamentos_.push_back(std::move(p)); }
  void set_troco(Decimal v) { troco_ = v; }
  void adicionar_responsavel_tecnico(ResponsavelTecnico r) { resp_tecnico_ = std::move(r); }
  void set_intermediador(Intermediador i) { intermediador_ = std::move(i); }

  // The 44-digit access key from the identification block and the emitter's
  // CNPJ; throws nfe::Error naming a component that cannot enter it.
  std::string chave_acesso() const;
  // "NFe" + access key: the Id of infNFe.
  std::string identificador() const { return "NFe" + chave_acesso(); }

  // Makes every free text of the document schema-safe (nfe::TextoSeguroCampo)
  // and gives the required ones that ended shorter than the layout allows,
  // in Portuguese ("xProd do item 2"); empty optional texts are dropped.
  std::vector<std::string> TornarTextosSeguros();

  // The totals group, from the items as written.
  TotaisNota totais() const;

  const Identificacao& ide() const { return ide_; }
  const Emitente& emitente() const { return emitente_; }
  const Destinatario& destinatario() const { return destinatario_; }
  const std::vector<Item>& itens() const { return itens_; }
  const Decimal& total_tributos() const { return total_tributos_; }
  int modalidade_frete() const { return modalidade_frete_; }
  const std::optional<Transportadora>& transportadora() const { return transportadora_; }
  const std::vector<Volume>& volumes() const { return volumes_; }
  const std::vector<Pagamento>& pagamentos() const { return pagamentos_; }
  const Decimal& troco() const { return troco_; }
  const std::optional<ResponsavelTecnico>& responsavel_tecnico() const { return resp_tecnico_; }
  const std::optional<Intermediador>& intermediador() const { return intermediador_; }

 private:
  Identificacao ide_;
  Emitente emitente_;
  Destinatario destinatario_;
  std::vector<Item> itens_;
  Decimal total_tributos_;
  int modalidade_frete_ = 9;
  std::optional<Transportadora> transportadora_;
  std::vector<Volume> volumes_;
  std::vector<Pagamento> pagamentos_;
  Decimal troco_;
  std::optional<ResponsavelTecnico> resp_tecnico_;
  std::optional<Intermediador> intermediador_;
};

}  // namespace nfe

#endif  // KORVANA_TOOLKIT_NFE_DOCUMENT_H_
