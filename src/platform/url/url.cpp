/*
 * Splits URLs into parts, puts them together again, and escapes or decodes text for a given part.
 * shouldEscape holds the character rules; the encoder reads them through tables built on first
 * use, while the decoder and path check call it directly. ParseURL cuts the text from the outside
 * in: fragment, scheme, query, authority, then path. It keeps the decoded path and, where the
 * default encoding would differ, also the path as written, which lets EscapedPath, RequestURI and
 * String give back the original spelling.
 */
#include "platform/url/url.h"

#include <array>

namespace palimor::platform::url {

namespace {

// The values index EscapeTables, so a new mode also needs its size and loop bound of 6 raised.
enum class Mode { PathSegment, Query, Path, Host, UserInfo, Fragment };

constexpr char kHexUpper[] = "0123456789ABCDEF";

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Valid only after isHex: any other character would give a meaningless number.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Whether byte c must be written as %XX in the given part of a URL.
bool shouldEscape(unsigned char c, Mode mode) {
  if (isAlnum(c)) return false;
  // A host may carry more punctuation raw, with brackets and colons for IPv6 literals and ports.
  // What is not listed goes on to the general rules.
  if (mode == Mode::Host) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    // These characters separate parts of a URL, so the answer depends on which of them would end
    // or split the current part. A path keeps "/" but must escape "?", while a single segment must
    // escape "/" too.
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (mode) {
        case Mode::Path: return c == '?';
        case Mode::PathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::UserInfo: return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::Query: return true;
        case Mode::Fragment: return false;
        // Only "/", "?" and "@" get here, as the host list above has let the others pass.
        case Mode::Host: return true;
      }
      return true;
    default:
      break;
  }
  if (mode == Mode::Fragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  // "%" ends up here in every mode, so text that already holds escapes is escaped again: "%20"
  // becomes "%2520".
  return true;
}

// One table per mode, built once.
struct EscapeTables {
  std::array<std::array<bool, 256>, 6> t{};
  EscapeTables() {
    for (int m = 0; m < 6; ++m) {
      for (int c = 0; c < 256; ++c) t[m][c] = shouldEscape(static_cast<unsigned char>(c), static_cast<Mode>(m));
    }
  }
};

const EscapeTables& tables() {
  // A local static is built on the first call, and the language makes that initialization
  // thread-safe.
  static const EscapeTables kTables;
  return kTables;
}

std::string escape(std::string_view s, Mode mode) {
  const auto& t = tables().t[static_cast<int>(mode)];
  std::string out;
  // A guess of one quarter extra; the string still grows if more bytes need escapes.
  out.reserve(s.size() + s.size() / 4);
  for (char ch : s) {
    // char may be signed, and bytes from 0x80 up would then be negative indexes.
    auto c = static_cast<unsigned char>(ch);
    if (!t[c]) {
      out.push_back(ch);
    } else if (c == ' ' && mode == Mode::Query) {
      // Only a query writes a space as "+". A real "+" is escaped to %2B there, so decoding can
      // tell them apart.
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHexUpper[c >> 4]);
      out.push_back(kHexUpper[c & 0xF]);
    }
  }
  return out;
}

// Decodes s for the given part; on failure reason holds the error text.
std::optional<std::string> unescape(std::string_view s, Mode mode, std::string* reason = nullptr) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      // The length test comes first, so "%4" at the end fails without reading past the view.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        if (reason != nullptr) *reason = "invalid URL escape " + Quote(s.substr(i, 3));
        return std::nullopt;
      }
      // In a host only %25 may encode an ASCII byte.
      if (mode == Mode::Host && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        if (reason != nullptr) *reason = "invalid URL escape " + Quote(s.substr(i, 3));
        return std::nullopt;
      }
      // "%2F" gives 2 * 16 + 15 = 47, which is "/".
      out.push_back(static_cast<char>(unhex(s[i + 1]) * 16 + unhex(s[i + 2])));
      i += 3;
      continue;
    }
    if (c == '+' && mode == Mode::Query) {
      out.push_back(' ');
    } else {
      // Unlike the other modes, a host also has its raw ASCII characters checked, so a space
      // fails. Bytes from 0x80 up pass.
      if (mode == Mode::Host && static_cast<unsigned char>(c) < 0x80 &&
          shouldEscape(static_cast<unsigned char>(c), mode)) {
        if (reason != nullptr) *reason = "invalid character " + Quote(s.substr(i, 1)) + " in host name";
        return std::nullopt;
      }
      out.push_back(c);
    }
    ++i;
  }
  return out;
}

// "" or ":" followed by digits only.
bool validOptionalPort(std::string_view port) {
  // Only the shape is checked: ":" alone passes, and the digits are not turned into a number.
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool parseHost(std::string_view host, std::string& out, std::string& reason) {
  // Colons inside brackets belong to the address, so a port is looked for only after the last "]":
  // "[::1]:80" leaves ":80".
  if (!host.empty() && host[0] == '[') {
    std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) {
      reason = "missing ']' in host";
      return false;
    }
    std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) {
      reason = "invalid port " + Quote(colonPort) + " after host";
      return false;
    }
  } else if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) {
      reason = "invalid port " + Quote(colonPort) + " after host";
      return false;
    }
  }
  auto decoded = unescape(host, Mode::Host, &reason);
  if (!decoded) return false;
  // Written only on success, and still holding brackets and port, which Hostname and Port take
  // apart later.
  out = std::move(*decoded);
  return true;
}

bool validUserinfo(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (isAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      // "@" is allowed because the authority is split at its last "@", so earlier ones stay here.
      // "%" is only let through as a character; ParseURL checks the escapes afterwards.
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        if (c < 0x80) return false;
    }
  }
  return true;
}

// Whether a path as written may be sent as it stands: only characters a
// path may carry, escapes included (brackets too, as browsers leave them).
bool validEncodedPath(std::string_view s) {
  for (char ch : s) {
    switch (ch) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
      // The path encoder would escape "!", quotes, parentheses, "*", brackets and "%", but they
      // may stand in a path already written. Whether each "%" starts a valid escape is left to the
      // decoding in EscapedPath.
      case '=': case ':': case '@': case '[': case ']': case '%':
        continue;
      default:
        if (shouldEscape(static_cast<unsigned char>(ch), Mode::Path)) return false;
    }
  }
  return true;
}

Error parseError(std::string_view input, std::string_view reason) {
  return Error::New("parse " + Quote(input) + ": " + std::string(reason), Kind::Invalid);
}

}  // namespace

// The three encoders differ in separators and spaces: "a/b c" gives "a%2Fb%20c" here, "a%2Fb+c"
// from QueryEscape and "a/b%20c" from EscapePath.
std::string PathEscape(std::string_view s) { return escape(s, Mode::PathSegment); }
std::string QueryEscape(std::string_view s) { return escape(s, Mode::Query); }
std::string EscapePath(std::string_view s) { return escape(s, Mode::Path); }

// "+" stays a plus sign here, while QueryUnescape makes it a space.
std::optional<std::string> PathUnescape(std::string_view s) { return unescape(s, Mode::PathSegment); }
std::optional<std::string> QueryUnescape(std::string_view s) { return unescape(s, Mode::Query); }

// Pairs keep their order and repeated keys stay separate. A member with a bad escape is dropped
// alone, without failing the rest.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view rawQuery) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!rawQuery.empty()) {
    std::size_t amp = rawQuery.find('&');
    std::string_view member = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view{} : rawQuery.substr(amp + 1);
    // Empty members, as in "a&&b", are skipped, and so is a member that contains ";".
    if (member.empty() || member.find(';') != std::string_view::npos) continue;
    std::size_t eq = member.find('=');
    std::string_view k = member.substr(0, eq);
    // The first "=" splits, so "a=b=c" has the value "b=c"; "a" and "a=" both have an empty one.
    std::string_view v = eq == std::string_view::npos ? std::string_view{} : member.substr(eq + 1);
    auto key = QueryUnescape(k);
    if (!key) continue;
    auto value = QueryUnescape(v);
    if (!value) continue;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

// The first match wins. An absent key and one with an empty value both give "".
std::string QueryGet(std::string_view rawQuery, std::string_view key) {
  for (auto& [k, v] : ParseQuery(rawQuery)) {
    if (k == key) return std::move(v);
  }
  return {};
}

Result<URL> ParseURL(std::string_view raw) {
  std::string_view rest = raw;
  std::string_view frag;
  bool hasFrag = false;
  // The fragment goes first because "?", "/" and ":" inside it separate nothing.
  if (std::size_t hash = raw.find('#'); hash != std::string_view::npos) {
    rest = raw.substr(0, hash);
    frag = raw.substr(hash + 1);
    hasFrag = true;
  }
  const std::string_view input = rest;  // errors quote the text before "#"
  for (char c : input) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      return Fail(parseError(input, "invalid control character in URL"));
    }
  }
  URL u;
  if (rest == "*") {
    u.Path = "*";
    return u;
  }
  // Scheme: a letter, then letters, digits, "+", "-", "." up to ":".
  for (std::size_t i = 0; i < rest.size(); ++i) {
    auto c = static_cast<unsigned char>(rest[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme cannot start with a digit or sign, so the text is read as a path; the colon check
      // further down may still refuse it.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail(parseError(input, "missing protocol scheme"));
      u.Scheme.assign(rest.substr(0, i));
      for (char& s : u.Scheme) {
        if (s >= 'A' && s <= 'Z') s = static_cast<char>(s - 'A' + 'a');
      }
      // This changes the view the loop runs over, so the loop must end right after it.
      rest.remove_prefix(i + 1);
    }
    break;
  }
  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    u.ForceQuery = true;
    rest.remove_suffix(1);
  } else if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!u.Scheme.empty()) {
      // A rootless path after a scheme is opaque.
      u.Opaque.assign(rest);
      if (hasFrag) u.Fragment.assign(frag);
      return u;
    }
    // Without this check "1a:b" would pass as a relative path whose first segment looks like a
    // scheme.
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return Fail(parseError(input, "first path segment in URL cannot contain colon"));
    }
  }
  if ((!u.Scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (std::size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    std::string reason;
    // The last "@" splits, so "a@b@h" has userinfo "a@b" and host "h".
    std::size_t at = authority.rfind('@');
    std::string_view hostPart = at == std::string_view::npos ? authority : authority.substr(at + 1);
    if (!parseHost(hostPart, u.Host, reason)) return Fail(parseError(input, reason));
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (!validUserinfo(userinfo)) return Fail(parseError(input, "invalid userinfo"));
      // Decoded only to check the escapes; the text is stored as written, and String writes it out
      // unchanged.
      if (!unescape(userinfo, Mode::UserInfo, &reason)) return Fail(parseError(input, reason));
      u.User.assign(userinfo);
      u.HasUser = true;
    }
  } else if (!u.Scheme.empty() && !rest.empty() && rest[0] == '/') {
    u.OmitHost = true;
  }
  std::string reason;
  auto path = unescape(rest, Mode::Path, &reason);
  if (!path) return Fail(parseError(input, reason));
  u.Path = std::move(*path);
  // "/a%2Fb" decodes to "/a/b", which would encode back without the escape, so the written form is
  // kept. For "/a%20b" the default encoding matches and RawPath stays empty.
  if (EscapePath(u.Path) != rest) u.RawPath.assign(rest);
  if (hasFrag) {
    // This error quotes raw, because input no longer holds the fragment.
    if (!unescape(frag, Mode::Fragment, &reason)) return Fail(parseError(raw, reason));
    u.Fragment.assign(frag);
  }
  return u;
}

std::string URL::Hostname() const {
  std::string_view h = Host;
  if (!h.empty() && h[0] == '[') {
    std::size_t close = h.find(']');
    // The port and brackets both go: "[::1]:80" gives "::1".
    if (close != std::string_view::npos) return std::string(h.substr(1, close - 1));
    return std::string(h.substr(1));
  }
  std::size_t colon = h.rfind(':');
  if (colon != std::string_view::npos) h = h.substr(0, colon);
  return std::string(h);
}

std::string URL::Port() const {
  std::string_view h = Host;
  if (!h.empty() && h[0] == '[') {
    std::size_t close = h.find(']');
    if (close == std::string_view::npos) return {};
    h = h.substr(close + 1);
    // ":" with nothing after it gives an empty port, the same as no port at all.
    return h.size() > 1 && h[0] == ':' ? std::string(h.substr(1)) : std::string();
  }
  std::size_t colon = h.rfind(':');
  if (colon == std::string_view::npos) return {};
  return std::string(h.substr(colon + 1));
}

std::string URL::EscapedPath() const {
  // RawPath counts only while it still decodes to Path. If a caller has changed Path alone, the
  // old spelling is ignored and the path is encoded afresh.
  if (!RawPath.empty() && validEncodedPath(RawPath) && unescape(RawPath, Mode::Path) == Path) return RawPath;
  // EscapePath would turn the star into "%2A".
  if (Path == "*") return "*";
  return EscapePath(Path);
}

std::string URL::RequestURI() const {
  std::string out = Opaque.empty() ? EscapedPath() : Opaque;
  if (out.empty()) out.push_back('/');
  if (ForceQuery || !RawQuery.empty()) {
    out.push_back('?');
    out += RawQuery;
  }
  return out;
}

std::string URL::String() const {
  std::string out;
  if (!Scheme.empty()) {
    out += Scheme;
    out.push_back(':');
  }
  if (!Opaque.empty()) {
    out += Opaque;
  } else {
    std::string path = EscapedPath();
    if (!Scheme.empty() || !Host.empty() || HasUser) {
      if (!(OmitHost && Host.empty() && !HasUser)) {
        if (!Host.empty() || !Path.empty() || HasUser) out += "//";
        if (HasUser) {
          out += User;
          out.push_back('@');
        }
        if (!Host.empty()) out += escape(Host, Mode::Host);
      }
    }
    // Keeps a path without a leading slash from running into the host name.
    if (!path.empty() && path[0] != '/' && !Host.empty()) out.push_back('/');
    // Nothing written yet means no scheme and no authority, so "a:b" becomes "./a:b" and parses as
    // a path again.
    if (out.empty()) {
      // A first segment with ":" would read as a scheme.
      std::string_view segment = std::string_view(path).substr(0, path.find('/'));
      if (segment.find(':') != std::string_view::npos) out += "./";
    }
    out += path;
  }
  if (ForceQuery || !RawQuery.empty()) {
    out.push_back('?');
    out += RawQuery;
  }
  if (!Fragment.empty()) {
    out.push_back('#');
    out += Fragment;
  }
  return out;
}

}  // namespace palimor::platform::url
