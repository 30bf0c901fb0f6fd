// Authorized origins and CORS as the HTTP layer applies them: a page of an
// origin not authorized is refused and noted, local programs and the agent's
// own pages need no authorization, station actions need the own page and its
// token.
#include <gtest/gtest.h>
#include <httplib.h>

#include <string>

#include "core/http/app_test_fixture.h"

namespace korvana::http {
namespace {

// The preflight and the POST are both refused, yet asked() holds a single entry, so repeated
// refusals of one origin don't pile up.
TEST_F(AppTest, AnOriginNotAuthorizedIsRefusedAndNoted) {
  const std::string origin = "https://pdv.example.com";
  httplib::Headers pre = {{"Origin", origin},
                          {"Access-Control-Request-Method", "POST"},
                          {"Access-Control-Request-Headers", "content-type"},
                          {"Access-Control-Request-Private-Network", "true"}};
  auto res = client().Options("/echo", pre);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
  EXPECT_FALSE(res->has_header("Access-Control-Allow-Private-Network"));
  res = client().Post("/echo", {{"Origin", origin}}, "{}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
  const std::string why = Json::parse(res->body)["error"];
  EXPECT_NE(why.find("A origem " + origin + " não está autorizada"), std::string::npos) << why;
  EXPECT_NE(why.find("Korvana --allow-origin " + origin), std::string::npos) << why;
  EXPECT_NE(why.find("http://localhost:" + std::to_string(port_) + "/"), std::string::npos);
  // The POST is stopped before its handler runs. Withholding the CORS header alone would hide the
  // answer from the page but not undo what the handler did.
  EXPECT_EQ(reached_, 0);
  ASSERT_EQ(origins_.asked().size(), 1u);
  EXPECT_EQ(origins_.asked()[0].origin, origin);

  // Once authorized: CORS for that origin only, preflight with Private Network Access.
  ASSERT_TRUE(origins_.authorize(origin).ok());
  // Authorizing an origin also takes it off the list of those waiting for a decision.
  EXPECT_TRUE(origins_.asked().empty());
  res = client().Options("/echo", pre);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), origin);
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Headers"), "content-type");
  // Browsers that enforce Private Network Access want this header in the preflight before they let
  // a public page reach a loopback address.
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Private-Network"), "true");
  res = client().Post("/echo", {{"Origin", origin}}, "{}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), origin);
  // The answer differs by origin, so a cache must not hand one origin's copy to another.
  EXPECT_EQ(res->get_header_value("Vary"), "Origin");
  // Browsers send the literal "null" for opaque origins such as sandboxed frames. The path is
  // unknown too, so 403 instead of 404 shows that the origin is checked before the route lookup,
  // and the message offers no command to authorize it.
  res = client().Get("/nada", {{"Origin", "null"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  EXPECT_EQ(Json::parse(res->body)["error"].get<std::string>().find("--allow-origin"),
            std::string::npos);
  // This origin begins with the authorized one, so a comparison by prefix would let it in.
  res = client().Get("/nada", {{"Origin", "https://pdv.example.com.evil"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  // Of all the requests above, the one authorized POST got as far as the handler.
  EXPECT_EQ(reached_, 1);
}

TEST_F(AppTest, LocalProgramsAndTheAgentsOwnPagesNeedNoAuthorization) {
  for (const httplib::Headers& h :
       {httplib::Headers{}, httplib::Headers{{"Origin", own()}},
        httplib::Headers{{"Origin", "http://localhost:" + std::to_string(port_)}}}) {
    auto res = client().Post("/echo", h, "[2]", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
  }
  EXPECT_TRUE(origins_.asked().empty());
}

TEST_F(AppTest, StationActionsNeedTheOwnPageAndItsToken) {
  const std::string token = app_.page_token();
  ASSERT_GE(token.size(), 32u);
  // Authorized on purpose: the 403s for this origin below then come from the rule on station
  // actions, not from an unknown origin.
  ASSERT_TRUE(origins_.authorize("https://pdv.example.com").ok());
  struct Case {
    httplib::Headers headers;
    int status;
  } cases[] = {
      {{{"Origin", own()}, {kPageTokenHeader, token}}, 200},
      {{{"Referer", own() + "/"}, {kPageTokenHeader, token}}, 200},
      {{{"Origin", own()}}, 403},
      {{{"Origin", own()}, {kPageTokenHeader, token + "0"}}, 403},
      {{{kPageTokenHeader, token}}, 403},  // neither Origin nor Referer
      {{{"Origin", "https://pdv.example.com"}, {kPageTokenHeader, token}}, 403},
      {{{"Referer", "https://pdv.example.com/"}, {kPageTokenHeader, token}}, 403},
      {{{"Referer", own() + ".evil.example/"}, {kPageTokenHeader, token}}, 403},
  };
  int expected_reached = 0;
  for (const auto& c : cases) {
    auto res = client().Post("/acao", c.headers, "{}", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
    // The comparison adds 1 for each row expecting 200, so the handler must have run twice in
    // eight requests.
    expected_reached += c.status == 200;
  }
  EXPECT_EQ(reached_, expected_reached);
  // The token travels in a custom header, which makes a browser ask by preflight first. Refusing
  // that keeps the POST from being sent at all, even from an authorized origin.
  auto res = client().Options("/acao", {{"Origin", "https://pdv.example.com"},
                                        {"Access-Control-Request-Method", "POST"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
}

// Framing: every answer forbids it, whatever its status; the agent's own page
// joins its policy to frame-ancestors in one header.
TEST_F(AppTest, NoAnswerMayBeFramed) {
  // Without this the OPTIONS row would end in 403 and the 204 answer would go unchecked.
  ASSERT_TRUE(origins_.authorize("https://pdv.example.com").ok());
  // One row for each way an answer comes about: a handler's result, an escaped exception, unknown
  // path, wrong method, refused origin, missing token, wrong Host and an accepted preflight. A new
  // kind of answer needs a row here.
  struct Case {
    std::string method, path;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"POST", "/echo", {}, 200},
      {"GET", "/boom", {}, 500},
      {"GET", "/nada", {}, 404},
      {"GET", "/echo", {}, 405},
      {"POST", "/echo", {{"Origin", "https://other.example"}}, 403},
      {"POST", "/acao", {{"Origin", own()}}, 403},
      {"GET", "/nada", {{"Host", "evil.example"}}, 421},
      {"OPTIONS", "/echo", {{"Origin", "https://pdv.example.com"},
                            {"Access-Control-Request-Method", "POST"}}, 204},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto cli = client();
    // Whatever is neither POST nor GET goes out as OPTIONS, so a row with another method needs its
    // own branch.
    httplib::Result res = c.method == "POST"    ? cli.Post(c.path, c.headers, "{}", "application/json")
                          : c.method == "GET"   ? cli.Get(c.path, c.headers)
                                                : cli.Options(c.path, c.headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->get_header_value("X-Frame-Options"), "DENY");
    // The count matters because get_header_value returns one value and would not reveal a second
    // policy header.
    EXPECT_EQ(res->get_header_value_count("Content-Security-Policy"), 1u);
    EXPECT_EQ(res->get_header_value("Content-Security-Policy"), "frame-ancestors 'none'");
  }
  auto res = client().Get("/pagina");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("X-Frame-Options"), "DENY");
  ASSERT_EQ(res->get_header_value_count("Content-Security-Policy"), 1u);
  // frame-ancestors does not fall back to default-src, so the page's own policy would leave
  // framing open without the joined part.
  EXPECT_EQ(res->get_header_value("Content-Security-Policy"),
            "default-src 'none'; frame-ancestors 'none'");
}

// The agent's own page is never shared with another site, not even an
// authorized one: it holds the token of the station actions.
TEST_F(AppTest, TheOwnPageIsNeverSharedWithOtherSites) {
  const std::string origin = "https://pdv.example.com";
  ASSERT_TRUE(origins_.authorize(origin).ok());
  auto res = client().Get("/pagina", {{"Origin", origin}});
  ASSERT_TRUE(res);
  // Without this header the browser keeps the body, and the token in it, from the other site's
  // script, whatever the status.
  EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
  EXPECT_FALSE(res->has_header("Access-Control-Allow-Credentials"));
  res = client().Options("/pagina", {{"Origin", origin}, {"Access-Control-Request-Method", "GET"},
                                     {"Access-Control-Request-Private-Network", "true"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
  EXPECT_FALSE(res->has_header("Access-Control-Allow-Private-Network"));
  // Opened by the browser itself, or from its own origin, it is served as before.
  for (const httplib::Headers& h : {httplib::Headers{}, httplib::Headers{{"Origin", own()}}}) {
    res = client().Get("/pagina", h);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
  }
  // The same origin still gets CORS on the API.
  res = client().Post("/echo", {{"Origin", origin}}, "{}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), origin);
}

}  // namespace
}  // namespace korvana::http
