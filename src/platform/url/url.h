#pragma once

// URL text: the three escapes (path segment, query value, whole path), their
// decoding, query splitting and a lenient URL reference parser.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.h"

namespace palimor::platform::url {

// Keeps A-Z a-z 0-9 - _ . ~ $ & + : = @; everything else %XX (upper-case hex).
std::string PathEscape(std::string_view s);
// Keeps A-Z a-z 0-9 - _ . ~; space becomes "+", everything else %XX.
std::string QueryEscape(std::string_view s);
// Keeps A-Z a-z 0-9 - _ . ~ $ & + , / : ; = @; everything else %XX.
std::string EscapePath(std::string_view s);

// Decodes every %XX (either hex case); "+" stays. nullopt on a "%" without
// two hex digits after it.
std::optional<std::string> PathUnescape(std::string_view s);
// As PathUnescape, but "+" becomes a space.
std::optional<std::string> QueryUnescape(std::string_view s);

// Splits a raw query at "&": members holding ";" and members with a bad
// escape are skipped, a member without "=" has an empty value. Input order,
// repeated keys kept.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view rawQuery);
// The first value of key in a raw query, or "" when absent.
std::string QueryGet(std::string_view rawQuery, std::string_view key);

// A parsed URL reference. Host keeps any ":port"; Path is decoded and
// RawPath holds the path as written only when it differs from
// EscapePath(Path).
struct URL {
  std::string Scheme;  // lower case
  std::string Opaque;  // "scheme:rest" without a leading "/"
  std::string User;    // userinfo as written, without "@"
  bool HasUser = false;
  bool OmitHost = false;  // "scheme:/path": no "//" before the path
  std::string Host;
  std::string Path;
  std::string RawPath;
  bool ForceQuery = false;  // a trailing "?" with nothing after it
  std::string RawQuery;
  std::string Fragment;  // as written, without "#"

  // Host without the port (and without IPv6 brackets).
  std::string Hostname() const;
  // The port digits after the host, or "".
  std::string Port() const;
  std::string EscapedPath() const;
  // The escaped path (or "/") plus "?" and the query when there is one.
  std::string RequestURI() const;
  // The text form of the reference.
  std::string String() const;
};

// Parses a URL reference. Errors (Kind::Invalid) read `parse "INPUT": REASON`
// with reasons such as "missing protocol scheme", `invalid URL escape "%zz"`,
// `invalid port ":x" after host`, `invalid character " " in host name`,
// "first path segment in URL cannot contain colon" and
// "invalid control character in URL".
Result<URL> ParseURL(std::string_view raw);

}  // namespace palimor::platform::url
