#include "platform/fs/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

namespace palimor::platform::fs {
namespace {

TEST(FsPath, Clean) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"a/./b/../c", "a/c"},
      {"a//b///c/", "a/b/c"},
      {"/", "/"},
      {"//", "/"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"..", ".."},
      {"../..", "../.."},
      {"a/../..", ".."},
      {"a/b/../../../c", "../c"},
      {"./a", "a"},
      {"/a/b/..", "/a"},
      {"a/..", "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Clean(c.in), c.want);
  }
}

TEST(FsPath, Join) {
  EXPECT_EQ(Join("a", "b"), "a/b");
  EXPECT_EQ(Join("/home/x/", "/data/"), "/home/x/data");
  EXPECT_EQ(Join("a", "../../b"), "../b");
  EXPECT_EQ(Join("", "b/"), "b");
  EXPECT_EQ(Join("a/", ""), "a");
  EXPECT_EQ(Join("", ""), "");
  EXPECT_EQ(Join({"h", "data", "notes", "items", "ab", "cd", "id.json"}), "h/data/notes/items/ab/cd/id.json");
  EXPECT_EQ(Join({"", "x", "", "y"}), "x/y");
  EXPECT_EQ(Join({"", ""}), "");
  EXPECT_EQ(Join({"/root", "..", ".."}), "/");
}

class FsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = MakeTempDir("", "palimor-fs-test-");
    ASSERT_TRUE(d) << d.error().Message();
    dir_ = *d;
  }
  void TearDown() override { ASSERT_TRUE(RemoveAll(dir_)); }

  static mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  std::string dir_;
};

TEST_F(FsFiles, WriteFileAtomicReplacesWithExactMode) {
  mode_t oldMask = ::umask(022);
  std::string p = Join(dir_, "users.json");
  ASSERT_TRUE(WriteFileAtomic(p, "one", kFileMode));
  EXPECT_EQ(modeOf(p), kFileMode);
  EXPECT_EQ(*ReadFile(p), "one");
  // Rewriting with a secret mode tightens it, even over a stale tmp file.
  ASSERT_TRUE(WriteFile(p + ".tmp", "stale", 0644));
  ASSERT_TRUE(WriteFileAtomic(p, "two", kSecretMode));
  EXPECT_EQ(modeOf(p), kSecretMode);
  EXPECT_EQ(*ReadFile(p), "two");
  EXPECT_FALSE(Exists(p + ".tmp"));
  ::umask(oldMask);

  auto missingDir = WriteFileAtomic(Join(dir_, "nope/x.json"), "x", kFileMode);
  ASSERT_FALSE(missingDir);
  EXPECT_TRUE(missingDir.error().Is(Kind::NotExist));
}

TEST_F(FsFiles, ReadMissingIsNotExist) {
  std::string p = Join(dir_, "missing.json");
  auto r = ReadFile(p);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(Kind::NotExist));
  EXPECT_EQ(r.error().Message(), "open " + p + ": no such file or directory");
}

TEST_F(FsFiles, MkdirAllReadDirNamesRemoveAll) {
  mode_t oldMask = ::umask(022);
  std::string deep = Join({dir_, "a", "b", "c"});
  ASSERT_TRUE(MkdirAll(deep));
  ASSERT_TRUE(MkdirAll(deep));  // existing is fine
  EXPECT_TRUE(IsDir(deep));
  EXPECT_EQ(modeOf(Join(dir_, "a")), kDirMode);
  ::umask(oldMask);

  for (const char* n : {"b.json", "a.json", "C.json"}) ASSERT_TRUE(WriteFile(Join(dir_, n), "{}", kFileMode));
  auto names = ReadDirNames(dir_);
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"C.json", "a", "a.json", "b.json"}));

  auto underFile = MkdirAll(Join(dir_, "a.json/sub"));
  EXPECT_FALSE(underFile);

  ASSERT_TRUE(RemoveAll(Join(dir_, "a")));
  EXPECT_FALSE(Exists(Join(dir_, "a")));
  EXPECT_TRUE(RemoveAll(Join(dir_, "never-existed")));
  auto missing = ReadDirNames(Join(dir_, "never-existed"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(Kind::NotExist));
}

TEST(FsProcess, ExecutablePathIsAbsolute) {
  auto p = ExecutablePath();
  ASSERT_TRUE(p);
  ASSERT_FALSE(p->empty());
  EXPECT_EQ((*p)[0], '/');
  EXPECT_TRUE(Exists(*p));
}

}  // namespace
}  // namespace palimor::platform::fs
