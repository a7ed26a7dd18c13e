/*
 * Builds Set-Cookie values for replies and reads or edits the Cookie lines of requests. On output
 * a bad name yields an empty string, which SetCookie takes as nothing to send, while bad bytes in
 * a value or path are dropped and a bad domain costs just its attribute. On input a malformed pair
 * is skipped and parsing goes on with the next. Writing and parsing share the same name and value
 * byte rules; RemoveCookie works on the raw text without applying them.
 */
#include "platform/http/cookie.h"
#include "platform/text/text.h"

#include "platform/http/response.h"

namespace palimor::platform::http {

namespace {

bool tokenByte(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return false;
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':':
    case '\\': case '"': case '/': case '[': case ']': case '?': case '=': case '{':
    case '}':
      return false;
    default:
      return true;
  }
}

bool validName(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n) {
    if (!tokenByte(c)) return false;
  }
  return true;
}

bool valueByte(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != ';' && c != '\\'; }

std::string sanitizeValue(std::string_view v) {
  std::string out;
  for (unsigned char c : v) {
    if (valueByte(c)) out.push_back(static_cast<char>(c));
  }
  // Space and comma pass valueByte but need quoting: a b goes out as "a b", and ParseCookies
  // strips the quotes again. No inner quote can end the value early, since valueByte refuses it.
  if (!out.empty() && (out.find(' ') != std::string::npos || out.find(',') != std::string::npos)) {
    return "\"" + out + "\"";
  }
  return out;
}

std::string sanitizePath(std::string_view v) {
  std::string out;
  for (unsigned char c : v) {
    if (c >= 0x20 && c < 0x7F && c != ';') out.push_back(static_cast<char>(c));
  }
  return out;
}

bool validDomain(std::string_view d) {
  if (d.empty() || d.size() > 255) return false;
  if (d.front() == '.') d.remove_prefix(1);
  if (d.empty() || d.back() == '.' || d.back() == '-') return false;
  // Counts the bytes since the last dot. Because last starts as a dot, a hyphen or second dot at
  // the front fails just as it would inside the name.
  std::size_t label = 0;
  bool letter = false;
  char last = '.';
  for (char c : d) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
      letter = true;
      ++label;
    } else if (c >= '0' && c <= '9') {
      ++label;
    } else if (c == '-') {
      if (last == '.') return false;
      ++label;
    } else if (c == '.') {
      if (last == '.' || last == '-' || label == 0 || label > 63) return false;
      label = 0;
    } else {
      return false;
    }
    last = c;
  }
  // The loop measures a label when it meets the dot after it, so the final label is checked here.
  if (label > 63) return false;
  if (!letter) {
    // All-numeric names are only fine as IPv4 addresses.
    int dots = 0;
    for (char c : d) dots += c == '.';
    return dots == 3;
  }
  return true;
}

}  // namespace

std::string SerializeCookie(const Cookie& c) {
  if (!validName(c.name)) return {};
  std::string out = c.name;
  out.push_back('=');
  out += sanitizeValue(c.value);
  if (!c.path.empty()) out += "; Path=" + sanitizePath(c.path);
  if (!c.domain.empty() && validDomain(c.domain)) {
    std::string_view d = c.domain;
    if (d.front() == '.') d.remove_prefix(1);
    out += "; Domain=";
    out += d;
  }
  if (c.expires) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(c.expires->time_since_epoch()).count();
    // An expiry below this bound loses the attribute, but the cookie is still sent.
    if (secs >= -11644473600LL) out += "; Expires=" + timefmt::FormatHTTPDate(*c.expires);
  }
  // Zero writes no attribute at all; a negative age becomes Max-Age=0, which tells the client to
  // discard the cookie at once.
  if (c.maxAge > 0) {
    out += "; Max-Age=" + std::to_string(c.maxAge);
  } else if (c.maxAge < 0) {
    out += "; Max-Age=0";
  }
  if (c.httpOnly) out += "; HttpOnly";
  if (c.secure) out += "; Secure";
  switch (c.sameSite) {
    case SameSite::Lax: out += "; SameSite=Lax"; break;
    case SameSite::Strict: out += "; SameSite=Strict"; break;
    case SameSite::None: out += "; SameSite=None"; break;
    case SameSite::Default: break;
  }
  if (c.partitioned) out += "; Partitioned";
  return out;
}

void SetCookie(ResponseWriter& w, const Cookie& c) {
  std::string v;
  // Over TLS the Secure attribute is forced, on a copy so that the caller's cookie stays as it
  // was.
  if (w.TLS() && !c.secure) {
    Cookie secure = c;
    secure.secure = true;
    v = SerializeCookie(secure);
  } else {
    v = SerializeCookie(c);
  }
  if (!v.empty()) w.Header().Add("Set-Cookie", v);
}

std::vector<std::pair<std::string, std::string>> ParseCookies(const Headers& h) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, line] : h.Lines()) {
    if (!EqualFold(name, "Cookie")) continue;
    std::string_view rest = text::TrimSpaceTab(line);
    while (!rest.empty()) {
      std::size_t semi = rest.find(';');
      std::string_view part = text::TrimSpaceTab(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      if (part.empty()) continue;
      std::size_t eq = part.find('=');
      std::string_view n = text::TrimSpaceTab(part.substr(0, eq));
      // Without an equals sign the value is empty. The npos test matters: npos + 1 wraps to 0 and
      // would return the name as the value.
      std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      if (!validName(n)) continue;
      // The size test keeps a lone quote from serving as both ends; it then fails valueByte and
      // the pair is skipped.
      if (v.size() > 1 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      bool ok = true;
      for (unsigned char c : v) {
        if (!valueByte(c)) {
          ok = false;
          break;
        }
      }
      if (!ok) continue;
      out.emplace_back(std::string(n), std::string(v));
    }
  }
  // Past the limit the result is empty, not cut short. Below it, repeated names stay in header
  // order.
  if (out.size() > 3000) out.clear();
  return out;
}

void RemoveCookie(Headers& h, std::string_view name) {
  std::vector<std::string> kept;
  bool changed = false;
  for (const auto& [n, line] : h.Lines()) {
    if (!EqualFold(n, "Cookie")) continue;
    std::string out;
    bool dropped = false;
    std::string_view rest = line;
    while (!rest.empty()) {
      std::size_t semi = rest.find(';');
      std::string_view part = text::TrimSpaceTab(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      if (part.empty()) continue;
      if (text::TrimSpaceTab(part.substr(0, part.find('='))) == name) {
        dropped = true;
        continue;
      }
      if (!out.empty()) out += "; ";
      out += part;
    }
    changed = changed || dropped;
    // A line that lost nothing is kept byte for byte; one that did is rebuilt, so removing a from
    // "a=1; b=2; a=3" leaves "b=2".
    kept.push_back(dropped ? std::move(out) : line);
  }
  if (!changed) return;
  // Del takes out the Cookie lines together, so the copies in kept are added back in order, except
  // those left empty.
  h.Del("Cookie");
  for (const auto& line : kept) {
    if (!line.empty()) h.Add("Cookie", line);
  }
}

}  // namespace palimor::platform::http
