// What the fake SEFAZ remembers while it runs: the scenario in force, the
// documents it holds as authorized, the asynchronous receipts, the status
// reasons, and the statistics "GET /stats" reports; plus the switches of the
// command line and the business rules.
//
// One of each per process (the g_ objects below), created before the servers
// start and living until the process ends. Every connection thread uses them:
// State's members only under State::mu (the functions below take it
// themselves); Regras locks on its own; g_checks and g_rules are set once in
// main() before any thread starts.
#ifndef KORVANA_TESTS_FAKE_SEFAZ_STATE_H_
#define KORVANA_TESTS_FAKE_SEFAZ_STATE_H_

#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/fake_sefaz/regras.h"

namespace korvana::fake_sefaz {

using Json = nlohmann::json;

struct Authorized {
  std::string cstat, nprot, digval, tpamb;
};
struct Receipt {
  int polls_left;
  std::string prot;  // the protNFe to hand out
  std::string tpamb, cuf;
};

struct State {
  std::mutex mu;
  Json scenario = Json::object();
  std::condition_variable scenario_changed;  // notified whenever `scenario` is replaced
  std::map<std::string, Authorized> authorized;
  std::map<std::string, Receipt> receipts;
  std::map<std::string, std::string> reasons;  // status code -> reason (cstat.json)
  unsigned long long counter = 0;
  // statistics
  long connections = 0, resumed = 0;
  std::map<std::string, long> requests;
  std::vector<std::string> check_failures;
  std::map<std::string, std::string> last;
  std::map<int, int> fd_by_port;  // client port -> socket, to cut a connection
};

extern State g_state;
extern bool g_checks;  // content type, schema, signature and rules (--no-checks clears it)
extern bool g_rules;   // the business rules (--no-rules clears it)
extern Regras g_regras;

// The scenario's value for `key` as text (a non-string as its JSON), `def`
// when absent or null.
std::string Setting(const std::string& key, const std::string& def);
// The reason text of a status code.
std::string Reason(const std::string& code);
// A new protocol or receipt number: the state code of `head`, then 13 digits.
std::string NextNumber(const std::string& head);
// Adds `what` to the check failures "GET /stats" lists.
void CheckFailure(const std::string& what);
// Whether the scenario's "falha" applies to the operation `op` ("falha_em").
bool FailureApplies(const std::string& op);
// Blocks while the scenario's "falha" is `mode`; returns at once otherwise.
void WaitWhileFailure(const std::string& mode);

// The status reasons: the built-in ones, plus those of the cstat.json file
// at `path` (a list of {"cod", "msg"}) that are not built in. "" for none.
void LoadReasons(const std::string& path);
// The reasons of the business rules, from the rules table at `path` (tab
// separated: cStat, reason, when it applies; one header line); they take the
// place of the status table's for the same codes. "" for none.
void LoadRuleReasons(const std::string& path);
// The reason of a broken rule, naming its item where the text has a place
// for it ("[nItem:nnn]").
std::string RuleReason(const Rejeicao& r);
// Replaces the scenario (and wakes whoever waits on a failure mode).
void SetScenario(const Json& scenario);
// What "POST /reset" does: back to `scenario`, documents, receipts and
// statistics forgotten (the CSCs and reasons stay).
void Reset(const Json& scenario);
// What "GET /stats" answers.
Json Stats();

}  // namespace korvana::fake_sefaz

#endif  // KORVANA_TESTS_FAKE_SEFAZ_STATE_H_
