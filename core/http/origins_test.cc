/*
 * Checks the normal form, the file edits and the memory of refusals, with files kept in an
 * in-memory Env. The last test passes its own times to note_refused() and flush_refusal_log(), so
 * a whole log window goes by without waiting. LogCapture replaces the process's default logger
 * during that test, which lets it count and compare the warnings themselves.
 */
#include "core/http/origins.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <sstream>

namespace korvana::http {
namespace {

TEST(Origins, NormalFormOrNothing) {
  struct Case {
    const char* text;
    const char* want;  // nullptr: not an origin
  } cases[] = {
      {"https://pdv.example.com", "https://pdv.example.com"},
      {" HTTPS://PDV.Example.com:443/ ", "https://pdv.example.com"},
      {"http://localhost:80", "http://localhost"},
      {"http://localhost:3000", "http://localhost:3000"},
      {"http://[::1]:8080", "http://[::1]:8080"},
      {"null", nullptr},
      {"file://", nullptr},
      {"ftp://pdv.example.com", nullptr},
      {"https://pdv.example.com/caixa", nullptr},
      {"https://user@pdv.example.com", nullptr},
      {"https://pdv.example.com?x=1", nullptr},
      {"https://pdv.example.com:0", nullptr},
      {"https://pdv.example.com:65536", nullptr},
      {"https://pdv.example.com:", nullptr},
      {"https://", nullptr},
      {"https://-pdv.example.com", nullptr},
      {"https://pdv_example.com", nullptr},
  };
  for (const auto& c : cases) {
    auto got = normalize_origin(c.text);
    if (c.want) {
      EXPECT_EQ(got.value_or("<none>"), c.want) << c.text;
    } else {
      // The message is built only when the check fails, that is when got holds a value, so *got is
      // valid there.
      EXPECT_FALSE(got) << c.text << " gave " << *got;
    }
  }
}

TEST(Origins, FileEditsKeepTheOtherLinesAndRepeatNothing) {
  auto env = NewMemEnv();
  const std::string path = "allowed_origins.txt";
  // A comment, an origin, a blank line and a line that is no origin: one of each kind that an edit
  // must carry over unchanged.
  ASSERT_TRUE(env->WriteFileAtomic(path, "# loja\nhttps://a.example\n\nnão é origem\n").ok());
  ASSERT_TRUE(edit_origins_file(env.get(), path, "HTTPS://B.example/", true).ok());
  // The same origin as the line above in another spelling; it must be recognized and not added
  // twice.
  ASSERT_TRUE(edit_origins_file(env.get(), path, "https://b.example", true).ok());
  std::string text;
  ASSERT_TRUE(env->ReadFile(path, &text).ok());
  EXPECT_EQ(text, "# loja\nhttps://a.example\n\nnão é origem\nhttps://b.example\n");
  EXPECT_EQ(parse_origins(text), (std::vector<std::string>{"https://a.example", "https://b.example"}));
  ASSERT_TRUE(edit_origins_file(env.get(), path, "https://a.example", false).ok());
  ASSERT_TRUE(env->ReadFile(path, &text).ok());
  EXPECT_EQ(text, "# loja\n\nnão é origem\nhttps://b.example\n");
  // Refused by normalize_origin() before the file is read.
  EXPECT_FALSE(edit_origins_file(env.get(), path, "null", true).ok());

  // A missing file is created with a header saying what it is.
  ASSERT_TRUE(edit_origins_file(env.get(), "novo.txt", "http://localhost:3000", true).ok());
  ASSERT_TRUE(env->ReadFile("novo.txt", &text).ok());
  EXPECT_EQ(text.rfind("# ", 0), 0u);
  EXPECT_EQ(parse_origins(text), std::vector<std::string>{"http://localhost:3000"});
}

TEST(Origins, TheFirstAskersKeepTheirPlacesAndAreToldOnce) {
  auto env = NewMemEnv();
  AuthorizedOrigins origins(env.get(), "allowed_origins.txt");
  std::vector<std::string> told;
  // The listener runs inside note_refused(), on this same thread, so told needs no lock.
  origins.set_listener([&](const std::string& o) { told.push_back(o); });
  // s0 to s49 fill the 50 places; s50 to s59 find the list full and are not told to the listener.
  for (int i = 0; i < 60; ++i) origins.note_refused("https://s" + std::to_string(i) + ".example");
  // Moves s0 from the back of the list to the front without telling the listener again, which is
  // why told stays at 50.
  origins.note_refused("https://s0.example");   // listed: asks again
  origins.note_refused("https://s59.example");  // not listed: the list is full
  origins.note_refused("null");
  // The listener hears of each origin that joins the list, "null" never.
  ASSERT_EQ(told.size(), AuthorizedOrigins::kMaxAsked);
  EXPECT_EQ(told.front(), "https://s0.example");
  auto asked = origins.asked();
  ASSERT_EQ(asked.size(), AuthorizedOrigins::kMaxAsked);
  EXPECT_EQ(asked.front().origin, "https://s0.example");  // its latest refusal first
  // "2026-12-21 09:15:02" has 19 characters.
  EXPECT_EQ(asked.front().when.size(), 19u);
  for (const auto& a : asked) EXPECT_NE(a.origin, "https://s59.example");

  EXPECT_FALSE(origins.allowed("https://s1.example"));
  // Writes the file, which did not exist until now, and erases s1 from those that asked. The next
  // allowed() reads the file again and finds it.
  ASSERT_TRUE(origins.authorize("https://s1.example").ok());
  EXPECT_TRUE(origins.allowed("https://s1.example"));
  EXPECT_FALSE(origins.allowed("https://S1.example"));  // browsers send lower case only
  // Its place is free again for the next origin that asks.
  EXPECT_EQ(origins.asked().size(), AuthorizedOrigins::kMaxAsked - 1);
  // With 49 places taken, s59 now joins the list, so the listener hears of it for the first time.
  origins.note_refused("https://s59.example");
  EXPECT_EQ(origins.asked().front().origin, "https://s59.example");
  EXPECT_EQ(told.back(), "https://s59.example");
}

// Captures what the process logs while it lives.
class LogCapture {
 public:
  LogCapture() : previous_(spdlog::default_logger()) {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(text_);
    // Only the message, without time or level, so that whole lines can be compared.
    sink->set_pattern("%v");
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("capture", sink));
  }
  // Runs before text_ is destroyed, so the default logger no longer writes to it by then. It also
  // runs when an ASSERT leaves the test early.
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  // Splits all the text logged so far, so the counts in the test add up from one call to the next.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(text_.str());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  std::ostringstream text_;
  std::shared_ptr<spdlog::logger> previous_;
};

TEST(Origins, TwentyThousandAskersLeaveTheFirstListedAndTheLogBounded) {
  auto env = NewMemEnv();
  AuthorizedOrigins origins(env.get(), "allowed_origins.txt");
  LogCapture log;
  const auto t0 = std::chrono::system_clock::now();
  // Opens the window at t0 and takes the first of its 10 log lines as well as the first of the 50
  // places.
  origins.note_refused("http://localhost:3000", t0);  // the real front end asks first
  // 20,000 others within half a minute, the front end again among them.
  for (int i = 0; i < 20000; ++i) {
    // One millisecond apart, so the last comes at t0 + 19.999 s, well within the 60 s window.
    const auto at = t0 + std::chrono::milliseconds(i);
    origins.note_refused("https://x" + std::to_string(i) + ".example", at);
    if (i % 1000 == 0) origins.note_refused("http://localhost:3000", at);
  }
  // asked() goes by the real clock, so the window stays open here only if less than 60 s have
  // really passed since t0.
  const auto asked = origins.asked();
  ASSERT_EQ(asked.size(), AuthorizedOrigins::kMaxAsked);
  EXPECT_TRUE(std::any_of(asked.begin(), asked.end(),
                          [](const AskedOrigin& a) { return a.origin == "http://localhost:3000"; }));

  // Within the window: one line for each of the first origins, nothing else.
  auto lines = log.lines();
  // The front end and x0 to x8 make the 10 lines. The front end's 20 later refusals add neither a
  // line nor a count, since it is already among the logged origins.
  EXPECT_EQ(lines.size(), AuthorizedOrigins::kMaxLoggedPerWindow);
  EXPECT_EQ(lines.front(), "A origem http://localhost:3000 pediu acesso e não está autorizada");
  // Once the window is over, one summary of the rest.
  origins.flush_refusal_log(t0 + std::chrono::seconds(30));
  EXPECT_EQ(log.lines().size(), AuthorizedOrigins::kMaxLoggedPerWindow);
  // Exactly 60 s after the start already counts as over.
  origins.flush_refusal_log(t0 + AuthorizedOrigins::kRefusalLogWindow);
  lines = log.lines();
  ASSERT_EQ(lines.size(), AuthorizedOrigins::kMaxLoggedPerWindow + 1);
  // 20000 - 9 = 19991. Each of these origins asked once, so refusals and distinct origins are the
  // same number, and it is below the cap on counted origins, so it is given as exact.
  const size_t unlogged = 20000 - (AuthorizedOrigins::kMaxLoggedPerWindow - 1);
  // Only the start of the line is compared, since the times that follow depend on when and where
  // the test runs.
  EXPECT_EQ(lines.back().rfind("Mais " + std::to_string(unlogged) +
                                   " pedidos de acesso recusados, de " + std::to_string(unlogged) +
                                   " outras origens, entre ",
                               0),
            0u)
      << lines.back();
  // A later refusal opens a new window: the same origin is logged again.
  origins.note_refused("http://localhost:3000", t0 + std::chrono::seconds(90));
  lines = log.lines();
  ASSERT_EQ(lines.size(), AuthorizedOrigins::kMaxLoggedPerWindow + 2);
  EXPECT_EQ(lines.back(), "A origem http://localhost:3000 pediu acesso e não está autorizada");
}

}  // namespace
}  // namespace korvana::http
