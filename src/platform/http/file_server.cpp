/*
 * Answers requests for files and folders under a root directory. ServeFile turns the path into a
 * file name, redirects to one preferred URL form, opens the target, and hands files to
 * serveContent and folders without an index to dirList. serveContent settles the conditional
 * headers first, then the content type, then the byte ranges, and sends the bytes as a buffered
 * body or as a FileBody that carries the descriptor. Small files pass through a process-wide
 * cache, looked up by path and a fresh stat.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs/stat_cache.h"
#include "platform/http/internal.h"
#include "platform/text/text.h"
#include "platform/http/response.h"
#include "platform/random/random.h"
#include "platform/timefmt/timefmt.h"

namespace palimor::platform::http {

namespace {

using detail::FileBody;

// ServeFile applies the same bound before a cache lookup, so a hit fits the buffered branch of
// serveContent. That matters because a hit brings no descriptor to stream from.
constexpr std::int64_t kInlineFileLimit = 64 * 1024;

struct MimeEntry {
  std::string_view ext;
  std::string_view type;
};

// Extensions are kept in lower case with their dot. typeByExtension lowers the name's extension
// for its second lookup, so an entry with capitals would match only names spelled exactly that
// way.
constexpr MimeEntry kMime[] = {
    {".ai", "application/postscript"},
    {".apk", "application/vnd.android.package-archive"},
    {".apng", "image/apng"},
    {".avif", "image/avif"},
    {".bin", "application/octet-stream"},
    {".bmp", "image/bmp"},
    {".com", "application/octet-stream"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".doc", "application/msword"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".ehtml", "text/html; charset=utf-8"},
    {".eml", "message/rfc822"},
    {".eps", "application/postscript"},
    {".exe", "application/octet-stream"},
    {".flac", "audio/flac"},
    {".gif", "image/gif"},
    {".gz", "application/gzip"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".ics", "text/calendar; charset=utf-8"},
    {".jfif", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".m4a", "audio/mp4"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".oga", "audio/ogg"},
    {".ogg", "audio/ogg"},
    {".ogv", "video/ogg"},
    {".opus", "audio/ogg"},
    {".pdf", "application/pdf"},
    {".pjp", "image/jpeg"},
    {".pjpeg", "image/jpeg"},
    {".png", "image/png"},
    {".ppt", "application/vnd.ms-powerpoint"},
    {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {".ps", "application/postscript"},
    {".rdf", "application/rdf+xml"},
    {".rtf", "application/rtf"},
    {".shtml", "text/html; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".text", "text/plain; charset=utf-8"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".txt", "text/plain; charset=utf-8"},
    {".vtt", "text/vtt; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".wav", "audio/wav"},
    {".weba", "audio/webm"},
    {".webm", "video/webm"},
    {".webp", "image/webp"},
    {".xbl", "text/xml; charset=utf-8"},
    {".xbm", "image/x-xbitmap"},
    {".xht", "application/xhtml+xml"},
    {".xhtml", "application/xhtml+xml"},
    {".xls", "application/vnd.ms-excel"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".xml", "text/xml; charset=utf-8"},
    {".xsl", "text/xml; charset=utf-8"},
    {".zip", "application/zip"},
};

std::string_view mimeLookup(std::string_view ext) {
  for (const auto& e : kMime) {
    if (e.ext == ext) return e.type;
  }
  return {};
}

// Only the last path element counts: "a.d/readme" has no extension, and "x.tar.gz" is looked up as
// ".gz". An empty result tells serveContent to sniff the bytes instead.
std::string_view typeByExtension(std::string_view name) {
  std::size_t slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  std::size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string_view ext = base.substr(dot);
  // Tried as spelled first, which spares the lowered copy for lower-case names; ".PNG" is found on
  // the second try.
  if (auto t = mimeLookup(ext); !t.empty()) return t;
  return mimeLookup(text::ToLowerASCII(ext));
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Error replies drop what described the content they replace.
void serveError(ResponseWriter& w, int status, std::string_view text) {
  // Some of these may already be set for the file, such as Last-Modified from serveContent, and
  // would make the error text look like a version of that file.
  auto& h = w.Header();
  h.Del("Cache-Control");
  h.Del("Content-Encoding");
  h.Del("ETag");
  h.Del("Last-Modified");
  WriteTextError(w, status, text);
}

void serveOpenError(ResponseWriter& w, int err) {
  // ENOTDIR comes up when a path runs through a regular file, as in "/a.txt/b", so it counts as
  // not found too.
  if (err == ENOENT || err == ENOTDIR) {
    serveError(w, 404, "404 page not found");
  } else if (err == EACCES || err == EPERM) {
    serveError(w, 403, "403 Forbidden");
  } else {
    serveError(w, 500, "500 Internal Server Error");
  }
}

void localRedirect(ResponseWriter& w, const Request& r, std::string location) {
  // The query is carried over: "docs/" with the query "x=1" becomes "docs/?x=1".
  if (!r.RawQuery().empty()) location += "?" + r.RawQuery();
  w.Header().Set("Location", location);
  w.WriteHeader(301);
}

// Trailing slashes are ignored: "/a/b/" gives "b", "/" and "//" give "/", and an empty path gives
// ".".
std::string lastElement(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  std::size_t slash = p.rfind('/');
  std::string_view base = slash == std::string_view::npos ? p : p.substr(slash + 1);
  return base.empty() ? std::string(".") : std::string(base);
}

using timefmt::TimePoint;

struct ModTime {
  bool known = false;
  std::int64_t sec = 0;
  TimePoint tp;
};

// Only whole seconds are kept, because HTTP dates carry no fraction; with the nanoseconds a file
// would seem newer than the Last-Modified sent for it. A time of exactly zero counts as unknown,
// which turns off Last-Modified and the date conditions.
ModTime modTimeOf(const struct stat& st) {
  ModTime m;
  m.sec = st.st_mtim.tv_sec;
  m.known = !(st.st_mtim.tv_sec == 0 && st.st_mtim.tv_nsec == 0);
  m.tp = TimePoint(std::chrono::seconds(m.sec));
  return m;
}

std::optional<std::int64_t> parseDate(std::string_view v) {
  auto t = timefmt::ParseHTTPDate(v);
  if (!t) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count();
}

// A 304 has no body, so the headers describing one go. Last-Modified stays unless an entity tag is
// there to identify the version.
void writeNotModified(ResponseWriter& w) {
  auto& h = w.Header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  if (h.Has("Etag")) h.Del("Last-Modified");
  w.WriteHeader(304);
}

// None means the condition was absent or could not be judged, and the request then goes on as if
// it had not been sent.
enum class Cond { None, True, False };

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// An entity tag at the start of s and the text after it; empty when invalid.
std::pair<std::string_view, std::string_view> scanETag(std::string_view s) {
  // For W/"a", "b" the first part is W/"a" with its prefix and quotes, and the rest begins at the
  // comma. An empty tag "" is valid and still returns its two quotes, so an empty first part
  // always means failure.
  s = trimLeft(s);
  std::size_t start = 0;
  if (s.starts_with("W/")) start = 2;
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (std::size_t i = start + 1; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Spaces, control characters and DEL are not allowed inside a tag; bytes from 0x80 up are.
    if (c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80) continue;
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    return {};
  }
  return {};
}

// Our replies carry no entity tag, so only "*" can match.
Cond scanStar(std::string_view list) {
  // Walks the list tag by tag: in "a", * the tag is skipped, then the comma, and the star gives
  // True. A malformed tag ends the walk with False, even if a star follows.
  while (true) {
    list = trimLeft(list);
    if (list.empty()) break;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') return Cond::True;
    auto [etag, rest] = scanETag(list);
    if (etag.empty()) break;
    list = rest;
  }
  return Cond::False;
}

bool getOrHead(const Request& r) { return r.Method() == "GET" || r.Method() == "HEAD"; }

Cond checkIfModifiedSince(const Request& r, const ModTime& mt) {
  if (!getOrHead(r)) return Cond::None;
  std::string_view ims = r.Header().Get("If-Modified-Since");
  if (ims.empty() || !mt.known) return Cond::None;
  auto t = parseDate(ims);
  if (!t) return Cond::None;
  // False means not modified, and callers answer 304. Equal seconds count as unmodified, which is
  // what a client gets when it sends our Last-Modified back.
  return mt.sec <= *t ? Cond::False : Cond::True;
}

// Returns true when the reply is complete; range is the Range header to honour.
bool checkPreconditions(ResponseWriter& w, const Request& r, const ModTime& mt, std::string& range) {
  // The order matters: If-Match hides If-Unmodified-Since, and a failure of either gives 412
  // before the cache conditions are looked at.
  Cond ch = Cond::None;
  std::string_view im = r.Header().Get("If-Match");
  if (!im.empty()) {
    ch = scanStar(im);
  } else {
    std::string_view ius = r.Header().Get("If-Unmodified-Since");
    if (!ius.empty() && mt.known) {
      if (auto t = parseDate(ius)) ch = mt.sec <= *t ? Cond::True : Cond::False;
    }
  }
  if (ch == Cond::False) {
    w.WriteHeader(412);
    return true;
  }
  std::string_view inm = r.Header().Get("If-None-Match");
  // When If-None-Match is present, If-Modified-Since is not consulted, even if no tag matched.
  if (!inm.empty()) {
    if (scanStar(inm) == Cond::True) {
      if (getOrHead(r)) {
        writeNotModified(w);
      } else {
        w.WriteHeader(412);
      }
      return true;
    }
  } else if (checkIfModifiedSince(r, mt) == Cond::False) {
    writeNotModified(w);
    return true;
  }
  range.assign(r.Header().Get("Range"));
  if (!range.empty() && getOrHead(r)) {
    std::string_view ir = r.Header().Get("If-Range");
    if (!ir.empty()) {
      auto [etag, rest] = scanETag(ir);
      // If-Range keeps the range only when its date equals the file's second exactly. An entity
      // tag or an unreadable date drops the range, so the client gets the whole file rather than a
      // piece of a different version.
      bool keep = false;
      if (etag.empty() && mt.known) {
        auto t = parseDate(ir);
        keep = t && *t == mt.sec;
      }
      if (!keep) range.clear();
    }
  }
  return false;
}

struct ByteRange {
  std::int64_t start = 0;
  std::int64_t length = 0;
};

// None also covers a request without ranges, in which case the output list stays empty and the
// whole file is sent.
enum class RangeErr { None, Invalid, NoOverlap };

std::optional<std::int64_t> parseInt(std::string_view s) {
  // from_chars does not accept a leading plus sign, so it is removed here. The whole text must be
  // a number that fits: "12x" and overflowing values give nullopt.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Appends one entry per usable piece, in request order. With size 10, "bytes=0-4,-3" gives start 0
// length 5 and start 7 length 3.
RangeErr parseRange(std::string_view s, std::int64_t size, std::vector<ByteRange>& out) {
  if (s.empty()) return RangeErr::None;
  constexpr std::string_view kPrefix = "bytes=";
  if (!s.starts_with(kPrefix)) return RangeErr::Invalid;
  s.remove_prefix(kPrefix.size());
  // More than 200 pieces are not parsed at all; the request is treated as having no range.
  if (std::count(s.begin(), s.end(), ',') + 1 > 200) return RangeErr::None;
  bool noOverlap = false;
  while (true) {
    std::size_t comma = s.find(',');
    std::string_view ra = text::TrimSpaceTab(s.substr(0, comma));
    if (!ra.empty()) {
      std::size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return RangeErr::Invalid;
      std::string_view first = text::TrimSpaceTab(ra.substr(0, dash));
      std::string_view last = text::TrimSpaceTab(ra.substr(dash + 1));
      ByteRange br;
      if (first.empty()) {
        if (last.empty() || last.front() == '-') return RangeErr::Invalid;
        auto n = parseInt(last);
        if (!n || *n < 0) return RangeErr::Invalid;
        // A suffix longer than the file means all of it: "-20" with size 10 gives start 0 and
        // length 10.
        std::int64_t k = std::min(*n, size);
        br.start = size - k;
        br.length = size - br.start;
      } else {
        auto f = parseInt(first);
        if (!f || *f < 0) return RangeErr::Invalid;
        // A piece starting past the end is skipped, not fatal: "0-1,50-60" with size 10 still
        // yields the first range. NoOverlap is reported only if no piece survives.
        if (*f >= size) {
          noOverlap = true;
          if (comma == std::string_view::npos) break;
          s.remove_prefix(comma + 1);
          continue;
        }
        br.start = *f;
        if (last.empty()) {
          br.length = size - br.start;
        } else {
          auto l = parseInt(last);
          if (!l || br.start > *l) return RangeErr::Invalid;
          // Both ends are inclusive, so the last valid position is size - 1: "5-100" with size 10
          // becomes 5 to 9, length 5.
          if (*l >= size) *l = size - 1;
          br.length = *l - br.start + 1;
        }
      }
      out.push_back(br);
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  if (noOverlap && out.empty()) return RangeErr::NoOverlap;
  return RangeErr::None;
}

std::string boundary() {
  unsigned char raw[30];
  if (!random::Fill(raw, sizeof raw)) {
    for (std::size_t i = 0; i < sizeof raw; ++i) raw[i] = static_cast<unsigned char>(i * 37 + 11);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  // Thirty bytes become 60 hex digits, which stays within the 70 characters a multipart boundary
  // may have.
  std::string out;
  for (unsigned char c : raw) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// Small whole files by path: a repeat GET costs one stat instead of open,
// fstat, read and close.
using FileCache = fs::StatCache<std::string>;

FileCache& fileCache() {
  static FileCache* cache = new FileCache(1024, 16u << 20);  // never destroyed: used until exit
  return *cache;
}

// What serveContent reads the content from: an open descriptor, or the
// cache's copy (then only for a plain GET of the whole file).
struct Content {
  // Either fd or cached is set. With a cached copy fd is empty, so the code must not fall through
  // to the streaming part.
  fs::UniqueFd fd;
  FileCache::Value cached;
  // Both pointers refer to the caller's locals and are used only during the serveContent call.
  // Null means the content is not to be stored.
  const std::string* path = nullptr;  // for the cache, with st
  const struct stat* st = nullptr;
};

void serveContent(ResponseWriter& w, const Request& r, std::string_view name, const ModTime& mt,
                  std::int64_t size, Content content) {
  fs::UniqueFd& fd = content.fd;
  auto& h = w.Header();
  // Set before the preconditions are checked, so that a 304 can carry it.
  if (mt.known) h.Set("Last-Modified", timefmt::FormatHTTPDate(mt.tp));
  std::string rangeReq;
  if (checkPreconditions(w, r, mt, rangeReq)) {
    return;
  }
  std::string ctype(h.Get("Content-Type"));
  // A type set earlier by the caller wins. ctype is kept apart from the header because a
  // multi-range reply replaces the header but still needs the original type in each part.
  if (!h.Has("Content-Type")) {
    ctype = std::string(typeByExtension(name));
    if (ctype.empty() && content.cached) {
      std::string_view head = *content.cached;
      ctype = std::string(detail::SniffContentType(head.substr(0, 512)));
    } else if (ctype.empty()) {
      char buf[512];
      // pread reads at a given offset and leaves the descriptor's own position alone.
      ssize_t n = ::pread(fd.get(), buf, sizeof buf, 0);
      if (n < 0) {
            serveError(w, 500, "seeker can't seek");
        return;
      }
      ctype = std::string(detail::SniffContentType(std::string_view(buf, static_cast<std::size_t>(n))));
    }
    h.Set("Content-Type", ctype);
  }
  std::vector<ByteRange> ranges;
  switch (parseRange(rangeReq, size, ranges)) {
    case RangeErr::None:
      break;
    case RangeErr::NoOverlap:
      // No start position can lie inside an empty file, so such a request gets the normal empty
      // reply instead of a 416.
      if (size == 0) {
        ranges.clear();
        break;
      }
      // Tells the client the real size, so it can ask again; it must be set before serveError
      // writes the reply.
      h.Set("Content-Range", "bytes */" + std::to_string(size));
        serveError(w, 416, "invalid range: failed to overlap");
      return;
    case RangeErr::Invalid:
        serveError(w, 416, "invalid range");
      return;
  }
  std::int64_t sum = 0;
  for (const auto& br : ranges) sum += br.length;
  // Overlapping ranges can add up to more than the file: "0-9,0-9" with size 10 asks for 20 bytes.
  // Sending the whole file once is cheaper.
  if (sum > size) ranges.clear();

  // A small whole file goes out with the buffered replies: one read here
  // instead of a hand-off to the connection. A file that changed size since
  // fstat takes the streaming path, which closes the connection if it must.
  if (ranges.empty() && size <= kInlineFileLimit && h.Get("Content-Encoding").empty() &&
      w.Body().empty() && r.Method() != "HEAD") {
    std::string& out = w.MutableBody();
    // ServeFile has already checked that the copy is as long as size, so the Content-Length below
    // is right.
    if (content.cached) {
      out.assign(*content.cached);
      h.Set("Accept-Ranges", "bytes");
      h.Set("Content-Length", std::to_string(size));
      w.WriteHeader(200);
      return;
    }
    // The extra byte shows growth: a file that got longer reads size + 1 bytes, a shorter one
    // fewer than size. Only an exact match is sent from here.
    out.resize(static_cast<std::size_t>(size) + 1);
    ssize_t n = ::pread(fd.get(), out.data(), out.size(), 0);
    if (n == size) {
      out.resize(static_cast<std::size_t>(n));
      // Stored with the stat of the descriptor just read, and only after the length check.
      if (content.path && content.st) {
        fileCache().Put(*content.path, *content.st, std::make_shared<const std::string>(out), out.size());
      }
      h.Set("Accept-Ranges", "bytes");
      h.Set("Content-Length", std::to_string(size));
      w.WriteHeader(200);
      return;
    }
    // Leftover bytes must go before the streaming path attaches its own body.
    out.clear();
  }

  auto body = std::make_shared<FileBody>();
  body->fd = std::move(fd);
  int code = 200;
  std::uint64_t sendSize = static_cast<std::uint64_t>(size);
  if (ranges.size() == 1) {
    const auto& br = ranges.front();
    code = 206;
    // The end is inclusive: start 0 and length 5 of 10 bytes gives "bytes 0-4/10".
    h.Set("Content-Range", "bytes " + std::to_string(br.start) + "-" +
                               std::to_string(br.start + br.length - 1) + "/" + std::to_string(size));
    body->parts.push_back({"", static_cast<std::uint64_t>(br.start), static_cast<std::uint64_t>(br.length)});
    sendSize = static_cast<std::uint64_t>(br.length);
  } else if (ranges.size() > 1) {
    code = 206;
    std::string b = boundary();
    sendSize = 0;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      const auto& br = ranges[i];
      // Every part after the first begins with a line break, which ends the data of the part
      // before it.
      std::string prefix = i == 0 ? "" : "\r\n";
      prefix += "--" + b + "\r\nContent-Range: bytes " + std::to_string(br.start) + "-" +
                std::to_string(br.start + br.length - 1) + "/" + std::to_string(size) +
                "\r\nContent-Type: " + ctype + "\r\n\r\n";
      // The length covers the part headers and the closing boundary as well as the file bytes, so
      // any change to these strings must be counted here.
      sendSize += prefix.size() + static_cast<std::uint64_t>(br.length);
      body->parts.push_back({std::move(prefix), static_cast<std::uint64_t>(br.start),
                             static_cast<std::uint64_t>(br.length)});
    }
    body->suffix = "\r\n--" + b + "--\r\n";
    sendSize += body->suffix.size();
    h.Set("Content-Type", "multipart/byteranges; boundary=" + b);
  } else {
    body->parts.push_back({"", 0, static_cast<std::uint64_t>(size)});
  }
  h.Set("Accept-Ranges", "bytes");
  // With a content encoding set, no Content-Length is sent from here.
  if (h.Get("Content-Encoding").empty()) h.Set("Content-Length", std::to_string(sendSize));
  w.WriteHeader(code);
  // HEAD gets the same status and headers as GET but no body.
  if (r.Method() != "HEAD") w.SetFile(std::move(body));
}

void dirList(ResponseWriter& w, int fd) {
  // closedir also closes the descriptor, so the stream gets a duplicate and the caller keeps its
  // own. Duplicates share one read position, hence the rewind.
  fs::UniqueFd dup(::dup(fd));
  DIR* d = dup ? ::fdopendir(dup.get()) : nullptr;
  if (d == nullptr) {
    serveError(w, 500, "Error reading directory");
    return;
  }
  dup.release();  // the directory stream owns it now
  ::rewinddir(d);
  std::vector<std::pair<std::string, bool>> entries;
  // readdir returns null both at the end and on failure; errno is what tells them apart.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    // Some file systems do not report the entry type, so it is looked up. Links are not followed,
    // which means a link to a folder is listed without a slash.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st{};
      isDir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    entries.emplace_back(std::string(n), isDir);
  }
  // Read before closedir, which may change errno.
  bool failed = errno != 0;
  ::closedir(d);
  if (failed) {
    serveError(w, 500, "Error reading directory");
    return;
  }
  std::sort(entries.begin(), entries.end());
  std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (auto& [name, isDir] : entries) {
    std::string n = isDir ? name + "/" : name;
    std::string href = EscapePath(n);
    std::size_t slash = href.find('/');
    // A colon in the first segment would make the link read as a URL scheme, so "a:b" is written
    // as "./a:b".
    if (href.substr(0, slash).find(':') != std::string::npos) href = "./" + href;
    body += "<a href=\"" + href + "\">" + htmlEscape(n) + "</a>\n";
  }
  body += "</pre>\n";
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  w.Write(body);
}

// On failure the result is empty and err holds the errno; on success err is left alone. Using
// fstat on the open descriptor makes st describe the very file that will be read, even if the path
// is replaced meanwhile.
fs::UniqueFd openPath(const std::string& p, struct stat& st, int& err) {
  fs::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    err = errno;
    return fd;
  }
  if (::fstat(fd.get(), &st) != 0) {
    err = errno;
    return fs::UniqueFd();
  }
  return fd;
}

}  // namespace

void ResponseWriter::ServeFile(const Request& r, std::string_view root, std::string_view relPath) {
  std::string url(relPath);
  // The leading slash is added first, so the later checks on url can rely on it not being empty.
  if (url.empty() || url.front() != '/') url.insert(url.begin(), '/');
  // Relative to "/docs/index.html", "./" means "/docs/", so a folder's index has a single URL.
  if (url.ends_with("/index.html")) {
    localRedirect(*this, r, "./");
    return;
  }
  std::string name = detail::CleanPath(url);
  // open takes a C string and would stop at the NUL, reaching a different, shorter path.
  if (name.find('\0') != std::string::npos) {
    serveError(*this, 500, "500 Internal Server Error");
    return;
  }
  std::string base(root);
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (base.empty()) base = ".";
  std::string full = name == "/" ? base : base + name;

  struct stat st{};
  // A plain GET of a small regular file may come from the cache; anything
  // else (folders, redirects, ranges, HEAD) takes the full path below.
  const bool cacheable = r.Method() == "GET" && url.back() != '/' && Header().Get("Content-Encoding").empty() &&
                         Body().empty() && r.Header().Get("Range").empty();
  if (cacheable && ::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kInlineFileLimit) {
    // The size is compared as well, since serveContent announces st_size as the length of the
    // copy.
    if (auto data = fileCache().Find(full, st); data && data->size() == static_cast<std::size_t>(st.st_size)) {
      Content c;
      c.cached = std::move(data);
      serveContent(*this, r, name, modTimeOf(st), static_cast<std::int64_t>(st.st_size), std::move(c));
      return;
    }
  }
  int err = 0;
  fs::UniqueFd fd = openPath(full, st, err);
  if (!fd) {
    serveOpenError(*this, err);
    return;
  }
  bool isDir = S_ISDIR(st.st_mode);
  // Without the final slash, relative links in the page would resolve against the parent folder.
  // "/docs" is sent to "docs/".
  if (isDir && url.back() != '/') {
    localRedirect(*this, r, lastElement(url) + "/");
    return;
  }
  if (!isDir && url.back() == '/') {
    // A result of "/" or "." leaves no file name to redirect to. Otherwise "/a.txt/" goes to
    // "../a.txt", which resolves to "/a.txt".
    std::string b = lastElement(url);
    if (b == "/" || b == ".") {
      serveError(*this, 500, "http: attempting to traverse a non-directory");
      return;
    }
    localRedirect(*this, r, "../" + b);
    return;
  }
  std::string servedName = name;
  if (isDir) {
    std::string index = name == "/" ? base + "/index.html" : full + "/index.html";
    struct stat ist{};
    int ierr = 0;
    fs::UniqueFd ifd = openPath(index, ist, ierr);
    // If the index cannot be opened, for whatever reason, the folder itself is listed. isDir is
    // worked out again because index.html may be a folder too.
    if (ifd) {
      fd = std::move(ifd);
      st = ist;
      isDir = S_ISDIR(st.st_mode);
      servedName = "index.html";
    }
  }
  ModTime mt = modTimeOf(st);
  if (isDir) {
    // A listing honours only If-Modified-Since, measured against the folder's own time.
    if (checkIfModifiedSince(r, mt) == Cond::False) {
        writeNotModified(*this);
      return;
    }
    if (mt.known) Header().Set("Last-Modified", timefmt::FormatHTTPDate(mt.tp));
    dirList(*this, fd.get());
    return;
  }
  Content c;
  c.fd = std::move(fd);
  // An index reached through its folder is not stored, because full names the folder and not the
  // file that was read.
  if (cacheable && servedName == name) {
    c.path = &full;
    c.st = &st;
  }
  serveContent(*this, r, servedName, mt, static_cast<std::int64_t>(st.st_size), std::move(c));
}

}  // namespace palimor::platform::http
