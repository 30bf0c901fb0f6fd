/*
 * Exercises file creation, replacement, appending, flushing, listing and removal through the Env
 * interface, and checks the results by reading back or by asking the file system directly. The
 * first tests use the operating system's Env, including its permission bits where the platform has
 * them, and a short one covers the in-memory Env. The tests built on EnvTest run once per Env,
 * with env_ chosen by the base fixture before the body starts. Disk tests work inside a temporary
 * directory of their own, so counting its entries reveals leftover files.
 */
#include "port/env.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <filesystem>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "port/env_testing.h"
#include "tests/testing.h"

namespace korvana {
namespace {

TEST(PosixEnv, AtomicWriteReplacesWholeAndLeavesNoTemporaryFile) {
  testing::TempDir dir;
  Env* env = Env::Default();
  const std::string path = dir.path() + "/a.json";
  ASSERT_TRUE(env->WriteFileAtomic(path, "old").ok());
  // The second write replaces an existing file and passes an empty temporary directory, which puts
  // the temporary file beside the target, where the count below would find it.
  ASSERT_TRUE(env->WriteFileAtomic(path, "new contents", "", 0600).ok());
  std::string got;
  ASSERT_TRUE(env->ReadFile(path, &got).ok());
  EXPECT_EQ(got, "new contents");
#ifndef _WIN32  // Windows files get an owner-only DACL instead (port/owner_only_win.h)
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the nine permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  // The iterator also returns names that begin with a dot, so a forgotten temporary file would
  // make the count 2.
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) (void)e, ++entries;
  EXPECT_EQ(entries, 1);
}

#ifndef _WIN32
// Whatever the umask (even one that takes the owner's own bits), what the
// Env creates is 0600 (files) and 0700 (directories); directories that
// already exist keep their mode.
TEST(PosixEnv, CreatesPrivateFilesAndDirectoriesWhateverTheUmask) {
  // 07777 keeps the set-id and sticky bits as well, so an unexpected one makes the comparison
  // fail.
  auto mode_of = [](const std::string& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  // The last mask takes the owner's write bit: 0700 narrowed by 0277 is 0500, and nothing could be
  // created inside such a directory. CreateDirs must therefore restore the mode of each level
  // before it makes the next.
  for (mode_t mask : {mode_t(0), mode_t(022), mode_t(077), mode_t(0277)}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    // Created before the umask changes and then set to 0755, a mode CreateDirs would not give, so
    // the check below can tell whether an existing directory was altered.
    testing::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    // The umask belongs to the whole process, so the earlier value is kept and put back before the
    // modes are checked.
    const mode_t before = ::umask(mask);
    Env* env = Env::Default();
    const std::string d = dir.path() + "/a/b/c";
    ASSERT_TRUE(env->CreateDirs(d).ok());
    ASSERT_TRUE(env->WriteFileAtomic(d + "/atomic", "1").ok());
    ASSERT_TRUE(env->WriteFileAtomic(d + "/atomic", "2").ok());  // replaced: still private
    ASSERT_TRUE(env->ReplaceFile(d + "/replaced", "3").ok());
    ASSERT_TRUE(env->CreateNewFile(d + "/new", "4", kPrivateFileMode).ok());
    // OpenAppendFile does not create files, so the journal has to exist first.
    ASSERT_TRUE(env->WriteFileAtomic(d + "/journal", "5").ok());
    std::unique_ptr<AppendFile> journal;
    ASSERT_TRUE(env->OpenAppendFile(d + "/journal", &journal).ok());
    ASSERT_TRUE(journal->Append("6").ok());
    ::umask(before);
    EXPECT_EQ(mode_of(dir.path()), 0755u);  // existing: untouched
    for (const char* sub : {"/a", "/a/b", "/a/b/c"}) EXPECT_EQ(mode_of(dir.path() + sub), 0700u);
    for (const char* f : {"atomic", "replaced", "new", "journal"})
      EXPECT_EQ(mode_of(d + "/" + f), 0600u) << f;
  }
}
#endif

TEST(PosixEnv, MissingFileIsNotFoundAndCreateNewFileIsExclusive) {
  testing::TempDir dir;
  Env* env = Env::Default();
  std::string got;
  Status s = env->ReadFile(dir.path() + "/none", &got);
  EXPECT_TRUE(s.IsNotFound());
  // The kind is the code, whatever the text says.
  EXPECT_FALSE(Status::IOError(s.message()).IsNotFound());
  EXPECT_TRUE(Status::NotFound("sem prefixo").IsNotFound());
  const std::string key = dir.path() + "/k";
  ASSERT_TRUE(env->CreateNewFile(key, "x", 0600).ok());
  // Reading "x" afterwards shows that the refused call neither overwrote the existing file nor
  // removed it during its cleanup.
  EXPECT_FALSE(env->CreateNewFile(key, "y", 0600).ok());
  ASSERT_TRUE(env->ReadFile(key, &got).ok());
  EXPECT_EQ(got, "x");
  EXPECT_TRUE(env->RemoveFile(key).ok());
  // The second removal finds nothing and still succeeds, so callers need not check for existence
  // first.
  EXPECT_TRUE(env->RemoveFile(key).ok());
}

// Names from data (a company's name in a path, a user's folder) keep every
// character: on Windows they go to the system as UTF-16.
TEST(PosixEnv, NamesBeyondAsciiAreKeptExactly) {
  testing::TempDir dir;
  Env* env = Env::Default();
  // The bytes beyond ASCII are spelled as escapes, so the names do not depend on the encoding of
  // the source file.
  const std::string sub = dir.path() + "/A\xc3\xa7\xc3\xa3o \xe2\x82\xac";
  const std::string path = sub + "/pend\xc3\xaancias.json";
  ASSERT_TRUE(env->CreateDirs(sub).ok());
  ASSERT_TRUE(env->WriteFileAtomic(path, "1").ok());
  ASSERT_TRUE(env->WriteFileAtomic(path, "2").ok());
  EXPECT_TRUE(env->FileExists(path));
  std::string got;
  ASSERT_TRUE(env->ReadFile(path, &got).ok());
  EXPECT_EQ(got, "2");
  std::vector<std::string> names;
  // A path built from char8_t text is taken as UTF-8 on every platform, whereas on Windows a plain
  // char path goes through a code page. The names are read back as UTF-8 for the same reason.
  for (auto& e : std::filesystem::directory_iterator(std::u8string(sub.begin(), sub.end()))) {
    const std::u8string name = e.path().filename().u8string();
    names.emplace_back(name.begin(), name.end());
  }
  EXPECT_EQ(names, std::vector<std::string>{"pend\xc3\xaancias.json"});
  EXPECT_TRUE(env->RemoveFile(path).ok());
  EXPECT_FALSE(env->FileExists(path));
}

TEST(MemEnv, BehavesLikeAFileSystem) {
  auto env = NewMemEnv();
  std::string got;
  EXPECT_TRUE(env->ReadFile("logs/p.json", &got).IsNotFound());
  // No CreateDirs beforehand: the in-memory Env accepts a file whose directory was not made.
  ASSERT_TRUE(env->WriteFileAtomic("logs/p.json", "{}").ok());
  ASSERT_TRUE(env->ReadFile("logs/p.json", &got).ok());
  EXPECT_EQ(got, "{}");
  EXPECT_TRUE(env->FileExists("logs/p.json"));
}

// Both Envs list a directory's own entries (files written through them)
// and treat a missing directory as empty.
TEST(Env, GetChildrenListsTheDirectorysOwnEntries) {
  testing::TempDir dir;
  auto mem = NewMemEnv();
  for (Env* env : {Env::Default(), mem.get()}) {
    // The in-memory Env is new for this test, so a fixed relative root cannot meet older files;
    // the disk needs the temporary directory.
    const std::string root = env == mem.get() ? std::string("work") : dir.path();
    ASSERT_TRUE(env->CreateDirs(root + "/outbox/sub").ok());
    ASSERT_TRUE(env->WriteFileAtomic(root + "/outbox/a.json", "a").ok());
    ASSERT_TRUE(env->WriteFileAtomic(root + "/outbox/b.json", "b").ok());
    ASSERT_TRUE(env->WriteFileAtomic(root + "/outbox/sub/c.json", "c").ok());
    std::vector<std::string> names;
    ASSERT_TRUE(env->GetChildren(root + "/outbox", &names).ok());
    // Directory order is unspecified on disk, so the names are sorted before comparing.
    std::sort(names.begin(), names.end());
    std::vector<std::string> want = {"a.json", "b.json"};
    if (env == Env::Default()) want.push_back("sub");  // a real directory is an entry too
    EXPECT_EQ(names, want);
    // `names` still holds the earlier entries here, so an empty result also shows that GetChildren
    // clears its output.
    ASSERT_TRUE(env->GetChildren(root + "/nada", &names).ok());
    EXPECT_TRUE(names.empty());
  }
}

TEST(PosixEnv, CreateDirsMakesEveryMissingParentAndRefusesAFileInTheWay) {
  testing::TempDir dir;
  Env* env = Env::Default();
  ASSERT_TRUE(env->CreateDirs(dir.path() + "/a/b/c").ok());
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() + "/a/b/c"));
  ASSERT_TRUE(env->CreateDirs(dir.path() + "/a/b").ok());  // an existing one is fine
  testing::WriteFile(dir.path() + "/f", "x");
  // Nothing is missing on this path, so no directory is attempted; the refusal comes from the
  // final check that the path is a directory.
  Status s = env->CreateDirs(dir.path() + "/f");
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.message().find(dir.path() + "/f"), std::string::npos) << s.message();
  // Here the file stands where a parent should be, so making the child directory itself fails.
  EXPECT_FALSE(env->CreateDirs(dir.path() + "/f/g").ok());
}

// Appending, identities and replacement, the same on disk and in memory.
class EnvTest : public BothEnvsTest {
 protected:
  // A failed read comes back as its message in angle brackets, so a comparison with the expected
  // contents fails and shows the reason.
  std::string Read(const std::string& path) {
    std::string got;
    Status s = env_->ReadFile(path, &got);
    return s.ok() ? got : "<" + s.message() + ">";
  }
  FileId Id(const std::string& path) {
    FileId id;
    EXPECT_TRUE(env_->GetFileId(path, &id).ok());
    return id;
  }
  testing::TempDir dir_;
};

TEST_P(EnvTest, AppendsTellsVersionsApartAndReplacesWithoutLeftovers) {
  const std::string path = dir_ / "journal";
  std::unique_ptr<AppendFile> file;
  EXPECT_TRUE(env_->OpenAppendFile(path, &file).IsNotFound());
  EXPECT_FALSE(Id(path).exists);
  // Flushing a path that does not exist has to be reported, not skipped.
  EXPECT_FALSE(env_->SyncPaths({path}).ok());

  ASSERT_TRUE(env_->WriteFileAtomic(path, "head\n").ok());
  const FileId created = Id(path);
  EXPECT_TRUE(created.exists);
  // "head\n" is 5 bytes; the two appends of 4 bytes each bring the size to 13 below.
  EXPECT_EQ(created.size, 5u);
  EXPECT_EQ(Id(path), created);  // nothing changed, same identity

  ASSERT_TRUE(env_->OpenAppendFile(path, &file).ok());
  ASSERT_TRUE(file->Append("one\n").ok());
  ASSERT_TRUE(file->Append("two\n").ok());
  ASSERT_TRUE(file->Sync().ok());
  EXPECT_EQ(Read(path), "head\none\ntwo\n");
  const FileId appended = Id(path);
  // The sizes differ, 5 against 13, so this does not depend on how fine the file system's
  // timestamps are.
  EXPECT_NE(appended, created);
  EXPECT_EQ(appended.size, 13u);
  EXPECT_TRUE(env_->SyncPaths({path}).ok());

  // Closed first, as the pending store does: Windows refuses to replace a
  // file another handle holds open.
  file.reset();
  ASSERT_TRUE(env_->ReplaceFile(path, "other").ok());
  EXPECT_EQ(Read(path), "other");
  // On disk the replacement is created while the old file still exists, so the two cannot share a
  // file number.
  EXPECT_NE(Id(path).file, appended.file);  // a replacement is a new file
  if (!in_memory()) {
    // A directory and a file inside it: on POSIX they normally share one syncfs(), while the
    // Windows Env skips the directory and flushes the file.
    EXPECT_TRUE(env_->SyncPaths({dir_.path(), path}).ok());
    int entries = 0;
    for (auto& e : std::filesystem::directory_iterator(dir_.path())) (void)e, ++entries;
    EXPECT_EQ(entries, 1);
  }
}

// Without an instantiation the TEST_P bodies would not run at all. The full names have the form
// Envs/EnvTest.<test>/Posix and .../MemEnv.
KORVANA_TEST_BOTH_ENVS(EnvTest);

}  // namespace
}  // namespace korvana
