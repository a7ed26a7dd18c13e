/*
 * Builds tar archives in memory, unpacks them into a temporary folder or walks them with Reader,
 * and compares the resulting paths, contents, entry types and error messages with fixed
 * expectations. BuildTar supplies what libarchive's writer can produce; RawTar, compressed by
 * GzipBytes, supplies headers with flags, sizes and patches set by hand. Many tests hand the
 * stream over in small, odd-sized pieces, so that headers and bodies straddle piece boundaries.
 * The tests that unpack from a ChunkPipe need a fixed order: unpack, close the reader, join the
 * producer, and only then assert.
 */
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
using testing::PaxRecord;
using testing::RawEntry;
using testing::RawTar;
using testing::TarEntry;

// Data that reads as a tar header with a long body: a reader that takes the
// data for a header loses its place for the next entries.
std::string decoy() { return RawTar({{"decoy", '0', std::string(5000, 'z')}}).substr(0, 512); }

// Gives each test its own temporary root_, with dest_ one level below it as "out". SetUp only
// names dest_ and leaves its creation to ExtractTarGz.
class ExtractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = fs::MakeTempDir("", "archive-test-");
    ASSERT_TRUE(d) << d.error().Message();
    root_ = *d;
    dest_ = fs::Join(root_, "out");
  }
  void TearDown() override { (void)fs::RemoveAll(root_); }

  // A file that can't be read comes back as "<missing>", so a comparison with expected content
  // fails visibly instead of passing for an empty file.
  std::string read(const std::string& rel) {
    auto r = fs::ReadFile(fs::Join(dest_, rel));
    return r ? *r : "<missing>";
  }
  // Every path under dest, folders marked with a trailing slash, in order.
  std::vector<std::string> tree(const std::string& rel = "") {
    std::vector<std::string> out;
    // A folder that can't be listed yields an empty list, so an empty tree() means either that
    // dest is empty or that it was never created. Names keep the order ReadDirNames gives them;
    // nothing is sorted here.
    auto names = fs::ReadDirNames(rel.empty() ? dest_ : fs::Join(dest_, rel));
    if (!names) return out;
    for (const auto& n : *names) {
      std::string p = rel.empty() ? n : rel + "/" + n;
      if (fs::IsDir(fs::Join(dest_, p))) {
        out.push_back(p + "/");
        // The recursive call already returns paths relative to dest, such as "schemas/items.json",
        // so they are appended without another prefix.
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
  // In the second case "./" strips to an empty name and gives no root, so "app.json" becomes the
  // root and is itself missing from the result. In the third, removing "notes-1.2.0" from
  // "notes-1.2.0x/readme" leaves "x/readme", while "other/readme" doesn't start with the root and
  // stays whole.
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
  // The destination is emptied before each case, since tree() would otherwise also list files left
  // by the previous one.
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
  // The pattern repeats every 251 bytes, which doesn't divide the 512-byte tar block, so a lost or
  // doubled block shifts everything after it and the comparison fails.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) % 251);
  auto r = ExtractTarGz(StringSource(BuildTar({{"app/", '5'}, {"app/blob.bin", '0', big}}), 1000), dest_);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(read("blob.bin"), big);
}

TEST_F(ExtractTest, LimitsOnUnpackedBytesAndEntries) {
  const std::vector<TarEntry> entries = {
      {"app/", '5'}, {"app/a", '0', std::string(600, 'a')}, {"app/sub/", '5'}, {"app/sub/b", '0', std::string(400, 'b')}};
  struct Case {
    const char* name;
    Limits limits;
    const char* want;  // empty: unpacks
  };
  // The files hold 600 + 400 = 1000 bytes in 4 entries, two of them folders. With 999 bytes
  // allowed, 399 remain after the first file and the second needs 400; with 500, the first file is
  // already too large. With 3 entries allowed, the header of "app/sub/b" is the fourth.
  const Case cases[] = {
      {"exactly at both limits", {1000, 4}, ""},
      {"one byte short: the second file fails on its header", {999, 4}, "archive unpacks to more than 999 bytes"},
      {"one file alone passes the limit", {500, 4}, "archive unpacks to more than 500 bytes"},
      {"one entry too many, folders count", {1000, 3}, "archive holds more than 3 entries"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)fs::RemoveAll(dest_);
    auto r = ExtractTarGz(StringSource(BuildTar(entries), 97), dest_, c.limits);
    if (*c.want == '\0') {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(read("sub/b"), std::string(400, 'b'));
      continue;
    }
    ASSERT_FALSE(r);
    // The message quotes the configured limit, not the amount the archive would have unpacked to.
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_TRUE(r.error().Is(Kind::Validation));
  }
}

TEST_F(ExtractTest, EscapingEntryStopsTheUnpacking) {
  // Once the root prefix and its slash are gone, "../../evil" is left, and cleaning can't resolve
  // the leading parent steps.
  const std::string evil = "notes-1.2.0/../../evil";
  auto r = ExtractTarGz(StringSource(BuildTar({{"notes-1.2.0/", '5'},
                                               {"notes-1.2.0/a.txt", '0', "a"},
                                               {evil, '0', "x"},
                                               {"notes-1.2.0/after.txt", '0', "b"}})),
                        dest_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "archive entry \"notes-1.2.0/../../evil\" escapes destination");
  // Entries are written as they are met, so the file before the refused entry stays on disk and
  // the one after it is never reached.
  EXPECT_EQ(read("a.txt"), "a");
  EXPECT_FALSE(fs::Exists(fs::Join(dest_, "after.txt")));
  EXPECT_FALSE(fs::Exists(fs::Join(root_, "evil")));
}

TEST_F(ExtractTest, OnlyFilesAndFoldersAreAccepted) {
  struct Case {
    const char* name;
    std::string stored;   // the refused entry's name
    std::string archive;  // app/, app/a.txt, then that entry
  };
  // Both helpers put a folder and a plain file ahead of the entry under test, which shows that the
  // refusal comes from that entry and not from the archive as a whole.
  auto written = [](const TarEntry& e) { return BuildTar({{"app/", '5'}, {"app/a.txt", '0', "a"}, e}); };
  // libarchive's writer cannot produce these flags; libarchive's reader
  // takes them for plain files (and 'D' for a folder).
  auto raw = [](RawEntry e) {
    return GzipBytes(RawTar({{"app/", '5'}, {"app/a.txt", '0', "a"}, std::move(e)}));
  };
  RawEntry sparse{"app/odd", 'S', "abc", /*gnu=*/true};
  // A GNU sparse map with one region: offset 0 at byte 386, length 3 at 398, and full file size 3
  // at 483, all in octal. RawTar applies patches before it sums the header, so the checksum still
  // matches.
  sparse.patch = {{386, "00000000000"}, {398, "00000000003"}, {483, "00000000003"}};
  const Case cases[] = {
      {"symbolic link", "app/link", written({"app/link", '2', "", 0777, "/etc/passwd"})},
      {"hard link", "app/hard", written({"app/hard", '1', "", 0644, "app/a.txt"})},
      {"character device", "app/tty", written({"app/tty", '3', "", 0600, ""})},
      {"fifo", "app/pipe", written({"app/pipe", '6', "", 0600, ""})},
      {"contiguous file", "app/odd", raw({"app/odd", '7', "data"})},
      {"GNU sparse file", "app/odd", raw(sparse)},
      {"GNU dump folder", "app/odd/", raw({"app/odd/", 'D', ""})},
      {"unknown flag letter", "app/odd", raw({"app/odd", 'Q', "data"})},
      {"unknown flag byte", "app/odd", raw({"app/odd", '\x7f', "data"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)fs::RemoveAll(dest_);
    auto r = ExtractTarGz(StringSource(c.archive, 7), dest_);
    ASSERT_FALSE(r);
    // The message carries the name as stored, with the root still on it and, for a folder, the
    // trailing slash.
    EXPECT_EQ(r.error().Message(), "unsupported archive entry " + Quote(c.stored));
    EXPECT_EQ(read("a.txt"), "a");
    // Dropping the four characters of "app/" gives the path the entry would have had under dest.
    EXPECT_FALSE(fs::Exists(fs::Join(dest_, c.stored.substr(4))));
  }
}

TEST_F(ExtractTest, ExtendedHeadersAreFoldedIntoTheirEntry) {
  // Both names are longer than the 100 bytes of a tar header's name field, so they can only arrive
  // through the extended header in front of the entry.
  const std::string paxName = "app/" + std::string(120, 'p') + "/deep.txt";
  const std::string gnuName = "app/" + std::string(130, 'g') + ".txt";
  // A pax size overrides the header's: the body (which looks like a header
  // itself) must be skipped by that size for the next header to be found.
  RawEntry sized{"app/sized.txt", '0', decoy()};
  // The header claims no body although 512 bytes follow. A reader that believed it would take the
  // decoy for the next header, then skip its claimed 5000 bytes and lose "app/old.txt".
  sized.size = 0;
  // An 'x' or 'L' entry describes just the entry after it, while 'g' sets defaults for the rest of
  // the archive. The short names that follow must therefore be replaced, and the global comment
  // must leave the later entries unchanged.
  const std::string tar = RawTar({
      {"app/", '5'},
      {"PaxHeaders/deep", 'x', PaxRecord("path", paxName)},
      {"app/short-pax", '0', "pax"},
      {"././@LongLink", 'L', gnuName + std::string(1, '\0'), /*gnu=*/true},
      {"app/short-gnu", '0', "gnu", /*gnu=*/true},
      {"PaxHeaders/global", 'g', PaxRecord("comment", "release")},
      {"PaxHeaders/sized", 'x', PaxRecord("mtime", "1") + PaxRecord("size", "512")},
      sized,
      {"app/old.txt", '\0', "old"},
  });
  const std::vector<std::string> want = {"g" + std::string(129, 'g') + ".txt", "old.txt",
                                         std::string(120, 'p') + "/", std::string(120, 'p') + "/deep.txt",
                                         "sized.txt"};
  struct Case {
    const char* name;
    std::string archive;
  };
  const Case cases[] = {
      {"one gzip member", GzipBytes(tar)},
      // libarchive reads on into a following member; cut inside a header.
      {"two gzip members", GzipBytes(tar.substr(0, 1300)) + GzipBytes(tar.substr(1300))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)fs::RemoveAll(dest_);
    auto r = ExtractTarGz(StringSource(c.archive, 5), dest_);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(tree(), want);
    EXPECT_EQ(read(std::string(120, 'p') + "/deep.txt"), "pax");
    EXPECT_EQ(read("g" + std::string(129, 'g') + ".txt"), "gnu");
    EXPECT_EQ(read("sized.txt"), decoy());
    EXPECT_EQ(read("old.txt"), "old");
  }
  // The writer's own long names (pax) come through as files too.
  (void)fs::RemoveAll(dest_);
  // The same long name, this time written by libarchive, which has to emit the extended header
  // itself.
  auto r = ExtractTarGz(StringSource(BuildTar({{"app/", '5'}, {paxName, '0', "w"}}), 3), dest_);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(read(std::string(120, 'p') + "/deep.txt"), "w");
}

TEST(ReaderTest, TypesStayInStepPastRefusedEntries) {
  // Self-update walks past entries it does not want: each entry's type must
  // come from its own header, whatever came before it.
  RawEntry hard{"d/hard", '1', ""};
  // If 600 were counted, it would round up to two blocks, exactly the header and body of "d/f2",
  // and that entry would vanish from the result.
  hard.size = 600;  // ignored by tar readers for a ustar hard link: no body follows
  hard.patch = {{157, "d/f1"}};
  RawEntry dir{"d/sub/", '5'};
  dir.size = 1000;  // a folder has no body, whatever its size field says
  RawEntry sparse{"d/sparse", 'S', decoy(), /*gnu=*/true};
  // Old GNU sparse map going on in one extra block before the data:
  // 510 bytes at 0, 2 at 1000.
  sparse.patch = {{386, "00000000000"}, {398, "00000000776"}, {482, "\x01"}, {483, "00000001752"}};
  // The extra block opens with a 12-byte offset and a 12-byte length, here octal 1750 = 1000 and
  // 2. The two regions add up to 510 + 2 = 512 bytes, which is the stored decoy.
  sparse.afterHeader = std::string(512, '\0');
  std::string("00000001750").copy(sparse.afterHeader.data(), 11);
  std::string("00000000002").copy(sparse.afterHeader.data() + 12, 11);
  // Whole 512-byte decoys are added until 70000 is passed, giving 137 of them, or 70144 bytes.
  std::string big;  // decoys all through: a size misread would skip past the end
  while (big.size() < 70000) big += decoy();
  RawEntry huge{"d/big", '0', big};
  // The size is stored as a binary number behind a marker byte instead of octal digits, so both
  // forms of the field are covered.
  huge.base256 = true;
  const std::string archive = GzipBytes(RawTar({
      {"d/", '5'},
      {"d/contig", '7', std::string(1000, '7')},
      {"d/f1", '0', "one"},
      hard,
      {"d/f2", '0', "two"},
      dir,
      sparse,
      {"d/f3", '0', "three"},
      huge,
      {"d/dump/", 'D', "d/f1\n"},
      {"d/f4", '0', "four"},
  }));
  auto opened = Reader::Open(StringSource(archive, 333));
  ASSERT_TRUE(opened) << opened.error().Message();
  std::vector<std::pair<std::string, EntryType>> got;
  std::string content;
  while (true) {
    // Apart from "d/big", no content is read, so Next has to skip the unread bodies itself and
    // still land on the following header.
    auto next = (*opened)->Next();
    ASSERT_TRUE(next) << next.error().Message();
    if (!*next) break;
    got.emplace_back((*next)->name, (*next)->type);
    if ((*next)->name == "d/big") {
      char buf[4096];
      // A failed read ends this loop just like the end of the content; it shows up later as
      // content shorter than big.
      for (auto n = (*opened)->Read(buf, sizeof buf); n && *n > 0; n = (*opened)->Read(buf, sizeof buf)) {
        content.append(buf, *n);
      }
    }
  }
  const std::vector<std::pair<std::string, EntryType>> want = {
      {"d/", EntryType::Dir},          {"d/contig", EntryType::Other}, {"d/f1", EntryType::File},
      {"d/hard", EntryType::Other},    {"d/f2", EntryType::File},      {"d/sub/", EntryType::Dir},
      {"d/sparse", EntryType::Other},  {"d/f3", EntryType::File},      {"d/big", EntryType::File},
      {"d/dump/", EntryType::Other},   {"d/f4", EntryType::File},
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(content, big);
}

TEST(ReaderTest, EntriesPastALostScanAreRefused) {
  // More extended headers in a row than libarchive takes for one entry: it
  // warns and reads on from the middle of them, where the scan has given
  // up, so nothing from there on passes as a file or folder.
  std::vector<RawEntry> entries = {{"d/", '5'}};
  for (int i = 0; i < 40; ++i) entries.push_back({"././@LongLink", 'L', "", true});
  entries.push_back({"d/contig", '7', ""});
  entries.push_back({"d/file", '0', ""});
  auto opened = Reader::Open(StringSource(GzipBytes(RawTar(entries))));
  ASSERT_TRUE(opened) << opened.error().Message();
  std::vector<std::pair<std::string, EntryType>> got;
  while (true) {
    auto next = (*opened)->Next();
    ASSERT_TRUE(next) << next.error().Message();
    if (!*next) break;
    got.emplace_back((*next)->name, (*next)->type);
  }
  // Guards front() and back() below, and makes sure there is at least one entry between the first
  // and the last.
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got.front(), std::make_pair(std::string("d/"), EntryType::Dir));
  // This entry has the plain file flag '0' and would be a File in a stream the scan had followed;
  // here it must still be Other.
  EXPECT_EQ(got.back(), std::make_pair(std::string("d/file"), EntryType::Other));
  for (std::size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i].second, EntryType::Other) << got[i].first;
}

TEST_F(ExtractTest, FileModes) {
  // The umask belongs to the whole process, so it is pinned for predictable modes and restored
  // before the first assertion can leave the test.
  const mode_t old = ::umask(022);
  auto r = ExtractTarGz(StringSource(BuildTar({{"app/", '5'},
                                               {"app/zero", '0', "z", 0},
                                               {"app/run.sh", '0', "#!/bin/sh", 0755},
                                               {"app/secret", '0', "s", 0600}})),
                        dest_);
  ::umask(old);
  ASSERT_TRUE(r) << r.error().Message();
  auto perm = [&](const char* rel) {
    // Zeroed up front, so a failed stat reads as mode 0, which matches none of the expected
    // values.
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
  // The last case holds only the first of the two gzip magic bytes, so the check must cope with a
  // stream that ends inside the magic.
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
  // The prefix tells the two failures apart: "gzip reader: " means no good gzip header was found,
  // "read archive: " that one was and the contents were at fault.
  EXPECT_TRUE(r.error().Message().starts_with("read archive: ")) << r.error().Message();
  // A gzip stream inside the gzip stream is not a tar either.
  auto twice = ExtractTarGz(StringSource(GzipBytes(BuildTar({{"app/", '5'}, {"app/a.txt", '0', "a"}}))), dest_);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().Message().starts_with("read archive: ")) << twice.error().Message();
  EXPECT_FALSE(fs::Exists(fs::Join(dest_, "a.txt")));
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
  // Either prefix is right, because the missing bytes may be noticed while moving between entries
  // or in the middle of writing the large file.
  EXPECT_TRUE(m.starts_with("read archive: ") || m.starts_with("write file ")) << m;
  EXPECT_FALSE(fs::Exists(fs::Join(dest_, "z.txt")));
}

// Every leading dot goes, including one that belongs to the name, so ".env" gives "env". A name
// without a slash is returned whole.
TEST(FirstPathComponent, StripsLeadingDotsAndSlashes) {
  EXPECT_EQ(firstPathComponent("./a/b"), "a");
  EXPECT_EQ(firstPathComponent("../../a"), "a");
  EXPECT_EQ(firstPathComponent("/a"), "a");
  EXPECT_EQ(firstPathComponent(".env"), "env");
  EXPECT_EQ(firstPathComponent("app.json"), "app.json");
}

// A name equal to the root cleans to ".", and one that doesn't start with the root is only
// cleaned. Parent steps that can't be resolved stay in front, as in "../../evil", where a caller
// can detect them. For "notes//abs" one slash goes with the root and the other after cleaning.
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
  // The thread uses pipe and data by reference, so it has to be joined before either goes out of
  // scope.
  std::thread producer([&] {
    for (size_t off = 0; off < data.size(); off += 1000) {
      // A refused Push means the reader is gone, so there is nobody left to call Finish for.
      if (!pipe.Push(std::string_view(data).substr(off, 1000))) return;
    }
    pipe.Finish();
  });
  auto r = ExtractTarGz(pipe.Source(), dest_);
  // Closing comes before the join: if unpacking stopped early, the producer could be blocked in
  // Push, and the join would wait forever.
  pipe.CloseReader();
  producer.join();
  // Asserted only after the join, because a failed ASSERT returns at once and destroying a thread
  // that is still joinable ends the process.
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
      // The half already pushed is still delivered; the reader meets this error only after taking
      // it.
      pipe.Finish(Error::New("transfer closed with bytes remaining", Kind::Other));
    });
    auto r = ExtractTarGz(pipe.Source(), dest_);
    pipe.CloseReader();
    producer.join();
    ASSERT_FALSE(r);
    // Searched for as a substring, since the unpacker puts its own prefix in front of the source's
    // error.
    EXPECT_NE(r.error().Message().find("transfer closed with bytes remaining"), std::string::npos)
        << r.error().Message();
  }
  {
    // The reader gives up: a producer blocked on a full pipe is released.
    ChunkPipe pipe(16);
    std::atomic<bool> refused{false};
    std::thread producer([&] {
      // Each chunk is exactly the capacity of 16 bytes, so one fills the pipe and the next Push
      // waits until a Pop or CloseReader.
      while (pipe.Push("0123456789abcdef")) {
      }
      refused = true;
    });
    std::string chunk;
    ASSERT_TRUE(pipe.Pop(chunk));
    pipe.CloseReader();
    // If CloseReader failed to wake the blocked Push, the test would hang here rather than fail an
    // expectation.
    producer.join();
    EXPECT_TRUE(refused);
  }
}

}  // namespace
}  // namespace palimor::platform::archive
