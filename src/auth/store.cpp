/*
 * Keeps accounts and sessions in two hash tables and mirrors them to disk in two ways: an account
 * change rewrites the users file, a session change appends one line to a log beside it. Account
 * changes go through commitLocked, which writes the new state before it alters the tables; session
 * changes alter the table first and log afterwards. Loading reads the file, replays the log over
 * it and writes the merged result back. Once loaded, neither password hashing nor a disk write
 * happens under mu_.
 */
#include "auth/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <utility>

#include "auth/password.h"
#include "platform/fs/fs.h"
#include "platform/json/bind.h"
#include "platform/json/json.h"
#include "platform/random/random.h"
#include "platform/text/text.h"

namespace palimor::auth {

namespace fs = platform::fs;
namespace json = platform::json;
namespace text = platform::text;
namespace timefmt = platform::timefmt;

namespace {

Error errorOf(std::string_view msg, Kind kind = Kind::Other) { return Error::New(std::string(msg), kind); }

// Compared against when the username is unknown, so that a miss costs what a
// wrong password costs. Made from a random password nobody kept.
constexpr std::string_view kDummyHash = "$2a$10$rLJ/7visodJND0OwGy9Sl.EbX8jC33rAsF9Aa01DT0v8A.8RGldgi";

// Trimming serves the test only: a password of nothing but spaces is refused, while " ab " is
// hashed with its spaces.
Result<void> checkPassword(std::string_view password) {
  if (text::TrimSpace(password).empty()) return Fail(errorOf(kErrPasswordRequired, Kind::Validation));
  return {};
}

}  // namespace

// Takes views, so that a lookup by string_view builds no temporary string.
bool Store::tokenEqual::operator()(std::string_view a, std::string_view b) const {
  return platform::random::ConstantTimeEqual(a, b);
}

Result<std::unique_ptr<Store>> NewStore(const std::string& path) { return NewStore(path, timefmt::SystemNow); }

// An empty clock function falls back to the system clock. A store that fails to load is destroyed
// and only the error goes back.
Result<std::unique_ptr<Store>> NewStore(const std::string& path, timefmt::NowFunc now) {
  if (path.empty()) return Fail(errorOf(kErrUsersPathRequired, Kind::Invalid));
  std::string dir = std::filesystem::path(path).parent_path().string();
  // A bare file name such as "users.json" has no parent, so there is nothing to create.
  if (!dir.empty()) RETURN_IF_ERROR(fs::MkdirAll(dir, fs::kDirMode), "create users dir");
  // The constructor is private, and make_unique could not reach it; this function can, as a
  // friend.
  std::unique_ptr<Store> s(new Store(path, now ? std::move(now) : timefmt::NowFunc(timefmt::SystemNow)));
  RETURN_IF_ERROR_RAW(s->load());
  return s;
}

namespace {

// Only the directory of the users file counts, not its name: "data/users.json" leads to
// "sessions.jsonl" in "data". Two stores in one directory would therefore use the same log.
std::string sessionLogPathFor(const std::string& usersPath) {
  std::string dir = std::filesystem::path(usersPath).parent_path().string();
  return dir.empty() ? std::string("sessions.jsonl") : fs::Join(dir, "sessions.jsonl");
}

// Replay splits the log at newlines, so a record has to stay on one line and must not go through
// json::Indent as the users file does.
std::string putLine(const Session& s) {
  json::Writer w;
  w.BeginObject();
  w.Key("put");
  WriteJSON(w, s);
  w.EndObject();
  std::string line = w.Take();
  line.push_back('\n');
  return line;
}

// Replay goes from top to bottom, so this line undoes an earlier put of the same token. For a
// token the tables don't hold it does nothing.
std::string deleteLine(std::string_view token) {
  json::Writer w;
  w.BeginObject();
  w.Key("delete");
  w.String(token);
  w.EndObject();
  std::string line = w.Take();
  line.push_back('\n');
  return line;
}

}  // namespace

// path_ is declared before sessionLogPath_ and so is initialised first. The log path is built from
// the member, because the parameter has been moved from by then.
Store::Store(std::string path, timefmt::NowFunc now)
    : path_(std::move(path)), sessionLogPath_(sessionLogPathFor(path_)), now_(std::move(now)) {}

// Returns success only after the line is flushed. Call it with none of the three locks held: the
// compaction at the end may take all of them, and they are not recursive.
Result<void> Store::appendSessionLog(std::string line) {
  {
    std::lock_guard lock(logMu_);
    // Opened per line: cheap beside the flush, and never a stale descriptor.
    ASSIGN_OR_RETURN(fs::UniqueFd fd, fs::Open(sessionLogPath_, O_WRONLY | O_APPEND | O_CREAT, fs::kSecretMode),
                     "open session log");
    RETURN_IF_ERROR(fs::WriteAll(fd.get(), line, sessionLogPath_), "append session log");
    RETURN_IF_ERROR(fs::SyncData(fd.get(), sessionLogPath_), "append session log");
    RETURN_IF_ERROR(fd.Close(sessionLogPath_), "append session log");
    ++logLines_;
  }
  // Outside the block above, since logMu_ must be free before fileMu_ is taken.
  compactSessionLogIfLong();
  return {};
}

// Folds once the log has at least 1000 lines and at least twice as many lines as there are
// sessions. With 300 sessions that is at 1000 lines, with 4000 sessions at 8000, so the cost of
// rewriting a large table is spread over many appends.
void Store::compactSessionLogIfLong() {
  static constexpr std::size_t kMinLines = 1000;
  {
    std::lock_guard l(logMu_);
    if (logLines_ < kMinLines) return;  // the common case takes no lock of the tables
  }
  // The count is tested again below, because another thread may have emptied the log while this
  // one waited for the locks.
  std::lock_guard file(fileMu_);
  std::lock_guard log(logMu_);
  fileTables tables;
  {
    std::shared_lock lock(mu_);
    if (logLines_ < std::max(kMinLines, 2 * sessions_.size())) return;
    // logMu_ stays held from this copy until the log is emptied. A session change missing from the
    // copy therefore still has its line to write, and that line lands in the emptied log.
    tables = copyTables(users_, sessions_, now_());
  }
  (void)writeFileLocked(render(std::move(tables)));  // a failed fold keeps the log: nothing lost
}

// Needs mu_ held exclusively and users_ already filled, since a put for an unknown account is
// dropped. Lines apply in order: put A, put B, delete A leaves only B.
void Store::replaySessionLogLocked(std::string_view text) {
  const timefmt::TimePoint now = now_();
  while (!text.empty()) {
    auto nl = text.find('\n');
    // Without a newline, nl is npos and substr takes the whole rest; text then becomes empty and
    // the loop ends after this line.
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (text::TrimSpace(line).empty()) continue;
    auto v = json::Parse(line);
    if (!v || !v->is_object()) continue;  // a write cut short by a crash
    const json::Object& o = v->get_object();
    if (const auto* put = o.if_contains("put")) {
      if (auto sess = DecodeSession(*put)) putSessionsLocked({*sess}, now);
    } else if (const auto* del = o.if_contains("delete"); del != nullptr && del->is_string()) {
      // find accepts a view, whereas erasing by key would need a std::string, so the entry is
      // erased through its iterator.
      auto it = sessions_.find(std::string_view(del->get_string()));
      if (it != sessions_.end()) sessions_.erase(it);
    }
  }
}

// Both an empty and an unparsable expiry leave expires unset. expired() tells them apart by
// looking at the text again.
Store::sessionEntry Store::makeEntry(Session s) {
  sessionEntry e{std::move(s), std::nullopt};
  if (!e.session.ExpiresAt.empty()) e.expires = timefmt::ParseRFC3339(e.session.ExpiresAt);
  return e;
}

// A missing users file is an empty store, and the log is then not read: without accounts, replay
// would drop each of its sessions. Other read or decode errors stop the load before anything is
// written, so the file on disk stays as it was.
Result<void> Store::load() {
  auto data = fs::ReadFile(path_);
  if (!data) {
    if (data.error().Is(Kind::NotExist)) return {};
    return Fail(data.error().Wrap("read users file"));
  }
  ASSIGN_OR_RETURN(json::Value doc, json::Parse(*data), "decode users file");
  std::vector<User> users;
  std::vector<Session> sessions;
  ASSIGN_OR_RETURN(const json::Object* file, json::AsObject(doc, "object"), "decode users file");
  if (file != nullptr) {
    ASSIGN_OR_RETURN(users, DecodeUsers(json::FindField(*file, "users")), "decode users file");
    ASSIGN_OR_RETURN(sessions, DecodeSessions(json::FindField(*file, "sessions")), "decode users file");
  }
  // Not shared yet; the locks keep the helpers' contracts.
  std::lock_guard fileLock(fileMu_);
  std::lock_guard logLock(logMu_);
  std::unique_lock lock(mu_);
  // Incomplete entries are skipped here, where buildUsers would refuse the whole list. If a
  // username appears twice, the later entry wins.
  for (User& u : users) {
    if (u.Username.empty() || u.PasswordHash.empty()) continue;
    u.Role = NormalizeRole(u.Role);
    std::string key = u.Username;
    users_.insert_or_assign(std::move(key), std::move(u));
  }
  // After the accounts, because each session's username is looked up in users_.
  putSessionsLocked(sessions, now_());
  if (auto text = fs::ReadFile(sessionLogPath_)) replaySessionLogLocked(*text);
  cleanupExpiredSessionsLocked(now_());
  // Saves the merged state at once. logLines_ is still 0 here, so it is the existence of the log
  // file that makes writeFileLocked empty it.
  return writeFileLocked(render(copyTables(users_, sessions_, now_())));
}

void Store::putSessionsLocked(const std::vector<Session>& sessions, timefmt::TimePoint now) {
  putSessions(users_, sessions_, sessions, now);
}

// Works on the tables it is given, so commitLocked can run it on the copies as well as on the live
// tables. users must already hold the final accounts. A repeated token keeps the last session.
void Store::putSessions(const userMap& users, sessionMap& into, const std::vector<Session>& sessions,
                        timefmt::TimePoint now) {
  for (const Session& s : sessions) {
    if (s.Token.empty() || s.Username.empty() || !users.contains(s.Username)) continue;
    sessionEntry e = makeEntry(s);
    // Only a parsed expiry drops a session here; one whose text did not parse goes in and is left
    // to the cleanup.
    if (e.expires && now > *e.expires) continue;
    std::string key = s.Token;
    into.insert_or_assign(std::move(key), std::move(e));
  }
}

// No expiry text means the session does not run out, while text that did not parse counts as
// expired. The expiry instant itself is still valid: with an expiry of 12:00:00, a check at
// 12:00:00 passes and one just after fails.
bool Store::expired(const sessionEntry& e, timefmt::TimePoint now) {
  if (e.session.ExpiresAt.empty()) return false;
  return !e.expires || now > *e.expires;
}

// Needs mu_ held exclusively. Nothing is logged for the removed sessions, because copyTables
// leaves expired ones out of the file and load sweeps them again.
void Store::cleanupExpiredSessionsLocked(timefmt::TimePoint now) {
  std::erase_if(sessions_, [&](const auto& kv) { return expired(kv.second, now); });
}

// The caller holds mu_ if these are the live tables. The result owns its values, so sorting and
// rendering can wait until the lock is released.
Store::fileTables Store::copyTables(const userMap& users, const sessionMap& sessions, timefmt::TimePoint now) {
  fileTables t;
  t.users.reserve(users.size());
  for (const auto& [name, u] : users) t.users.push_back(u);
  t.sessions.reserve(sessions.size());
  for (const auto& [token, e] : sessions) {
    if (!expired(e, now)) t.sessions.push_back(e.session);
  }
  return t;
}

// The hash tables have no stable order; sorting makes equal tables give equal text.
std::string Store::render(fileTables t) {
  std::sort(t.users.begin(), t.users.end(), [](const User& a, const User& b) { return a.Username < b.Username; });
  std::sort(t.sessions.begin(), t.sessions.end(), [](const Session& a, const Session& b) { return a.Token < b.Token; });
  json::Writer w;
  w.BeginObject();
  w.Key("users");
  // An empty table is written as null, not as an empty array, so a store with nothing in it has
  // null for both keys.
  if (t.users.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const User& u : t.users) WriteJSON(w, u);
    w.EndArray();
  }
  w.Key("sessions");
  if (t.sessions.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const Session& s : t.sessions) WriteJSON(w, s);
    w.EndArray();
  }
  w.EndObject();
  return json::Indent(w.str());
}

Result<void> Store::writeFileLocked(const std::string& text) {
  // A stale temporary file could carry a wider mode (or be a link): start afresh.
  std::string tmp = path_ + ".tmp";
  ::unlink(tmp.c_str());
  // Synced before the rename, so that path_ names either the old file or a complete new one. The
  // log is emptied last: done earlier, a crash in between would lose the changes only it held.
  RETURN_IF_ERROR(fs::WriteFileSynced(tmp, text, fs::kSecretMode), "write tmp users");
  RETURN_IF_ERROR(fs::RenameSynced(tmp, path_), "rename users file");
  // Every logged change is in the file now. A crash before the log is
  // emptied replays lines the file already holds, which changes nothing.
  if (logLines_ > 0 || fs::Exists(sessionLogPath_)) {
    // ENOENT is no failure, since a log that does not exist is already empty.
    if (::truncate(sessionLogPath_.c_str(), 0) != 0 && errno != ENOENT) {
      return Fail(Error::FromErrno(errno, "truncate", sessionLogPath_).Wrap("empty session log"));
    }
    logLines_ = 0;
  }
  return {};
}

// change runs twice, first on copies and then on the live tables. It must do the same both times,
// so it may not move from what it captured, read the clock or have other side effects.
template <class Change>
Result<void> Store::commitLocked(const Change& change) {
  std::lock_guard log(logMu_);
  std::string text;
  {
    // Only session changes can come in meanwhile (fileMu_ keeps out the
    // other writers), and their log lines wait for logMu_: they land in the
    // log after it is emptied.
    userMap users;
    sessionMap sessions;
    {
      std::shared_lock lock(mu_);
      users = users_;
      sessions = sessions_;
    }
    change(users, sessions);
    text = render(copyTables(users, sessions, now_()));
  }
  RETURN_IF_ERROR_RAW(writeFileLocked(text));
  std::unique_lock lock(mu_);
  // Applied afresh rather than swapping in the copies, which would lose sessions created, and
  // bring back sessions deleted, while the file was being written.
  change(users_, sessions_);
  cleanupExpiredSessionsLocked(now_());
  return {};
}

std::chrono::seconds Store::SessionTTL() const { return sessionTTL_; }

bool Store::HasUsers() const {
  std::shared_lock lock(mu_);
  return !users_.empty();
}

std::vector<PublicUser> Store::ListUsers() const {
  std::shared_lock lock(mu_);
  // Inside Store the plain name PublicUser is the method, so the type needs its namespace.
  std::vector<auth::PublicUser> out;
  out.reserve(users_.size());
  for (const auto& [name, u] : users_) out.push_back(ToPublic(u));
  return out;
}

std::optional<PublicUser> Store::PublicUser(std::string_view username) const {
  std::shared_lock lock(mu_);
  auto it = users_.find(username);
  if (it == users_.end()) return std::nullopt;
  return ToPublic(it->second);
}

std::vector<User> Store::RawUsers() const {
  std::vector<User> out;
  {
    std::shared_lock lock(mu_);
    out.reserve(users_.size());
    for (const auto& [name, u] : users_) out.push_back(u);
  }
  // Sorts this call's own copy, so the lock is already released.
  std::sort(out.begin(), out.end(), [](const User& a, const User& b) { return a.Username < b.Username; });
  return out;
}

std::vector<Session> Store::RawSessions() const {
  timefmt::TimePoint now = now_();
  std::vector<Session> out;
  {
    std::shared_lock lock(mu_);
    out.reserve(sessions_.size());
    for (const auto& [token, e] : sessions_) {
      if (e.session.Token.empty() || e.session.Username.empty()) continue;
      if (e.expires && now > *e.expires) continue;
      out.push_back(e.session);
    }
  }
  std::sort(out.begin(), out.end(), [](const Session& a, const Session& b) { return a.Token < b.Token; });
  return out;
}

// The name is stored trimmed, so " ann " creates "ann". The cheap checks come first, then the slow
// hash, then the commit under fileMu_.
Result<PublicUser> Store::CreateUser(std::string_view username, std::string_view password,
                                     std::string_view role) {
  std::string_view name = text::TrimSpace(username);
  if (name.empty()) return Fail(errorOf(kErrUsernameRequired, Kind::Validation));
  RETURN_IF_ERROR_RAW(checkPassword(password));
  if (!IsKnownRole(role)) return Fail(errorOf(kErrRoleInvalid, Kind::Validation));
  {
    // Spares the hash when the name is plainly taken. The check that decides comes later, under
    // fileMu_.
    std::shared_lock lock(mu_);
    if (users_.contains(name)) return Fail(errorOf(kErrUsernameExists, Kind::Exist));
  }
  // Hash without the lock: bcrypt takes tens of milliseconds and would stall every request.
  ASSIGN_OR_RETURN(std::string hash, HashPassword(password), "hash password");

  std::lock_guard file(fileMu_);
  {
    // Another caller may have taken the name while this one hashed.
    std::shared_lock lock(mu_);
    if (users_.contains(name)) return Fail(errorOf(kErrUsernameExists, Kind::Exist));
  }
  const User u{std::string(name), std::move(hash), timefmt::FormatRFC3339UTC(now_()), std::string(role)};
  RETURN_IF_ERROR_RAW(commitLocked([&](userMap& users, sessionMap&) { users.insert_or_assign(u.Username, u); }));
  return ToPublic(u);
}

Result<PublicUser> Store::Authenticate(std::string_view username, std::string_view password) const {
  // Stays empty for an unknown name. load, buildUsers and PutUser keep accounts without a hash out
  // of the table, so empty can stand for "no such account".
  std::string hash;
  auth::PublicUser pub;
  {
    std::shared_lock lock(mu_);
    auto it = users_.find(username);
    if (it != users_.end()) {
      hash = it->second.PasswordHash;
      pub = ToPublic(it->second);
    }
  }
  // A busy pool answers the same for a known and an unknown name.
  ASSIGN_OR_RETURN_RAW(bool match, CheckPassword(hash.empty() ? kDummyHash : std::string_view(hash), password));
  // The empty hash is tested as well, so that a password matching kDummyHash still logs nobody in.
  // Both failures give the same error and don't reveal whether the name exists.
  if (hash.empty() || !match) return Fail(errorOf(kErrInvalidCredentials, Kind::Permission));
  return pub;
}

// Needs mu_, for which a shared hold is enough. Walks all accounts, as no running count is kept.
std::size_t Store::adminCountLocked() const {
  std::size_t n = 0;
  for (const auto& [name, u] : users_) n += u.IsAdmin() ? 1 : 0;
  return n;
}

Result<PublicUser> Store::UpdateUser(std::string_view username, const UserChange& change,
                                     std::string_view keepToken) {
  if (change.password) RETURN_IF_ERROR_RAW(checkPassword(*change.password));
  if (change.role && !IsKnownRole(*change.role)) return Fail(errorOf(kErrRoleInvalid, Kind::Validation));
  {
    std::shared_lock lock(mu_);
    if (!users_.contains(username)) return Fail(errorOf(kErrUserNotFound, Kind::NotExist));
  }
  std::string hash;
  if (change.password) {
    // Outside the lock, as in CreateUser.
    ASSIGN_OR_RETURN(hash, HashPassword(*change.password), "hash password");
  }

  // From here to the commit no other account change can run. The account is read again, because it
  // may have been changed or removed during the hashing.
  std::lock_guard file(fileMu_);
  User u;
  {
    std::shared_lock lock(mu_);
    auto it = users_.find(username);
    if (it == users_.end()) return Fail(errorOf(kErrUserNotFound, Kind::NotExist));
    u = it->second;
    // Applies only when an admin is given another role. With two admins the first demotion counts
    // 2 and passes, the next counts 1 and fails. fileMu_ is held from this count to the commit, so
    // two callers cannot both count 2.
    if (change.role && u.IsAdmin() && *change.role != kRoleAdmin && adminCountLocked() == 1) {
      return Fail(errorOf(kErrLastAdmin, Kind::Invalid));
    }
  }
  // Moved into u here and not in the lambda below, which runs twice and would find the hash gone
  // the second time.
  if (change.password) u.PasswordHash = std::move(hash);
  if (change.role) u.Role = *change.role;
  RETURN_IF_ERROR_RAW(commitLocked([&](userMap& users, sessionMap& sessions) {
    users.insert_or_assign(u.Username, u);
    // A change of role alone leaves the sessions as they are.
    if (!change.password) return;
    std::erase_if(sessions, [&](const auto& kv) {
      return kv.second.session.Username == u.Username &&
             (keepToken.empty() || !platform::random::ConstantTimeEqual(kv.first, keepToken));
    });
  }));
  return ToPublic(u);
}

Result<void> Store::DeleteUser(std::string_view username) {
  std::lock_guard file(fileMu_);
  {
    std::shared_lock lock(mu_);
    auto it = users_.find(username);
    if (it == users_.end()) return Fail(errorOf(kErrUserNotFound, Kind::NotExist));
    if (it->second.IsAdmin() && adminCountLocked() == 1) return Fail(errorOf(kErrLastAdmin, Kind::Invalid));
  }
  return commitLocked([&](userMap& users, sessionMap& sessions) { dropUser(users, sessions, username); });
}

// The account is looked up and the session added under one exclusive lock, so the account cannot
// vanish in between. The lifetime is 2592000 seconds: a login at noon on the 1st of a 31-day month
// lasts until noon on the 31st.
Result<Session> Store::CreateSession(std::string_view username) {
  std::unique_lock lock(mu_);
  auto user = users_.find(username);
  if (user == users_.end()) return Fail(errorOf(kErrUserNotFound, Kind::NotExist));
  timefmt::TimePoint now = now_();
  Session s{platform::random::NewUUID(), user->first, timefmt::FormatRFC3339UTC(now),
            timefmt::FormatRFC3339UTC(now + sessionTTL_)};
  std::string key = s.Token;
  // In the table before the log. The other way round, a rewrite of the users file in between would
  // copy a table without this session and then empty the log that held it.
  sessions_.insert_or_assign(std::move(key), makeEntry(s));
  lock.unlock();
  if (auto r = appendSessionLog(putLine(s)); !r) {
    // Undoes the insert, so a login that was not recorded fails. The entry is looked up again
    // because other threads may have changed the table while it was unlocked.
    lock.lock();
    if (auto it = sessions_.find(s.Token); it != sessions_.end()) sessions_.erase(it);
    return Fail(r.error());
  }
  return s;
}

Result<Session> Store::SessionFromToken(std::string_view token) {
  token = text::TrimSpace(token);
  if (token.empty()) return Fail(errorOf(kErrMissingSessionToken, Kind::Permission));
  {
    // The common case, a valid unexpired token, changes nothing: serve it shared.
    timefmt::TimePoint now = now_();
    std::shared_lock lock(mu_);
    auto it = sessions_.find(token);
    if (it == sessions_.end()) return Fail(errorOf(kErrInvalidSession, Kind::Permission));
    const sessionEntry& e = it->second;
    // A session past its expiry, or without a parsed one, falls through to the exclusive path,
    // which may erase entries.
    if (e.expires && !(now > *e.expires)) return e.session;
  }
  return sessionFromTokenExclusive(token);
}

// Looks the token up again, since the session may have been deleted or replaced between the two
// locks.
Result<Session> Store::sessionFromTokenExclusive(std::string_view token) {
  std::unique_lock lock(mu_);
  cleanupExpiredSessionsLocked(now_());
  auto it = sessions_.find(token);
  if (it == sessions_.end()) return Fail(errorOf(kErrInvalidSession, Kind::Permission));
  // The sweep above has removed entries whose expiry did not parse, so one without expires has no
  // expiry text at all. Such a session is refused and removed.
  if (!it->second.expires) {
    // A session without expiry would come back at the next start: logged.
    const std::string gone = it->first;
    sessions_.erase(it);
    lock.unlock();
    (void)appendSessionLog(deleteLine(gone));  // the session stays gone even if the file cannot follow
    return Fail(errorOf(kErrInvalidSession, Kind::Permission));
  }
  if (now_() > *it->second.expires) {
    // Not written: a start drops expired sessions from the files as well.
    sessions_.erase(it);
    return Fail(errorOf(kErrSessionExpired, Kind::Permission));
  }
  return it->second.session;
}

// An unknown token is a success and writes nothing. The erase comes before the log line, because a
// rewrite of the users file between the two would otherwise save the session again and empty the
// log. If the append fails, the caller gets the error and the session stays out of the table.
Result<void> Store::DeleteSession(std::string_view token) {
  token = text::TrimSpace(token);
  if (token.empty()) return Fail(errorOf(kErrMissingSessionToken, Kind::Invalid));
  std::unique_lock lock(mu_);
  auto it = sessions_.find(token);
  if (it == sessions_.end()) return {};
  sessions_.erase(it);
  lock.unlock();
  return appendSessionLog(deleteLine(token));
}

// One incomplete entry fails the whole list. Roles are normalised as at load, and the last of
// several entries with one username wins.
Result<Store::userMap> Store::buildUsers(const std::vector<User>& users) {
  userMap out;
  for (const User& u : users) {
    if (u.Username.empty() || u.PasswordHash.empty()) return Fail(errorOf(kErrUserEntryIncomplete, Kind::Invalid));
    User copy = u;
    copy.Role = NormalizeRole(u.Role);
    out.insert_or_assign(u.Username, std::move(copy));
  }
  return out;
}

Result<void> Store::ReplaceAllUsersAndSessions(const std::vector<User>& users, const std::vector<Session>& sessions) {
  // Every entry is checked before the tables are touched, so a bad one changes nothing.
  ASSIGN_OR_RETURN_RAW(const userMap next, buildUsers(users));
  // Read once, so both runs of the change drop the same expired sessions.
  const timefmt::TimePoint now = now_();
  std::lock_guard file(fileMu_);
  return commitLocked([&](userMap& u, sessionMap& s) {
    // Copied, not moved, as the second run needs next again. It comes before putSessions, which
    // checks each session against the new accounts.
    u = next;
    s.clear();
    putSessions(u, s, sessions, now);
  });
}

Result<void> Store::ReplaceAllUsers(const std::vector<User>& users) {
  ASSIGN_OR_RETURN_RAW(const userMap next, buildUsers(users));
  std::lock_guard file(fileMu_);
  return commitLocked([&](userMap& u, sessionMap& s) {
    u = next;
    s.clear();
  });
}

std::optional<User> Store::RawUser(std::string_view username) const {
  std::shared_lock lock(mu_);
  auto it = users_.find(username);
  if (it == users_.end()) return std::nullopt;
  return it->second;
}

std::optional<Session> Store::RawSession(std::string_view token) const {
  std::shared_lock lock(mu_);
  auto it = sessions_.find(token);
  if (it == sessions_.end()) return std::nullopt;
  return it->second.session;
}

// An account without a name or hash is refused, because load would skip it at the next start.
Result<void> Store::PutUser(const User& user) {
  if (user.Username.empty() || user.PasswordHash.empty()) {
    return Fail(errorOf(kErrUserEntryIncomplete, Kind::Invalid));
  }
  std::lock_guard file(fileMu_);
  return commitLocked([&](userMap& users, sessionMap&) { users.insert_or_assign(user.Username, user); });
}

// Unlike DeleteUser, this lets the last admin go. An unknown name returns before the commit, so no
// file is written for it.
Result<void> Store::RemoveUser(std::string_view username) {
  std::lock_guard file(fileMu_);
  {
    std::shared_lock lock(mu_);
    if (!users_.contains(username)) return {};
  }
  return commitLocked([&](userMap& users, sessionMap& sessions) { dropUser(users, sessions, username); });
}

// The sessions go with the account; one left behind would become valid for a later account of the
// same name.
void Store::dropUser(userMap& users, sessionMap& sessions, std::string_view username) {
  if (auto it = users.find(username); it != users.end()) users.erase(it);
  std::erase_if(sessions, [&](const auto& kv) { return kv.second.session.Username == username; });
}

// As in CreateSession, the table comes first and the log second, but a failed append leaves the
// session in the table and only reports the error.
Result<void> Store::PutSession(const Session& session) {
  {
    std::unique_lock lock(mu_);
    putSessionsLocked({session}, now_());
    if (!sessions_.contains(std::string_view(session.Token))) return {};  // dropped: nothing to log
  }
  return appendSessionLog(putLine(session));
}

}  // namespace palimor::auth
