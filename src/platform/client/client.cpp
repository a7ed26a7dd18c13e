/*
 * Runs each HTTP request on its own libcurl easy handle and either collects the reply or streams
 * it to the caller. Do blocks in curl_easy_perform while libcurl calls back with header lines,
 * body chunks and progress ticks, and these callbacks all work on one Exchange on Do's stack.
 * Header lines build up the response until the blank line of the final block, where the caller's
 * status and header callbacks run, ahead of the body. A stop request or a callback returning false
 * marks the exchange aborted, which is then reported as Canceled whatever code libcurl gives.
 */
#include "platform/client/client.h"
#include "platform/text/text.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace palimor::platform::client {

namespace {


std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // Line ends are stripped only at the back, which reduces the "\r\n" that closes a header block
  // to an empty view; onHeader relies on that.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// State shared with libcurl's callbacks for one exchange.
struct Exchange {
  // The pointers are borrowed from Do's caller, the Client and Do itself, so an Exchange must not
  // outlive the call.
  const Request* req = nullptr;
  const Options* opts = nullptr;
  CURL* curl = nullptr;
  Response resp;
  bool hasLocation = false;
  bool statusDelivered = false;
  bool aborted = false;  // we stopped the transfer (callback or stop token)

  // Runs onStatus once, for the final response's header block.
  bool deliverStatus() {
    // Three places call this: the blank line in onHeader, onWrite, and the end of Do. The flag is
    // set before the callbacks run, so later calls just return true.
    if (statusDelivered) return true;
    statusDelivered = true;
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    resp.status = static_cast<int>(code);
    if (req->onStatus && !req->onStatus(resp.status)) {
      aborted = true;
      return false;
    }
    // At this point resp holds status, reason and headers, but no body yet.
    if (req->onHeaders && !req->onHeaders(resp)) {
      aborted = true;
      return false;
    }
    return true;
  }
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new header block (after 1xx or a followed redirect) replaces the last.
    ex->resp.headers.clear();
    // A leftover flag from the previous hop would make a redirect status without its own Location
    // look like one still to be followed.
    ex->hasLocation = false;
    // "HTTP/1.1 404 Not Found": the phrase follows the second space.
    std::string_view t = trim(line);
    ex->resp.reason.clear();
    if (size_t sp = t.find(' '); sp != std::string_view::npos) {
      // HTTP/2 status lines carry no phrase: "HTTP/2 404" has a single space once trimmed, so
      // reason stays empty and StatusText uses the built-in table.
      if (size_t sp2 = t.find(' ', sp + 1); sp2 != std::string_view::npos) {
        ex->resp.reason = std::string(trim(t.substr(sp2 + 1)));
      }
    }
    return len;
  }
  std::string_view t = trim(line);
  if (t.empty()) {
    long code = 0;
    curl_easy_getinfo(ex->curl, CURLINFO_RESPONSE_CODE, &code);
    const int status = static_cast<int>(code);
    if (status >= 100 && status < 200) return len;
    // libcurl is about to follow this redirect, so the caller is not told its status. With
    // following switched off, the same 302 is delivered as the final reply.
    if (ex->opts->followRedirects && isRedirect(status) && ex->hasLocation) return len;
    // Returning a count other than len makes libcurl end the transfer.
    if (!ex->deliverStatus()) return 0;
    return len;
  }
  const size_t colon = t.find(':');
  if (colon == std::string_view::npos) return len;
  std::string name = platform::text::ToLowerASCII(trim(t.substr(0, colon)));
  if (name == "location") ex->hasLocation = true;
  ex->resp.headers.emplace_back(std::move(name), std::string(trim(t.substr(colon + 1))));
  return len;
}

size_t onWrite(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t len = size * n;
  if (ex->req->stop.stop_requested()) {
    ex->aborted = true;
    return 0;
  }
  if (!ex->deliverStatus()) return 0;
  std::string_view chunk(data, len);
  if (ex->req->onBody) {
    if (!ex->req->onBody(chunk)) {
      ex->aborted = true;
      return 0;
    }
  } else {
    // The body is gathered here only when no onBody is set; with one, resp.body stays empty.
    ex->resp.body.append(chunk);
  }
  return len;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  // Progress ticks also come while no data arrives, so a stop request is noticed on a stalled
  // connection too.
  if (ex->req->stop.stop_requested()) {
    ex->aborted = true;
    return 1;
  }
  return 0;
}


Error curlError(CURLcode code, const char* errbuf, bool aborted) {
  // The aborted flag has to be checked first: a header or body callback that stops the transfer
  // surfaces as a write error, not as CURLE_ABORTED_BY_CALLBACK.
  if (aborted || code == CURLE_ABORTED_BY_CALLBACK) {
    return Error::New("request canceled", Kind::Canceled);
  }
  // libcurl does not fill the buffer for every failure; Do zeroes it beforehand, so an empty one
  // selects the generic text for the code.
  std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(code));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  text = platform::text::LowerFirstASCII(std::move(text));
  Kind kind = Kind::Other;
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      kind = Kind::Timeout;
      break;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      kind = Kind::Invalid;
      break;
    default:
      break;
  }
  return Error::New(std::move(text), kind);
}

// The scheme of an absolute URL, lower-cased; empty when there is none.
std::string schemeOf(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == 0 || colon == std::string_view::npos) return {};
  for (size_t i = 0; i < colon; ++i) {
    const unsigned char c = static_cast<unsigned char>(url[i]);
    const bool ok = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return {};
  }
  return platform::text::ToLowerASCII(url.substr(0, colon));
}

const char* standardReason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Request Entity Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

}  // namespace

std::string Response::Header(std::string_view name) const {
  const std::string want = platform::text::ToLowerASCII(name);
  // Stored names were lower-cased by onHeader, so lowering the wanted name makes the match
  // case-insensitive. The first of several equal names wins, and a missing header looks the same
  // as an empty one.
  for (const auto& [k, v] : headers) {
    if (k == want) return v;
  }
  return {};
}

std::string Response::StatusText() const {
  std::string text = std::to_string(status);
  // The server's own phrase takes precedence. A 404 without one gives "404 Not Found", and a
  // status the table lacks, such as 418, gives just the number.
  const std::string phrase = reason.empty() ? std::string(standardReason(status)) : reason;
  if (!phrase.empty()) text += " " + phrase;
  return text;
}

Client::Client(Options opts) : opts_(std::move(opts)) {}

Result<Response> Client::Do(const Request& req) const {
  GlobalInit();
  if (req.stop.stop_requested()) return Error::New("request canceled", Kind::Canceled);
  if (opts_.httpsOnly) {
    // Checked before libcurl sees the URL, because libcurl would guess a protocol for one without
    // a scheme.
    const std::string scheme = schemeOf(req.url);
    if (scheme != "https") {
      return Error::New("unsupported protocol scheme " + Quote(scheme), Kind::Invalid);
    }
  }

  std::unique_ptr<CURL, EasyFree> curl(curl_easy_init());
  if (!curl) return Error::New("curl: cannot create handle");
  CURL* c = curl.get();

  Exchange ex;
  ex.req = &req;
  ex.opts = &opts_;
  ex.curl = c;
  char errbuf[CURL_ERROR_SIZE] = {0};

  const char* protocols = opts_.httpsOnly ? "https" : "http,https";
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  // The scheme check above covers only the first URL; this limit applies to redirect targets, so
  // under httpsOnly a redirect to plain http fails.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // The limit covers the whole transfer, redirects and body included; libcurl takes 0 as no limit.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(opts_.timeout.count()));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, opts_.followRedirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  if (!opts_.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, opts_.caFile.c_str());

  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  // libcurl leaves onProgress uncalled unless this is switched off.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ex);

  const std::string method = req.method.empty() ? std::string("GET") : req.method;
  if (method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    // Setting POST fields below turns the request into a POST, and this replaces just the verb, so
    // a PUT with a body goes out as PUT. A DELETE without a body gets only the verb.
    if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method == "POST" || !req.body.empty()) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      // libcurl keeps this pointer without copying, so req.body must stay unchanged until the
      // transfer ends. The explicit size lets the body contain NUL bytes.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    }
  }

  curl_slist* raw = nullptr;
  bool hasExpect = false;
  bool hasContentType = false;
  for (const auto& [k, v] : req.headers) {
    const std::string lk = platform::text::ToLowerASCII(k);
    hasExpect = hasExpect || lk == "expect";
    hasContentType = hasContentType || lk == "content-type";
    raw = curl_slist_append(raw, (k + ": " + v).c_str());
  }
  // No 100-continue round trip; and no form type guessed for raw bodies.
  if (!hasExpect) raw = curl_slist_append(raw, "Expect:");
  if (!hasContentType) raw = curl_slist_append(raw, "Content-Type:");
  // libcurl does not copy the list either, so its owner has to live past curl_easy_perform.
  std::unique_ptr<curl_slist, SlistFree> headerList(raw);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headerList.get());

  const CURLcode code = curl_easy_perform(c);
  // On failure the partly filled response is dropped, though onBody may already have received
  // chunks.
  if (code != CURLE_OK) return curlError(code, errbuf, ex.aborted);
  // A reply with no body still owes onStatus its call.
  if (!ex.deliverStatus()) return Error::New("request canceled", Kind::Canceled);
  return std::move(ex.resp);
}

void GlobalInit() {
  // Concurrent first calls wait here until the one initialization has finished, so no handle is
  // created before it.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace palimor::platform::client
