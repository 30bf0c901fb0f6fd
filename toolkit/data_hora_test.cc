// Reading the layout's date-times: the instant of each form that carries
// one, nothing for every other text.
#include "toolkit/data_hora.h"

#include <gtest/gtest.h>

#include <chrono>

namespace nfe {
namespace {

using namespace std::chrono;

TEST(LerIso, TheInstantOfALayoutDateTime) {
  const sys_seconds meio_dia_utc = sys_days{year{2026} / 12 / 20} + hours{12};
  struct Caso {
    const char* texto;
    sys_seconds instante;
  } casos[] = {
      {"2026-12-20T09:00:00-03:00", meio_dia_utc},
      {"2026-12-20T12:00:00+00:00", meio_dia_utc},
      {"2026-12-20T14:30:00+02:30", meio_dia_utc},
      {"2026-12-19T23:59:59-12:00", meio_dia_utc - seconds{1}},
      {"2026-02-29T12:00:00+00:00", sys_days{year{2026} / 3 / 1} + hours{12}},  // carries over
      {"2024-02-29T12:00:00+00:00", sys_days{year{2024} / 2 / 29} + hours{12}},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.texto);
    ASSERT_TRUE(LerIso(c.texto));
    EXPECT_EQ(*LerIso(c.texto), c.instante);
    EXPECT_EQ(*LerIso(EmFuso(c.instante).Iso()), c.instante);  // what the agent writes reads back
  }
  for (const char* ruim : {"", "2026-12-20", "2026-12-20T09:00:00", "2026-12-20T09:00:00Z",
                           "2026-12-20T09:00:00*03:00", "2026-12-20T09:00:00-03:00 ",
                           "20261220T090000-03:00xxxx", "2026-12-20 09:00:00-03:00x"}) {
    EXPECT_FALSE(LerIso(ruim)) << ruim;
  }
}

}  // namespace
}  // namespace nfe
