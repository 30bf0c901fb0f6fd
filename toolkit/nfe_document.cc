#include "toolkit/nfe_document.h"

#include "toolkit/chave_acesso.h"
#include "toolkit/ibge.h"

namespace nfe {

NotaFiscal::NotaFiscal(Identificacao ide) : ide_(std::move(ide)) {
  CodigoUf(ide_.uf);  // an unknown state fails here, not at serialization
}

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

}  // namespace nfe
