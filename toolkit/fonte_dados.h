// Where the toolkit's serializers take the entities they write from.
//
// An entity is anything a serializer can write: a document (nfe::NotaFiscal)
// or an event (declared by the event serializers). A serializer asks its
// source for the entities of one kind, writes each, and may then clear the
// source. Entities are shared: the source and its callers keep them alive
// together. A source is used by one serializer on one thread at a time.
#ifndef KORVANA_TOOLKIT_FONTE_DADOS_H_
#define KORVANA_TOOLKIT_FONTE_DADOS_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace nfe {

// Base of every entity a serializer can write; serializers downcast to the
// type they handle (dynamic_cast) and skip entities of other kinds.
class Entidade {
 public:
  virtual ~Entidade() = default;
};

// Filters of a list query ("modelo" -> "65", ...); a source may ignore them.
using Filtros = std::map<std::string, std::string>;

class FonteDados {
 public:
  virtual ~FonteDados() = default;
  // The entities of kind `tipo` (e.g. "NotaFiscal", "Evento") that match
  // `filtros`, in the order they are to be written.
  virtual std::vector<std::shared_ptr<Entidade>> Listar(const std::string& tipo,
                                                        const Filtros& filtros = {}) = 0;
  // Forgets the entities already written.
  virtual void Limpar() = 0;
};

}  // namespace nfe

#endif  // KORVANA_TOOLKIT_FONTE_DADOS_H_
