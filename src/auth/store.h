#pragma once

// The user and session store: accounts and logins of one node, in memory,
// mirrored into one JSON file ("users.json").

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "auth/read_mostly_lock.h"
#include "auth/user.h"
#include "platform/error/error.h"
#include "platform/fs/fs.h"
#include "platform/timefmt/timefmt.h"

namespace palimor::auth {

// Fixed session lifetime: 30 days.
inline constexpr std::chrono::seconds kSessionTTL{2592000};

inline constexpr std::string_view kErrUsersPathRequired = "users path is required";
inline constexpr std::string_view kErrUsernameRequired = "username is required";
inline constexpr std::string_view kErrPasswordRequired = "password is required";
inline constexpr std::string_view kErrUsernameExists = "username already exists";
inline constexpr std::string_view kErrInvalidCredentials = "invalid credentials";
inline constexpr std::string_view kErrUserNotFound = "user not found";
inline constexpr std::string_view kErrMissingSessionToken = "missing session token";
inline constexpr std::string_view kErrInvalidSession = "invalid session";
inline constexpr std::string_view kErrSessionExpired = "session expired";
inline constexpr std::string_view kErrUserEntryIncomplete = "user entries must include username and passwordHash";
inline constexpr std::string_view kErrRoleInvalid = "role must be admin or member";
inline constexpr std::string_view kErrLastAdmin = "the last admin cannot be removed";

// What UpdateUser changes; an absent field stays as it is.
struct UserChange {
  std::optional<std::string> password{};
  std::optional<std::string> role{};
};

class Store;

// Creates the parent directory of path, then loads the file if there is one.
Result<std::unique_ptr<Store>> NewStore(const std::string& path);
// Same, with the clock used for creation times and expiry (tests).
Result<std::unique_ptr<Store>> NewStore(const std::string& path, platform::timefmt::NowFunc now);

class Store {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  std::chrono::seconds SessionTTL() const;
  bool HasUsers() const;
  // Every account, in no particular order.
  std::vector<auth::PublicUser> ListUsers() const;
  // The account whose username equals username exactly.
  std::optional<auth::PublicUser> PublicUser(std::string_view username) const;
  // Every account with its hash, by username in byte order.
  std::vector<User> RawUsers() const;
  // Every complete, unexpired session (unparsable expiry included), by token in byte order.
  std::vector<Session> RawSessions() const;

  // role must be "admin" or "member" (Kind::Validation otherwise).
  Result<auth::PublicUser> CreateUser(std::string_view username, std::string_view password,
                                      std::string_view role = kRoleAdmin);
  // An unknown username costs the same bcrypt comparison as a known one.
  // kErrInvalidCredentials (Kind::Permission) on a mismatch; Kind::Busy when
  // the hash pool has too many waiting (nothing was checked).
  Result<auth::PublicUser> Authenticate(std::string_view username, std::string_view password) const;
  // Sets the password and/or role of an existing account (Kind::NotExist when
  // there is none). A new password ends every session of the account except
  // keepToken. Demoting the only admin fails with kErrLastAdmin (Kind::Invalid).
  Result<auth::PublicUser> UpdateUser(std::string_view username, const UserChange& change,
                                      std::string_view keepToken = {});
  // Removes the account and all its sessions; the only admin cannot go (kErrLastAdmin).
  Result<void> DeleteUser(std::string_view username);
  Result<Session> CreateSession(std::string_view username);
  Result<Session> SessionFromToken(std::string_view token);
  Result<void> DeleteSession(std::string_view token);
  // Whole-table replace from a replicated snapshot. A bad user entry fails
  // the call before anything changes.
  Result<void> ReplaceAllUsersAndSessions(const std::vector<User>& users, const std::vector<Session>& sessions);
  // Replaces the accounts and drops every session.
  Result<void> ReplaceAllUsers(const std::vector<User>& users);

  // One replicated account or session at a time.
  // The account with its hash, if there is one.
  std::optional<User> RawUser(std::string_view username) const;
  // The session as held, expired or not.
  std::optional<Session> RawSession(std::string_view token) const;
  // Creates or replaces one account; its sessions stay.
  Result<void> PutUser(const User& user);
  // Drops the account and its sessions; an unknown name is no error.
  Result<void> RemoveUser(std::string_view username);
  // Adds or replaces a session; one of an unknown account or already
  // expired is dropped, as at load.
  Result<void> PutSession(const Session& session);

 private:
  friend Result<std::unique_ptr<Store>> NewStore(const std::string& path, platform::timefmt::NowFunc now);

  // A session with its expiry parsed once; nullopt when empty or unparsable.
  struct sessionEntry {
    Session session;
    std::optional<platform::timefmt::TimePoint> expires;
  };

  // Session tokens are compared in constant time wherever the table compares keys.
  struct tokenHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct tokenEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
  };
  struct nameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using userMap = std::unordered_map<std::string, User, nameHash, std::equal_to<>>;
  using sessionMap = std::unordered_map<std::string, sessionEntry, tokenHash, tokenEqual>;

  Store(std::string path, platform::timefmt::NowFunc now);

  Result<void> load();
  // What the users file holds: every account and every unexpired session.
  struct fileTables {
    std::vector<User> users;
    std::vector<Session> sessions;
  };
  static fileTables copyTables(const userMap& users, const sessionMap& sessions, platform::timefmt::TimePoint now);
  static std::string render(fileTables t);
  // Replaces the users file with text, then empties the session log, whose
  // lines the file now holds. Needs fileMu_ and logMu_, never mu_: session
  // checks go on while the file is written.
  Result<void> writeFileLocked(const std::string& text);
  // With fileMu_ held: writes the file as change(users, sessions) would make
  // the tables, then makes that change to them. Readers see the change only
  // once it is on disk; when the write fails, nothing changed.
  template <class Change>
  Result<void> commitLocked(const Change& change);
  static void dropUser(userMap& users, sessionMap& sessions, std::string_view username);
  static bool expired(const sessionEntry& e, platform::timefmt::TimePoint now);
  // Session changes go to an append-only log beside the users file, written
  // outside mu_: a login never rewrites every session, and session checks
  // never wait for its write. A line is {"put": session} or {"delete": token}.
  Result<void> appendSessionLog(std::string line);
  // Lays the log's lines over the tables just loaded; torn lines are skipped.
  void replaySessionLogLocked(std::string_view text);
  // Folds a long log back into the users file.
  void compactSessionLogIfLong();
  void cleanupExpiredSessionsLocked(platform::timefmt::TimePoint now);
  // Builds a user table from a replicated list; nothing is changed on error.
  static Result<userMap> buildUsers(const std::vector<User>& users);
  // Fills sessions_ from a list: complete, known user, not expired at now.
  void putSessionsLocked(const std::vector<Session>& sessions, platform::timefmt::TimePoint now);
  static void putSessions(const userMap& users, sessionMap& into, const std::vector<Session>& sessions,
                          platform::timefmt::TimePoint now);
  static sessionEntry makeEntry(Session s);
  Result<Session> sessionFromTokenExclusive(std::string_view token);
  std::size_t adminCountLocked() const;

  const std::string path_;
  const std::string sessionLogPath_;
  const platform::timefmt::NowFunc now_;
  const std::chrono::seconds sessionTTL_ = kSessionTTL;

  // Locks are taken in this order: fileMu_, logMu_, mu_. mu_ is never held
  // across a file write, so session checks never wait for one.
  // Held by whoever writes the users file (every account change).
  std::mutex fileMu_;
  // Session-log appends, and the log's emptying when the file takes its lines.
  std::mutex logMu_;
  std::size_t logLines_ = 0;      // guarded by logMu_
  // Over both tables; account changes also hold fileMu_, so only session
  // changes happen under a reader of the tables who holds fileMu_.
  mutable ReadMostlyLock mu_;
  userMap users_;        // guarded by mu_
  sessionMap sessions_;  // guarded by mu_
};

}  // namespace palimor::auth
