#pragma once

// Bookkeeping that lets the next start finish or undo an install, update or
// uninstall that the process did not live to complete. An operation keeps a
// journal in the apps folder that names every tree it stages and every
// rename it makes, each written and flushed before the step takes effect,
// and whether it reached its commit (the registry entry). Its new trees
// also carry a marker with the operation's id, so that a start deletes only
// trees the operation made. Nodes before the journal left markers alone;
// those are still settled from the markers.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/registry.h"
#include "platform/error/error.h"

namespace palimor::apps {

// Never a namespace (those cannot start with a dot), so folders with these
// names are the installer's own.
inline constexpr std::string_view kStagingPrefix = ".staging-";
// A fetched release is unpacked in the apps folder under this staging name
// (a dot no namespace has keeps it apart from theirs): on the file system of
// its final place, and swept with the other staging folders at start-up.
inline constexpr std::string_view kFetchPrefix = ".staging-fetch.";
inline constexpr std::string_view kPendingMarker = ".pending-operation";

struct pendingOp {
  std::string op;            // "install", "update" or "uninstall"
  std::string ns;
  std::string id;            // ties the markers of one operation together
  std::string app;           // name of the app folder within its parent
  std::string appBackup;     // name beside it of the old or removed tree; may be empty
  std::string schemaBackup;  // name in the schemas folder of the old or removed one; may be empty
  std::string entry;         // comparableEntry of the entry the operation writes
};

// "<prefix><operation id>.json" in the apps folder.
inline constexpr std::string_view kJournalPrefix = ".swap-";

struct swapStep {
  enum class Kind {
    Stage,  // a tree is built at to
    Place,  // a staged tree moves from from to its live name to
    Aside,  // a live tree moves from from out of the way, to to
  };
  Kind kind = Kind::Stage;
  bool schemaSide = false;  // in the schemas folder; else in dir
  std::string dir;          // the folder that holds both names (app side)
  std::string from;         // empty for Stage
  std::string to;
};

struct swapJournal {
  std::string op;  // as pendingOp
  std::string ns;
  std::string id;
  std::string app;     // name of the app folder within its parent
  std::string entry;   // comparableEntry of the entry written at the commit
  bool commit = false;  // every rename was made; the registry write follows
  std::vector<swapStep> steps;
};

std::string journalName(const std::string& id);
Result<void> writeJournal(const std::string& appsDir, const swapJournal& j);
// nullopt when the file is missing or not a journal this node writes.
std::optional<swapJournal> readJournal(const std::string& path);
Result<void> removeJournal(const std::string& appsDir, const std::string& id);

// A fresh staging folder name for ns.
std::string stagingName(const std::string& ns);
// The entry without the fields that other writers may change meanwhile
// (token, default mark), for telling whether an update's entry was saved.
std::string comparableEntry(const Metadata& m);

Result<void> writePendingMarker(const std::string& dir, const pendingOp& op);
// nullopt when dir has no marker or one that is not well formed.
std::optional<pendingOp> readPendingMarker(const std::string& dir);
void clearPendingMarker(const std::string& dir);

// "name.bak-<digits>" as the backup of name.
bool isBackupOf(std::string_view candidate, std::string_view name);
std::string parentDir(const std::string& path);
std::string baseName(const std::string& path);

}  // namespace palimor::apps
