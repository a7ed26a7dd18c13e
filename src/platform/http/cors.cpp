/*
 * Decides which cross-origin requests get CORS response headers. buildCors turns the options into
 * a normalised Cors object, and NewCors wraps it in a middleware that sends each request to
 * preflight or to actual. Both only add headers: a refused origin gets no allow headers, and the
 * browser does the blocking.
 */
#include "platform/http/cors.h"
#include "platform/text/text.h"

#include <algorithm>
#include <memory>

namespace palimor::platform::http {

namespace {


// Changes ASCII letters only, so the result does not depend on the locale.
std::string upperCopy(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

// For an exact origin the whole text sits in prefix and suffix stays unused.
struct Pattern {
  std::string prefix;
  std::string suffix;
  bool wildcard = false;
};

struct Cors {
  CorsOptions opts;
  bool allOrigins = false;
  std::vector<Pattern> origins;
  std::vector<std::string> methods;  // upper case
  std::vector<std::string> headers;  // lower case
  std::string exposed;

  bool originAllowed(std::string_view origin) const {
    if (allOrigins) return true;
    std::string o = text::ToLowerASCII(origin);
    for (const auto& p : origins) {
      if (!p.wildcard) {
        if (o == p.prefix) return true;
      } else if (o.size() >= p.prefix.size() + p.suffix.size() && o.starts_with(p.prefix) &&
                 o.ends_with(p.suffix)) {
        return true;
      }
    }
    return false;
  }

  bool methodAllowed(std::string_view m) const {
    // OPTIONS passes even when it is not in the configured list.
    if (m == "OPTIONS") return true;
    std::string u = upperCopy(m);
    return std::find(methods.begin(), methods.end(), u) != methods.end();
  }

  // An empty list is allowed; otherwise one unlisted name refuses the whole request.
  bool headersAllowed(std::string_view list) const {
    for (auto t : SplitTokens(list)) {
      if (t.empty()) continue;
      std::string l = text::ToLowerASCII(t);
      if (std::find(headers.begin(), headers.end(), l) == headers.end()) return false;
    }
    return true;
  }

  void preflight(Request& r, ResponseWriter& w) const {
    auto& h = w.Header();
    h.Add("Vary", "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
    std::string_view origin = r.Header().Get("Origin");
    std::string_view reqMethod = r.Header().Get("Access-Control-Request-Method");
    std::string reqHeaders;
    // Repeated header lines are joined, so the check and the echoed reply see the same single
    // list.
    for (auto v : r.Header().Values("Access-Control-Request-Headers")) {
      if (!reqHeaders.empty()) reqHeaders += ", ";
      reqHeaders += v;
    }
    if (originAllowed(origin) && methodAllowed(reqMethod) && headersAllowed(reqHeaders)) {
      // Browsers reject "*" on requests with credentials, so the caller's own origin is sent when
      // credentials are on.
      h.Set("Access-Control-Allow-Origin", allOrigins && !opts.allowCredentials ? std::string_view("*") : origin);
      h.Set("Access-Control-Allow-Methods", upperCopy(reqMethod));
      if (!reqHeaders.empty()) h.Set("Access-Control-Allow-Headers", reqHeaders);
      if (opts.allowCredentials) h.Set("Access-Control-Allow-Credentials", "true");
      if (opts.maxAge > 0) h.Set("Access-Control-Max-Age", std::to_string(opts.maxAge));
    }
  }

  void actual(Request& r, ResponseWriter& w) const {
    auto& h = w.Header();
    // Added before the early return, so shared caches keep replies apart by Origin even when no
    // allow headers follow.
    h.Add("Vary", "Origin");
    std::string_view origin = r.Header().Get("Origin");
    if (origin.empty() || !originAllowed(origin) || !methodAllowed(r.Method())) return;
    h.Set("Access-Control-Allow-Origin", allOrigins && !opts.allowCredentials ? std::string_view("*") : origin);
    if (!exposed.empty()) h.Set("Access-Control-Expose-Headers", exposed);
    if (opts.allowCredentials) h.Set("Access-Control-Allow-Credentials", "true");
  }
};

}  // namespace

CorsOptions DevCorsOptions() {
  CorsOptions o;
  o.allowedOrigins = {"http://localhost:*"};
  o.allowedMethods = {"GET", "POST", "PUT", "DELETE", "OPTIONS"};
  o.allowedHeaders = {"Accept", "Authorization", "Content-Type", "X-App-Token"};
  o.allowCredentials = true;
  o.maxAge = 300;
  return o;
}

namespace {

std::shared_ptr<Cors> buildCors(CorsOptions opts) {
  auto c = std::make_shared<Cors>();
  for (const auto& o : opts.allowedOrigins) {
    if (o == "*") {
      c->allOrigins = true;
      continue;
    }
    std::string l = text::ToLowerASCII(o);
    Pattern p;
    if (auto star = l.find('*'); star != std::string::npos) {
      p.wildcard = true;
      p.prefix = l.substr(0, star);
      p.suffix = l.substr(star + 1);
    } else {
      p.prefix = l;
    }
    c->origins.push_back(std::move(p));
  }
  for (const auto& m : opts.allowedMethods) c->methods.push_back(upperCopy(m));
  for (const auto& h : opts.allowedHeaders) c->headers.push_back(text::ToLowerASCII(h));
  c->headers.push_back("origin");
  for (const auto& e : opts.exposedHeaders) {
    if (!c->exposed.empty()) c->exposed += ", ";
    c->exposed += CanonicalHeaderKey(e);
  }
  // The move must come last, because the loops above still read opts.
  c->opts = std::move(opts);
  return c;
}

}  // namespace

bool CorsOriginAllowed(const CorsOptions& opts, std::string_view origin) {
  return buildCors(opts)->originAllowed(origin);
}

Middleware NewCors(CorsOptions opts) {
  auto c = buildCors(std::move(opts));
  // Copies of the middleware share one Cors object, which is not changed after it is built.
  return [c](Request& r, ResponseWriter& w, const Handler& next) {
    // All three signs are needed for a preflight; any other OPTIONS request is handled like a
    // normal one.
    if (r.Method() == "OPTIONS" && r.Header().Has("Origin") &&
        r.Header().Has("Access-Control-Request-Method")) {
      c->preflight(r, w);
      if (c->opts.optionsPassthrough) {
        next(r, w);
      } else {
        // The status is the same for accepted and refused preflights; only the allow headers
        // differ.
        w.WriteHeader(c->opts.optionsStatus);
      }
      return;
    }
    c->actual(r, w);
    next(r, w);
  };
}

}  // namespace palimor::platform::http
