/*
 * Runs the store against a real temporary folder and checks both what its calls return and what
 * they leave on disk. The fixture gives each test a fresh store, and tests place or damage files
 * by hand where a save could not produce the state they need. A sync recorder shows which paths
 * are flushed and in what order, and threads that save and delete in the same shards exercise the
 * races between saves, removals and listings. The plain recursive listing is the yardstick for the
 * parallel and the paged one.
 */
#include "storage/storage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fs/fs.h"
#include "platform/fs/stat_cache.h"
#include "platform/fs/sync_recorder_testing.h"
#include "platform/scope/scope.h"

namespace palimor::storage {
namespace {

namespace fs = platform::fs;

// base_ is a folder inside root_ and does not exist until New makes it. That leaves room beside it
// for files outside the store, and TearDown removes both by way of root_.
class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = fs::MakeTempDir("", "storage-test-");
    ASSERT_TRUE(dir);
    root_ = *dir;
    base_ = root_ + "/data";
    auto s = Storage::New(base_);
    ASSERT_TRUE(s) << s.error().Message();
    store_ = std::move(*s);
  }
  void TearDown() override { (void)fs::RemoveAll(root_); }

  // The fixed times make the file text predictable to the byte. The id is left empty because
  // SaveRecord sets it.
  Record make(std::string_view title) {
    Record r;
    r.Data.emplace();
    (*r.Data)["title"] = title;
    r.metadata.CreatedAt = "2024-05-01T12:04:05Z";
    r.metadata.UpdatedAt = "2024-05-01T12:04:05Z";
    r.metadata.SchemaVersion = "1";
    return r;
  }

  std::string root_;
  std::string base_;
  std::unique_ptr<Storage> store_;
};

TEST(StorageNew, EmptyBasePathFails) {
  auto s = Storage::New("");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "base path is required");
}

TEST_F(StorageTest, SaveWritesShardedFileInFileForm) {
  Record r = make("a<b");
  ASSERT_TRUE(store_->SaveRecord("ns", "col", "abc", &r));
  EXPECT_EQ(r.ID, "abc");
  // "abc" is padded to "abc0", hence the folders ab and c0, while the file name keeps the unpadded
  // id.
  auto text = fs::ReadFile(base_ + "/ns/col/ab/c0/abc.json");
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text,
            "{\n  \"id\": \"abc\",\n  \"data\": {\n    \"title\": \"a\\u003cb\"\n  },\n"
            "  \"metadata\": {\n    \"createdAt\": \"2024-05-01T12:04:05Z\",\n"
            "    \"updatedAt\": \"2024-05-01T12:04:05Z\",\n    \"deletedAt\": null,\n"
            "    \"schemaVersion\": \"1\"\n  }\n}");
  struct stat st {};
  ASSERT_EQ(::stat((base_ + "/ns/col/ab/c0/abc.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_FALSE(fs::Exists(base_ + "/ns/col/ab/c0/abc.json.tmp"));
}

// A save is on disk once it returns: the file's data before its rename,
// its folder entry, and every shard folder the save created in its parent.
TEST_F(StorageTest, SaveFlushesFileFolderAndNewShards) {
  const std::string items = base_ + "/notes/items";
  fs::SyncRecorder rec;
  Record r = make("a");
  ASSERT_TRUE(store_->SaveRecord("notes", "items", "abcd-1", &r));
  // Four folders are new here: notes, items, ab and cd. Each is made durable by flushing its
  // parent, which gives the first four paths. The temporary file follows, then the folder in which
  // the rename put the final name.
  EXPECT_EQ(rec.Paths(), (std::vector<std::string>{base_, base_ + "/notes", items, items + "/ab",
                                                   items + "/ab/cd/abcd-1.json.tmp", items + "/ab/cd"}));
  rec.Clear();
  // The same shards again: only the file and its folder.
  ASSERT_TRUE(store_->SaveRecord("notes", "items", "abcd-2", &r));
  EXPECT_EQ(rec.Paths(), (std::vector<std::string>{items + "/ab/cd/abcd-2.json.tmp", items + "/ab/cd"}));
  // A removal is flushed in its folder before the caller goes on.
  rec.Clear();
  ASSERT_TRUE(store_->DeleteRecord("notes", "items", "abcd-2"));
  // abcd-1 still lies in the same folder, so the folder is there to be flushed and the attempt to
  // remove it does nothing.
  EXPECT_EQ(rec.Paths(), (std::vector<std::string>{items + "/ab/cd"}));
  // The shard's last record takes its folders along; the next save there
  // makes and flushes them again.
  ASSERT_TRUE(store_->DeleteRecord("notes", "items", "abcd-1"));
  ASSERT_FALSE(fs::Exists(items + "/ab"));
  rec.Clear();
  ASSERT_TRUE(store_->SaveRecord("notes", "items", "abcd-3", &r));
  // The collection folder survived the removal, so just ab and cd are made again, and the flushed
  // parents start at items instead of base_.
  EXPECT_EQ(rec.Paths(), (std::vector<std::string>{items, items + "/ab", items + "/ab/cd/abcd-3.json.tmp",
                                                   items + "/ab/cd"}));
  EXPECT_TRUE(store_->GetRecord("notes", "items", "abcd-3"));
}

// A deferred save flushes nothing of its own, new shard folders included;
// one flush of the store's file system covers it later.
TEST_F(StorageTest, DeferredSaveLeavesTheFlushToFlush) {
  fs::SyncRecorder rec;
  Record r = make("a");
  ASSERT_TRUE(store_->SaveRecord("notes", "items", "abcd-1", &r, fs::FlushMode::Deferred));
  // The first save makes the folders and the second replaces a file, so both paths through a
  // deferred save are covered.
  ASSERT_TRUE(store_->SaveRecord("notes", "items", "abcd-1", &r, fs::FlushMode::Deferred));
  EXPECT_TRUE(rec.Paths().empty());
  auto got = store_->GetRecord("notes", "items", "abcd-1");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(MarshalRecord(*got), MarshalRecord(r));
  EXPECT_FALSE(fs::Exists(base_ + "/notes/items/ab/cd/abcd-1.json.tmp"));
  ASSERT_TRUE(store_->Flush());
  EXPECT_EQ(rec.Paths(), (std::vector<std::string>{base_}));
}

// Removals and saves in one shard run side by side (a snapshot removing records while a client
// creates): no save may find its shard folder gone, whether it flushes or not.
TEST_F(StorageTest, RemovalsDoNotPullShardsFromConcurrentSaves) {
  // The threads use different ids because writes of one record must not overlap. What they share
  // is the folders: a delete by one may take the folder between another's mkdir and write, which
  // is the case the retry in SaveRecord handles.
  Record r = make("a");
  for (fs::FlushMode flush : {fs::FlushMode::Deferred, fs::FlushMode::Now}) {
    SCOPED_TRACE(flush == fs::FlushMode::Now ? "flushed" : "deferred");
    std::atomic<bool> failed{false};
    // A flushed round waits for the disk: fewer of them meet as often.
    const int rounds = flush == fs::FlushMode::Now ? 60 : 300;
    auto loop = [&](const std::string& id) {
      // A copy per thread is needed, since SaveRecord writes the id into the record it is given.
      Record mine = r;
      for (int i = 0; i < rounds && !failed; ++i) {
        if (auto s = store_->SaveRecord("notes", "items", id, &mine, flush); !s) {
          ADD_FAILURE() << "save " << id << ": " << s.error().Message();
          failed = true;
        }
        if (auto d = store_->DeleteRecord("notes", "items", id); !d) {
          ADD_FAILURE() << "delete " << id << ": " << d.error().Message();
          failed = true;
        }
      }
    };
    // The threads are joined at the end of each round of the outer loop, before failed goes out of
    // scope and the next flush mode starts.
    std::jthread a(loop, "abcd-1");
    std::jthread b(loop, "abcd-2");
    std::jthread c(loop, "abce-3");  // a sibling of the same first shard
  }
}

// A listing that meets a record or a shard folder that a removal took after the folder was read
// goes on without it: a snapshot or a backup taken while records are removed must not fail.
TEST_F(StorageTest, ListingsPassOverWhatRemovalsTakeMeanwhile) {
  Record r = make("a");
  // This id sorts after the churned ones, which all start with "abc". Finding it last in a result
  // shows that the listing went on past the shards that come and go.
  ASSERT_TRUE(store_->SaveRecord("notes", "items", "ffff-kept", &r));
  std::atomic<bool> stop{false};
  auto churn = [&](const std::string& id) {
    Record mine = r;
    while (!stop) {
      auto s = store_->SaveRecord("notes", "items", id, &mine, fs::FlushMode::Deferred);
      if (s) s = store_->DeleteRecord("notes", "items", id);
      if (!s) {
        ADD_FAILURE() << id << ": " << s.error().Message();
        return;
      }
    }
  };
  // Declared before stopWriters and so destroyed after it: stop is set first, then the threads are
  // joined. This holds also when an ASSERT leaves the test early; in the other order the joins
  // would wait for loops that nobody ends.
  std::vector<std::jthread> writers;
  for (const char* id : {"abcd-1", "abcd-2", "abce-3", "abcf-4"}) writers.emplace_back(churn, id);
  const platform::ScopeExit stopWriters([&] { stop = true; });  // before they are joined
  using Lister = std::function<Result<std::vector<Record>>()>;
  const std::pair<const char*, Lister> listers[] = {
      {"ListRecords", [&] { return store_->ListRecords("notes", "items"); }},
      {"ListRecordsParallel", [&] { return store_->ListRecordsParallel("notes", "items", 4); }},
      {"ListRecordsAfter", [&] { return store_->ListRecordsAfter("notes", "items", "", 100); }},
      {"ListRecordsAfter a cursor in the churned shard",
       [&] { return store_->ListRecordsAfter("notes", "items", "abcd-1", 100); }},
  };
  for (const auto& [name, list] : listers) {
    SCOPED_TRACE(name);
    for (int i = 0; i < 150; ++i) {
      auto got = list();
      ASSERT_TRUE(got) << got.error().Message();
      ASSERT_FALSE(got->empty());
      EXPECT_EQ(got->back().ID, "ffff-kept");
    }
  }
}

// The cases cover a plain uuid, padding, a dash inside the first four characters and the empty id.
// The last is padded to "0000" here even though IsSafeID refuses it.
TEST_F(StorageTest, ShardSegments) {
  struct Case {
    const char* id;
    const char* s1;
    const char* s2;
  } cases[] = {{"3f2a9c1e-0000-4000-8000-000000000000", "3f", "2a"},
               {"ab", "ab", "00"},
               {"a-b", "ab", "00"},
               {"", "00", "00"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto [s1, s2] = Storage::ShardSegments(c.id);
    EXPECT_EQ(s1, c.s1);
    EXPECT_EQ(s2, c.s2);
  }
}

// The record is saved as constructed, with no Data. It must read back as a present but empty
// object, not as unset.
TEST_F(StorageTest, AbsentDataIsWrittenAsEmptyObject) {
  Record r;
  ASSERT_TRUE(store_->SaveRecord("ns", "col", "id1", &r));
  auto got = store_->GetRecord("ns", "col", "id1");
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->Data.has_value());
  EXPECT_TRUE(got->Data->empty());
  EXPECT_FALSE(got->metadata.DeletedAt.has_value());
}

// The tombstone must be missing from GetRecord and ListRecords alike while its file stays on disk;
// "dead1" lies under de/ad.
TEST_F(StorageTest, SoftDeletedIsInvisibleButStays) {
  Record live = make("live");
  Record dead = make("dead");
  dead.metadata.DeletedAt = "2024-05-02T00:00:00Z";
  ASSERT_TRUE(store_->SaveRecord("ns", "col", "live1", &live));
  ASSERT_TRUE(store_->SaveRecord("ns", "col", "dead1", &dead));
  auto got = store_->GetRecord("ns", "col", "dead1");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(Kind::NotExist));
  auto list = store_->ListRecords("ns", "col");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ID, "live1");
  EXPECT_TRUE(fs::Exists(base_ + "/ns/col/de/ad/dead1.json"));
}

// Reads are kept in memory while the file stays as it was; every way the
// file can change must show at the next read.
TEST_F(StorageTest, KeptReadsFollowTheFile) {
  fs::SetStatCacheSettleForTest(0);  // keep what was just written
  const std::string file = base_ + "/ns/col/ab/c0/abc.json";
  // Folds the outcome of a read into one string, so that a step can expect a title or the absence
  // of the record in the same way.
  auto title = [&]() -> std::string {
    auto r = store_->GetRecord("ns", "col", "abc");
    if (!r) return r.error().Is(Kind::NotExist) ? "<none>" : r.error().Message();
    return std::string((*r->Data)["title"].as_string());
  };
  // Opens with "r+", which keeps the inode and does not truncate, so from and to must be equally
  // long or part of the old text would remain. With inode and size unchanged, the file's times are
  // what gives the change away.
  auto rewriteInPlace = [&](std::string_view from, std::string_view to, std::time_t mtime) {
    auto text = fs::ReadFile(file);
    ASSERT_TRUE(text);
    std::string t = *text;
    t.replace(t.find(from), from.size(), to);
    std::FILE* f = std::fopen(file.c_str(), "r+");
    ASSERT_NE(f, nullptr);
    std::fwrite(t.data(), 1, t.size(), f);
    std::fclose(f);
    // The time is set explicitly so that the change does not depend on how finely the file system
    // stamps two writes made close together.
    timespec ts[2] = {{mtime, 0}, {mtime, 0}};
    ::utimensat(AT_FDCWD, file.c_str(), ts, 0);
  };
  Record r = make("one");
  ASSERT_TRUE(store_->SaveRecord("ns", "col", "abc", &r));
  // The steps build on each other and must stay in this order: the in-place change looks for
  // "two", which the step before it saved, and the last one needs the file deleted.
  struct Step {
    const char* name;
    std::function<void()> change;
    std::string want;
  } steps[] = {
      {"first read", [] {}, "one"},
      {"kept", [] {}, "one"},
      {"saved again", [&] {
         Record n = make("two");
         ASSERT_TRUE(store_->SaveRecord("ns", "col", "abc", &n));
       }, "two"},
      {"changed in place, same size", [&] { rewriteInPlace("\"two\"", "\"TWO\"", 1714557600); }, "TWO"},
      {"soft-deleted", [&] {
         Record n = make("gone");
         n.metadata.DeletedAt = "2024-05-02T00:00:00Z";
         ASSERT_TRUE(store_->SaveRecord("ns", "col", "abc", &n));
       }, "<none>"},
      {"deleted", [&] { ASSERT_TRUE(store_->DeleteRecord("ns", "col", "abc")); }, "<none>"},
      {"written anew", [&] {
         Record n = make("three");
         ASSERT_TRUE(store_->SaveRecord("ns", "col", "abc", &n));
       }, "three"},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.name);
    st.change();
    EXPECT_EQ(title(), st.want);
  }
  // The setting is changed through a free function, not through the store, so a new fixture would
  // not reset it for the tests that follow.
  fs::SetStatCacheSettleForTest(1'000'000'000);
}

// Neither the namespace nor the collection has a folder yet; that too has to come back as
// NotExist, not as some other failure.
TEST_F(StorageTest, MissingRecordIsNotExist) {
  auto got = store_->GetRecord("ns", "col", "nope");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(Kind::NotExist));
}

TEST_F(StorageTest, ListOrderAndSkipsTmpAndDamagedFails) {
  // Saved out of order, so the sorted result below must come from the walk and not from the order
  // of creation.
  for (const char* id : {"zz99", "aa11", "aa10", "mm00"}) {
    Record r = make(id);
    ASSERT_TRUE(store_->SaveRecord("ns", "col", id, &r));
  }
  // The content would fail to parse if the file were read, so the listing succeeds only if it goes
  // by the name and skips it.
  ASSERT_TRUE(fs::WriteFile(base_ + "/ns/col/aa/11/x.json.tmp", "garbage", 0644));
  auto list = store_->ListRecords("ns", "col");
  ASSERT_TRUE(list) << list.error().Message();
  std::vector<std::string> ids;
  for (auto& r : *list) ids.push_back(r.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"aa10", "aa11", "mm00", "zz99"}));

  // "broken.json" comes before "mm00.json" in the same folder, so the walk stops there with aa10
  // and aa11 gathered. That makes the two partial records expected below; mm00 and zz99 are not
  // reached.
  ASSERT_TRUE(fs::WriteFile(base_ + "/ns/col/mm/00/broken.json", "{", 0644));
  std::vector<Record> partial;
  auto bad = store_->ListRecords("ns", "col", &partial);
  ASSERT_FALSE(bad);
  // rfind with position 0 can match just at the start, so this tests for a prefix and leaves the
  // parser's own wording open.
  EXPECT_EQ(bad.error().Message().rfind("unmarshal " + base_ + "/ns/col/mm/00/broken.json: ", 0),
            0u)
      << bad.error().Message();
  EXPECT_EQ(partial.size(), 2u);
}

// The parallel listing is the same list, whatever the thread count.
TEST_F(StorageTest, ParallelListMatchesTheWalk) {
  for (int i = 0; i < 300; ++i) {
    // 7919 shares no factor with 1000, so the 300 prefixes all differ and scatter over the shards:
    // i = 1 gives "919-1" and i = 2 gives "838-2".
    std::string id = std::to_string(i * 7919 % 1000) + "-" + std::to_string(i);
    Record r = make(id);
    if (i % 10 == 0) r.metadata.DeletedAt = r.metadata.UpdatedAt;
    ASSERT_TRUE(store_->SaveRecord("ns", "col", id, &r));
  }
  // Files at other depths count too; temporary files do not.
  ASSERT_TRUE(fs::WriteFile(base_ + "/ns/col/top.json", storage::MarshalRecord(make("top")), 0644));
  // Three levels below the collection instead of two, so the file is reached only if the walk
  // recurses without a fixed depth.
  ASSERT_TRUE(fs::MkdirAll(base_ + "/ns/col/de/ep/er"));
  ASSERT_TRUE(fs::WriteFile(base_ + "/ns/col/de/ep/er/deep.json", storage::MarshalRecord(make("deep")), 0644));
  ASSERT_TRUE(fs::WriteFile(base_ + "/ns/col/aa.json.tmp", "garbage", 0644));
  auto walk = store_->ListRecords("ns", "col");
  ASSERT_TRUE(walk);
  // 300 saved, less the 30 tombstones at i = 0, 10, 20 and so on, plus top and deep: 272.
  ASSERT_EQ(walk->size(), 272u);
  // One thread leaves no helpers and runs on the caller alone; the larger counts bring in the
  // sharing of entries.
  for (int threads : {1, 3, 16}) {
    SCOPED_TRACE(threads);
    auto par = store_->ListRecordsParallel("ns", "col", threads);
    ASSERT_TRUE(par) << par.error().Message();
    ASSERT_EQ(par->size(), walk->size());
    for (std::size_t i = 0; i < par->size(); ++i) {
      EXPECT_EQ((*par)[i].ID, (*walk)[i].ID);
      EXPECT_EQ(storage::MarshalRecord((*par)[i]), storage::MarshalRecord((*walk)[i]));
    }
  }
  EXPECT_TRUE(store_->ListRecordsParallel("ns", "never", 4)->empty());
  // The damaged file lies two folders down, so its error has to travel up from a nested walk
  // through the slot of the top-level entry "de".
  ASSERT_TRUE(fs::WriteFile(base_ + "/ns/col/de/ep/broken.json", "{", 0644));
  auto bad = store_->ListRecordsParallel("ns", "col", 4);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("unmarshal " + base_ + "/ns/col/de/ep/broken.json: "), std::string::npos);
}

// Page after page from the last id of the one before is the whole listing,
// also when that record goes between two pages.
TEST_F(StorageTest, ListAfterPagesThroughTheWalk) {
  for (int i = 0; i < 300; ++i) {
    std::string id = std::to_string(i * 7919 % 1000) + "-" + std::to_string(i);
    Record r = make(id);
    if (i % 10 == 0) r.metadata.DeletedAt = r.metadata.UpdatedAt;
    ASSERT_TRUE(store_->SaveRecord("ns", "col", id, &r));
  }
  auto walk = store_->ListRecords("ns", "col");
  ASSERT_TRUE(walk);
  // The 30 tombstones are left out of 300. They must not end a page early or appear in one.
  ASSERT_EQ(walk->size(), 270u);
  // Size 1 puts the cursor on every record in turn, 7 and 100 do not divide 270 and so end on a
  // short page, and 1000 takes the whole listing at once.
  for (std::size_t size : {1u, 7u, 100u, 1000u}) {
    SCOPED_TRACE(size);
    std::vector<std::string> got;
    std::string after;
    for (int pages = 0;; ++pages) {
      // The longest run is size 1, with 270 pages and the empty one that ends it. The bound turns
      // a cursor that does not advance into a failure instead of an endless loop.
      ASSERT_LT(pages, 400);
      auto page = store_->ListRecordsAfter("ns", "col", after, size);
      ASSERT_TRUE(page) << page.error().Message();
      EXPECT_LE(page->size(), size);
      if (page->empty()) break;
      for (const auto& r : *page) got.push_back(r.ID);
      // The last id is all that is carried from page to page; the store keeps no state for a
      // listing under way.
      after = page->back().ID;
    }
    std::vector<std::string> want;
    for (const auto& r : *walk) want.push_back(r.ID);
    EXPECT_EQ(got, want);
  }
  // With index 135 deleted, the records 136 to 269 remain after it: 134. The page must start at
  // 136 although the cursor's own file is gone.
  const std::string mid = (*walk)[135].ID;
  ASSERT_TRUE(store_->DeleteRecord("ns", "col", mid));
  auto rest = store_->ListRecordsAfter("ns", "col", mid, 1000);
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->size(), 134u);
  EXPECT_EQ(rest->front().ID, (*walk)[136].ID);
  EXPECT_TRUE(store_->ListRecordsAfter("ns", "never", "", 10)->empty());
}

TEST_F(StorageTest, ListOfNeverWrittenCollectionIsEmpty) {
  auto list = store_->ListRecords("ns", "none");
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

// The record was alone in its shard, so both shard folders go and the collection folder stays. The
// second delete finds no file to unlink and reports NotExist.
TEST_F(StorageTest, DeleteRemovesEmptyShardDirsOnly) {
  Record r = make("x");
  ASSERT_TRUE(store_->SaveRecord("ns", "col", "abcd", &r));
  ASSERT_TRUE(store_->DeleteRecord("ns", "col", "abcd"));
  EXPECT_FALSE(fs::Exists(base_ + "/ns/col/ab"));
  EXPECT_TRUE(fs::IsDir(base_ + "/ns/col"));
  auto again = store_->DeleteRecord("ns", "col", "abcd");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(Kind::NotExist));
}

// b is made before a, so the sorted result does not follow from the order of creation, and the
// plain file beside them must not show up as a collection.
TEST_F(StorageTest, ListCollectionsOnlyDirsSorted) {
  ASSERT_TRUE(fs::MkdirAll(base_ + "/ns/b"));
  ASSERT_TRUE(fs::MkdirAll(base_ + "/ns/a"));
  ASSERT_TRUE(fs::WriteFile(base_ + "/ns/file.json", "{}", 0644));
  auto cols = store_->ListCollections("ns");
  ASSERT_TRUE(cols);
  EXPECT_EQ(*cols, (std::vector<std::string>{"a", "b"}));
  auto none = store_->ListCollections("missing");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Removing a namespace that is already gone succeeds, so a caller may repeat the call. An empty
// name is an error and not a removal of the whole base folder.
TEST_F(StorageTest, RemoveNamespace) {
  Record r = make("x");
  ASSERT_TRUE(store_->SaveRecord("ns", "col", "abcd", &r));
  ASSERT_TRUE(store_->RemoveNamespace("ns"));
  EXPECT_FALSE(fs::Exists(base_ + "/ns"));
  EXPECT_TRUE(store_->RemoveNamespace("ns"));
  auto empty = store_->RemoveNamespace("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "namespace is required");
}

// Dots are refused only where they would name a directory.
TEST_F(StorageTest, DotsInTheFileNameAreAccepted) {
  // The id "." is padded to ".000", so its shards are .0 and 00 and its file is "..json". "a.."
  // gives "a." and ".0": its two dots fall into different segments, and neither segment is "..".
  for (const char* id : {".", "a..", "x.y"}) {
    SCOPED_TRACE(id);
    Record r = make(id);
    ASSERT_TRUE(store_->SaveRecord("ns", "col", id, &r));
    auto got = store_->GetRecord("ns", "col", id);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->ID, id);
  }
  EXPECT_TRUE(fs::Exists(base_ + "/ns/col/.0/00/..json"));
}

// No name from a request may lead a path outside the data folder.
TEST_F(StorageTest, UnsafeNamesNeverLeaveBase) {
  // Lies one level above base_, where a namespace of ".." would lead.
  ASSERT_TRUE(fs::WriteFile(root_ + "/secret.json", "{\"id\":\"x\"}", 0644));
  // "..xx" and "xx.." hold no slash but would make the first or the second shard segment "..". The
  // other rows cover empty names, slashes and dot names in each position where they are refused.
  struct Case {
    const char* ns;
    const char* col;
    const char* id;
  } cases[] = {
      {"..", "col", "abcd"},     {".", "col", "abcd"},   {"ns", "..", "abcd"},
      {"a/b", "col", "abcd"},    {"ns", "col", "../x"},  {"ns", "col", "..xx"},
      {"ns", "col", "xx.."},     {"", "col", "abcd"},    {"ns", "", "abcd"},
      {"ns", "col", ""},         {"ns", "col", "a/b"},   {"ns", "col", ".."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ns) + "|" + c.col + "|" + c.id);
    Record r = make("x");
    // The calls answer a bad name in different ways: saving and deleting fail, a read says
    // NotExist, and a listing succeeds.
    EXPECT_FALSE(store_->SaveRecord(c.ns, c.col, c.id, &r));
    auto got = store_->GetRecord(c.ns, c.col, c.id);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(Kind::NotExist));
    EXPECT_FALSE(store_->DeleteRecord(c.ns, c.col, c.id));
    auto list = store_->ListRecords(c.ns, c.col);
    ASSERT_TRUE(list);
  }
  // Followed literally, this name would remove root_ with everything in it, so both the outside
  // file and the base folder are checked afterwards.
  EXPECT_FALSE(store_->RemoveNamespace(".."));
  EXPECT_TRUE(fs::Exists(root_ + "/secret.json"));
  EXPECT_TRUE(fs::IsDir(base_));
}

}  // namespace
}  // namespace palimor::storage
