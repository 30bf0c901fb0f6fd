/*
 * Turns the outbox's contingency entries into the JSON report of what still waits for
 * transmission. Each entry's age is computed against the caller's `agora`, the entries are sorted
 * oldest first, and one pass then builds the list and counts the late ones. That pass relies on
 * the sort: the first late entry it meets is the one the warning names. Entries whose time can't
 * be parsed stay in the list, but never count as late.
 */
#include "core/nfe/service/contingencias_aguardando.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "toolkit/data_hora.h"

namespace korvana::service {
namespace {

// %g drops trailing zeros: 24.0 gives "24" and 1.5 gives "1.5".
std::string horas(double h) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", h);
  return buf;
}

// "19/12/2026 23:52" (Brasília) for the time an entry was kept.
std::string quando(const std::string& iso) {
  auto t = nfe::LerIso(iso);
  // Text that can't be parsed or converted is returned as it came, so the warning can still be
  // written.
  if (!t) return iso;
  try {
    nfe::DataHora d = nfe::EmFuso(*t);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d/%02d/%04d %s", d.dia, d.mes, d.ano,
                  d.Iso().substr(11, 5).c_str());
    return buf;
  } catch (const std::exception&) {
    return iso;
  }
}

}  // namespace

Json contingencias_aguardando(store::Outbox& outbox, std::chrono::system_clock::time_point agora,
                              double horas_aviso) {
  std::vector<std::string> ilegiveis;
  std::vector<store::EntradaOutbox> entradas = outbox.contingencies(&ilegiveis);
  struct Item {
    // Points into `entradas`, which must stay unchanged while the items are in use.
    const store::EntradaOutbox* e;
    std::optional<double> idade;  // hours
  };
  std::vector<Item> itens;
  for (const store::EntradaOutbox& e : entradas) {
    Item it{&e, std::nullopt};
    if (auto criado = nfe::LerIso(e.criado_em))
      it.idade = std::chrono::duration<double>(agora - *criado).count() / 3600.0;
    itens.push_back(it);
  }
  std::stable_sort(itens.begin(), itens.end(), [](const Item& a, const Item& b) {
    // Known ages come before unknown ones. Past this line both ages are present or both absent, so
    // `*b.idade` is read only when it exists; two unknown ages compare equal and keep the outbox's
    // order.
    if (a.idade.has_value() != b.idade.has_value()) return a.idade.has_value();
    return a.idade && *a.idade > *b.idade;
  });

  Json docs = Json::array();
  int atrasados = 0;
  const store::EntradaOutbox* mais_antigo = nullptr;
  for (const Item& it : itens) {
    // An age equal to the limit is already late.
    const bool atrasado = it.idade && *it.idade >= horas_aviso;
    if (atrasado && !mais_antigo) mais_antigo = it.e;
    atrasados += atrasado;
    Json d = Json::object();
    d["accessKey"] = it.e->chave;
    d["companyId"] = it.e->company_id;
    d["transactionId"] = it.e->transacao_id;
    d["model"] = it.e->modelo;
    d["environment"] = it.e->ambiente;
    d["createdAt"] = it.idade ? Json(it.e->criado_em) : Json(nullptr);
    // Rounded to one decimal for display only; `late` uses the exact age. With a 24 h limit, 23.96
    // h shows as 24 yet isn't late.
    d["ageHours"] = it.idade ? Json(std::round(*it.idade * 10) / 10) : Json(nullptr);
    d["late"] = atrasado;
    docs.push_back(std::move(d));
  }
  Json out = Json::object();
  out["warningAfterHours"] = horas_aviso;
  // A count above zero guarantees that `mais_antigo` is set.
  if (atrasados > 0) {
    out["warning"] =
        std::to_string(atrasados) +
        (atrasados == 1 ? " documento em contingência aguarda" : " documentos em contingência aguardam") +
        " transmissão há mais de " + horas(horas_aviso) + " h (o mais antigo, chave " +
        mais_antigo->chave + ", da empresa " + mais_antigo->company_id + ", desde " +
        quando(mais_antigo->criado_em) +
        "): transmita-os com POST /api/fiscal/transmit, pois a SEFAZ dá prazo curto para isso.";
  } else {
    out["warning"] = nullptr;
  }
  out["documents"] = std::move(docs);
  out["unreadable"] = ilegiveis;
  return out;
}

}  // namespace korvana::service
