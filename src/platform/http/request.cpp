/*
 * Takes a request target apart and gives access to the query, cookies, parameters and body.
 * SetTarget stores the decoded path but leaves the query raw; Query and HasQuery decode it afresh
 * on each call. Bodies are pulled through a BodySource, where a read of zero bytes means the end,
 * and StringBody lets a string in memory stand behind that same interface.
 */
#include "platform/http/request.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/http/cookie.h"

namespace palimor::platform::http {

namespace {

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must be present: "%4" at the end of the text fails, while "%41" gives 'A'.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexVal(s[i + 1]);
      int lo = hexVal(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The bytes EscapePath leaves as they are. '%' is not among them, so a path with an escape goes on
// to the full comparison in SetTarget.
bool pathKeeps(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '_': case '.': case '~': case '$': case '&': case '+': case ',':
    case '/': case ':': case ';': case '=': case '@':
      return true;
    default:
      return false;
  }
}

class StringBody : public BodySource {
 public:
  explicit StringBody(std::string s) : data_(std::move(s)) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    std::size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<std::string> DecodePath(std::string_view s) { return unescape(s, false); }

std::optional<std::string> DecodeQueryComponent(std::string_view s) { return unescape(s, true); }

std::string EscapePath(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (pathKeeps(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

Request::Request() : stop_(std::make_shared<std::stop_source>()) {}

Result<void> Request::SetTarget(std::string_view target) {
  target_.assign(target);
  std::string_view t = target;
  // Only an absolute path, an absolute URL or "*" names something here.
  const std::size_t sep = t.find("://");
  // A scheme has to come before "://" and begin with a letter. Testing sep > 0 also guarantees
  // that t[0] exists.
  const bool absolute = !t.starts_with('/') && sep != std::string_view::npos && sep > 0 &&
                        std::isalpha(static_cast<unsigned char>(t[0]));
  if (!t.starts_with('/') && !absolute && t != "*") {
    return Fail(Error::New("invalid URI for request", Kind::Invalid));
  }
  // Absolute form: scheme://host/path?query.
  if (absolute) {
    std::string_view rest = t.substr(sep + 3);
    std::size_t slash = rest.find_first_of("/?");
    std::string_view host = rest.substr(0, slash);
    // A host that is already set wins over the one in the target.
    if (host_.empty()) host_.assign(host);
    t = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  std::string_view rawPath = t;
  rawQuery_.clear();
  // The split comes before decoding, so an escaped %3F stays part of the path.
  if (auto q = t.find('?'); q != std::string_view::npos) {
    rawPath = t.substr(0, q);
    rawQuery_.assign(t.substr(q + 1));
  }
  if (rawPath.empty()) rawPath = "/";
  auto decoded = DecodePath(rawPath);
  if (!decoded) return Fail(Error::New("invalid URL escape", Kind::Invalid));
  path_ = std::move(*decoded);
  rawPath_.clear();
  bool canonical = true;
  for (unsigned char c : rawPath) {
    if (!pathKeeps(c)) {
      canonical = false;
      break;
    }
  }
  // The raw form is kept only when escaping the decoded path would not give it back. "/a%20b"
  // survives the round trip and leaves rawPath_ empty; "/a%2Fb" decodes to "/a/b" and would lose
  // the difference, so it is stored.
  if (!canonical && EscapePath(path_) != rawPath) rawPath_.assign(rawPath);
  return {};
}

namespace {

// Hands each decoded pair to f in order until f returns true. Empty members, members with ';' and
// those with a bad escape are skipped: "a=1&&b;c=2&d" yields a with "1" and d with "".
template <class F>
void forEachQuery(std::string_view q, F&& f) {
  while (!q.empty()) {
    std::size_t amp = q.find('&');
    std::string_view member = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (member.empty() || member.find(';') != std::string_view::npos) continue;
    std::size_t eq = member.find('=');
    auto key = DecodeQueryComponent(member.substr(0, eq));
    auto val = DecodeQueryComponent(eq == std::string_view::npos ? std::string_view()
                                                                 : member.substr(eq + 1));
    if (!key || !val) continue;
    if (f(*key, *val)) return;
  }
}

}  // namespace

// The first match wins. An absent key and an empty value both give "", which HasQuery can tell
// apart.
std::string Request::Query(std::string_view key) const {
  std::string out;
  forEachQuery(rawQuery_, [&](const std::string& k, std::string& v) {
    if (k != key) return false;
    out = std::move(v);
    return true;
  });
  return out;
}

bool Request::HasQuery(std::string_view key) const {
  bool found = false;
  forEachQuery(rawQuery_, [&](const std::string& k, std::string&) {
    found = k == key;
    return found;
  });
  return found;
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
  for (auto& [k, v] : ParseCookies(headers_)) {
    if (k == name) return std::move(v);
  }
  return std::nullopt;
}

// Scans from the back, so the later of two entries with the same name is returned.
std::string_view Request::Param(std::string_view name) const {
  for (auto it = params_.rbegin(); it != params_.rend(); ++it) {
    if (it->first == name) return it->second;
  }
  return {};
}

void Request::SetParam(std::string_view name, std::string_view value) {
  for (auto& p : params_) {
    if (p.first == name) {
      p.second.assign(value);
      return;
    }
  }
  params_.emplace_back(std::string(name), std::string(value));
}

void Request::SetBody(std::string body) {
  // The size has to be taken before the string is moved away in the next statement.
  contentLength_ = body.size();
  body_ = std::make_shared<StringBody>(std::move(body));
}

Result<std::size_t> Request::ReadBody(char* buf, std::size_t n) {
  if (!body_ || n == 0) return std::size_t{0};
  return body_->Read(buf, n);
}

// Returns at most max bytes. A longer body is cut there without an error, and the rest stays
// unread in the source.
Result<std::string> Request::ReadBodyLimited(std::size_t max) {
  std::string out;
  if (!body_) return out;
  std::size_t want = max;
  if (contentLength_ && *contentLength_ < want) want = *contentLength_;
  // The declared length only guides the first allocation, which is capped at 64 KiB, so a huge
  // Content-Length costs no memory until data arrives.
  out.resize(std::min<std::size_t>(want, 64 * 1024));
  std::size_t got = 0;
  while (got < max) {
    // Grows by doubling when fewer than 4096 bytes are free, up to max: a 65536-byte buffer
    // becomes 131072 once more than 61440 bytes are filled.
    if (out.size() - got < 4096 && out.size() < max) {
      out.resize(std::min(max, std::max<std::size_t>(out.size() * 2, 4096)));
    }
    std::size_t room = std::min(out.size(), max) - got;
    if (room == 0) break;
    auto n = body_->Read(out.data() + got, room);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    got += *n;
  }
  out.resize(got);
  return out;
}

}  // namespace palimor::platform::http
