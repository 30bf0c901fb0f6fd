#include "port/env.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/testing.h"

namespace korvana {
namespace {

TEST(PosixEnv, AtomicWriteReplacesWholeAndLeavesNoTemporaryFile) {
  testing::TempDir dir;
  Env* env = Env::Default();
  const std::string path = dir.path() + "/a.json";
  ASSERT_TRUE(env->WriteFileAtomic(path, "old").ok());
  ASSERT_TRUE(env->WriteFileAtomic(path, "new contents", "", 0600).ok());
  std::string got;
  ASSERT_TRUE(env->ReadFile(path, &got).ok());
  EXPECT_EQ(got, "new contents");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) (void)e, ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(PosixEnv, MissingFileIsNotFoundAndCreateNewFileIsExclusive) {
  testing::TempDir dir;
  Env* env = Env::Default();
  std::string got;
  Status s = env->ReadFile(dir.path() + "/none", &got);
  EXPECT_TRUE(IsNotFound(s));
  const std::string key = dir.path() + "/k";
  ASSERT_TRUE(env->CreateNewFile(key, "x", 0600).ok());
  EXPECT_FALSE(env->CreateNewFile(key, "y", 0600).ok());
  ASSERT_TRUE(env->ReadFile(key, &got).ok());
  EXPECT_EQ(got, "x");
  EXPECT_TRUE(env->RemoveFile(key).ok());
  EXPECT_TRUE(env->RemoveFile(key).ok());
}

TEST(MemEnv, BehavesLikeAFileSystem) {
  auto env = NewMemEnv();
  std::string got;
  EXPECT_TRUE(IsNotFound(env->ReadFile("logs/p.json", &got)));
  ASSERT_TRUE(env->WriteFileAtomic("logs/p.json", "{}").ok());
  ASSERT_TRUE(env->ReadFile("logs/p.json", &got).ok());
  EXPECT_EQ(got, "{}");
  EXPECT_TRUE(env->FileExists("logs/p.json"));
}

}  // namespace
}  // namespace korvana
