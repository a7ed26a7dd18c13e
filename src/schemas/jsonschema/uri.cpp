// The lenient URI syntax check, reference resolution and the normal form in
// which identifiers are compared. No URL library: the rules are our own.

#include <string>

#include "schemas/jsonschema/internal.h"

namespace palimor::schemas::jsonschema::detail {

namespace {

// The casts at the call sites matter: plain char may be signed, and a negative value would miss
// the `c >= 0x80` test in hostChar.
bool isAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isHex(unsigned char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a digit that isHex has already accepted; anything else falls through to the 'A' branch
// and gives a meaningless number.
int hexVal(unsigned char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool percentOk(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // The second digit sits at i + 2, so that index must exist: "%4" has size 2 and fails, while
      // "%41" has size 3 and goes on.
      if (i + 2 >= s.size()) return false;
      if (!isHex(static_cast<unsigned char>(s[i + 1])) || !isHex(static_cast<unsigned char>(s[i + 2]))) return false;
    }
  }
  return true;
}

// Empty text passes, which lets checkHost accept a port left blank, as in "host:".
bool allDigits(std::string_view s) {
  for (char c : s) {
    if (!isDigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// '%' is missing from the set because checkHost handles escapes before it asks here. Bytes from
// 0x80 up pass, so raw UTF-8 host names are accepted.
bool hostChar(unsigned char c) {
  if (isAlpha(c) || isDigit(c) || c >= 0x80) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'': case '(':
    case ')': case '*': case '+': case ',': case ';': case '=': case ':': case '[': case ']':
    case '<': case '>': case '"':
      return true;
    default:
      return false;
  }
}

bool userinfoChar(unsigned char c) {
  if (isAlpha(c) || isDigit(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
    case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
      return true;
    default:
      return false;
  }
}

// Checks the port first, then each byte. In "[::1]:80" the text after the last ']' must be empty
// or ':' plus digits, so colons inside the brackets are not taken for a port separator. An empty
// host passes.
bool checkHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return false;
    std::string_view after = host.substr(close + 1);
    if (!after.empty() && (after[0] != ':' || !allDigits(after.substr(1)))) return false;
  } else {
    std::size_t colon = host.rfind(':');
    if (colon != std::string_view::npos && !allDigits(host.substr(colon + 1))) return false;
  }
  bool inBrackets = false;
  bool zone = false;
  for (std::size_t i = 0; i < host.size(); ++i) {
    auto c = static_cast<unsigned char>(host[i]);
    if (c == '[') inBrackets = true;
    if (c == ']') inBrackets = false, zone = false;
    if (c == '%') {
      if (i + 2 >= host.size()) return false;
      auto h1 = static_cast<unsigned char>(host[i + 1]);
      auto h2 = static_cast<unsigned char>(host[i + 2]);
      if (!isHex(h1) || !isHex(h2)) return false;
      int byte = hexVal(h1) * 16 + hexVal(h2);
      // Outside a zone only "%25" and escapes of non-ASCII bytes are allowed, so "%41" (0x41) is
      // refused in a plain host. After a "%25" inside brackets, a space or any byte hostChar takes
      // may be escaped too, until ']' clears the zone.
      bool ok = byte == 0x25 || byte >= 0x80;
      if (!ok && zone && inBrackets) ok = byte == ' ' || (byte < 0x80 && hostChar(static_cast<unsigned char>(byte)));
      if (!ok) return false;
      if (byte == 0x25 && inBrackets) zone = true;
      // Together with the loop's own ++i this steps over all three characters of the escape.
      i += 2;
      continue;
    }
    if (!hostChar(c)) return false;
  }
  return true;
}

// The has flags keep an empty part apart from an absent one, so "a?" and "a" survive parse and
// compose unchanged. The scheme needs no flag because schemeLength reports an empty one as none.
struct UriParts {
  std::string scheme;
  bool hasAuthority = false;
  std::string authority;
  std::string path;
  bool hasQuery = false;
  std::string query;
  bool hasFragment = false;
  std::string fragment;
};

// Length of the scheme (without ':'), or 0 when there is none.
std::size_t schemeLength(std::string_view s) {
  if (s.empty() || !isAlpha(static_cast<unsigned char>(s[0]))) return 0;
  for (std::size_t i = 1; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == ':') return i;
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

UriParts parse(std::string_view s) {
  UriParts p;
  std::size_t hash = s.find('#');
  if (hash != std::string_view::npos) {
    p.hasFragment = true;
    p.fragment = std::string(s.substr(hash + 1));
    s = s.substr(0, hash);
  }
  std::size_t q = s.find('?');
  if (q != std::string_view::npos) {
    p.hasQuery = true;
    p.query = std::string(s.substr(q + 1));
    s = s.substr(0, q);
  }
  if (std::size_t n = schemeLength(s); n > 0) {
    p.scheme = std::string(s.substr(0, n));
    s = s.substr(n + 1);
  }
  if (s.starts_with("//")) {
    p.hasAuthority = true;
    std::size_t slash = s.find('/', 2);
    if (slash == std::string_view::npos) slash = s.size();
    p.authority = std::string(s.substr(2, slash - 2));
    s = s.substr(slash);
  }
  p.path = std::string(s);
  return p;
}

// Moves one segment at a time from input to out and lets ".." take back the last one. For
// "/a/b/../c", out grows to "/a/b", "/../c" shortens it to "/a" and leaves "/c", and the result is
// "/a/c". Every pass shortens input, so the loop ends.
std::string removeDotSegments(std::string_view in) {
  std::string input(in);
  std::string out;
  while (!input.empty()) {
    if (input.starts_with("../")) {
      input.erase(0, 3);
    } else if (input.starts_with("./")) {
      input.erase(0, 2);
    } else if (input.starts_with("/./")) {
      input.erase(0, 2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.starts_with("/../") || input == "/..") {
      // The slash after ".." stays in input, since it begins the next segment; a closing "/.."
      // becomes "/", so "/a/.." yields "/".
      input = input == "/.." ? std::string("/") : input.substr(3);
      std::size_t last = out.rfind('/');
      // A ".." with nothing left to remove leaves out empty instead of climbing above the root.
      out.erase(last == std::string::npos ? 0 : last);
    } else if (input == "." || input == "..") {
      input.clear();
    } else {
      std::size_t start = input[0] == '/' ? 1 : 0;
      std::size_t next = input.find('/', start);
      if (next == std::string::npos) next = input.size();
      out.append(input, 0, next);
      input.erase(0, next);
    }
  }
  return out;
}

std::string compose(const UriParts& p) {
  std::string out;
  if (!p.scheme.empty()) out += p.scheme + ":";
  if (p.hasAuthority) out += "//" + p.authority;
  out += p.path;
  if (p.hasQuery) out += "?" + p.query;
  if (p.hasFragment) out += "#" + p.fragment;
  return out;
}

// Makes a single pass, so "%2541" becomes "%41" and not "A". A '%' without two hex digits behind
// it is copied as it stands rather than rejected.
std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() &&
        isHex(static_cast<unsigned char>(s[i + 1])) && isHex(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(hexVal(static_cast<unsigned char>(s[i + 1])) * 16 +
                                      hexVal(static_cast<unsigned char>(s[i + 2]))));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

// Both out parameters may be null and are reset first. hasScheme is set as soon as the scheme is
// known, so it can be true even when the check then fails; decodedPath is filled only at the very
// end.
bool CheckUri(std::string_view text, bool* hasScheme, std::string* decodedPath) {
  if (hasScheme != nullptr) *hasScheme = false;
  if (decodedPath != nullptr) decodedPath->clear();
  std::string_view r = text;
  std::size_t hash = text.find('#');
  if (hash != std::string_view::npos) {
    r = text.substr(0, hash);
    if (!percentOk(text.substr(hash + 1))) return false;
  }
  for (char c : r) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return false;
  }
  if (!r.empty() && r[0] == ':') return false;
  std::size_t n = schemeLength(r);
  bool scheme = n > 0;
  std::string_view s = scheme ? r.substr(n + 1) : r;
  if (hasScheme != nullptr) *hasScheme = scheme;
  std::string_view q = s.substr(0, s.find('?'));
  if (!q.starts_with('/')) {
    // A scheme followed by something other than '/', as in "urn:a:b", is accepted without looking
    // further, and decodedPath stays empty.
    if (scheme) return true;
    // Without a scheme, a colon in the first segment is refused because it would read as a
    // malformed scheme: "a_b:c" fails, "./a_b:c" passes.
    if (q.substr(0, q.find('/')).find(':') != std::string_view::npos) return false;
  }
  std::string_view path = q;
  if (q.starts_with("//") && (scheme || !q.starts_with("///"))) {
    std::size_t slash = q.find('/', 2);
    if (slash == std::string_view::npos) slash = q.size();
    std::string_view authority = q.substr(2, slash - 2);
    path = q.substr(slash);
    std::string_view host = authority;
    // The last '@' ends the user info, so in "a@b@h" the host is "h"; userinfoChar allows '@' for
    // this reason.
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      for (char c : userinfo) {
        if (!userinfoChar(static_cast<unsigned char>(c))) return false;
      }
      if (!percentOk(userinfo)) return false;
      host = authority.substr(at + 1);
    }
    if (!checkHost(host)) return false;
  }
  if (!percentOk(path)) return false;
  if (decodedPath != nullptr) *decodedPath = percentDecode(path);
  return true;
}

// The more the reference states itself, the less is taken from the base: a scheme takes nothing,
// an authority only the scheme, a path also the authority. The base's fragment is dropped in every
// case.
std::string ResolveUri(std::string_view base, std::string_view ref) {
  UriParts r = parse(ref);
  UriParts b = parse(base);
  UriParts t;
  if (!r.scheme.empty()) {
    t = r;
    t.path = removeDotSegments(r.path);
  } else {
    if (r.hasAuthority) {
      t.hasAuthority = true;
      t.authority = r.authority;
      t.path = removeDotSegments(r.path);
      t.hasQuery = r.hasQuery;
      t.query = r.query;
    } else {
      if (r.path.empty()) {
        // A reference such as "#x" or "?q" stays on the base document, and the base's query
        // survives only if the reference has none.
        t.path = b.path;
        t.hasQuery = r.hasQuery || b.hasQuery;
        t.query = r.hasQuery ? r.query : b.query;
      } else {
        std::string merged;
        if (r.path[0] == '/') {
          merged = r.path;
        } else if (b.hasAuthority && b.path.empty()) {
          merged = "/" + r.path;
        } else {
          std::size_t last = b.path.rfind('/');
          // Replaces what follows the last slash of the base path: base "/a/b" with "c" gives
          // "/a/c".
          merged = (last == std::string::npos ? std::string() : b.path.substr(0, last + 1)) + r.path;
        }
        if (merged.empty() || merged[0] != '/') merged.insert(0, "/");
        t.path = removeDotSegments(merged);
        t.hasQuery = r.hasQuery;
        t.query = r.query;
      }
      t.hasAuthority = b.hasAuthority;
      t.authority = b.authority;
    }
    t.scheme = b.scheme;
  }
  t.hasFragment = r.hasFragment;
  t.fragment = r.fragment;
  return compose(t);
}

std::string NormalizeUri(std::string_view uri) {
  UriParts p = parse(uri);
  for (char& c : p.scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  p.path = percentDecode(p.path);
  p.fragment = percentDecode(p.fragment);
  if (p.fragment.empty()) p.hasFragment = false;
  return compose(p);
}

// The results are views into uri, so its storage must outlive them. "a#" reports a fragment that
// is present but empty, and nothing is decoded.
void SplitFragment(std::string_view uri, std::string_view* doc, std::string_view* fragment, bool* hasFragment) {
  std::size_t hash = uri.find('#');
  if (hash == std::string_view::npos) {
    *doc = uri;
    *fragment = {};
    *hasFragment = false;
  } else {
    *doc = uri.substr(0, hash);
    *fragment = uri.substr(hash + 1);
    *hasFragment = true;
  }
}

std::string PercentDecodeForPointer(std::string_view s) { return percentDecode(s); }

}  // namespace palimor::schemas::jsonschema::detail
