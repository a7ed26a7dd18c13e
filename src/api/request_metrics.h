#pragma once

// Request counts by route pattern and status class, and durations by route,
// for the metrics listener. The route table gives every route a slot when it
// is built; a request marks its slot on the handling thread and the counts
// are sharded atomics, so the request path takes no lock and looks nothing up.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/response.h"
#include "platform/metrics/metrics.h"

namespace palimor::api {

class requestMetrics {
 public:
  requestMetrics();
  // At route-table build time: a slot for method and full pattern.
  int Slot(std::string_view method, std::string pattern);
  // On the handling thread: which route runs this request.
  static void Begin();
  static void Enter(int slot);
  void Observe(const platform::http::ResponseWriter& w, std::chrono::steady_clock::time_point start);
  void Collect(platform::metrics::Exposition& e) const;

 private:
  // 1xx to 5xx, then replies handed to an app's upstream (status unknown here).
  static constexpr int kClasses = 6;
  struct route {
    std::string method;
    std::string pattern;
    platform::metrics::Counter classes[kClasses];
    platform::metrics::Histogram duration;
  };
  // Filled while the table is built, read-only afterwards; slot 0 is no route.
  std::vector<std::unique_ptr<route>> routes_;
};

}  // namespace palimor::api
