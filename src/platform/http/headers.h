#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace palimor::platform::http {

// Header names compare without regard to ASCII case; lines keep the order
// they were added in, which matters for repeated lines such as Set-Cookie.
class Headers {
 public:
  using Line = std::pair<std::string, std::string>;

  // First value of name, "" when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  // Replaces every line of name by one line.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  void Clear() { lines_.clear(); }
  bool Empty() const { return lines_.empty(); }
  const std::vector<Line>& Lines() const { return lines_; }

 private:
  std::vector<Line> lines_;
};

bool EqualFold(std::string_view a, std::string_view b);
// "content-type" -> "Content-Type"; names with bytes outside a token are left alone.
std::string CanonicalHeaderKey(std::string_view name);
// Splits a comma-separated header list and trims each member of spaces and tabs.
std::vector<std::string_view> SplitTokens(std::string_view value);
// True when any line of name lists token (ASCII case ignored).
bool HeaderHasToken(const Headers& h, std::string_view name, std::string_view token);

}  // namespace palimor::platform::http
