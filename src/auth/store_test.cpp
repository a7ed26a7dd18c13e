/*
 * Exercises the account and session store through its public calls and through the files it leaves
 * on disk. The fixture gives each test its own temporary directory and a fake clock, so session
 * expiry moves only when a test moves the clock. A typical test opens a store, seeds it in bulk,
 * acts on it, and then compares what memory reports with what the files hold. State on disk is
 * split between users.json, which carries both tables, and sessions.jsonl beside it, which gathers
 * logins and logouts until the next rewrite. Opening a second store on the same path plays the
 * part of a restart.
 */
#include "auth/store.h"

#include <gtest/gtest.h>
#include <sstream>
#include <set>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs/fs.h"
#include "platform/json/json.h"
#include "platform/timefmt/timefmt.h"
#include "testutil/fake_clock.h"

namespace palimor::auth {
namespace {

namespace fs = platform::fs;
namespace timefmt = platform::timefmt;
using namespace std::chrono_literals;

// A precomputed bcrypt hash stands in where the test does not log in.
constexpr std::string_view kFakeHash = "$2a$10$abcdefghijklmnopqrstuuSsxC2yXJ0bbkHGE6B8ML4OwSK5JX4nG";

using FakeClock = testutil::FakeClock<timefmt::Clock>;

// The parse result is dereferenced without a check, so pass only well-formed RFC 3339 text.
timefmt::TimePoint at(std::string_view rfc3339) { return *timefmt::ParseRFC3339(rfc3339); }

// Stores opened within one test share path_ and clock_, so a reopened store sees the same files
// and the same time as the first.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = fs::MakeTempDir("", "auth-test-");
    // A fatal failure in SetUp keeps GoogleTest from running the test body, so no test goes on
    // with an empty dir_.
    ASSERT_TRUE(d) << d.error().Message();
    dir_ = *d;
    // The data directory does not exist yet. NewStore creates it, or writeUsersFile does when a
    // test needs a file in place before the store opens.
    path_ = fs::Join(dir_, "data/users.json");
  }
  // The result is dropped, so a failed cleanup does not fail the test.
  void TearDown() override { (void)fs::RemoveAll(dir_); }

  // ASSERT macros need a function returning void, so a failed open is recorded with EXPECT and the
  // caller gets null. Tests that expect the open to fail call NewStore themselves.
  std::unique_ptr<Store> open() {
    auto s = NewStore(path_, clock_.Func());
    EXPECT_TRUE(s) << s.error().Message();
    return s ? std::move(*s) : nullptr;
  }
  // A failed ASSERT in here leaves only this helper; the failure is recorded, but the calling test
  // runs on.
  void writeUsersFile(std::string_view text) {
    ASSERT_TRUE(fs::MkdirAll(fs::Join(dir_, "data")));
    ASSERT_TRUE(fs::WriteFile(path_, text, fs::kFileMode));
  }
  // A file that cannot be read gives a marker text, so a comparison fails with a readable value.
  std::string fileText() {
    auto r = fs::ReadFile(path_);
    return r ? *r : std::string("<missing>");
  }
  // Text that does not parse is recorded as a failure and gives a null value, which is why
  // fileTokens checks is_object before looking inside.
  platform::json::Value fileJSON() {
    auto v = platform::json::Parse(fileText());
    EXPECT_TRUE(v) << fileText();
    return v ? *v : platform::json::Value();
  }
  // Tokens the files hold: the users file with the session log laid over it.
  std::vector<std::string> fileTokens() {
    // The set drops repeats and sorts by bytes, so the result can be compared directly with the
    // tokens of RawSessions, which come in the same order.
    std::set<std::string> out;
    auto v = fileJSON();
    if (v.is_object() && v.get_object().at("sessions").is_array()) {
      for (const auto& s : v.get_object().at("sessions").get_array()) {
        out.emplace(s.get_object().at("token").get_string());
      }
    }
    // A log that cannot be read counts as empty, and then the users file alone decides.
    auto log = fs::ReadFile(fs::Join(std::filesystem::path(path_).parent_path().string(), "sessions.jsonl"));
    std::istringstream in(log ? *log : std::string());
    for (std::string line; std::getline(in, line);) {
      auto l = platform::json::Parse(line);
      // A line that does not parse, such as one cut short in the middle of a write, is passed
      // over.
      if (!l || !l->is_object()) continue;
      if (const auto* put = l->get_object().if_contains("put")) out.emplace(put->at("token").get_string());
      // Lines apply in the order written. With t1 in the users file and a log of put t2, delete
      // t1, the result is t2 alone.
      if (const auto* del = l->get_object().if_contains("delete")) out.erase(std::string(del->get_string()));
    }
    return {out.begin(), out.end()};
  }
  // Keeps the order of the input, so comparing the result also checks the order in which the store
  // returns sessions.
  static std::vector<std::string> tokens(const std::vector<Session>& ss) {
    std::vector<std::string> out;
    for (const auto& s : ss) out.push_back(s.Token);
    return out;
  }

  // Noon UTC is the moment against which the expiry times in these tests are judged; only
  // ExpiryIsStrictlyAfterExpiresAt moves it.
  FakeClock clock_{at("2024-05-01T12:00:00Z")};
  std::string dir_;
  std::string path_;
};

// Creation trims the name, including the Unicode spaces U+00A0 and U+3000, but login does not. "
// alice " therefore creates "alice" and cannot log in as " alice ".
TEST_F(StoreTest, CreateUserTrimsUsernameButNotPassword) {
  auto s = open();
  struct Case {
    const char* name;
    std::string given;
    std::string stored;
  } cases[] = {
      {"ascii spaces", " alice ", "alice"},
      {"tabs and newlines", "\tdave\n", "dave"},
      {"unicode spaces", "\u00a0carol\u3000", "carol"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto u = s->CreateUser(c.given, " pw ");
    ASSERT_TRUE(u) << u.error().Message();
    EXPECT_EQ(u->Username, c.stored);
    EXPECT_TRUE(s->PublicUser(c.stored).has_value());
    // The name is looked up exactly as given when logging in.
    auto bad = s->Authenticate(c.given, " pw ");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Message(), kErrInvalidCredentials);
  }
  // The password keeps its spaces.
  EXPECT_TRUE(s->Authenticate("alice", " pw "));
  auto trimmed = s->Authenticate("alice", "pw");
  ASSERT_FALSE(trimmed);
  EXPECT_EQ(trimmed.error().Message(), kErrInvalidCredentials);

  // An unknown name gets the same message as a wrong password, so the reply does not tell which
  // names exist.
  auto unknown = s->Authenticate("nobody", " pw ");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), kErrInvalidCredentials);

  auto raw = s->RawUsers();
  ASSERT_EQ(raw.size(), 3u);
  for (const auto& u : raw) {
    // A bcrypt string is 60 characters: 7 for the "$2a$10$" prefix with version and cost, 22 for
    // the salt and 31 for the digest.
    EXPECT_EQ(u.PasswordHash.size(), 60u);
    EXPECT_EQ(u.PasswordHash.substr(0, 7), "$2a$10$");
    EXPECT_EQ(u.CreatedAt, "2024-05-01T12:00:00Z");
  }
}

// The cases also fix the order of the checks: a missing name is reported before a missing
// password, and a taken name before a password that cannot be hashed.
TEST_F(StoreTest, CreateUserRefusals) {
  auto s = open();
  ASSERT_TRUE(s->CreateUser("alice", "secret"));
  // The password limit counts bytes, not characters. The multibyte case is 36 + 18 * 2 + 1 = 73
  // bytes but only 55 characters. The NUL case passes its length of 5, because a string built from
  // the bare literal would end at "ab".
  struct Case {
    const char* name;
    std::string username;
    std::string password;
    std::string wantPrefix;
  } cases[] = {
      {"both empty", "", "", std::string(kErrUsernameRequired)},
      {"blank username", " \t ", "pw", std::string(kErrUsernameRequired)},
      {"blank password", "bob", " \t\n", std::string(kErrPasswordRequired)},
      {"existing name", " alice", "other", std::string(kErrUsernameExists)},
      {"existing name beats long password", "alice", std::string(73, 'x'), std::string(kErrUsernameExists)},
      {"73 bytes", "bob", std::string(73, 'x'), "hash password: "},
      {"73 bytes of multibyte text", "bob", std::string(36, 'x') + "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
                                                "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9x",
       "hash password: "},
      {"NUL inside", "bob", std::string("ab\0cd", 5), "hash password: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = s->CreateUser(c.username, c.password);
    ASSERT_FALSE(r);
    // Only the start is compared, since the hashing errors carry further detail after "hash
    // password: ".
    EXPECT_EQ(r.error().Message().substr(0, c.wantPrefix.size()), c.wantPrefix) << r.error().Message();
  }
  // The one account is the alice created at the top, so no refused call left an entry behind.
  EXPECT_EQ(s->RawUsers().size(), 1u);
}

// 72 bytes is the longest password CreateUser accepts. One byte more or one byte less must fail to
// log in, so the whole length counts.
TEST_F(StoreTest, PasswordAtTheByteLimit) {
  auto s = open();
  std::string pw(72, 'p');
  ASSERT_TRUE(s->CreateUser("max", pw));
  EXPECT_TRUE(s->Authenticate("max", pw));
  // bcrypt only reads 72 bytes; a longer text must not pass for the shorter one.
  EXPECT_FALSE(s->Authenticate("max", pw + "q"));
  EXPECT_FALSE(s->Authenticate("max", pw.substr(0, 71)));
}

TEST_F(StoreTest, SessionLifetimeAndLookup) {
  auto s = open();
  // 2592000 seconds is 30 * 86400, so a session made at noon on 1 May ends at noon on 31 May.
  EXPECT_EQ(s->SessionTTL(), std::chrono::seconds(2592000));
  ASSERT_TRUE(s->ReplaceAllUsers({User{"alice", std::string(kFakeHash), "2024-01-01T00:00:00Z"}}));

  // Names are matched with case, so "Alice" does not find "alice" and no session is made.
  auto missing = s->CreateSession("Alice");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), kErrUserNotFound);

  auto sess = s->CreateSession("alice");
  ASSERT_TRUE(sess) << sess.error().Message();
  EXPECT_EQ(sess->Username, "alice");
  EXPECT_EQ(sess->CreatedAt, "2024-05-01T12:00:00Z");
  EXPECT_EQ(sess->ExpiresAt, "2024-05-31T12:00:00Z");
  EXPECT_EQ(at(sess->ExpiresAt) - at(sess->CreatedAt), std::chrono::seconds(2592000));
  // The token has the text form of a UUID. Groups of 8 and 4 hex digits with their dashes fill
  // indexes 0 to 13, so index 14 is the version digit, and 4 means a random UUID.
  ASSERT_EQ(sess->Token.size(), 36u);
  EXPECT_EQ(sess->Token[14], '4');
  EXPECT_EQ(fileTokens(), std::vector<std::string>{sess->Token});

  // White space around a token is ignored, unlike white space around a name at login.
  for (std::string form : {sess->Token, " " + sess->Token + "\t"}) {
    auto got = s->SessionFromToken(form);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, *sess);
  }
  // A blank token has an error of its own, so callers can tell "no token sent" from "token not
  // valid".
  for (std::string blank : {"", "  \t"}) {
    auto r = s->SessionFromToken(blank);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), kErrMissingSessionToken);
    auto d = s->DeleteSession(blank);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().Message(), kErrMissingSessionToken);
  }
  // The last character becomes "x", which is no hex digit, so the altered token cannot match a
  // real one by chance.
  auto wrong = s->SessionFromToken(sess->Token.substr(0, 35) + "x");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), kErrInvalidSession);

  ASSERT_TRUE(s->DeleteSession(" " + sess->Token + " "));
  EXPECT_FALSE(s->SessionFromToken(sess->Token));
  EXPECT_TRUE(fileTokens().empty());
  EXPECT_TRUE(s->DeleteSession(sess->Token)) << "deleting an unknown token is no error";
}

// Both sessions are created at the same fake instant and so share one expiry time. That lets a
// check of the first token show what happens to the second.
TEST_F(StoreTest, ExpiryIsStrictlyAfterExpiresAt) {
  auto s = open();
  ASSERT_TRUE(s->ReplaceAllUsers({User{"alice", std::string(kFakeHash), ""}}));
  auto sess = s->CreateSession("alice");
  ASSERT_TRUE(sess);
  auto other = s->CreateSession("alice");
  ASSERT_TRUE(other);

  clock_.Set(at(sess->ExpiresAt));
  EXPECT_TRUE(s->SessionFromToken(sess->Token)) << "valid at the exact instant";
  EXPECT_EQ(s->RawSessions().size(), 2u);

  // One nanosecond past the expiry is enough, so the comparison must not be rounded to whole
  // seconds.
  clock_.Set(at(sess->ExpiresAt) + 1ns);
  auto r = s->SessionFromToken(sess->Token);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), kErrInvalidSession);
  // Checking one expired token cleared the other expired session too, not just the one asked for.
  EXPECT_TRUE(s->RawSessions().empty());
  // Dropping expired sessions from memory writes nothing; the next write does.
  EXPECT_EQ(fileTokens().size(), 2u);
  // Writing back what memory holds forces a rewrite. The users file gets an empty session table
  // and the log is emptied, so the token count on disk falls from 2 to 0.
  ASSERT_TRUE(s->ReplaceAllUsersAndSessions(s->RawUsers(), s->RawSessions()));
  EXPECT_TRUE(fileTokens().empty());
}

// Opening a store creates the directory but not the file; the file appears with the first change
// that has something to record.
TEST_F(StoreTest, MissingFileGivesEmptyStoreAndNoFile) {
  auto s = open();
  EXPECT_FALSE(s->HasUsers());
  EXPECT_TRUE(s->ListUsers().empty());
  EXPECT_TRUE(s->RawUsers().empty());
  EXPECT_TRUE(s->RawSessions().empty());
  EXPECT_TRUE(fs::IsDir(fs::Join(dir_, "data")));
  EXPECT_FALSE(fs::Exists(path_));
  ASSERT_TRUE(s->DeleteSession("nothing"));
  EXPECT_FALSE(fs::Exists(path_)) << "a no-op delete writes nothing";

  // The first change writes both tables as null when they are empty.
  ASSERT_TRUE(s->ReplaceAllUsers({}));
  EXPECT_EQ(fileText(), "{\n  \"users\": null,\n  \"sessions\": null\n}");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask strips the file type bits, leaving permissions that let only the owner read and write
  // the password hashes and tokens.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The text goes to a temporary file that is then renamed into place, so nothing with the .tmp
  // name remains after a successful write.
  EXPECT_FALSE(fs::Exists(path_ + ".tmp"));
}

TEST_F(StoreTest, FileFormat) {
  auto s = open();
  ASSERT_TRUE(s->ReplaceAllUsersAndSessions(
      {User{"a<b>&", "h", "2024-01-01T00:00:00Z"}},
      {Session{"t1", "a<b>&", "2024-01-01T00:00:00Z", "2099-01-01T00:00:00Z"}}));
  EXPECT_EQ(fileText(),
            "{\n"
            "  \"users\": [\n"
            "    {\n"
            "      \"username\": \"a\\u003cb\\u003e\\u0026\",\n"
            "      \"passwordHash\": \"h\",\n"
            "      \"createdAt\": \"2024-01-01T00:00:00Z\"\n"
            "    }\n"
            "  ],\n"
            "  \"sessions\": [\n"
            "    {\n"
            "      \"token\": \"t1\",\n"
            "      \"username\": \"a\\u003cb\\u003e\\u0026\",\n"
            "      \"createdAt\": \"2024-01-01T00:00:00Z\",\n"
            "      \"expiresAt\": \"2099-01-01T00:00:00Z\"\n"
            "    }\n"
            "  ]\n"
            "}");
}

// Loading repairs the file instead of refusing it. Users lacking a name or hash are dropped, and
// keys match whatever their case. Sessions go when they have no token or user name, when their
// user was not loaded, or when they have expired. "nohashuser" falls because its user fell first,
// so users must be settled before sessions are judged.
TEST_F(StoreTest, LoadFiltersAndRewrites) {
  writeUsersFile(R"({
    "users": [
      {"username": "alice", "passwordHash": "old", "createdAt": "2024-01-01T00:00:00Z"},
      {"username": "nohash", "createdAt": "2024-01-01T00:00:00Z"},
      {"username": "", "passwordHash": "h"},
      null,
      {"USERNAME": "bob", "PasswordHash": "hb", "extra": 1},
      {"username": "alice", "passwordHash": "new", "createdAt": "2024-02-02T00:00:00Z"}
    ],
    "sessions": [
      {"token": "valid", "username": "alice", "createdAt": "x", "expiresAt": "2024-05-02T00:00:00Z"},
      {"token": "offset", "username": "bob", "expiresAt": "2024-05-01T13:30:00+01:00"},
      {"token": "expired", "username": "alice", "expiresAt": "2024-05-01T11:59:59Z"},
      {"token": "orphan", "username": "carol", "expiresAt": "2099-01-01T00:00:00Z"},
      {"token": "nohashuser", "username": "nohash", "expiresAt": "2099-01-01T00:00:00Z"},
      {"token": "", "username": "alice", "expiresAt": "2099-01-01T00:00:00Z"},
      {"token": "anon", "username": "", "expiresAt": "2099-01-01T00:00:00Z"},
      {"token": "garbled", "username": "alice", "expiresAt": "soon"},
      {"token": "noexpiry", "username": "bob"}
    ],
    "other": {"ignored": true}
  })");
  auto s = open();

  auto users = s->RawUsers();
  // Six entries leave two users: "nohash", the empty name and the null are dropped, and the two
  // alice entries become one.
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0], (User{"alice", "new", "2024-02-02T00:00:00Z"})) << "a later duplicate wins";
  EXPECT_EQ(users[1], (User{"bob", "hb", ""}));
  // "offset" expires 12:30Z: any zone is read. "garbled" passes the load
  // filter but is dropped by the cleanup before the rewrite.
  std::vector<std::string> want{"noexpiry", "offset", "valid"};
  EXPECT_EQ(tokens(s->RawSessions()), want);
  // The open itself rewrote the file, so the filtered result is on disk before any further call.
  EXPECT_EQ(fileTokens(), want);
  auto file = fileJSON();
  EXPECT_EQ(file.get_object().at("users").get_array().size(), 2u);
  EXPECT_EQ(file.get_object().size(), 2u) << "unknown keys are not kept";

  // A session without expiry is deleted when used, and the file follows.
  auto r = s->SessionFromToken("noexpiry");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), kErrInvalidSession);
  EXPECT_EQ(fileTokens(), (std::vector<std::string>{"offset", "valid"}));
  // 13:30 at +01:00 is 12:30Z, half an hour after the fake clock, so the session still holds.
  // Comparing the local times as text would misjudge such entries.
  EXPECT_TRUE(s->SessionFromToken("offset"));
}

// A file that exists but does not decode must stop the open. Treating it as empty would let the
// next write replace the accounts in it.
TEST_F(StoreTest, LoadErrors) {
  struct Case {
    const char* name;
    std::string text;
    std::string wantPrefix;
  } cases[] = {
      {"zero bytes", "", "decode users file: "},
      {"bad syntax", "{\"users\": [}", "decode users file: "},
      {"array", "[]", "decode users file: "},
      {"users not a list", R"({"users": {"a": 1}})", "decode users file: "},
      {"number as username", R"({"users": [{"username": 5, "passwordHash": "h"}]})", "decode users file: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeUsersFile(c.text);
    // Calls NewStore directly, because open() would record the expected failure as a test failure.
    auto s = NewStore(path_, clock_.Func());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message().substr(0, c.wantPrefix.size()), c.wantPrefix) << s.error().Message();
    EXPECT_EQ(fileText(), c.text) << "a failed load writes nothing";
  }

  // null tables and a bare null document load as empty.
  for (std::string text : {R"({"users": null, "sessions": null})", "{}", "null"}) {
    SCOPED_TRACE(text);
    writeUsersFile(text);
    auto s = open();
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->HasUsers());
    // An existing file is rewritten in the standard form at open, even when it holds no entries; a
    // missing file, by contrast, is not created.
    EXPECT_EQ(fileText(), "{\n  \"users\": null,\n  \"sessions\": null\n}");
  }

  auto empty = NewStore("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), kErrUsersPathRequired);

  // A regular file standing where the parent directory should be makes the directory step fail,
  // before any read.
  ASSERT_TRUE(fs::WriteFile(fs::Join(dir_, "plainfile"), "x", fs::kFileMode));
  auto noDir = NewStore(fs::Join(dir_, "plainfile/users.json"));
  ASSERT_FALSE(noDir);
  EXPECT_EQ(noDir.error().Message().rfind("create users dir: ", 0), 0u) << noDir.error().Message();

  // Here the parent directory is fine and the path itself is a directory, so the read fails. Only
  // a missing file counts as an empty store; other read errors are reported.
  ASSERT_TRUE(fs::MkdirAll(fs::Join(dir_, "isdir/users.json")));
  auto unreadable = NewStore(fs::Join(dir_, "isdir/users.json"));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().Message().rfind("read users file: ", 0), 0u) << unreadable.error().Message();
}

// Bytes compare as unsigned values: B is 0x42, _ is 0x5F, a is 0x61, b is 0x62, and the accented
// letter starts with 0xC3. Compared as signed characters, 0xC3 would be negative and sort first.
TEST_F(StoreTest, RawUsersInByteOrder) {
  auto s = open();
  ASSERT_TRUE(s->ReplaceAllUsers({User{"b", "h", ""}, User{"a", "h", ""}, User{"B", "h", ""},
                                  User{"\u00e9", "h", ""}, User{"_", "h", ""}}));
  std::vector<std::string> names;
  for (const auto& u : s->RawUsers()) names.push_back(u.Username);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "_", "a", "b", "\u00e9"}));
  EXPECT_EQ(s->ListUsers().size(), 5u);
}

// The bulk call filters sessions much as loading does: s3 names an unknown user, s4 ended an hour
// before the fake clock, and one has no token. s2 stays although it has no expiry, because such a
// session is removed only when it is used.
TEST_F(StoreTest, ReplaceAllUsersAndSessions) {
  auto s = open();
  ASSERT_TRUE(s->ReplaceAllUsersAndSessions(
      {User{" spaced ", "h1", ""}, User{"bob", "h2", ""}, User{"bob", "h3", ""}},
      {
          Session{"s1", " spaced ", "", "2099-01-01T00:00:00Z"},
          Session{"s2", "bob", "", ""},
          Session{"s3", "carol", "", "2099-01-01T00:00:00Z"},
          Session{"s4", "bob", "", "2024-05-01T11:00:00Z"},
          Session{"", "bob", "", "2099-01-01T00:00:00Z"},
          Session{"s5", "bob", "first", "2099-01-01T00:00:00Z"},
          Session{"s5", "bob", "second", "2099-01-01T00:00:00Z"},
      }));
  EXPECT_TRUE(s->PublicUser(" spaced ").has_value()) << "replicated names are not trimmed";
  EXPECT_FALSE(s->PublicUser("spaced").has_value());
  // Index 1 is bob, since the space that starts " spaced " sorts before letters. The later of the
  // two bob entries supplied the hash.
  EXPECT_EQ(s->RawUsers()[1].PasswordHash, "h3");
  auto sessions = s->RawSessions();
  EXPECT_EQ(tokens(sessions), (std::vector<std::string>{"s1", "s2", "s5"}));
  EXPECT_EQ(sessions[2].CreatedAt, "second");
  std::string before = fileText();

  // One bad entry refuses the whole call and changes nothing.
  for (const User& bad : {User{"x", "", ""}, User{"", "h", ""}}) {
    // A good entry precedes the bad one, so a store that applied entries while checking them would
    // be caught with "new" already added.
    auto r = s->ReplaceAllUsersAndSessions({User{"new", "h", ""}, bad}, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), kErrUserEntryIncomplete);
    auto r2 = s->ReplaceAllUsers({bad});
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().Message(), kErrUserEntryIncomplete);
  }
  EXPECT_EQ(s->RawUsers().size(), 2u);
  EXPECT_EQ(tokens(s->RawSessions()), (std::vector<std::string>{"s1", "s2", "s5"}));
  EXPECT_EQ(fileText(), before);

  // Replacing the users alone drops every session, even of users that remain.
  ASSERT_TRUE(s->ReplaceAllUsers({User{"bob", "h2", ""}}));
  EXPECT_TRUE(s->RawSessions().empty());
  EXPECT_FALSE(s->SessionFromToken("s5"));
  EXPECT_EQ(fileTokens(), std::vector<std::string>{});
}

// Logins and logouts live in the session log until the next rewrite of
// the users file; a restart lays the log over the file, skips a line a
// crash cut short, and folds everything back into the file.
TEST_F(StoreTest, SessionLogReplaysAtStartAndIsFoldedIn) {
  const std::string log = fs::Join(std::filesystem::path(path_).parent_path().string(), "sessions.jsonl");
  std::string a, b;
  {
    // The inner scope ends this store before the log is edited, so the second open below starts
    // from the files alone.
    auto s = open();
    ASSERT_TRUE(s->ReplaceAllUsers({User{"alice", std::string(kFakeHash), ""}}));
    a = s->CreateSession("alice")->Token;
    b = s->CreateSession("alice")->Token;
    ASSERT_TRUE(s->DeleteSession(a));
    EXPECT_TRUE(fileJSON().get_object().at("sessions").is_null()) << "no login rewrote the users file";
  }
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto text = fs::ReadFile(log);
  ASSERT_TRUE(text);
  // Appends a record with no closing braces and no newline after the complete lines, as an
  // interrupted append would leave it.
  ASSERT_TRUE(fs::WriteFile(log, *text + R"({"put":{"token":"torn","usern)", fs::kSecretMode));
  auto s = open();
  EXPECT_EQ(tokens(s->RawSessions()), std::vector<std::string>{b});
  EXPECT_EQ(fileJSON().get_object().at("sessions").as_array().size(), 1u);
  // Once the surviving session is in the users file, the log is emptied, so the next start does
  // not replay it.
  EXPECT_EQ(*fs::ReadFile(log), "");
  EXPECT_TRUE(s->SessionFromToken(b));
}

// A login that cannot be recorded is undone, while a logout that cannot be recorded still holds in
// memory, so the token stops working at once. The token remains in the files, though, and a
// restart would read it again.
TEST_F(StoreTest, FailedWritesUndoInsertsButNotDeletes) {
  auto s = open();
  ASSERT_TRUE(s->ReplaceAllUsers({User{"alice", std::string(kFakeHash), ""}}));
  auto kept = s->CreateSession("alice");
  ASSERT_TRUE(kept);

  // A login writes the session log alone, never the users file.
  const std::string usersBefore = fileText();
  ASSERT_TRUE(s->CreateSession("alice"));
  EXPECT_EQ(fileText(), usersBefore);
  // Replacing the users drops the two sessions and empties the log, so the log saved below holds
  // just the session made next.
  ASSERT_TRUE(s->ReplaceAllUsers({User{"alice", std::string(kFakeHash), ""}}));  // back to none
  kept = s->CreateSession("alice");
  ASSERT_TRUE(kept);

  // A directory in place of the session log makes every session write fail.
  const std::string log = fs::Join(std::filesystem::path(path_).parent_path().string(), "sessions.jsonl");
  // The log is saved so that it can be put back after the directory is removed; fileTokens needs
  // it to show what was on disk.
  const std::string logBefore = *fs::ReadFile(log);
  ASSERT_TRUE(fs::RemoveAll(log));
  ASSERT_TRUE(fs::MkdirAll(log + "/x"));
  auto r = s->CreateSession("alice");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("open session log: ", 0), 0u) << r.error().Message();
  EXPECT_EQ(tokens(s->RawSessions()), std::vector<std::string>{kept->Token});
  auto d = s->DeleteSession(kept->Token);
  ASSERT_FALSE(d);
  EXPECT_TRUE(s->RawSessions().empty()) << "a delete stays in memory";
  ASSERT_TRUE(fs::RemoveAll(log));
  ASSERT_TRUE(fs::WriteFile(log, logBefore, fs::kSecretMode));
  EXPECT_EQ(fileTokens(), std::vector<std::string>{kept->Token}) << "the files are untouched";

  // A directory where the temporary file goes makes every users file write fail.
  ASSERT_TRUE(fs::MkdirAll(path_ + ".tmp/x"));
  auto u = s->CreateUser("bob", "pw");
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Message().rfind("write tmp users: ", 0), 0u);
  EXPECT_FALSE(s->PublicUser("bob").has_value());
  // The kept token is only in the log, since the users file was last written with no sessions.
  // Emptying the log before the new file was in place would have lost it.
  EXPECT_EQ(fileTokens(), std::vector<std::string>{kept->Token}) << "the log is emptied only after the file";

  // A directory in place of the users file makes the rename fail.
  ASSERT_TRUE(fs::RemoveAll(path_ + ".tmp"));
  // The file has to go before a directory can take its name. The temporary file can now be
  // written, so the failure moves on to the rename and its own message.
  ASSERT_TRUE(fs::RemoveAll(path_));
  ASSERT_TRUE(fs::MkdirAll(path_ + "/x"));
  auto rn = s->CreateUser("carl", "pw");
  ASSERT_FALSE(rn);
  EXPECT_EQ(rn.error().Message().rfind("rename users file: ", 0), 0u) << rn.error().Message();
}

// Nine threads mix shared lookups, lookups that delete, logins, logouts, password checks and a
// contested account creation. Results are counted in atomics and judged after the joins.
TEST_F(StoreTest, ConcurrentLoginsAndTokenChecks) {
  auto s = open();
  ASSERT_TRUE(s->CreateUser("alice", "right"));
  // The bulk replace drops accounts that are not listed, so alice is carried over with her real
  // hash; she is the one who logs in below.
  std::vector<User> users = s->RawUsers();
  for (int i = 0; i < 20; ++i) users.push_back(User{"u" + std::to_string(i), std::string(kFakeHash), ""});
  std::vector<Session> seed;
  for (int i = 0; i < 50; ++i) {
    seed.push_back(Session{"tok-" + std::to_string(100 + i), "u" + std::to_string(i % 20), "",
                           "2099-01-01T00:00:00Z"});
  }
  // Sessions without expiry take the exclusive road when checked.
  for (int i = 0; i < 10; ++i) seed.push_back(Session{"noexp-" + std::to_string(i), "u0", "", ""});
  ASSERT_TRUE(s->ReplaceAllUsersAndSessions(users, seed));

  std::atomic<int> failures{0};
  std::atomic<int> created{0};
  std::atomic<int> dupWins{0};
  std::mutex mu;
  std::vector<std::string> kept;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // 7 and 50 share no factor, so any 50 steps in a row visit all 50 tokens. Thread 1 starts
        // at 101, 108, 115; the 2000 steps cover the set 40 times.
        auto r = s->SessionFromToken("tok-" + std::to_string(100 + (i * 7 + t) % 50));
        if (!r || r->Username.empty()) failures++;
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 10; ++i) {
      auto r = s->SessionFromToken("noexp-" + std::to_string(i));
      // Each of these tokens is tried once and must be refused; the refusal also deletes the
      // session, so these lookups change the table.
      if (r || r.error().Message() != kErrInvalidSession) failures++;
    }
  });
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        auto c = s->CreateSession("u" + std::to_string((i + t) % 20));
        if (!c) {
          failures++;
          continue;
        }
        if (!s->SessionFromToken(c->Token)) failures++;
        // Even rounds log out again and odd rounds keep the session, so without failures each
        // thread leaves 20 of its 40.
        if (i % 2 == 0) {
          if (!s->DeleteSession(c->Token)) failures++;
        } else {
          std::lock_guard lock(mu);
          kept.push_back(c->Token);
          created++;
        }
      }
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      if (!s->Authenticate("alice", "right")) failures++;
      if (s->Authenticate("alice", "wrong")) failures++;
      // Two creators race for one name: exactly one may win.
      if (s->CreateUser("racer", "pw" + std::to_string(t))) dupWins++;
    });
  }
  for (auto& th : threads) th.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(dupWins.load(), 1);
  // alice, the 20 numbered users and one racer make 22.
  EXPECT_EQ(s->RawUsers().size(), 22u);
  auto sessions = s->RawSessions();
  // The 50 seeded sessions with an expiry remain and the 10 without one are gone. With 40 kept
  // logins the total is 90.
  EXPECT_EQ(sessions.size(), 50u + static_cast<size_t>(created.load()));
  // Memory and file agree after the storm.
  EXPECT_EQ(fileTokens(), tokens(sessions));
  // The first store is still open but idle. The new one rebuilds its tables from the users file
  // and the log, so matching contents show that no change was missing on disk.
  auto reopened = open();
  EXPECT_EQ(reopened->RawSessions(), sessions);
  EXPECT_EQ(reopened->RawUsers(), s->RawUsers());
}

// Roles: the file keeps accounts without a role as before and reads them
// as admins; an unknown role word from a newer node grants no more than member.
TEST_F(StoreTest, RolesInTheFile) {
  writeUsersFile(R"({"users":[{"username":"old","passwordHash":"h","createdAt":""},
    {"username":"m","passwordHash":"h","createdAt":"","role":"member"},
    {"username":"x","passwordHash":"h","createdAt":"","role":"owner"}],"sessions":null})");
  auto s = open();
  EXPECT_EQ(s->PublicUser("old")->Role, "admin");
  EXPECT_EQ(s->PublicUser("m")->Role, "member");
  EXPECT_EQ(s->PublicUser("x")->Role, "member");
  auto text = fileText();
  // The file was rewritten at open, so this shows that the role assumed for "old" is not written
  // out as if it had been set.
  EXPECT_EQ(text.find("\"role\": \"admin\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"role\": \"member\""), std::string::npos) << text;

  // An unknown role is tolerated when read from a file but refused when a caller asks for it.
  auto bad = s->CreateUser("y", "pw", "owner");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), kErrRoleInvalid);
  EXPECT_TRUE(bad.error().Is(Kind::Validation));
  auto created = s->CreateUser("z", "pw", kRoleMember);
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(open()->PublicUser("z")->Role, "member") << "kept across a reload";
}

TEST_F(StoreTest, TheLastAdminStays) {
  auto s = open();
  // "a" has no role and so counts as an admin. That makes two, which is why "a" may be demoted
  // first and "b" may not follow.
  ASSERT_TRUE(s->ReplaceAllUsers({User{"a", std::string(kFakeHash), ""},
                                  User{"b", std::string(kFakeHash), "", "admin"},
                                  User{"m", std::string(kFakeHash), "", "member"}}));
  ASSERT_TRUE(s->UpdateUser("a", {.role = "member"}));
  auto demote = s->UpdateUser("b", {.role = "member"});
  ASSERT_FALSE(demote);
  EXPECT_EQ(demote.error().Message(), kErrLastAdmin);
  auto del = s->DeleteUser("b");
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().Message(), kErrLastAdmin);
  // Changing the last admin otherwise, and removing members, is fine.
  EXPECT_TRUE(s->UpdateUser("b", {.role = "admin"}));
  EXPECT_TRUE(s->DeleteUser("m"));
  // "a" became a member above, so deleting it does not touch the rule about the last admin.
  EXPECT_TRUE(s->DeleteUser("a"));
  EXPECT_EQ(s->ListUsers().size(), 1u);
  EXPECT_EQ(s->UpdateUser("gone", {.role = "admin"}).error().Message(), kErrUserNotFound);
  EXPECT_EQ(s->DeleteUser("gone").error().Message(), kErrUserNotFound);
}

// A password change ends the user's sessions except the one whose token is passed along, so
// whoever makes the change stays logged in. Other users keep theirs.
TEST_F(StoreTest, PasswordChangeAndDeletionEndSessions) {
  auto s = open();
  ASSERT_TRUE(s->CreateUser("alice", "old-pw"));
  ASSERT_TRUE(s->CreateUser("bob", "pw"));
  auto keep = s->CreateSession("alice");
  auto other = s->CreateSession("alice");
  auto bobs = s->CreateSession("bob");
  ASSERT_TRUE(keep && other && bobs);

  ASSERT_TRUE(s->UpdateUser("alice", {.password = "new-pw"}, keep->Token));
  EXPECT_TRUE(s->SessionFromToken(keep->Token));
  EXPECT_FALSE(s->SessionFromToken(other->Token));
  EXPECT_TRUE(s->SessionFromToken(bobs->Token));
  EXPECT_FALSE(s->Authenticate("alice", "old-pw"));
  EXPECT_TRUE(s->Authenticate("alice", "new-pw"));
  // The two left are the kept session and bob's; the dropped one is gone from disk as well as from
  // memory.
  EXPECT_EQ(fileTokens().size(), 2u) << "the file follows";

  // A role change alone ends nothing.
  ASSERT_TRUE(s->UpdateUser("bob", {.role = "member"}));
  EXPECT_TRUE(s->SessionFromToken(bobs->Token));

  EXPECT_EQ(s->UpdateUser("alice", {.password = "  "}).error().Message(), kErrPasswordRequired);
  ASSERT_TRUE(s->DeleteUser("bob"));
  EXPECT_FALSE(s->SessionFromToken(bobs->Token));
  EXPECT_FALSE(s->Authenticate("bob", "pw"));
  EXPECT_EQ(tokens(s->RawSessions()), std::vector<std::string>{keep->Token});
}

TEST_F(StoreTest, FailedAccountWritesChangeNothing) {
  auto s = open();
  // Two admins are needed here. With "b" as the only one, the last-admin rule would refuse the
  // calls before any write was tried.
  ASSERT_TRUE(s->ReplaceAllUsers({User{"a", std::string(kFakeHash), ""}, User{"b", std::string(kFakeHash), ""}}));
  auto session = s->CreateSession("b");
  ASSERT_TRUE(session);
  ASSERT_TRUE(fs::MkdirAll(path_ + ".tmp/x"));
  // Password and role change in one call, and neither may stick. The session checked at the end
  // survives too, although a successful password change would have ended it.
  EXPECT_FALSE(s->UpdateUser("b", {.password = "pw", .role = "member"}));
  EXPECT_FALSE(s->DeleteUser("b"));
  EXPECT_EQ(s->PublicUser("b")->Role, "admin");
  EXPECT_EQ(s->RawUsers().at(1).PasswordHash, kFakeHash);
  EXPECT_TRUE(s->SessionFromToken(session->Token));
}

// The users file is written without the tables' lock: while an account
// change is stuck in its flush, sessions are checked and accounts read, and
// the new account shows only once its file is on disk.
std::atomic<bool> usersFlushEntered{false};
// The two flags form a handshake: the hook sets the first when the flush begins and waits for the
// test to set the second. They are atomic because different threads read and write them.
std::atomic<bool> usersFlushRelease{false};
// Holds back only the temporary users file, so flushes of other files pass straight through.
void holdUsersFlush(std::string_view path) {
  if (!path.ends_with("users.json.tmp")) return;
  usersFlushEntered = true;
  while (!usersFlushRelease) std::this_thread::sleep_for(1ms);
}

TEST_F(StoreTest, SessionChecksGoOnWhileTheUsersFileIsWritten) {
  auto s = open();
  ASSERT_TRUE(s->ReplaceAllUsers({User{"alice", std::string(kFakeHash), ""}}));
  auto session = s->CreateSession("alice");
  ASSERT_TRUE(session);
  fs::SetSyncEnabled(true);
  // Both flags are reset before the hook is set and the writer starts, so a repeated run in one
  // process does not begin with the hold already released.
  usersFlushEntered = false;
  usersFlushRelease = false;
  fs::SetSyncObserver(holdUsersFlush);
  std::thread writer([&] { EXPECT_TRUE(s->PutUser(User{"bob", std::string(kFakeHash), ""})); });
  // The wait has a limit, so a flush that never begins shows up as a failed check and not as an
  // endless loop.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!usersFlushEntered && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(usersFlushEntered);

  std::atomic<bool> checked{false};
  // The lookups run on their own thread. If they blocked on the writer, the main thread would
  // still reach its deadline and could release the flush.
  std::thread reader([&] {
    EXPECT_TRUE(s->SessionFromToken(session->Token));
    EXPECT_TRUE(s->PublicUser("alice").has_value());
    EXPECT_FALSE(s->PublicUser("bob").has_value()) << "not shown before it is on disk";
    checked = true;
  });
  deadline = std::chrono::steady_clock::now() + 20s;
  while (!checked && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  // Must be an EXPECT: leaving the test here would skip the release and the joins, with threads
  // still running.
  EXPECT_TRUE(checked) << "the session check waited for the users file";
  // A login meanwhile waits for the file (its log line follows it), then goes ahead.
  std::thread login([&] { EXPECT_TRUE(s->CreateSession("alice")); });
  usersFlushRelease = true;
  writer.join();
  reader.join();
  login.join();
  // The hook is removed only after the joins, and it must go, or later tests would run with it
  // still installed.
  fs::SetSyncObserver(nullptr);
  EXPECT_TRUE(s->PublicUser("bob").has_value());
  // One session from before the write and one from the login during it; adding an account with
  // PutUser does not drop sessions as ReplaceAllUsers does.
  EXPECT_EQ(s->RawSessions().size(), 2u);
  auto again = open();
  EXPECT_TRUE(again->PublicUser("bob").has_value());
  EXPECT_EQ(again->RawSessions().size(), 2u) << "the login made during the write is kept";
}

// Every admin stepping down at once, half by demotion and half by deletion:
// the check and the change are one step, so exactly one admin is left.
TEST_F(StoreTest, ConcurrentRemovalsLeaveOneAdmin) {
  auto s = open();
  std::vector<User> admins;
  // No role is given, so all eight start as admins.
  for (int i = 0; i < 8; ++i) admins.push_back(User{"admin-" + std::to_string(i), std::string(kFakeHash), ""});
  ASSERT_TRUE(s->ReplaceAllUsers(admins));
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      const std::string name = "admin-" + std::to_string(i);
      std::optional<Error> err;
      if (i % 2 == 0) {
        // Each thread touches only its own account, so "user not found" cannot occur and the
        // last-admin error is the one refusal to expect.
        if (auto r = s->DeleteUser(name); !r) err = r.error();
      } else {
        if (auto r = s->UpdateUser(name, {.role = "member"}); !r) err = r.error();
      }
      if (err) {
        EXPECT_EQ(err->Message(), kErrLastAdmin);
        ++refused;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Seven of the eight calls succeed, and the one that comes last meets the rule. Which thread
  // that is varies from run to run.
  EXPECT_EQ(refused.load(), 1);
  int left = 0;
  // Admins are counted, not accounts, because demoted users stay in the list. If a deletion is
  // refused, four members remain beside the admin; if a demotion is refused, three do.
  for (const auto& u : s->ListUsers()) left += u.IsAdmin() ? 1 : 0;
  EXPECT_EQ(left, 1);
}

}  // namespace
}  // namespace palimor::auth
