/*
 * Holds the process-wide state and the functions that read and change it for the connection
 * threads. The scenario steers the failures: SetScenario and Reset replace it and wake the threads
 * blocked in WaitWhileFailure. The functions that touch g_state lock its mutex themselves, and
 * that mutex is not recursive, so they must not be called with it held. Reason texts are loaded in
 * two steps, LoadReasons first, because it replaces the whole map while LoadRuleReasons adds to
 * it.
 */
#include "tests/fake_sefaz/state.h"

#include <cstdio>
#include <fstream>

namespace korvana::fake_sefaz {

State g_state;
bool g_checks = true;
bool g_rules = true;
Regras g_regras;

std::string Setting(const std::string& key, const std::string& def) {
  std::lock_guard lock(g_state.mu);
  auto it = g_state.scenario.find(key);
  if (it == g_state.scenario.end() || it->is_null()) return def;
  // Text comes back without quotes and other types as JSON: 500 gives "500", which callers can
  // pass to std::stol.
  return it->is_string() ? it->get<std::string>() : it->dump();
}

std::string Reason(const std::string& code) {
  std::lock_guard lock(g_state.mu);
  auto it = g_state.reasons.find(code);
  return it != g_state.reasons.end() ? it->second : "Rejeição: código " + code;
}

std::string NextNumber(const std::string& head) {
  unsigned long long n;
  {
    std::lock_guard lock(g_state.mu);
    // Reset leaves the counter alone, so numbers do not repeat within one run of the process.
    n = ++g_state.counter;
  }
  char b[32];
  // With a head starting "41" and a counter of 7 the result is "410000000000007".
  std::snprintf(b, sizeof b, "%s%013llu", head.substr(0, 2).c_str(), n);
  return b;
}

void CheckFailure(const std::string& what) {
  std::lock_guard lock(g_state.mu);
  g_state.check_failures.push_back(what);
}

bool FailureApplies(const std::string& op) {
  std::lock_guard lock(g_state.mu);
  auto it = g_state.scenario.find("falha_em");
  // Without a list the failure applies to every operation; an empty list applies it to none.
  if (it == g_state.scenario.end() || !it->is_array()) return true;
  for (auto& v : *it)
    if (v.is_string() && v.get<std::string>() == op) return true;
  return false;
}

void WaitWhileFailure(const std::string& mode) {
  std::unique_lock lock(g_state.mu);
  // The wait releases the mutex, so another thread can replace the scenario. The condition is
  // tested before the first wait and after each wake, so a change to another scenario with the
  // same mode keeps it blocked.
  g_state.scenario_changed.wait(lock, [&] {
    auto it = g_state.scenario.find("falha");
    return it == g_state.scenario.end() || !it->is_string() || it->get<std::string>() != mode;
  });
}

void LoadReasons(const std::string& path) {
  std::map<std::string, std::string> r = {
      {"100", "Autorizado o uso da NF-e"},
      {"102", "Inutilização de número homologado"},
      {"103", "Lote recebido com sucesso"},
      {"104", "Lote processado"},
      {"105", "Lote em processamento"},
      {"106", "Lote não localizado"},
      {"128", "Lote de Evento Processado"},
      {"135", "Evento registrado e vinculado a NF-e"},
      {"136", "Evento registrado, mas não vinculado a NF-e"},
      {"150", "Autorizado o uso da NF-e, autorização fora de prazo"},
      {"204", "Rejeição: Duplicidade de NF-e"},
      {"217", "Rejeição: NF-e não consta na base de dados da SEFAZ"},
      {"225", "Rejeição: Falha no Schema XML do lote de NFe"},
      {"297", "Rejeição: Assinatura difere do calculado"}};
  if (!path.empty()) {
    std::ifstream in(path);
    // Exceptions are off: a missing or invalid file gives a value that is not an array, and the
    // built-in reasons remain alone.
    Json j = Json::parse(in, nullptr, false);
    if (j.is_array())
      for (auto& e : j)
        if (e.is_object() && e.value("cod", Json()).is_string() &&
            e.value("msg", Json()).is_string() && !r.count(e["cod"].get<std::string>()))
          r[e["cod"].get<std::string>()] = e["msg"].get<std::string>();
  }
  std::lock_guard lock(g_state.mu);
  // The map is built without the lock and swapped in whole.
  g_state.reasons = std::move(r);
}

void LoadRuleReasons(const std::string& path) {
  if (path.empty()) return;
  std::ifstream in(path);
  std::map<std::string, std::string> r;
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    // Two tabs are required, and the third column is not read. For "532", "Texto" and a condition,
    // a = 3 and b = 9, so r["532"] = "Texto".
    const size_t a = line.find('\t'), b = line.find('\t', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    r[line.substr(0, a)] = line.substr(a + 1, b - a - 1);
  }
  std::lock_guard lock(g_state.mu);
  for (auto& [code, text] : r) g_state.reasons[code] = std::move(text);
}

std::string RuleReason(const Rejeicao& r) {
  std::string motivo = Reason(r.cstat);
  if (r.n_item.empty()) return motivo;
  // The placeholder comes in two spellings. Item 2 turns either into "[nItem:2]"; a text with
  // neither stays as it is.
  for (const char* marca : {"[nItem:nnn]", "[nItem:999]"})
    if (auto p = motivo.find(marca); p != std::string::npos)
      motivo.replace(p, std::string(marca).size(), "[nItem:" + r.n_item + "]");
  return motivo;
}

void SetScenario(const Json& scenario) {
  std::lock_guard lock(g_state.mu);
  g_state.scenario = scenario;
  g_state.scenario_changed.notify_all();
}

void Reset(const Json& scenario) {
  std::lock_guard lock(g_state.mu);
  g_state.scenario = scenario;
  g_state.scenario_changed.notify_all();
  g_state.authorized.clear();
  // Called with State::mu held, so Regras takes its own lock second. Code holding the lock of
  // Regras must not then ask for State::mu, or the two can deadlock.
  g_regras.EsquecerNumeros();
  g_state.receipts.clear();
  g_state.connections = g_state.resumed = 0;
  g_state.requests.clear();
  g_state.check_failures.clear();
  g_state.last.clear();
}

Json Stats() {
  // One lock for the whole report, so its figures belong to the same moment.
  std::lock_guard lock(g_state.mu);
  Json authorized = Json::object();
  for (const auto& [key, a] : g_state.authorized)
    authorized[key] = {{"cStat", a.cstat}, {"nProt", a.nprot}, {"digVal", a.digval}};
  return Json{{"connections", g_state.connections},
              {"authorized", authorized},
              {"resumed", g_state.resumed},
              {"requests", g_state.requests},
              {"check_failures", g_state.check_failures},
              {"last", g_state.last}};
}

}  // namespace korvana::fake_sefaz
