// The home page's "Atividade recente" block: the recent operations as table
// rows (newest first) and two charts drawn server-side as inline SVG, so the
// page needs no script and loads nothing for them: operations per hour over
// the last 24 hours, stacked by outcome, and SEFAZ's answer time per state
// (median and 95th percentile).
//
// Template values set by set_recent_activity: `atividade` (false when no
// operation was recorded; otherwise an object with `linhas`, `total`,
// `grafico_horas` and `grafico_tempos`, the two SVG texts, to be written
// unescaped with {{{...}}}: every text inside them is escaped here).
//
// set_activity_blocks also sets `diagnostico` (false without a page token,
// otherwise {token}): the "Baixar diagnóstico" button, which posts to
// "/diagnostico" (api/fiscal_routes/diagnostics.h) with the token.
//
// Plain functions over values the caller owns; safe from any thread.
#ifndef KORVANA_API_ROUTES_ACTIVITY_VIEW_H_
#define KORVANA_API_ROUTES_ACTIVITY_VIEW_H_

#include <kainjow/mustache.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "core/activity/activity_chart.h"
#include "core/activity/activity_log.h"

namespace korvana::routes {

void set_recent_activity(kainjow::mustache::data& page,
                         const std::vector<activity::ActivityEntry>& entries,
                         std::chrono::system_clock::time_point agora);

// The same from `log` at this moment, and the diagnostics button for the
// page `token`.
void set_activity_blocks(kainjow::mustache::data& page, const activity::ActivityLog& log,
                         const std::string& token);

// The two charts alone.
std::string hourly_chart_svg(const activity::ActivityChart& chart);
std::string answer_time_svg(const activity::ActivityChart& chart);

}  // namespace korvana::routes

#endif  // KORVANA_API_ROUTES_ACTIVITY_VIEW_H_
