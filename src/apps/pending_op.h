#pragma once

// Bookkeeping that lets the next start finish or undo an install, update or
// uninstall that the process did not live to complete. An operation builds
// its new trees under staging names, writes the same marker into each of
// them, moves them into place, writes the registry entry (the commit) and
// only then removes the markers.

#include <optional>
#include <string>
#include <string_view>

#include "apps/registry.h"
#include "platform/error/error.h"

namespace palimor::apps {

// Never a namespace (those cannot start with a dot), so folders with these
// names are the installer's own.
inline constexpr std::string_view kStagingPrefix = ".staging-";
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
