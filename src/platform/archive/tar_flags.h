#pragma once

// libarchive turns tar type flags it does not know, and some it does ('7',
// 'S', 'D', ...), into plain files or folders and never tells what the raw
// flag was. TypeFlagScanner is handed the same compressed bytes as libarchive,
// inflates them on its own and walks the tar headers the way libarchive's tar
// reader does, remembering each entry's raw type flag under the offset of the
// entry's first header (extended headers included) in the tar stream: the
// offset archive_read_header_position reports for that entry.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace palimor::platform::archive {

class TypeFlagScanner {
 public:
  TypeFlagScanner();
  ~TypeFlagScanner();
  TypeFlagScanner(const TypeFlagScanner&) = delete;
  TypeFlagScanner& operator=(const TypeFlagScanner&) = delete;

  // The next piece of the gzip stream, in the order libarchive gets it.
  void Feed(const char* data, std::size_t n);
  // The raw type flag of the entry whose headers begin at offset pos of the
  // tar stream, or nullopt when no entry was seen to begin there (the scan
  // stopped early, or it took the stream apart differently). Offsets are
  // asked in increasing order; anything before pos is forgotten.
  std::optional<char> FlagAt(std::int64_t pos);

 private:
  // gzip members, one after another, as libarchive's gzip filter reads them.
  enum class Gz : std::uint8_t { Fixed, ExtraLen, Extra, Name, Comment, HeaderCrc, Body, Trailer, Done };
  // The tar stream.
  enum class Tar : std::uint8_t { Block, PaxBody, Skip, SparseBlock, Done };

  void inflateSome(const char*& data, std::size_t& n);
  void afterGzipHeaderField();
  void tarFeed(const char* data, std::size_t n);
  void onBlock();
  void onRealHeader(char flag);
  void skip(std::int64_t n);

  struct Zlib;
  std::unique_ptr<Zlib> z_;
  Gz gz_ = Gz::Fixed;
  std::array<unsigned char, 10> fixed_{};
  std::size_t fixedHave_ = 0;
  unsigned char gzFlags_ = 0;
  std::size_t gzNeed_ = 0;  // bytes still wanted by the current header field or trailer

  Tar tar_ = Tar::Block;
  std::int64_t pos_ = 0;  // tar offset of the next inflated byte
  std::array<char, 512> block_{};
  std::size_t blockHave_ = 0;
  std::int64_t skip_ = 0;   // bytes left to pass over in Skip
  std::int64_t after_ = 0;  // data to pass over once the sparse blocks end
  std::string paxBody_;
  std::size_t paxNeed_ = 0;
  std::int64_t paxPad_ = 0;
  // The header group being read: its first header's offset, how many
  // headers so far, and the size the last pax header set.
  bool inGroup_ = false;
  std::int64_t groupStart_ = 0;
  int depth_ = 0;
  std::optional<std::int64_t> paxSize_;
  // libarchive's archive-wide format, which decides whether a hard link's
  // size counts: pax once a pax or ACL header was seen, until a GNU or
  // pre-POSIX header comes.
  bool paxFormat_ = false;
  std::deque<std::pair<std::int64_t, char>> flags_;
};

}  // namespace palimor::platform::archive
