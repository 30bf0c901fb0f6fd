// The one-entity data source that the builders hand to the toolkit's
// serializers: it holds exactly one document or event, given at construction.
//
// Whatever kind and filters it is asked for, Listar answers a list holding
// that one entity; Limpar does nothing, so the entity stays available after a
// serializer has cleared its source. The entity is shared with the caller.
// One serializer on one thread uses a source at a time.
#ifndef KORVANA_CORE_NFE_BUILDERS_FONTE_MEMORIA_H_
#define KORVANA_CORE_NFE_BUILDERS_FONTE_MEMORIA_H_

#include <memory>
#include <string>
#include <vector>

#include "toolkit/fonte_dados.h"

namespace korvana::builders {

class FonteMemoria : public nfe::FonteDados {
 public:
  explicit FonteMemoria(std::shared_ptr<nfe::Entidade> entidade) : entidade_(std::move(entidade)) {}

  std::vector<std::shared_ptr<nfe::Entidade>> Listar(
      const std::string& /*tipo*/, const nfe::Filtros& /*filtros*/ = {}) override {
    return {entidade_};
  }
  void Limpar() override {}

  const std::shared_ptr<nfe::Entidade>& entidade() const { return entidade_; }

 private:
  std::shared_ptr<nfe::Entidade> entidade_;
};

}  // namespace korvana::builders

#endif  // KORVANA_CORE_NFE_BUILDERS_FONTE_MEMORIA_H_
