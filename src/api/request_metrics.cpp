/*
 * Counts requests and times them per route, then writes both out as metric families. Slots are
 * handed out while routes are registered. For a request, Begin clears the thread's slot, Enter
 * sets it and Observe reads it back, so all three must run on one thread, in that order.
 */
#include "api/request_metrics.h"

#include <algorithm>

namespace palimor::api {

namespace {

// Outlives the request, so without Begin a request that enters no route would be counted under the
// previous one's.
thread_local int tlsRoute = 0;

constexpr const char* kClassNames[] = {"1xx", "2xx", "3xx", "4xx", "5xx", "proxied"};

}  // namespace

requestMetrics::requestMetrics() {
  auto none = std::make_unique<route>();
  none->method = "any";
  none->pattern = "unmatched";
  routes_.push_back(std::move(none));
}

int requestMetrics::Slot(std::string_view method, std::string pattern) {
  // Starts at 1 so that slot 0 is never handed out; a repeated method and pattern gets its earlier
  // slot back.
  for (std::size_t i = 1; i < routes_.size(); ++i) {
    if (routes_[i]->method == method && routes_[i]->pattern == pattern) return static_cast<int>(i);
  }
  auto r = std::make_unique<route>();
  r->method = method;
  r->pattern = std::move(pattern);
  routes_.push_back(std::move(r));
  return static_cast<int>(routes_.size() - 1);
}

void requestMetrics::Begin() { tlsRoute = 0; }
void requestMetrics::Enter(int slot) { tlsRoute = slot; }

void requestMetrics::Observe(const platform::http::ResponseWriter& w,
                             std::chrono::steady_clock::time_point start) {
  const int slot = tlsRoute;
  route& r = *routes_[slot >= 0 && static_cast<std::size_t>(slot) < routes_.size() ? slot : 0];
  // 404 / 100 = 4 gives index 3, "4xx". The clamp keeps odd values inside the array: status 0
  // lands in "1xx", 700 in "5xx".
  const int k = w.ProxyHandoff() ? kClasses - 1 : std::clamp(w.Status() / 100, 1, 5) - 1;
  r.classes[k].Add();
  r.duration.Observe(std::chrono::steady_clock::now() - start);
}

void requestMetrics::Collect(platform::metrics::Exposition& e) const {
  e.Family("palimor_http_requests_total", "counter",
           "HTTP requests by route pattern and status class (proxied: handed to an app's upstream).");
  for (const auto& r : routes_) {
    for (int k = 0; k < kClasses; ++k) {
      const std::uint64_t n = r->classes[k].Value();
      if (n == 0) continue;
      e.Sample("palimor_http_requests_total",
               {{"method", r->method}, {"route", r->pattern}, {"code", kClassNames[k]}},
               static_cast<double>(n));
    }
  }
  e.Family("palimor_http_request_duration_seconds", "histogram",
           "Time from routing to the handler's return, by route pattern.");
  for (const auto& r : routes_) {
    auto snap = r->duration.Read();
    if (snap.count == 0) continue;
    e.HistogramSamples("palimor_http_request_duration_seconds",
                       {{"method", r->method}, {"route", r->pattern}}, snap);
  }
}

}  // namespace palimor::api
