/*
 * Checks the UTC offset text under two time zones, and the lot envelope's exact output and refused
 * ids.
 */
#include "toolkit/evento.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "toolkit/error.h"

namespace nfe {
namespace {

TEST(DataHoraLocal, OffsetOfTheMachineZone) {
  // TZ is process-wide state: tzset makes the C library reread it after each change, and the final
  // unset stops it leaking into later tests.
  setenv("TZ", "America/Sao_Paulo", 1);
  tzset();
  const DataHoraLocal d{2026, 12, 20, 16, 30, 5};
  EXPECT_EQ(d.ComFusoHorario(), "2026-12-20T16:30:05-03:00");
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(d.ComFusoHorario(), "2026-12-20T16:30:05+00:00");
  unsetenv("TZ");
  tzset();
}

TEST(EnvelopeLoteEvento, WrapsTheTextUnchangedAndChecksTheLotId) {
  EXPECT_EQ(EnvelopeLoteEvento("42", "<evento/>"),
            "<envEvento xmlns=\"http://www.portalfiscal.inf.br/nfe\" versao=\"1.00\">"
            "<idLote>42</idLote><evento/></envEvento>");
  for (const char* bad : {"", "1234567890123456", "12a"}) {
    EXPECT_THROW(EnvelopeLoteEvento(bad, "<evento/>"), Error) << bad;
  }
}

}  // namespace
}  // namespace nfe
