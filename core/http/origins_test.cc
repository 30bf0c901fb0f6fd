#include "core/http/origins.h"

#include <gtest/gtest.h>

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
      EXPECT_FALSE(got) << c.text << " gave " << *got;
    }
  }
}

TEST(Origins, FileEditsKeepTheOtherLinesAndRepeatNothing) {
  auto env = NewMemEnv();
  const std::string path = "allowed_origins.txt";
  ASSERT_TRUE(env->WriteFileAtomic(path, "# loja\nhttps://a.example\n\nnão é origem\n").ok());
  ASSERT_TRUE(edit_origins_file(env.get(), path, "HTTPS://B.example/", true).ok());
  ASSERT_TRUE(edit_origins_file(env.get(), path, "https://b.example", true).ok());
  std::string text;
  ASSERT_TRUE(env->ReadFile(path, &text).ok());
  EXPECT_EQ(text, "# loja\nhttps://a.example\n\nnão é origem\nhttps://b.example\n");
  EXPECT_EQ(parse_origins(text), (std::vector<std::string>{"https://a.example", "https://b.example"}));
  ASSERT_TRUE(edit_origins_file(env.get(), path, "https://a.example", false).ok());
  ASSERT_TRUE(env->ReadFile(path, &text).ok());
  EXPECT_EQ(text, "# loja\n\nnão é origem\nhttps://b.example\n");
  EXPECT_FALSE(edit_origins_file(env.get(), path, "null", true).ok());

  // A missing file is created with a header saying what it is.
  ASSERT_TRUE(edit_origins_file(env.get(), "novo.txt", "http://localhost:3000", true).ok());
  ASSERT_TRUE(env->ReadFile("novo.txt", &text).ok());
  EXPECT_EQ(text.rfind("# ", 0), 0u);
  EXPECT_EQ(parse_origins(text), std::vector<std::string>{"http://localhost:3000"});
}

TEST(Origins, AskedOriginsAreBoundedAndToldOnce) {
  auto env = NewMemEnv();
  AuthorizedOrigins origins(env.get(), "allowed_origins.txt");
  std::vector<std::string> told;
  origins.set_listener([&](const std::string& o) { told.push_back(o); });
  for (int i = 0; i < 60; ++i) origins.note_refused("https://s" + std::to_string(i) + ".example");
  origins.note_refused("https://s58.example");
  origins.note_refused("https://s59.example");
  origins.note_refused("null");
  EXPECT_EQ(told.size(), 60u);  // the first refusal of each, "null" never
  const auto asked = origins.asked();
  ASSERT_EQ(asked.size(), AuthorizedOrigins::kMaxAsked);
  EXPECT_EQ(asked.front().origin, "https://s59.example");
  EXPECT_EQ(asked.front().when.size(), 19u);
  EXPECT_FALSE(origins.allowed("https://s59.example"));
  ASSERT_TRUE(origins.authorize("https://s59.example").ok());
  EXPECT_TRUE(origins.allowed("https://s59.example"));
  EXPECT_FALSE(origins.allowed("https://S59.example"));  // browsers send lower case only
  EXPECT_EQ(origins.asked().size(), AuthorizedOrigins::kMaxAsked - 1);
}

}  // namespace
}  // namespace korvana::http
