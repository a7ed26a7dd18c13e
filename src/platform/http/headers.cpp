/*
 * Keeps header lines in a plain list and finds them by scanning it with ASCII case folded. Names
 * are put in canonical form when a line is added, but lookups do not rely on that. Get, Values and
 * SplitTokens return views into existing text, so a result must not be used after the line or
 * string behind it changes or goes away.
 */
#include "platform/http/headers.h"
#include "platform/text/text.h"

#include <algorithm>

namespace palimor::platform::http {

namespace {

inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool tokenByte(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 maps 'A'-'Z' onto 'a'-'z'; the neighbours '@' and '[' become '`' and '{',
  // which stay outside the range.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  for (unsigned char c : name) {
    if (!tokenByte(c)) return out;
  }
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    // A letter after '-' starts a new word, so "WWW-authenticate" becomes "Www-Authenticate".
    upper = c == '-';
  }
  return out;
}

std::string_view Headers::Get(std::string_view name) const {
  for (const auto& l : lines_) {
    if (EqualFold(l.first, name)) return l.second;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(lines_.begin(), lines_.end(),
                     [&](const Line& l) { return EqualFold(l.first, name); });
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& l : lines_) {
    if (EqualFold(l.first, name)) out.emplace_back(l.second);
  }
  return out;
}

// The first matching line keeps its place and its spelling and takes the new value; later matches
// are erased. Without a match a new line goes at the end.
void Headers::Set(std::string_view name, std::string_view value) {
  bool done = false;
  for (auto it = lines_.begin(); it != lines_.end();) {
    if (EqualFold(it->first, name)) {
      if (!done) {
        it->second.assign(value);
        done = true;
        ++it;
      } else {
        it = lines_.erase(it);
      }
    } else {
      ++it;
    }
  }
  if (!done) lines_.emplace_back(CanonicalHeaderKey(name), std::string(value));
}

void Headers::Add(std::string_view name, std::string_view value) {
  lines_.emplace_back(CanonicalHeaderKey(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(lines_, [&](const Line& l) { return EqualFold(l.first, name); });
}

std::vector<std::string_view> SplitTokens(std::string_view value) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // The test is <= so that an empty last member counts: "a," gives "a" and "", and an empty value
  // gives one empty member.
  while (start <= value.size()) {
    std::size_t end = value.find(',', start);
    if (end == std::string_view::npos) end = value.size();
    out.push_back(text::TrimSpaceTab(value.substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

bool HeaderHasToken(const Headers& h, std::string_view name, std::string_view token) {
  for (const auto& l : h.Lines()) {
    if (!EqualFold(l.first, name)) continue;
    for (auto t : SplitTokens(l.second)) {
      if (EqualFold(t, token)) return true;
    }
  }
  return false;
}

}  // namespace palimor::platform::http
