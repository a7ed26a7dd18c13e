#include "platform/archive/archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "platform/archive/pipe.h"
#include "platform/archive/tar_builder_testing.h"
#include "platform/fs/fs.h"

namespace palimor::platform::archive {
namespace {

using testing::BuildTar;
using testing::GzipBytes;
using testing::TarEntry;

class ExtractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = fs::MakeTempDir("", "archive-test-");
    ASSERT_TRUE(d) << d.error().Message();
    root_ = *d;
    dest_ = fs::Join(root_, "out");
  }
  void TearDown() override { (void)fs::RemoveAll(root_); }

  std::string read(const std::string& rel) {
    auto r = fs::ReadFile(fs::Join(dest_, rel));
    return r ? *r : "<missing>";
  }
  // Every path under dest, folders marked with a trailing slash, in order.
  std::vector<std::string> tree(const std::string& rel = "") {
    std::vector<std::string> out;
    auto names = fs::ReadDirNames(rel.empty() ? dest_ : fs::Join(dest_, rel));
    if (!names) return out;
    for (const auto& n : *names) {
      std::string p = rel.empty() ? n : rel + "/" + n;
      if (fs::IsDir(fs::Join(dest_, p))) {
        out.push_back(p + "/");
        for (auto& sub : tree(p)) out.push_back(sub);
      } else {
        out.push_back(p);
      }
    }
    return out;
  }

  std::string root_;
  std::string dest_;
};

TEST_F(ExtractTest, LayoutsAndRootStripping) {
  struct Case {
    const char* name;
    std::vector<TarEntry> entries;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"top-level folder is dropped",
       {{"notes-1.2.0/", '5'}, {"notes-1.2.0/app.json", '0', "{}"}, {"notes-1.2.0/schemas/items.json", '0', "s"}},
       {"app.json", "schemas/", "schemas/items.json"}},
      {"made from inside a folder: the first file becomes the root",
       {{"./", '5'}, {"./app.json", '0', "{}"}, {"./schemas/", '5'}, {"./schemas/items.json", '0', "s"}},
       {"schemas/", "schemas/items.json"}},
      {"root stripped as a plain prefix; foreign names kept",
       {{"notes-1.2.0/", '5'}, {"notes-1.2.0x/readme", '0', "x"}, {"other/readme", '0', "o"}},
       {"other/", "other/readme", "x/", "x/readme"}},
      {"absolute and dotted names land inside",
       {{"/app/", '5'}, {"/app/a.txt", '0', "a"}, {"../app/b.txt", '0', "b"}, {"app/.env", '0', "e"}},
       {".env", "a.txt", "b.txt"}},
      {"cleaned names", {{"app/x//y/./z.txt", '0', "z"}, {"app/q/../r.txt", '0', "r"}}, {"r.txt", "x/", "x/y/", "x/y/z.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)fs::RemoveAll(dest_);
    auto r = ExtractTarGz(StringSource(BuildTar(c.entries), 13), dest_);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(tree(), c.want);
  }
}

TEST_F(ExtractTest, ContentArrivesIntact) {
  std::string big(300000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) % 251);
  auto r = ExtractTarGz(StringSource(BuildTar({{"app/", '5'}, {"app/blob.bin", '0', big}}), 1000), dest_);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(read("blob.bin"), big);
}

TEST_F(ExtractTest, EscapingEntryStopsTheUnpacking) {
  const std::string evil = "notes-1.2.0/../../evil";
  auto r = ExtractTarGz(StringSource(BuildTar({{"notes-1.2.0/", '5'},
                                               {"notes-1.2.0/a.txt", '0', "a"},
                                               {evil, '0', "x"},
                                               {"notes-1.2.0/after.txt", '0', "b"}})),
                        dest_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "archive entry \"notes-1.2.0/../../evil\" escapes destination");
  EXPECT_EQ(read("a.txt"), "a");
  EXPECT_FALSE(fs::Exists(fs::Join(dest_, "after.txt")));
  EXPECT_FALSE(fs::Exists(fs::Join(root_, "evil")));
}

TEST_F(ExtractTest, OnlyFilesAndFoldersAreAccepted) {
  struct Case {
    const char* name;
    TarEntry entry;
  };
  const Case cases[] = {
      {"symbolic link", {"app/link", '2', "", 0777, "/etc/passwd"}},
      {"hard link", {"app/hard", '1', "", 0644, "app/a.txt"}},
      {"character device", {"app/tty", '3', "", 0600, ""}},
      {"fifo", {"app/pipe", '6', "", 0600, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)fs::RemoveAll(dest_);
    auto r = ExtractTarGz(StringSource(BuildTar({{"app/", '5'}, {"app/a.txt", '0', "a"}, c.entry})), dest_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "unsupported archive entry " + Quote(c.entry.name));
    EXPECT_FALSE(fs::Exists(fs::Join(dest_, c.entry.name.substr(4))));
  }
}

TEST_F(ExtractTest, FileModes) {
  const mode_t old = ::umask(022);
  auto r = ExtractTarGz(StringSource(BuildTar({{"app/", '5'},
                                               {"app/zero", '0', "z", 0},
                                               {"app/run.sh", '0', "#!/bin/sh", 0755},
                                               {"app/secret", '0', "s", 0600}})),
                        dest_);
  ::umask(old);
  ASSERT_TRUE(r) << r.error().Message();
  auto perm = [&](const char* rel) {
    struct stat st {};
    ::stat(fs::Join(dest_, rel).c_str(), &st);
    return st.st_mode & 0777;
  };
  EXPECT_EQ(perm("zero"), 0644u);
  EXPECT_EQ(perm("run.sh"), 0755u);
  EXPECT_EQ(perm("secret"), 0600u);
}

TEST_F(ExtractTest, StreamsThatAreNotGzip) {
  struct Case {
    const char* name;
    std::string data;
  };
  const Case cases[] = {
      {"bare tar", BuildTar({{"app/", '5'}, {"app/a.txt", '0', "a"}}, /*gzip=*/false)},
      {"text", "this is not an archive at all, just some words"},
      {"empty", ""},
      {"one byte", "\x1f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ExtractTarGz(StringSource(c.data), dest_);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with("gzip reader: ")) << r.error().Message();
    EXPECT_EQ(tree(), std::vector<std::string>{});
  }
}

TEST_F(ExtractTest, GzipStreamsWithoutATarInside) {
  // Past a good gzip header, what is wrong is the archive itself.
  auto r = ExtractTarGz(StringSource(GzipBytes("plain words, no tar headers here")), dest_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("read archive: ")) << r.error().Message();
  // Nothing at all inside the gzip stream: an archive without entries.
  auto empty = ExtractTarGz(StringSource(GzipBytes("")), dest_);
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_EQ(tree(), std::vector<std::string>{});
}

TEST_F(ExtractTest, CutArchiveFails) {
  std::string content(200000, 'q');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + (i * 7919) % 26);
  const std::string full = BuildTar({{"app/", '5'}, {"app/big.txt", '0', content}, {"app/z.txt", '0', "z"}});
  auto r = ExtractTarGz(StringSource(full.substr(0, full.size() / 2)), dest_);
  ASSERT_FALSE(r);
  const std::string& m = r.error().Message();
  EXPECT_TRUE(m.starts_with("read archive: ") || m.starts_with("write file ")) << m;
  EXPECT_FALSE(fs::Exists(fs::Join(dest_, "z.txt")));
}

TEST(FirstPathComponent, StripsLeadingDotsAndSlashes) {
  EXPECT_EQ(firstPathComponent("./a/b"), "a");
  EXPECT_EQ(firstPathComponent("../../a"), "a");
  EXPECT_EQ(firstPathComponent("/a"), "a");
  EXPECT_EQ(firstPathComponent(".env"), "env");
  EXPECT_EQ(firstPathComponent("app.json"), "app.json");
}

TEST(StripRoot, PrefixAndCleaning) {
  EXPECT_EQ(stripRoot("notes-1.2.0/a/b", "notes-1.2.0"), "a/b");
  EXPECT_EQ(stripRoot("notes-1.2.0x/readme", "notes-1.2.0"), "x/readme");
  EXPECT_EQ(stripRoot("notes-1.2.0", "notes-1.2.0"), ".");
  EXPECT_EQ(stripRoot("other//x/./y", "notes"), "other/x/y");
  EXPECT_EQ(stripRoot("notes/../../evil", "notes"), "../../evil");
  EXPECT_EQ(stripRoot("notes//abs", "notes"), "abs");
}

TEST_F(ExtractTest, StreamsThroughAPipeFromAnotherThread) {
  std::string content(500000, 'x');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 31) % 256);
  const std::string data = BuildTar({{"app/", '5'}, {"app/data.bin", '0', content}});
  ChunkPipe pipe(4096);  // far smaller than the archive: the producer must wait
  std::thread producer([&] {
    for (size_t off = 0; off < data.size(); off += 1000) {
      if (!pipe.Push(std::string_view(data).substr(off, 1000))) return;
    }
    pipe.Finish();
  });
  auto r = ExtractTarGz(pipe.Source(), dest_);
  pipe.CloseReader();
  producer.join();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(read("data.bin"), content);
}

TEST_F(ExtractTest, ProducerErrorAndEarlyReaderExit) {
  const std::string data = BuildTar({{"app/", '5'}, {"app/a.txt", '0', std::string(100000, 'a')}});
  {
    // The producer fails half-way: the unpacking fails with its error.
    ChunkPipe pipe(1024);
    std::thread producer([&] {
      (void)pipe.Push(std::string_view(data).substr(0, data.size() / 2));
      pipe.Finish(Error::New("transfer closed with bytes remaining", Kind::Other));
    });
    auto r = ExtractTarGz(pipe.Source(), dest_);
    pipe.CloseReader();
    producer.join();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find("transfer closed with bytes remaining"), std::string::npos)
        << r.error().Message();
  }
  {
    // The reader gives up: a producer blocked on a full pipe is released.
    ChunkPipe pipe(16);
    std::atomic<bool> refused{false};
    std::thread producer([&] {
      while (pipe.Push("0123456789abcdef")) {
      }
      refused = true;
    });
    std::string chunk;
    ASSERT_TRUE(pipe.Pop(chunk));
    pipe.CloseReader();
    producer.join();
    EXPECT_TRUE(refused);
  }
}

}  // namespace
}  // namespace palimor::platform::archive
