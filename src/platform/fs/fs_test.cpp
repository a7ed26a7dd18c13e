/*
 * Checks the path helpers against tables and the file operations against a real temporary folder.
 * The fixture gives each file test its own folder and removes it afterwards. Flush order is
 * checked through a recorder that collects the paths of the flushes issued, and the deferred close
 * is watched through /proc, so these tests need Linux.
 */
#include "platform/fs/fs.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs/sync_recorder_testing.h"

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
    // An empty dir argument selects TMPDIR, or /tmp when that is unset or empty.
    auto d = MakeTempDir("", "palimor-fs-test-");
    ASSERT_TRUE(d) << d.error().Message();
    dir_ = *d;
  }
  void TearDown() override { ASSERT_TRUE(RemoveAll(dir_)); }

  static mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Keeps the permission, setuid, setgid and sticky bits, and drops the file type that st_mode
    // also holds.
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
  // Opening the stale 0644 file does not change its mode, so the 0600 expected below comes from
  // the chmod in WriteFileAtomic.
  ASSERT_TRUE(WriteFileAtomic(p, "two", kSecretMode));
  EXPECT_EQ(modeOf(p), kSecretMode);
  EXPECT_EQ(*ReadFile(p), "two");
  EXPECT_FALSE(Exists(p + ".tmp"));
  ::umask(oldMask);

  // The folder is absent, so opening the temporary file already fails, and its kind must reach the
  // caller.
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
  // mkdir filters its mode through the umask. Pinning it to 022 leaves 0755 whole, whatever the
  // environment had set.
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
  // Byte order puts "C.json" ahead of the small letters, and the folder "a" before "a.json"
  // because it is a prefix of it.
  EXPECT_EQ(*names, (std::vector<std::string>{"C.json", "a", "a.json", "b.json"}));

  // A file stands where a folder is needed, so mkdir fails with ENOTDIR and no parent is
  // attempted.
  auto underFile = MkdirAll(Join(dir_, "a.json/sub"));
  EXPECT_FALSE(underFile);

  ASSERT_TRUE(RemoveAll(Join(dir_, "a")));
  EXPECT_FALSE(Exists(Join(dir_, "a")));
  EXPECT_TRUE(RemoveAll(Join(dir_, "never-existed")));
  auto missing = ReadDirNames(Join(dir_, "never-existed"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(Kind::NotExist));
}

// Every commit point flushes the file before its rename and the folder entry
// after it; a new folder is flushed in its parent. Off, nothing is flushed.
TEST_F(FsFiles, CommitPointsAreFlushed) {
  ASSERT_TRUE(MkdirAll(Join(dir_, "a")));
  const std::string file = Join(dir_, "a/users.json");
  for (bool on : {true, false}) {
    SCOPED_TRACE(on ? "sync on" : "sync off");
    SetSyncEnabled(on);
    // Created after the setup above, so the flushes of that first MkdirAll are not in the record.
    SyncRecorder rec;
    ASSERT_TRUE(WriteFileAtomic(file, "one", kFileMode));
    // Each round needs a folder name not used before: for an existing folder MkdirAll creates
    // nothing and so flushes nothing.
    ASSERT_TRUE(MkdirAll(Join(dir_, on ? "a/b1/c" : "a/b2/c")));
    // A plain write must add no flush, which is why this path is absent from the expected list.
    ASSERT_TRUE(WriteFile(Join(dir_, "a/plain"), "x", kFileMode));
    SetSyncEnabled(true);
    // With sync on, the temporary file comes first, then its folder after the rename. MkdirAll
    // then makes b1 and flushes "a", and makes c and flushes "a/b1", which explains why "a"
    // appears twice in a row.
    const std::vector<std::string> want =
        on ? std::vector<std::string>{file + ".tmp", Join(dir_, "a"), Join(dir_, "a"), Join(dir_, "a/b1")}
           : std::vector<std::string>{};
    EXPECT_EQ(rec.Paths(), want);
  }
}

TEST_F(FsFiles, UniqueFdOwnsAndReportsClose) {
  const std::string p = Join(dir_, "f");
  auto fd = Open(p, O_WRONLY | O_CREAT, kFileMode);
  ASSERT_TRUE(fd);
  ASSERT_TRUE(WriteAll(fd->get(), "hello", p));
  UniqueFd moved = std::move(*fd);
  EXPECT_FALSE(fd->valid());
  // The number is kept because moved gives it up on Close, and the check below asks the kernel
  // about it.
  const int raw = moved.get();
  ASSERT_TRUE(moved.Close(p));
  EXPECT_FALSE(moved.valid());
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);  // closed exactly once, by its owner
  EXPECT_EQ(*ReadFile(p), "hello");

  auto bad = WriteAll(-1, "x", p);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "write " + p + ": bad file descriptor");
  auto missing = Open(Join(dir_, "none/f"), O_RDONLY);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(Kind::NotExist));
}

// A removed file held for a later close stays open until the closer's
// thread lets it go, and then is let go for good.
TEST_F(FsFiles, CloseLaterLetsTheHeldFileGo) {
  EXPECT_FALSE(HoldForCloseLater(Join(dir_, "missing")));
  CloseLater(UniqueFd());  // nothing to close
  const std::string p = Join(dir_, "old.json");
  ASSERT_TRUE(WriteFile(p, "{}", kFileMode));
  UniqueFd held = HoldForCloseLater(p);
  ASSERT_TRUE(held);
  // This link names the file behind the descriptor, and Linux appends " (deleted)" once the file
  // is unlinked, so it shows whether the removed file is still held.
  const std::string link = "/proc/self/fd/" + std::to_string(held.get());
  ASSERT_EQ(::unlink(p.c_str()), 0);
  auto target = [&] {
    char buf[4096];
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    // readlink adds no NUL, so the length must come from its result. A closed descriptor makes it
    // fail, which gives an empty string.
    return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
  };
  EXPECT_EQ(target(), p + " (deleted)");
  CloseLater(std::move(held));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The close happens on another thread, so the test polls, for up to 20 seconds. It compares the
  // target and not just whether the link exists, because the freed number may be reused for a
  // different file.
  while (target() == p + " (deleted)" && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_NE(target(), p + " (deleted)");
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
