/*
 * Exercises the configuration store and the peer merging rules, the store against real files in a
 * temporary directory made for each test. The fixture prepares a path whose parent directories do
 * not exist yet, and its helpers write raw text, open a store on it and read the file back, so
 * tests can compare memory with the bytes on disk. Several tests open a second store on the same
 * path to stand for a restart. The merge and dedupe tests need no file and run without the
 * fixture.
 */
#include "cluster/config_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/fs/fs.h"
#include "platform/json/json.h"

namespace palimor::cluster {
namespace {

namespace fs = platform::fs;

// The exact text of a configuration with no secret, before and after the peer list has been loaded
// or set; indentation and key order count, as the tests compare whole files.
constexpr std::string_view kEmptyNull = "{\n  \"syncSecret\": \"\",\n  \"peers\": null\n}";
constexpr std::string_view kEmptyList = "{\n  \"syncSecret\": \"\",\n  \"peers\": []\n}";

class ConfigStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = fs::MakeTempDir("", "cluster-test-");
    ASSERT_TRUE(d) << d.error().Message();
    dir_ = *d;
    path_ = fs::Join(dir_, "data/sync/config.json");
  }
  void TearDown() override { (void)fs::RemoveAll(dir_); }

  // Returns null after a recorded failure. EXPECT is used because ASSERT returns from the function
  // it stands in and so compiles only where that function is void.
  std::unique_ptr<ConfigStore> open() {
    auto s = LoadConfig(path_);
    EXPECT_TRUE(s) << s.error().Message();
    return s ? std::move(*s) : nullptr;
  }
  // Creates the directories itself, since it may run before a store has made them; a fatal failure
  // here ends the helper, not the calling test.
  void writeConfig(std::string_view text) {
    ASSERT_TRUE(fs::MkdirAll(fs::Join(dir_, "data/sync")));
    ASSERT_TRUE(fs::WriteFile(path_, text, fs::kFileMode));
  }
  std::string fileText() {
    auto r = fs::ReadFile(path_);
    return r ? *r : std::string("<missing>");
  }
  // Peers as the file holds them, through the real reader.
  std::vector<Peer> filePeers() {
    auto v = platform::json::Parse(fileText());
    EXPECT_TRUE(v);
    auto p = DecodePeers(platform::json::FindField(v->get_object(), "peers"));
    EXPECT_TRUE(p);
    return p ? *p : std::vector<Peer>{};
  }

  std::string dir_;
  std::string path_;
};

TEST_F(ConfigStoreTest, FirstStartWritesEmptyConfig) {
  auto s = open();
  EXPECT_EQ(fileText(), kEmptyNull);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask drops the file type bits, so a regular file with mode 0100600 compares as 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(s->SyncSecret(), "");
  EXPECT_TRUE(s->Peers().empty());

  // The secret alone does not mark the peer list as set.
  ASSERT_TRUE(s->SetSyncSecret(" s3cret "));
  EXPECT_EQ(fileText(), "{\n  \"syncSecret\": \" s3cret \",\n  \"peers\": null\n}");
  // Once set, an empty list stays [] even after removals empty it.
  ASSERT_TRUE(s->UpsertPeer(Peer{"n1", "http://a", ""}));
  ASSERT_TRUE(s->RemovePeer("n1"));
  EXPECT_EQ(fileText(), "{\n  \"syncSecret\": \" s3cret \",\n  \"peers\": []\n}");

  auto again = open();
  EXPECT_EQ(again->SyncSecret(), " s3cret ");
}

TEST_F(ConfigStoreTest, SecretMatching) {
  auto s = open();
  EXPECT_FALSE(s->SyncSecretMatches("")) << "no secret set matches nothing";
  ASSERT_TRUE(s->SetSyncSecret("abc"));
  EXPECT_TRUE(s->SyncSecretMatches("abc"));
  // The empty string, a prefix, a longer string, a different last byte and another case: each must
  // fail, as the whole secret is compared byte for byte.
  for (std::string_view other : {"", "ab", "abcd", "abd", "ABC"}) EXPECT_FALSE(s->SyncSecretMatches(other)) << other;
  ASSERT_TRUE(s->SetSyncSecret(""));
  EXPECT_FALSE(s->SyncSecretMatches(""));
}

// Each case loads a text, checks that loading left the file alone, then forces a write to see how
// the list is spelled afterwards. In the last case the orphan and the null entry vanish, NODEID is
// matched without regard to case, and the second entry for a adds t2 while keeping the address.
TEST_F(ConfigStoreTest, LoadForms) {
  struct Case {
    const char* name;
    std::string text;
    std::string secret;
    std::vector<Peer> peers;
    std::string_view afterRemove;  // file after removing an unknown peer
  } cases[] = {
      {"zero bytes", "", "", {}, kEmptyNull},
      {"empty list", R"({"syncSecret":"","peers":[]})", "", {}, kEmptyList},
      {"null list", R"({"syncSecret":"","peers":null})", "", {}, kEmptyList},
      {"no peers key", R"({"SyncSecret":"x"})", "x", {}, "{\n  \"syncSecret\": \"x\",\n  \"peers\": []\n}"},
      {"entries", R"({"syncSecret":"k","peers":[{"nodeId":"a","address":"http://a"},{"address":"http://orphan"},
           null,{"NODEID":"b","lastSeenUtc":"t"},{"nodeId":"a","lastSeenUtc":"t2"}],"more":1})",
       "k",
       {Peer{"a", "http://a", "t2"}, Peer{"b", "", "t"}},
       "{\n  \"syncSecret\": \"k\",\n  \"peers\": [\n    {\n      \"nodeId\": \"a\",\n      \"address\": "
       "\"http://a\",\n      \"lastSeenUtc\": \"t2\"\n    },\n    {\n      \"nodeId\": \"b\",\n      "
       "\"lastSeenUtc\": \"t\"\n    }\n  ]\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeConfig(c.text);
    auto s = open();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->SyncSecret(), c.secret);
    EXPECT_EQ(s->Peers(), c.peers);
    EXPECT_EQ(fileText(), c.text) << "loading writes nothing back";
    // Removing an unknown id is no error yet persists, which turns a loaded null into [] but zero
    // bytes into null.
    ASSERT_TRUE(s->RemovePeer(" unknown "));
    EXPECT_EQ(fileText(), c.afterRemove);
  }
}

TEST_F(ConfigStoreTest, LoadErrors) {
  for (std::string text : {"{", "[]", R"({"syncSecret": 5})", R"({"peers": {"a": 1}})",
                           R"({"peers": [{"nodeId": true}]})"}) {
    SCOPED_TRACE(text);
    writeConfig(text);
    auto s = LoadConfig(path_);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message().rfind("decode config: ", 0), 0u) << s.error().Message();
  }
  auto empty = LoadConfig("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), kErrConfigPathRequired);

  ASSERT_TRUE(fs::WriteFile(fs::Join(dir_, "plainfile"), "x", fs::kFileMode));
  auto noDir = LoadConfig(fs::Join(dir_, "plainfile/sync/config.json"));
  ASSERT_FALSE(noDir);
  EXPECT_EQ(noDir.error().Message().rfind("create config dir: ", 0), 0u) << noDir.error().Message();

  // A directory at the configuration path fails to read with an error other than NotExist, so no
  // empty configuration is written.
  ASSERT_TRUE(fs::MkdirAll(fs::Join(dir_, "isdir/config.json")));
  auto unreadable = LoadConfig(fs::Join(dir_, "isdir/config.json"));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().Message().rfind("read config: ", 0), 0u) << unreadable.error().Message();
}

// In the first case the known entry has no node id, so the incoming one is taken whole and k and 1
// are lost; once both have ids, each non-empty incoming field replaces its counterpart.
TEST(MergePeerTest, Rules) {
  struct Case {
    const char* name;
    Peer known, incoming, want;
  } cases[] = {
      {"known without id takes incoming", {"", "k", "1"}, {"n", "", ""}, {"n", "", ""}},
      {"incoming without id keeps known", {"n", "k", "1"}, {"", "i", "2"}, {"n", "k", "1"}},
      {"empty fields never erase", {"n", "k", "1"}, {"n", "", ""}, {"n", "k", "1"}},
      {"address only", {"n", "k", "1"}, {"n", "i", ""}, {"n", "i", "1"}},
      {"last seen only", {"n", "k", "1"}, {"n", "", "2"}, {"n", "k", "2"}},
      {"both", {"n", "k", "1"}, {"n", "i", "2"}, {"n", "i", "2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mergePeer(c.known, c.incoming), c.want);
  }
}

// b comes first with time 1 and again with time 2, so it stays at the front with its address and
// time 2; the entry without an id leaves no gap.
TEST(DedupePeersTest, KeepsFirstAppearanceAndLaterFields) {
  std::vector<Peer> in{{"b", "http://b", "1"}, {"", "http://x", "9"}, {"a", "http://a", ""},
                       {"b", "", "2"},         {"a", "http://a2", ""}, {"c", "", ""}};
  EXPECT_EQ(dedupePeers(in),
            (std::vector<Peer>{{"b", "http://b", "2"}, {"a", "http://a2", ""}, {"c", "", ""}}));
  EXPECT_TRUE(dedupePeers({}).empty());
  EXPECT_TRUE(dedupePeers({Peer{"", "x", "y"}}).empty());
}

TEST_F(ConfigStoreTest, UpsertReplaceRemove) {
  auto s = open();
  ASSERT_TRUE(s->UpsertPeer(Peer{"n1", "http://one", "2024-01-01T00:00:00Z"}));
  ASSERT_TRUE(s->UpsertPeer(Peer{"n2", "", ""}));
  ASSERT_TRUE(s->UpsertPeer(Peer{"n1", "", ""}));
  EXPECT_EQ(s->Peers()[0], (Peer{"n1", "http://one", "2024-01-01T00:00:00Z"})) << "empty address keeps the known one";
  ASSERT_TRUE(s->UpsertPeer(Peer{"n1", "http://uno", ""}));
  EXPECT_EQ(s->Peers()[0], (Peer{"n1", "http://uno", "2024-01-01T00:00:00Z"})) << "only the address changes";
  ASSERT_TRUE(s->UpsertPeer(Peer{" n2 ", "http://spaced", ""}));
  EXPECT_EQ(s->Peers().size(), 3u) << "upsert does not trim the node id";
  EXPECT_EQ(filePeers(), s->Peers());

  // x appears twice: the later entry has no address, so the first address stays while t2 replaces
  // t1.
  ASSERT_TRUE(s->ReplacePeers({Peer{"x", "http://x1", "t1"}, Peer{"y", "", ""}, Peer{"x", "", "t2"}}));
  EXPECT_EQ(s->Peers(), (std::vector<Peer>{{"x", "http://x1", "t2"}, {"y", "", ""}}));
  EXPECT_EQ(filePeers(), s->Peers());

  ASSERT_TRUE(s->RemovePeer("\t x \n"));
  EXPECT_EQ(s->Peers(), (std::vector<Peer>{{"y", "", ""}}));
  for (std::string_view blank : {"", "   "}) {
    auto r = s->RemovePeer(blank);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), kErrNodeIDRequired);
  }
  // Bytes that only resemble the start of a wide space are not trimmed.
  ASSERT_TRUE(s->RemovePeer("y\xE2\x80" "A"));
  EXPECT_EQ(s->Peers(), (std::vector<Peer>{{"y", "", ""}}));
  EXPECT_EQ(filePeers(), s->Peers());
}

TEST_F(ConfigStoreTest, EntryWithoutNodeIDStaysInFileUntilNextWrite) {
  std::string text = R"({"syncSecret":"k","peers":[{"address":"http://orphan"},{"nodeId":"a"}]})";
  writeConfig(text);
  auto s = open();
  EXPECT_EQ(s->Peers(), (std::vector<Peer>{{"a", "", ""}}));
  EXPECT_EQ(fileText(), text);
  // An upsert without node id changes nothing in memory but rewrites the file.
  ASSERT_TRUE(s->UpsertPeer(Peer{"", "http://ignored", "t"}));
  EXPECT_EQ(s->Peers(), (std::vector<Peer>{{"a", "", ""}}));
  EXPECT_EQ(fileText(), "{\n  \"syncSecret\": \"k\",\n  \"peers\": [\n    {\n      \"nodeId\": \"a\"\n    }\n  ]\n}");
}

TEST_F(ConfigStoreTest, FailedWriteKeepsChangeInMemory) {
  auto s = open();
  // A non-empty directory under the temporary name cannot be unlinked or opened for writing, so
  // the write step fails and the old file stays as it was.
  ASSERT_TRUE(fs::MkdirAll(path_ + ".tmp/x"));
  auto r = s->SetSyncSecret("new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("write tmp config: ", 0), 0u) << r.error().Message();
  EXPECT_EQ(s->SyncSecret(), "new");
  EXPECT_EQ(fileText(), kEmptyNull);

  ASSERT_TRUE(fs::RemoveAll(path_ + ".tmp"));
  ASSERT_TRUE(fs::RemoveAll(path_));
  // With the temporary name free again the write succeeds, but a file cannot be renamed over a
  // directory.
  ASSERT_TRUE(fs::MkdirAll(path_ + "/x"));
  auto rn = s->UpsertPeer(Peer{"n", "", ""});
  ASSERT_FALSE(rn);
  EXPECT_EQ(rn.error().Message().rfind("rename ", 0), 0u) << rn.error().Message();
  EXPECT_EQ(s->Peers().size(), 1u);
}

// The record of a join outlives a restart until it is cleared; a torn or
// foreign file never stops a start, it only leaves no join to finish.
TEST_F(ConfigStoreTest, JoinRecordSurvivesRestartUntilCleared) {
  const PendingJoin join{"http://peer:1/", "http://me:2", "peer-id", {"notes", "todo"}, true};
  {
    // Each block destroys its store, so the next one can know the join only from the file.
    auto s = open();
    EXPECT_FALSE(s->Join());
    ASSERT_TRUE(s->SetJoin(join));
  }
  {
    auto s = open();
    ASSERT_TRUE(s->Join());
    EXPECT_EQ(*s->Join(), join);
    ASSERT_TRUE(s->ClearJoin());
    EXPECT_FALSE(s->Join());
    ASSERT_TRUE(s->ClearJoin());  // none left: no error
  }
  EXPECT_FALSE(open()->Join());
  const std::string joinPath = fs::Join(dir_, "data/sync/join.json");
  // Cut-off JSON, an array instead of an object, and an object without a peer; the store still
  // opens each time and holds no join.
  for (const char* text : {"{\"peer\": \"http://peer:1/\", \"pul", "[]", "{\"address\": \"x\"}"}) {
    ASSERT_TRUE(fs::WriteFile(joinPath, text, fs::kFileMode));
    EXPECT_FALSE(open()->Join()) << text;
  }
}

}  // namespace
}  // namespace palimor::cluster
