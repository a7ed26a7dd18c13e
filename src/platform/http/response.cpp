/*
 * Implements the buffered side of a reply and the helpers that fill one in. Handlers set headers,
 * then the status, then the body, and the status is fixed by whichever call sets it first, with
 * 200 as the fallback when body data or a stream comes before it. WriteTextError and Redirect
 * therefore call WriteHeader before Write. Redirect also resolves a relative location against the
 * request path, using CleanPath to remove dot segments.
 */
#include "platform/http/response.h"

#include <cctype>
#include <vector>

#include "platform/http/internal.h"

namespace palimor::platform::http {

ResponseWriter::ResponseWriter() = default;
ResponseWriter::~ResponseWriter() = default;
ResponseWriter::ResponseWriter(ResponseWriter&&) noexcept = default;
ResponseWriter& ResponseWriter::operator=(ResponseWriter&&) noexcept = default;

void ResponseWriter::WriteHeader(int status) {
  // Zero means that no status was chosen yet, so a second call changes nothing.
  if (status_ == 0) status_ = status;
}

void ResponseWriter::Write(std::string_view data) {
  if (status_ == 0) status_ = 200;
  body_.append(data);
}

std::shared_ptr<Stream> ResponseWriter::OpenStream(std::size_t maxQueued) {
  if (status_ == 0) status_ = 200;
  // The writer and the handler share the stream: the handler can go on sending after it returns,
  // while the connection picks it up through StreamHandoff.
  stream_ = std::make_shared<Stream>(maxQueued);
  return stream_;
}

void ResponseWriter::StreamBody(BodyProducer next) {
  if (status_ == 0) status_ = 200;
  source_ = std::make_shared<BodyProducer>(std::move(next));
}

std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

void WriteTextError(ResponseWriter& w, int status, std::string_view text) {
  auto& h = w.Header();
  // A length set earlier for another body would not match the error text.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(text);
  w.Write("\n");
}

namespace detail {

// Resolves ".", ".." and repeated slashes purely on the text, without looking at the file system.
// A trailing slash is lost, so callers that need one must put it back. The empty path becomes ".".
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t dotdots = 0;  // leading ".." kept for non-rooted paths
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." removes the segment before it unless only kept ".." segments are left. "a/../../b"
      // becomes "../b", while "/../b" becomes "/b" because a rooted path cannot go above its root.
      if (parts.size() > dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
        ++dotdots;
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out;
  if (rooted) out.push_back('/');
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

}  // namespace detail

namespace {

// Makes text fit for element content and for attribute values in either kind of quotes.
std::string htmlEscape(std::string_view s) {
  std::string out;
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

bool hasScheme(std::string_view u) {
  std::size_t i = 0;
  while (i < u.size() && (std::isalnum(static_cast<unsigned char>(u[i])) || u[i] == '+' ||
                          u[i] == '-' || u[i] == '.')) {
    ++i;
  }
  return i > 0 && i < u.size() && u[i] == ':' && std::isalpha(static_cast<unsigned char>(u[0]));
}

}  // namespace

void Redirect(ResponseWriter& w, const Request& r, std::string_view location, int status) {
  std::string url(location);
  // A location with its own scheme or host is not resolved. For the others the query is set aside
  // first, so that slashes and dots inside it are not cleaned as path segments.
  if (!hasScheme(url) && !url.starts_with("//")) {
    std::string query;
    if (auto q = url.find('?'); q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    if (url.empty() || url.front() != '/') {
      std::string dir = r.Path();
      // Keeps the request path up to its last slash. For "/a/b" and "../c/./d/" this gives
      // "/a/../c/./d/", which cleans to "/c/d" and gets its trailing slash back below. Without any
      // slash, rfind's npos plus 1 wraps to 0 and the directory is empty.
      dir.resize(dir.rfind('/') + 1);
      url = dir + url;
    }
    bool trailing = !url.empty() && url.back() == '/';
    url = detail::CleanPath(url);
    if (trailing && url != "/") url.push_back('/');
    url += query;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string loc;
  for (unsigned char c : url) {
    // Header values stay ASCII: each byte from 0x80 up becomes an escape, so the bytes C3 A9 turn
    // into "%c3%a9". Escapes already in the location are left as they are.
    if (c >= 0x80) {
      loc.push_back('%');
      loc.push_back(kHex[c >> 4]);
      loc.push_back(kHex[c & 15]);
    } else {
      loc.push_back(static_cast<char>(c));
    }
  }
  // Looked up before the header is set below. A handler that chose its own Content-Type gets no
  // HTML body, since the two might disagree.
  bool hadType = w.Header().Has("Content-Type");
  bool getOrHead = r.Method() == "GET" || r.Method() == "HEAD";
  if (!hadType && getOrHead) w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Header().Set("Location", loc);
  w.WriteHeader(status);
  if (!hadType && r.Method() == "GET") {
    w.Write("<a href=\"" + htmlEscape(loc) + "\">" + std::string(StatusText(status)) +
            "</a>.\n\n");
  }
}

}  // namespace palimor::platform::http
