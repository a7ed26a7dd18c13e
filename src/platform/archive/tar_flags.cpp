#include "platform/archive/tar_flags.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>
#include <string_view>

namespace palimor::platform::archive {

namespace {

constexpr std::size_t kBlock = 512;
// libarchive's limits: bodies of extended headers and headers per entry.
constexpr std::int64_t kMaxSpecialBody = 1 << 20;
constexpr int kMaxHeadersPerEntry = 32;

constexpr unsigned char kFlagHeaderCrc = 2, kFlagExtra = 4, kFlagName = 8, kFlagComment = 16;

// Numbers as libarchive's tar reader parses them: base 256 when the high bit
// of the first byte is set, else optional blanks, an optional minus sign and
// digits up to the first non-digit, saturating on overflow.
std::int64_t parseBase(const char* p, std::size_t n, int base) {
  while (n != 0 && (*p == ' ' || *p == '\t')) {
    ++p;
    --n;
  }
  bool negative = false;
  if (n != 0 && *p == '-') {
    negative = true;
    ++p;
    --n;
  }
  std::int64_t v = 0;
  for (; n != 0 && *p >= '0' && *p < '0' + base; ++p, --n) {
    const int digit = *p - '0';
    if (v > (std::numeric_limits<std::int64_t>::max() - digit) / base) {
      return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    }
    v = v * base + digit;
  }
  return negative ? -v : v;
}

std::int64_t parseBase256(const char* field, std::size_t n) {
  const auto* p = reinterpret_cast<const unsigned char*>(field);
  unsigned char c = p[0];
  unsigned char neg = 0;
  std::uint64_t v = 0;
  if ((c & 0x40) != 0) {
    neg = 0xff;
    c |= 0x80;
    v = ~std::uint64_t{0};
  } else {
    c &= 0x7f;
  }
  const std::int64_t overflow =
      neg != 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  while (n > sizeof(std::int64_t)) {
    --n;
    if (c != neg) return overflow;
    c = *++p;
  }
  if (((c ^ neg) & 0x80) != 0) return overflow;
  while (--n > 0) {
    v = (v << 8) | c;
    c = *++p;
  }
  v = (v << 8) | c;
  return static_cast<std::int64_t>(v);
}

std::int64_t tarNumber(const char* field, std::size_t n) {
  if ((static_cast<unsigned char>(field[0]) & 0x80) != 0) return parseBase256(field, n);
  return parseBase(field, n, 8);
}

// Bytes a body of n takes in the stream, or -1 when it cannot be skipped.
std::int64_t padded(std::int64_t n) {
  if (n < 0 || n > std::numeric_limits<std::int64_t>::max() - 511) return -1;
  return (n + 511) & ~std::int64_t{511};
}

// The "size" a pax header body sets, read record by record as libarchive
// does: the text ends at the first NUL, and a malformed record ends the
// parse, keeping what came before it.
std::optional<std::int64_t> paxSize(std::string_view body) {
  body = body.substr(0, std::min(body.size(), body.find('\0')));
  std::optional<std::int64_t> size;
  while (!body.empty()) {
    std::size_t len = 0;
    std::size_t i = 0;
    bool space = false;
    for (; i < body.size(); ++i) {
      if (body[i] == ' ') {
        space = true;
        ++i;
        break;
      }
      if (body[i] < '0' || body[i] > '9') return size;
      len = len * 10 + static_cast<std::size_t>(body[i] - '0');
      if (len > 999999) return size;
    }
    if (len > body.size() || len < 1 || body[len - 1] != '\n') return size;
    if (!space) return size;
    const std::string_view record = body.substr(i, len - 1 - i);
    if (!record.empty() && record[0] == '=') return size;
    const std::size_t eq = record.find('=');
    if (eq == std::string_view::npos) return size;
    if (record.substr(0, eq) == "size") {
      const std::string_view value = record.substr(eq + 1);
      size = parseBase(value.data(), value.size(), 10);
    }
    body.remove_prefix(len);
  }
  return size;
}

}  // namespace

struct TypeFlagScanner::Zlib {
  z_stream s{};
  bool live = false;
  std::array<unsigned char, 64 * 1024> out{};
  ~Zlib() {
    if (live) inflateEnd(&s);
  }
};

TypeFlagScanner::TypeFlagScanner() : z_(std::make_unique<Zlib>()) {}
TypeFlagScanner::~TypeFlagScanner() = default;

std::optional<char> TypeFlagScanner::FlagAt(std::int64_t pos) {
  while (!flags_.empty() && flags_.front().first < pos) flags_.pop_front();
  if (flags_.empty() || flags_.front().first != pos) return std::nullopt;
  const char flag = flags_.front().second;
  flags_.pop_front();
  return flag;
}

void TypeFlagScanner::Feed(const char* data, std::size_t n) {
  while (n > 0 && gz_ != Gz::Done && tar_ != Tar::Done) {
    const auto byte = static_cast<unsigned char>(*data);
    switch (gz_) {
      case Gz::Fixed:
        fixed_[fixedHave_++] = byte;
        ++data;
        --n;
        if (fixedHave_ < fixed_.size()) break;
        fixedHave_ = 0;
        // Only deflate, and no reserved flag bits: anything else after a
        // member is not another member, and libarchive stops reading there.
        if (fixed_[0] != 0x1f || fixed_[1] != 0x8b || fixed_[2] != 8 || (fixed_[3] & 0xe0) != 0) {
          gz_ = Gz::Done;
          break;
        }
        gzFlags_ = fixed_[3];
        gz_ = Gz::ExtraLen;
        if ((gzFlags_ & kFlagExtra) == 0) afterGzipHeaderField();
        break;
      case Gz::ExtraLen:
        fixed_[fixedHave_++] = byte;
        ++data;
        --n;
        if (fixedHave_ < 2) break;
        gzNeed_ = static_cast<std::size_t>(fixed_[0]) | (static_cast<std::size_t>(fixed_[1]) << 8);
        fixedHave_ = 0;
        gz_ = Gz::Extra;
        if (gzNeed_ == 0) afterGzipHeaderField();
        break;
      case Gz::Extra:
      case Gz::HeaderCrc:
      case Gz::Trailer: {
        const std::size_t take = std::min(n, gzNeed_);
        data += take;
        n -= take;
        gzNeed_ -= take;
        if (gzNeed_ == 0) afterGzipHeaderField();
        break;
      }
      case Gz::Name:
      case Gz::Comment:
        ++data;
        --n;
        if (byte == 0) afterGzipHeaderField();
        break;
      case Gz::Body:
        inflateSome(data, n);
        break;
      case Gz::Done:
        return;
    }
  }
}

// Moves past the header field just finished to the next one the flags ask
// for; after the header comes the deflate body, after the trailer the next
// member's header.
void TypeFlagScanner::afterGzipHeaderField() {
  switch (gz_) {
    case Gz::ExtraLen:
    case Gz::Extra:
      if ((gzFlags_ & kFlagName) != 0) {
        gz_ = Gz::Name;
        return;
      }
      [[fallthrough]];
    case Gz::Name:
      if ((gzFlags_ & kFlagComment) != 0) {
        gz_ = Gz::Comment;
        return;
      }
      [[fallthrough]];
    case Gz::Comment:
      if ((gzFlags_ & kFlagHeaderCrc) != 0) {
        gz_ = Gz::HeaderCrc;
        gzNeed_ = 2;
        return;
      }
      [[fallthrough]];
    case Gz::HeaderCrc: {
      // Raw deflate with the header already read, as libarchive does: the
      // trailer's CRC and length are not checked.
      const int rc = z_->live ? inflateReset(&z_->s) : inflateInit2(&z_->s, -15);
      if (rc != Z_OK) {
        gz_ = Gz::Done;
        return;
      }
      z_->live = true;
      gz_ = Gz::Body;
      return;
    }
    case Gz::Trailer:
      gz_ = Gz::Fixed;
      fixedHave_ = 0;
      return;
    default:
      return;
  }
}

void TypeFlagScanner::inflateSome(const char*& data, std::size_t& n) {
  z_stream& s = z_->s;
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  s.avail_in = static_cast<uInt>(std::min<std::size_t>(n, UINT_MAX));
  const uInt given = s.avail_in;
  int rc = Z_OK;
  do {
    s.next_out = z_->out.data();
    s.avail_out = static_cast<uInt>(z_->out.size());
    rc = inflate(&s, Z_NO_FLUSH);
    tarFeed(reinterpret_cast<const char*>(z_->out.data()), z_->out.size() - s.avail_out);
    if (rc != Z_OK || tar_ == Tar::Done) break;
  } while (s.avail_in > 0 || s.avail_out == 0);
  const std::size_t used = given - s.avail_in;
  data += used;
  n -= used;
  if (rc == Z_STREAM_END) {
    gz_ = Gz::Trailer;
    gzNeed_ = 8;
  } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
    gz_ = Gz::Done;  // libarchive fails here too
  }
}

void TypeFlagScanner::tarFeed(const char* data, std::size_t n) {
  while (n > 0 && tar_ != Tar::Done) {
    switch (tar_) {
      case Tar::Block:
      case Tar::SparseBlock: {
        const std::size_t take = std::min(n, kBlock - blockHave_);
        std::memcpy(block_.data() + blockHave_, data, take);
        blockHave_ += take;
        data += take;
        n -= take;
        pos_ += static_cast<std::int64_t>(take);
        if (blockHave_ < kBlock) break;
        blockHave_ = 0;
        if (tar_ == Tar::Block) {
          onBlock();
        } else if (block_[504] == 0) {
          skip(after_);  // the last block of the old GNU sparse map
        }
        break;
      }
      case Tar::PaxBody: {
        const std::size_t take = std::min(n, paxNeed_);
        paxBody_.append(data, take);
        paxNeed_ -= take;
        data += take;
        n -= take;
        pos_ += static_cast<std::int64_t>(take);
        if (paxNeed_ == 0) {
          // A later pax header replaces an earlier one of the same entry.
          paxSize_ = paxSize(paxBody_);
          skip(paxPad_);
        }
        break;
      }
      case Tar::Skip: {
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(n), skip_));
        data += take;
        n -= take;
        pos_ += static_cast<std::int64_t>(take);
        skip_ -= static_cast<std::int64_t>(take);
        if (skip_ == 0) tar_ = Tar::Block;
        break;
      }
      case Tar::Done:
        return;
    }
  }
}

void TypeFlagScanner::skip(std::int64_t n) {
  if (n < 0) {
    tar_ = Tar::Done;
    return;
  }
  skip_ = n;
  tar_ = n == 0 ? Tar::Block : Tar::Skip;
}

void TypeFlagScanner::onBlock() {
  const char* h = block_.data();
  // A block of zeros ends the archive, also in the middle of an entry's
  // headers (libarchive fails then).
  if (std::all_of(block_.begin(), block_.end(), [](char c) { return c == 0; })) {
    tar_ = Tar::Done;
    return;
  }
  if (!inGroup_) {
    inGroup_ = true;
    groupStart_ = pos_ - static_cast<std::int64_t>(kBlock);
    depth_ = 0;
    paxSize_.reset();
  }
  if (++depth_ > kMaxHeadersPerEntry) {
    tar_ = Tar::Done;
    return;
  }
  const char flag = h[156];
  switch (flag) {
    case 'x':
    case 'X':
    case 'g':
    case 'A':
    case 'L':
    case 'K': {
      // Headers libarchive folds into the entry that follows them.
      if (flag != 'L' && flag != 'K') paxFormat_ = true;
      const std::int64_t size = tarNumber(h + 124, 12);
      if (size < 0 || size > kMaxSpecialBody) {
        tar_ = Tar::Done;
        return;
      }
      if (flag == 'x' || flag == 'X') {
        paxBody_.clear();
        paxNeed_ = static_cast<std::size_t>(size);
        paxPad_ = padded(size) - size;
        tar_ = paxNeed_ == 0 ? Tar::Block : Tar::PaxBody;
        if (paxNeed_ == 0) paxSize_ = std::nullopt;
      } else {
        skip(padded(size));
      }
      return;
    }
    case 'V':
      // A GNU volume label: libarchive reads the next header right after
      // it, whatever its size says.
      return;
    default:
      onRealHeader(flag);
  }
}

void TypeFlagScanner::onRealHeader(char flag) {
  const char* h = block_.data();
  flags_.emplace_back(groupStart_, flag);
  inGroup_ = false;

  const bool gnu = std::memcmp(h + 257, "ustar  \0", 8) == 0;
  const bool ustar = !gnu && std::memcmp(h + 257, "ustar", 5) == 0;
  if (!ustar) paxFormat_ = false;

  std::int64_t size = std::max<std::int64_t>(tarNumber(h + 124, 12), 0);
  switch (flag) {
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
      size = 0;
      break;
    case '1': {
      // Hard links: GNU and pre-POSIX archives never store a body; a ustar
      // one outside pax has a body only when its own header does not pass
      // libarchive's format test (exact magic and version, sane mode).
      if (size == 0 || paxFormat_) break;
      const auto mode0 = static_cast<unsigned char>(h[100]);
      const bool modeOK = mode0 == 0 || mode0 == 255 || mode0 == ' ' || (mode0 >= '0' && mode0 <= '7');
      const bool posix = std::memcmp(h + 257, "ustar\0", 6) == 0 && std::memcmp(h + 263, "00", 2) == 0;
      if (!ustar || (posix && modeOK)) size = 0;
      break;
    }
    default:
      break;
  }
  if (paxSize_) size = *paxSize_;
  const std::int64_t data = padded(size);
  // Old GNU sparse files continue their map in extra blocks before the data.
  if (gnu && h[386] != 0 && h[482] != 0) {
    if (data < 0) {
      tar_ = Tar::Done;
      return;
    }
    after_ = data;
    tar_ = Tar::SparseBlock;
    return;
  }
  skip(data);
}

}  // namespace palimor::platform::archive
