// The recognised "format" names and their checks; every other name passes.

#include <string>

#include "schemas/jsonschema/internal.h"

namespace palimor::schemas::jsonschema::detail {

namespace {

// Maps a format name to an enum value and runs the check that value selects on a string. The date,
// time and email checks are scanners built from small steps that share one cursor: a step reads at
// the cursor, moves it forward and returns false on a mismatch. A failed step may leave the cursor
// moved, so a caller that tries another reading saves the position or starts again at zero. The
// outermost check also demands that the cursor reached the end, so leftover text fails. The other
// checks walk the whole view, hand URI syntax to CheckUri or let RE2 compile the text.
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Reads exactly n digits at s[i], advancing i.
bool digits(std::string_view s, std::size_t& i, std::size_t n, int& value) {
  // On failure i rests on the first missing or non-digit position and value holds a partial
  // number, so callers read value only after true.
  value = 0;
  for (std::size_t k = 0; k < n; ++k, ++i) {
    if (i >= s.size() || !isDigit(s[i])) return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

bool parseDate(std::string_view s, std::size_t& i) {
  int y = 0, m = 0, d = 0;
  if (!digits(s, i, 4, y) || i >= s.size() || s[i++] != '-') return false;
  if (!digits(s, i, 2, m) || i >= s.size() || s[i++] != '-') return false;
  if (!digits(s, i, 2, d)) return false;
  // The month must be in range before it indexes kDays: month 0 would read kDays[-1].
  if (m < 1 || m > 12 || d < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int max = kDays[m - 1];
  // Year 2020 gives 29 days; 1900 divides by 100 but not by 400 and keeps 28; year 0000 counts as
  // a leap year.
  if (m == 2 && (y % 4 == 0 && (y % 100 != 0 || y % 400 == 0))) max = 29;
  return d <= max;
}

bool parseClock(std::string_view s, std::size_t& i) {
  int h = 0, m = 0, sec = 0;
  if (i >= s.size() || !isDigit(s[i])) return false;
  h = s[i++] - '0';
  // The second hour digit is optional, so 9:30:00 passes; a third digit fails at the colon test.
  if (i < s.size() && isDigit(s[i])) h = h * 10 + (s[i++] - '0');
  if (h > 23) return false;
  if (i >= s.size() || s[i++] != ':') return false;
  if (!digits(s, i, 2, m) || m > 59) return false;
  if (i >= s.size() || s[i++] != ':') return false;
  if (!digits(s, i, 2, sec) || sec > 59) return false;
  // The fraction needs at least one digit after the point or comma; its length is unlimited and
  // its value is dropped.
  if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
    ++i;
    std::size_t start = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    if (i == start) return false;
  }
  return true;
}

bool parseZone(std::string_view s, std::size_t& i) {
  if (i >= s.size()) return false;
  if (s[i] == 'Z') {
    ++i;
    return true;
  }
  if (s[i] != '+' && s[i] != '-') return false;
  ++i;
  int h = 0, m = 0;
  if (!digits(s, i, 2, h) || i >= s.size() || s[i++] != ':') return false;
  if (!digits(s, i, 2, m)) return false;
  // Both limits are inclusive: -24:00 and +10:60 pass, +00:61 fails.
  return h <= 24 && m <= 60;
}

bool isTime(std::string_view s) {
  std::size_t i = 0;
  if (!parseClock(s, i)) return false;
  if (i == s.size()) return true;
  return parseZone(s, i) && i == s.size();
}

bool isDate(std::string_view s) {
  std::size_t i = 0;
  return parseDate(s, i) && i == s.size();
}

bool isDateTime(std::string_view s) {
  // A bare time or date is enough here. In the combined form the zone is required, so
  // 2020-01-02T10:00:00 fails although 10:00:00 alone passes.
  if (isTime(s) || isDate(s)) return true;
  std::size_t i = 0;
  if (!parseDate(s, i) || i >= s.size() || s[i++] != 'T') return false;
  if (!parseClock(s, i) || !parseZone(s, i)) return false;
  return i == s.size();
}

// ---- email ----

class EmailParser {
 public:
  // Keeps a view, not a copy: the text must outlive the parser.
  explicit EmailParser(std::string_view s) : s_(s) {}

  // Tries a bare address, then a named group, then an angle-bracket address, rewinding to start
  // between attempts.
  bool Parse() {
    skipWsp();
    std::size_t start = i_;
    // A matched address settles the result: for a@b@c the text a@b matches, tail stops at the
    // second @, and no other form is tried.
    if (addrSpec()) return tail() && i_ == s_.size();
    i_ = start;
    if (phrase()) {
      skipWsp();
      if (peek(':')) {
        ++i_;
        skipWsp();
        if (!mailbox()) return false;
        if (!tail() || !peek(';')) return false;
        ++i_;
        return tail() && i_ == s_.size();
      }
    }
    i_ = start;
    if (!angleAddr()) return false;
    return tail() && i_ == s_.size();
  }

 private:
  bool peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
  static bool wsp(char c) { return c == ' ' || c == '\t'; }
  // The cast matters where char is signed: bytes from 0x80 up would be negative and fail the
  // comparison.
  static bool nonAscii(char c) { return static_cast<unsigned char>(c) >= 0x80; }
  static bool printable(char c) { return c >= 0x21 && c <= 0x7E; }
  void skipWsp() {
    while (i_ < s_.size() && wsp(s_[i_])) ++i_;
  }
  static bool atext(char c) {
    if (isAlpha(c) || isDigit(c) || nonAscii(c)) return true;
    switch (c) {
      case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-':
      case '/': case '=': case '?': case '^': case '_': case '`': case '{': case '|': case '}':
      case '~':
        return true;
      default:
        return false;
    }
  }

  bool dotAtom() {
    std::size_t start = i_;
    while (i_ < s_.size() && atext(s_[i_])) ++i_;
    if (i_ == start) return false;
    while (i_ + 1 < s_.size() && s_[i_] == '.' && atext(s_[i_ + 1])) {
      ++i_;
      while (i_ < s_.size() && atext(s_[i_])) ++i_;
    }
    return true;
  }

  // Returns false when malformed; empty reports an empty content.
  bool quotedString(bool& empty) {
    if (!peek('"')) return false;
    ++i_;
    std::size_t start = i_;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '"') {
        // Written only on success; addrSpec refuses an empty local part, while word accepts an
        // empty display name.
        empty = i_ == start;
        ++i_;
        return true;
      }
      // An escape takes two bytes at once, so an escaped quote does not end the string.
      if (c == '\\') {
        if (i_ + 1 >= s_.size()) return false;
        char n = s_[i_ + 1];
        if (!printable(n) && !nonAscii(n) && !wsp(n)) return false;
        i_ += 2;
        continue;
      }
      if (!printable(c) && !nonAscii(c) && !wsp(c)) return false;
      ++i_;
    }
    return false;
  }

  bool addrSpec() {
    std::size_t start = i_;
    skipWsp();
    bool ok = false;
    if (peek('"')) {
      bool empty = false;
      ok = quotedString(empty) && !empty;
    } else {
      ok = dotAtom();
    }
    if (!ok || !peek('@')) {
      i_ = start;
      return false;
    }
    ++i_;
    // Blanks may follow the @ but not precede it: peek('@') has already failed on "joe
    // @example.com".
    skipWsp();
    if (!dotAtom()) {
      i_ = start;
      return false;
    }
    return true;
  }

  // Comments nest; counted rather than recursed so no input can run deep.
  bool comment() {
    if (!peek('(')) return false;
    int level = 0;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '(') {
        ++level;
      } else if (c == ')') {
        // For (a(b)) the level runs 1, 2, 1, 0, and the cursor ends after the last parenthesis.
        if (--level == 0) {
          ++i_;
          return true;
        }
      } else if (c == '\\') {
        if (i_ + 1 >= s_.size()) return false;
        ++i_;
      }
      ++i_;
    }
    return false;
  }

  bool tail() {
    while (i_ < s_.size()) {
      if (wsp(s_[i_])) {
        ++i_;
      } else if (s_[i_] == '(') {
        if (!comment()) return false;
      } else {
        // Other text is not an error here; callers compare the cursor with the end or look for a
        // semicolon.
        break;
      }
    }
    return true;
  }

  static bool wordChar(char c) {
    if (nonAscii(c)) return true;
    // Commas, parentheses, dots and @ count as word characters, so "Doe, John" is a phrase. The
    // excluded ones mark an address, a quoted string or the end of a group name.
    return printable(c) && c != '<' && c != '>' && c != '"' && c != ':';
  }

  bool word() {
    if (peek('"')) {
      bool empty = false;
      return quotedString(empty);
    }
    std::size_t start = i_;
    while (i_ < s_.size() && wordChar(s_[i_])) ++i_;
    return i_ > start;
  }

  bool phrase() {
    if (!word()) return false;
    for (;;) {
      std::size_t save = i_;
      skipWsp();
      // This test guarantees that word() consumes something, so the loop ends.
      if (i_ < s_.size() && (s_[i_] == '"' || wordChar(s_[i_]))) {
        if (!word()) return false;
        continue;
      }
      i_ = save;
      return true;
    }
  }

  // optional display name, then the address in angle brackets
  bool angleAddr() {
    std::size_t save = i_;
    if (!peek('<')) {
      if (!phrase()) return false;
      skipWsp();
      if (!peek('<')) {
        i_ = save;
        return false;
      }
    }
    ++i_;
    if (!addrSpec() || !peek('>')) return false;
    ++i_;
    return true;
  }

  bool mailbox() {
    skipWsp();
    std::size_t start = i_;
    if (addrSpec()) return true;
    i_ = start;
    return angleAddr();
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// ---- hostname, addresses ----

bool isHostname(std::string_view s) {
  if (s.empty() || s.size() > 255) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    std::string_view label = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Two dots in a row or a trailing dot produce an empty label and fail.
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!isAlpha(c) && !isDigit(c) && c != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool isIpv4(std::string_view s) {
  int parts = 0;
  std::size_t i = 0;
  for (;;) {
    std::size_t start = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    std::size_t n = i - start;
    // At most three digits keeps v at 999 or less; a leading zero is refused unless the part is
    // just 0.
    if (n == 0 || n > 3 || (n > 1 && s[start] == '0')) return false;
    int v = 0;
    for (std::size_t k = start; k < i; ++k) v = v * 10 + (s[k] - '0');
    if (v > 255) return false;
    ++parts;
    if (i == s.size()) return parts == 4;
    if (s[i] != '.' || parts == 4) return false;
    ++i;
  }
}

// Counts the groups of a ':'-separated run; an IPv4 tail counts two.
bool ipv6Groups(std::string_view s, bool allowV4Tail, int& count) {
  count = 0;
  if (s.empty()) return true;
  std::size_t start = 0;
  for (;;) {
    std::size_t colon = s.find(':', start);
    std::string_view g = s.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    // Only the last piece may be dotted; its four bytes fill two 16-bit groups.
    if (colon == std::string_view::npos && allowV4Tail && g.find('.') != std::string_view::npos) {
      if (!isIpv4(g)) return false;
      count += 2;
      return true;
    }
    if (g.empty() || g.size() > 4) return false;
    for (char c : g) {
      if (!isHex(c)) return false;
    }
    ++count;
    if (colon == std::string_view::npos) return true;
    start = colon + 1;
  }
}

bool isIpv6(std::string_view s) {
  std::size_t dbl = s.find("::");
  int left = 0, right = 0;
  if (dbl == std::string_view::npos) {
    return ipv6Groups(s, true, left) && left == 8;
  }
  std::string_view l = s.substr(0, dbl);
  std::string_view r = s.substr(dbl + 2);
  if (r.find("::") != std::string_view::npos) return false;
  if (!ipv6Groups(l, false, left) || !ipv6Groups(r, true, right)) return false;
  // The :: must stand for at least one group: 1:2:3:4:5:6:7:: has seven and passes,
  // 1:2:3:4::5:6:7:8 has eight and fails.
  return left + right <= 7;
}

bool isUuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!isHex(s[i])) {
      return false;
    }
  }
  return true;
}

bool isJsonPointer(std::string_view s) {
  if (s.empty()) return true;
  if (s[0] != '/') return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '~' && (i + 1 >= s.size() || (s[i + 1] != '0' && s[i + 1] != '1'))) return false;
  }
  return true;
}

bool isRelativeJsonPointer(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && isDigit(s[i])) ++i;
  // The leading count is required and has no leading zero: 0# passes, 01 fails.
  if (i == 0 || (i > 1 && s[0] == '0')) return false;
  std::string_view rest = s.substr(i);
  return rest == "#" || isJsonPointer(rest);
}

bool isUriTemplate(std::string_view s) {
  if (s.find('\\') != std::string_view::npos) return false;
  std::string path;
  if (!CheckUri(s, nullptr, &path)) return false;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '{') {
      std::size_t close = path.find('}', i + 1);
      if (close == std::string::npos) return false;
      // Resumes after the closing brace, so an opening brace inside an expression is not examined.
      i = close;
    }
  }
  return true;
}

}  // namespace

const RE2::Options& PatternOptions() {
  static const RE2::Options kOptions = [] {
    RE2::Options o;
    // A bad pattern is reported through ok(), so RE2 need not also log it.
    o.set_log_errors(false);
    return o;
  }();
  return kOptions;
}

Format FormatFromName(std::string_view name) {
  static constexpr std::pair<std::string_view, Format> kNames[] = {
      {"date", Format::Date},
      {"time", Format::Time},
      {"date-time", Format::DateTime},
      {"email", Format::Email},
      {"idn-email", Format::Email},
      {"hostname", Format::Hostname},
      {"ipv4", Format::Ipv4},
      {"ipv6", Format::Ipv6},
      {"uri", Format::Uri},
      {"iri", Format::Uri},
      {"uri-reference", Format::UriReference},
      {"iri-reference", Format::UriReference},
      {"uri-template", Format::UriTemplate},
      {"uuid", Format::Uuid},
      {"regex", Format::Regex},
      {"json-pointer", Format::JsonPointer},
      {"relative-json-pointer", Format::RelativeJsonPointer},
  };
  for (const auto& [n, f] : kNames) {
    if (n == name) return f;
  }
  return Format::None;
}

bool CheckFormat(Format f, std::string_view s) {
  switch (f) {
    case Format::None: return true;
    case Format::Date: return isDate(s);
    case Format::Time: return isTime(s);
    case Format::DateTime: return isDateTime(s);
    case Format::Email: return EmailParser(s).Parse();
    case Format::Hostname: return isHostname(s);
    case Format::Ipv4: return isIpv4(s) || (s.find('.') != std::string_view::npos && isIpv6(s));
    case Format::Ipv6: return isIpv6(s);
    case Format::Uri: {
      bool scheme = false;
      return s.find('\\') == std::string_view::npos && CheckUri(s, &scheme) && scheme;
    }
    case Format::UriReference: return s.find('\\') == std::string_view::npos && CheckUri(s);
    case Format::UriTemplate: return isUriTemplate(s);
    case Format::Uuid: return isUuid(s);
    case Format::Regex: {
      if (s.empty()) return true;
      RE2 re(s, PatternOptions());
      return re.ok();
    }
    case Format::JsonPointer: return isJsonPointer(s);
    case Format::RelativeJsonPointer: return isRelativeJsonPointer(s);
  }
  return true;
}

}  // namespace palimor::schemas::jsonschema::detail
