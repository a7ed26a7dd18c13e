#pragma once

// Online backup: a gzip-compressed tar of a consistent copy of the home,
// taken while writes go on. Records are copied as they stand, then the
// changes logged meanwhile are copied again (a later tar entry replaces an
// earlier one on unpacking); only the last catch-up, the small state files
// and the lengths of the event logs are taken with writes held out.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "syncstate/write_gate.h"

namespace palimor::backup {

// Written at the top of the archive in place of the node's identity file.
inline constexpr std::string_view kManifestName = "palimor-backup.json";
// A folder of the home that backups spool into; never part of one.
inline constexpr std::string_view kSpoolDir = ".backup-spool";

// The backup could not find a quiet moment (writers stayed inside the gate)
// or the home was replaced under it (a join, an app installed) every time.
inline const Error ErrBusy = Error::New("home too busy for a consistent copy, try again", Kind::Timeout);

struct Options {
  std::string home;
  syncstate::WriteGate* gate = nullptr;
  std::string nodeID;   // recorded in the manifest
  std::string version;  // of the server, recorded in the manifest
  // How long one try to hold writes out may wait for the writers inside,
  // and how many tries there are before ErrBusy.
  std::chrono::milliseconds closeTimeout{50};
  int closeTries = 100;
  // Whole attempts when the home changes shape during one.
  int attempts = 3;
};

struct Stats {
  std::uint64_t files = 0;
  // Writes were held out this long (the last attempt's pause).
  std::chrono::microseconds pause{0};
  int attempts = 0;
};

// Writes the archive to fd, a regular file open for writing (it is
// truncated when an attempt starts over). Entry names are relative to the
// home ("data/users.json"). The node's identity file is left out, so a
// restored copy takes a fresh node id; the manifest records the old one.
Result<Stats> Write(const Options& opts, int fd);

}  // namespace palimor::backup
