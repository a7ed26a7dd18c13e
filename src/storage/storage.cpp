/*
 * Stores records as JSON files, one per record, under base/namespace/collection/S1/S2/id.json,
 * where the two shard segments come from the id. A save writes a temporary sibling and renames it
 * into place; a removal unlinks the file, flushes the folder and clears empty shard folders; both
 * then tell the observers. Reads by id stat the file first and may answer from readCache_, while
 * listings walk the folders and read the files themselves. The three listings share one name
 * order, so the last id of one page can start the next.
 */
#include "storage/storage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <iterator>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/cpu/cpu.h"
#include "platform/metrics/metrics.h"
#include "platform/fs/fs.h"
#include "platform/json/bind.h"

namespace palimor::storage {

namespace json = platform::json;
namespace fs = platform::fs;

namespace {

// Writers report a bad name with this error. Reads and listings instead treat such a name as one
// under which nothing is stored.
Error unsafeName(std::string_view what, std::string_view value) {
  return Error::New("invalid " + std::string(what) + " " + Quote(value), Kind::Validation);
}

Result<void> checkNames(std::string_view ns, std::string_view collection) {
  if (!IsSafeSegment(ns)) return Fail(unsafeName("namespace", ns));
  if (!IsSafeSegment(collection)) return Fail(unsafeName("collection", collection));
  return {};
}

std::string notExistPath(const std::string& path) { return path; }

// Larger records are read from their files every time.
constexpr std::size_t kKeptRecordBytes = 64 * 1024;

}  // namespace

bool IsSafeSegment(std::string_view name) {
  // A slash would add path levels, "." and ".." would lead to another folder, and a NUL would cut
  // the path short in system calls that take c_str(). Other names with dots pass, such as "a.b".
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

bool IsSafeID(std::string_view id) {
  if (id.empty() || id.find('/') != std::string_view::npos ||
      id.find('\0') != std::string_view::npos) {
    return false;
  }
  // The id itself is only a file-name stem; the shard segments are directories.
  auto [s1, s2] = Storage::ShardSegments(id);
  // Segments are two characters long, so "." cannot occur and ".." is the one special name left to
  // refuse. Dashes are dropped before the split, so ".-.ab" is refused too: its first segment is
  // "..".
  return s1 != ".." && s2 != "..";
}

// Drops dashes, pads with '0' to four characters and cuts the first four in two: "abcd-1" gives
// "ab" and "cd", "a-b" gives "ab" and "00". Ids may share a folder without clashing, because the
// file name keeps the whole id. The result decides where files lie on disk, so a change here would
// leave saved records out of reach by id.
std::pair<std::string, std::string> Storage::ShardSegments(std::string_view id) {
  std::string clean;
  clean.reserve(id.size());
  for (char c : id) {
    if (c != '-') clean.push_back(c);
  }
  while (clean.size() < 4) clean.push_back('0');
  return {clean.substr(0, 2), clean.substr(2, 2)};
}

// Appends one complete object to the caller's writer. Absent Data becomes {} and a live record
// gets an explicit null deletedAt, so both keys are present in the output in either case.
void WriteRecord(json::Writer& w, const Record& r) {
  w.BeginObject();
  w.Key("id");
  w.String(r.ID);
  w.Key("data");
  if (r.Data) {
    w.Value(json::Value(*r.Data));
  } else {
    w.BeginObject();
    w.EndObject();
  }
  w.Key("metadata");
  w.BeginObject();
  w.Key("createdAt");
  w.String(r.metadata.CreatedAt);
  w.Key("updatedAt");
  w.String(r.metadata.UpdatedAt);
  w.Key("deletedAt");
  if (r.metadata.DeletedAt) {
    w.String(*r.metadata.DeletedAt);
  } else {
    w.Null();
  }
  w.Key("schemaVersion");
  w.String(r.metadata.SchemaVersion);
  w.EndObject();
  w.EndObject();
}

std::string MarshalRecord(const Record& r) {
  json::Writer w;
  WriteRecord(w, r);
  return w.Take();
}

// Absent or null data and metadata keep the defaults of Record, so Data stays unset rather than
// becoming {}. Another non-object value there is an error. The id is taken as it stands in the
// text; ReadRecord and readListed replace it with the one from the file name.
Result<Record> RecordFromJSON(const json::Value& v) {
  if (!v.is_object()) return Fail(Error::New("cannot decode record: expected object", Kind::Invalid));
  const json::Object& obj = v.get_object();
  Record r;
  RETURN_IF_ERROR_RAW(json::ReadString(obj, "id", r.ID));
  if (const json::Value* d = json::FindField(obj, "data"); d != nullptr && !d->is_null()) {
    if (!d->is_object()) return Fail(Error::New("cannot decode data: expected object", Kind::Invalid));
    r.Data = d->get_object();
  }
  if (const json::Value* m = json::FindField(obj, "metadata"); m != nullptr && !m->is_null()) {
    if (!m->is_object()) {
      return Fail(Error::New("cannot decode metadata: expected object", Kind::Invalid));
    }
    const json::Object& mo = m->get_object();
    RETURN_IF_ERROR_RAW(json::ReadString(mo, "createdAt", r.metadata.CreatedAt));
    RETURN_IF_ERROR_RAW(json::ReadString(mo, "updatedAt", r.metadata.UpdatedAt));
    // Only a string sets deletedAt: absent or null means the record is live.
    if (const json::Value* d = json::FindField(mo, "deletedAt"); d != nullptr && !d->is_null()) {
      if (!d->is_string()) return Fail(json::TypeError(*d, "deletedAt", "string"));
      // Presence alone marks a tombstone, so even an empty string here hides the record from
      // GetRecord and the listings.
      r.metadata.DeletedAt = std::string(d->get_string());
    }
    RETURN_IF_ERROR_RAW(json::ReadString(mo, "schemaVersion", r.metadata.SchemaVersion));
  }
  return r;
}

Result<Record> ParseRecord(std::string_view text) {
  ASSIGN_OR_RETURN_RAW(json::Value v, json::Parse(text));
  return RecordFromJSON(v);
}

Result<std::unique_ptr<Storage>> Storage::New(const std::string& basePath) {
  if (basePath.empty()) return Fail(Error::New(std::string(kErrBasePathRequired)));
  RETURN_IF_ERROR(fs::MkdirAll(basePath, fs::kDirMode), "creating base path");
  // The constructor is private, which rules out make_unique.
  return std::unique_ptr<Storage>(new Storage(basePath));
}

// Names are checked before a path is built from them, and a failure before the rename leaves the
// previous file as it was. Data and ID of the caller's record are set before the write, so they
// stay changed even if the save then fails. Saves of one id share one temporary path, which is why
// writes of one record must not overlap.
Result<void> Storage::SaveRecord(std::string_view ns, std::string_view collection,
                                 std::string_view idView, Record* record, fs::FlushMode flush) const {
  if (record == nullptr) return Fail(Error::New(std::string(kErrRecordNil)));
  // The id may be a view of record->ID, which is rewritten below.
  const std::string id(idView);
  RETURN_IF_ERROR_RAW(checkNames(ns, collection));
  if (!IsSafeID(id)) return Fail(unsafeName("record id", id));
  if (!record->Data) record->Data.emplace();
  record->ID = std::string(id);
  auto [s1, s2] = ShardSegments(id);
  std::string dir = basePath_ + "/" + std::string(ns) + "/" + std::string(collection) + "/" + s1 +
                    "/" + s2;
  // The compact text is used twice: indented for the file, and as it is for the observers.
  json::Writer w;
  WriteRecord(w, *record);
  std::string text = json::Indent(w.str());
  std::string path = dir + "/" + std::string(id) + ".json";
  // Being in the same folder lets the rename replace the old file in one step. The name ends in
  // .tmp, so a listing that meets a half-written file passes over it.
  std::string tmp = path + ".tmp";
  auto writeTmp = [&] {
    return flush == fs::FlushMode::Now ? fs::WriteFileSynced(tmp, text, fs::kFileMode)
                                       : fs::WriteFile(tmp, text, fs::kFileMode);
  };
  // The shard folders mostly exist: they are made only when the file cannot
  // be, so a save in a known shard looks at no folder. A removal of the
  // shard's last record takes the empty shard folders with it, and may do so
  // between the mkdir and the write: make them again. Once tmp is in, no
  // removal can.
  for (int attempt = 1;; ++attempt) {
    auto made = writeTmp();
    if (made) break;
    made = Fail(made.error().Wrap("write tmp"));
    // NotExist here means that a shard folder is missing. In a new shard, attempt 1 fails, the
    // folders are made and attempt 2 writes the file. Attempts 1 to 7 may go round again, also
    // when MkdirAll itself loses a parent to a removal; the eighth failure is returned, so the
    // loop ends.
    if (made.error().Is(Kind::NotExist) && attempt < 8) {
      made = fs::MkdirAll(dir, fs::kDirMode, flush);
      if (made) continue;
      made = Fail(made.error().Wrap("creating collection dir"));
      if (made.error().Is(Kind::NotExist) && attempt < 8) continue;
    }
    return made;
  }
  // The file replaced is let go off this thread (see CloseLater).
  fs::UniqueFd replaced = fs::HoldForCloseLater(path);
  // The synced rename also flushes the folder that holds the new entry. The plain one leaves that
  // to a later Flush().
  if (flush == fs::FlushMode::Now) {
    RETURN_IF_ERROR(fs::RenameSynced(tmp, path), "rename tmp");
  } else {
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      return Fail(Error::FromErrno(errno, "rename " + tmp, path).Wrap("rename tmp"));
    }
  }
  // While a descriptor is open on the old file, the rename takes away just its name; the space is
  // freed at the last close.
  fs::CloseLater(std::move(replaced));
  platform::metrics::Stores().recordsWritten.Add();
  for (Observer* o : observers_) o->RecordSaved(ns, collection, *record, w.str());
  return {};
}

Result<void> Storage::Flush() const { return fs::SyncFileSystem(basePath_); }

// A tombstone gives the same error as a missing file. Callers that must tell them apart use
// ReadRecord.
Result<Record> Storage::GetRecord(std::string_view ns, std::string_view collection,
                                  std::string_view id) const {
  ASSIGN_OR_RETURN_RAW(Record rec, ReadRecord(ns, collection, id));
  if (rec.metadata.DeletedAt) return Fail(ErrNotExist);
  return rec;
}

// An unsafe name is answered with ErrNotExist because SaveRecord refuses it, so no record can be
// stored under it.
Result<Record> Storage::ReadRecord(std::string_view ns, std::string_view collection, std::string_view id) const {
  if (!IsSafeSegment(ns) || !IsSafeSegment(collection) || !IsSafeID(id)) {
    return Fail(ErrNotExist);
  }
  auto [s1, s2] = ShardSegments(id);
  std::string path = basePath_ + "/" + std::string(ns) + "/" + std::string(collection) + "/" + s1 +
                     "/" + s2 + "/" + std::string(id) + ".json";
  // Saves replace the file (a new inode), so a stat tells a kept record from a changed one.
  struct stat st{};
  // The stat must come before the read. If a save replaces the file in between, the newer text is
  // at worst kept under the older stat, which the next stat no longer matches. The other way
  // round, old text could be kept under the new file's stat and be served from then on.
  const bool statted = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (statted) {
    if (auto kept = readCache_->Find(path, st)) return *kept;
  }
  ASSIGN_OR_RETURN_RAW(std::string text, fs::ReadFile(notExistPath(path)));
  auto rec = ParseRecord(text);
  if (!rec) return Fail(rec.error().Wrap("unmarshal " + path));
  // The file name decides the id, whatever the text says. It is set before the record is kept, so
  // later answers from the cache carry it too.
  rec->ID = std::string(id);
  // A text length other than the stat's size shows that the file changed in between: the record is
  // returned but not kept. Exactly 65536 bytes still qualifies. A text of 1000 bytes is entered
  // with 4 * 1000 + 256 = 4256.
  if (statted && text.size() == static_cast<std::size_t>(st.st_size) && text.size() <= kKeptRecordBytes) {
    // Parsed, a record takes a few times its text.
    readCache_->Put(path, st, std::make_shared<const Record>(*rec), 4 * text.size() + 256);
  }
  return std::move(*rec);
}

namespace {

// The length test must come first: for a shorter s the subtraction would wrap and substr would
// throw.
bool hasSuffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A listing reads a folder and then each entry: what a removal takes in
// between (a record, or the shard folders its last record leaves empty) is
// left out, as if the listing had come just after it.
bool goneMeanwhile(const Error& e) { return e.Is(Kind::NotExist); }

// A vanished entry is a success with gone set, so the caller can skip it without ending the walk;
// st is filled only when gone is false. lstat does not follow links, so a link to a folder is not
// entered and cannot lead a walk in circles.
Result<void> lstatListed(const std::string& path, struct stat& st, bool& gone) {
  gone = false;
  if (::lstat(path.c_str(), &st) == 0) return {};
  if (errno == ENOENT) {
    gone = true;
    return {};
  }
  return Fail(Error::FromErrno(errno, "lstat", path));
}

// One listed record file; tombstones are skipped.
Result<void> readListed(const std::string& path, std::string_view name, std::vector<Record>& out) {
  auto read = fs::ReadFile(path);
  if (!read) {
    if (goneMeanwhile(read.error())) return {};
    return Fail(read.error());
  }
  std::string text = std::move(*read);
  auto rec = ParseRecord(text);
  if (!rec) return Fail(rec.error().Wrap("unmarshal " + path));
  if (rec->metadata.DeletedAt) return {};
  // ".json" is five characters long, and callers have checked for it, so the subtraction cannot
  // wrap: "abc.json" gives "abc".
  rec->ID = std::string(name.substr(0, name.size() - 5));
  out.push_back(std::move(*rec));
  return {};
}

// Depth-first walk in name order; stops at the first failure.
Result<void> walk(const std::string& dir, std::vector<Record>& out) {
  auto listed = fs::ReadDirNames(dir);
  if (!listed) {
    if (goneMeanwhile(listed.error())) return {};
    return Fail(listed.error());
  }
  for (const std::string& name : *listed) {
    std::string path = dir + "/" + name;
    struct stat st {};
    bool gone = false;
    RETURN_IF_ERROR_RAW(lstatListed(path, st, gone));
    if (gone) continue;
    if (S_ISDIR(st.st_mode)) {
      // Folders are entered at any depth, so files outside the two shard levels are listed too. On
      // failure out keeps what was gathered, which ListRecords can hand back as partial.
      RETURN_IF_ERROR_RAW(walk(path, out));
      continue;
    }
    if (!hasSuffix(name, ".json")) continue;
    RETURN_IF_ERROR_RAW(readListed(path, name, out));
  }
  return {};
}

// walk from just after the path cursor (its segments below dir; depth is
// how many of them lie above), until out holds limit records.
Result<void> walkAfter(const std::string& dir, const std::vector<std::string>* cursor, std::size_t depth,
                       std::size_t limit, std::vector<Record>& out) {
  auto listed = fs::ReadDirNames(dir);
  if (!listed) {
    if (goneMeanwhile(listed.error())) return {};
    return Fail(listed.error());
  }
  const std::vector<std::string>& names = *listed;
  const bool bounded = cursor != nullptr && depth < cursor->size();
  auto from = names.begin();
  // Needs names sorted as std::string compares them. With the cursor {"ab", "cd", "abcd-1.json"},
  // names before "ab" are skipped, "ab" itself is entered with the cursor, and later folders are
  // walked whole. If "ab" has been removed, the search lands on the next name and nothing is on
  // the cursor.
  if (bounded) from = std::lower_bound(names.begin(), names.end(), (*cursor)[depth]);
  // out is shared by the whole recursion, so the limit holds across folders. Tombstones add
  // nothing to out and do not use it up.
  for (auto it = from; it != names.end() && out.size() < limit; ++it) {
    const std::string& name = *it;
    const bool onCursor = bounded && name == (*cursor)[depth];
    std::string path = dir + "/" + name;
    struct stat st {};
    bool gone = false;
    RETURN_IF_ERROR_RAW(lstatListed(path, st, gone));
    if (gone) continue;
    if (S_ISDIR(st.st_mode)) {
      RETURN_IF_ERROR_RAW(walkAfter(path, onCursor ? cursor : nullptr, depth + 1, limit, out));
      continue;
    }
    // A folder on the cursor is entered, but the file on it is the record the page starts after,
    // so it is left out.
    if (onCursor || !hasSuffix(name, ".json")) continue;
    RETURN_IF_ERROR_RAW(readListed(path, name, out));
  }
  return {};
}

}  // namespace

Result<std::vector<Record>> Storage::ListRecordsAfter(std::string_view ns, std::string_view collection,
                                                      std::string_view after, std::size_t limit) const {
  std::vector<Record> out;
  if (!IsSafeSegment(ns) || !IsSafeSegment(collection) || limit == 0) return out;
  std::string dir = basePath_ + "/" + std::string(ns) + "/" + std::string(collection);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return out;
    return Fail(Error::FromErrno(errno, "stat", dir));
  }
  std::vector<std::string> cursor;
  if (!after.empty()) {
    auto [s1, s2] = ShardSegments(after);
    // The cursor is compared with listed names and not joined into a path, so after needs no
    // IsSafeID check, and its record need not exist any more.
    cursor = {s1, s2, std::string(after) + ".json"};
  }
  RETURN_IF_ERROR_RAW(walkAfter(dir, after.empty() ? nullptr : &cursor, 0, limit, out));
  return out;
}

// An unsafe name or a missing collection gives an empty list, not an error. partial is written
// only when the walk fails; after a success or a failed stat it is left alone.
Result<std::vector<Record>> Storage::ListRecords(std::string_view ns, std::string_view collection,
                                                 std::vector<Record>* partial) const {
  std::vector<Record> out;
  if (!IsSafeSegment(ns) || !IsSafeSegment(collection)) return out;
  std::string dir = basePath_ + "/" + std::string(ns) + "/" + std::string(collection);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return out;
    return Fail(Error::FromErrno(errno, "stat", dir));
  }
  auto r = walk(dir, out);
  if (!r) {
    if (partial) *partial = std::move(out);
    return Fail(r.error());
  }
  return out;
}

// Workers take indexes from next and write just to parts[i] and errors[i] of the index they took,
// so the vectors need no lock. They are read straight after RunShared, which therefore has to
// return after the last run has ended.
Result<std::vector<Record>> Storage::ListRecordsParallel(std::string_view ns, std::string_view collection,
                                                         int threads) const {
  std::vector<Record> out;
  if (!IsSafeSegment(ns) || !IsSafeSegment(collection)) return out;
  std::string dir = basePath_ + "/" + std::string(ns) + "/" + std::string(collection);
  auto names = fs::ReadDirNames(dir);
  if (!names) {
    if (names.error().Is(Kind::NotExist)) return out;
    return Fail(names.error());
  }
  // Each top-level entry is walked on its own; the parts are joined in order.
  const std::size_t n = names->size();
  std::vector<std::vector<Record>> parts(n);
  std::vector<std::optional<Error>> errors(n);
  std::atomic<std::size_t> next{0};
  auto run = [&] {
    // Each index is handed out once. With n = 3 and two workers, 0, 1 and 2 are worked on, and the
    // values 3 and 4 end the loops. A failure does not stop the other entries.
    for (std::size_t i; (i = next.fetch_add(1)) < n;) {
      const std::string& name = (*names)[i];
      std::string path = dir + "/" + name;
      struct stat st {};
      bool gone = false;
      Result<void> r = lstatListed(path, st, gone);
      if (r && !gone && S_ISDIR(st.st_mode)) {
        r = walk(path, parts[i]);
      } else if (r && !gone && hasSuffix(name, ".json")) {
        r = readListed(path, name, parts[i]);
      }
      if (!r) errors[i] = r.error();
    }
  };
  // A count of 4 asks for 3 threads besides the caller. Zero or less counts as 1, which keeps the
  // subtraction from going negative before the cast to size_t.
  platform::cpu::RunShared(static_cast<std::size_t>(std::max(threads, 1) - 1), run);
  std::size_t total = 0;
  // Going through errors in index order reports the failing entry that comes first by name,
  // whichever thread failed first.
  for (std::size_t i = 0; i < n; ++i) {
    if (errors[i]) return Fail(*errors[i]);
    total += parts[i].size();
  }
  out.reserve(total);
  for (auto& part : parts) std::move(part.begin(), part.end(), std::back_inserter(out));
  return out;
}

// A record that does not exist fails at the unlink, and the observers hear nothing. readCache_
// needs no clearing, since ReadRecord stats the file before it looks there.
Result<void> Storage::DeleteRecord(std::string_view ns, std::string_view collection,
                                   std::string_view id) const {
  RETURN_IF_ERROR_RAW(checkNames(ns, collection));
  if (!IsSafeID(id)) return Fail(unsafeName("record id", id));
  auto [s1, s2] = ShardSegments(id);
  std::string coll = basePath_ + "/" + std::string(ns) + "/" + std::string(collection);
  std::string shard1 = coll + "/" + s1;
  std::string shard2 = shard1 + "/" + s2;
  std::string path = shard2 + "/" + std::string(id) + ".json";
  fs::UniqueFd removed = fs::HoldForCloseLater(path);
  if (::unlink(path.c_str()) != 0) return Fail(Error::FromErrno(errno, "remove", path));
  fs::CloseLater(std::move(removed));
  // The removal is flushed before the caller logs it: in its folder, or, when a removal beside
  // it has just taken that folder, in the nearest one left. The empty shard folders may come
  // back after a power loss, which is harmless.
  for (const std::string* dir : {&shard2, &shard1, &coll}) {
    auto flushed = fs::SyncDir(*dir);
    if (flushed) break;
    // NotExist moves on from shard2 to shard1 and then to the collection folder. Any other error,
    // or a missing collection folder, ends the removal with a failure.
    if (!flushed.error().Is(Kind::NotExist) || dir == &coll) return Fail(flushed.error().Wrap("flush removal"));
  }
  ::rmdir(shard2.c_str());
  ::rmdir(shard1.c_str());
  // The rmdir results above are ignored because rmdir refuses a folder that still has entries:
  // with a sibling record left, the shard folders just stay.
  for (Observer* o : observers_) o->RecordRemoved(ns, collection, id);
  return {};
}

// A collection counts as long as its folder exists, even with no records left, since DeleteRecord
// removes shard folders but not the collection's.
Result<std::vector<std::string>> Storage::ListCollections(std::string_view ns) const {
  std::vector<std::string> out;
  if (!IsSafeSegment(ns)) return out;
  std::string dir = basePath_ + "/" + std::string(ns);
  auto names = fs::ReadDirNames(dir);
  if (!names) {
    if (names.error().Is(Kind::NotExist)) return out;
    return Fail(names.error());
  }
  for (const std::string& n : *names) {
    if (fs::IsDir(dir + "/" + n)) out.push_back(n);
  }
  return out;
}

// An empty name would address the base folder itself, so it is refused before a path is built,
// with a message of its own.
Result<void> Storage::RemoveNamespace(std::string_view ns) const {
  if (ns.empty()) return Fail(Error::New(std::string(kErrNamespaceRequired)));
  if (!IsSafeSegment(ns)) return Fail(unsafeName("namespace", ns));
  auto removed = fs::RemoveAll(basePath_ + "/" + std::string(ns));
  // Told even after a partial failure: whatever is left is read again from disk.
  for (Observer* o : observers_) o->NamespaceRemoved(ns);
  return removed;
}

}  // namespace palimor::storage
