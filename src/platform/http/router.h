#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/handler.h"

namespace palimor::platform::http {

// Segment router. Patterns are relative to the router's prefix: "/" answers the
// prefix itself (with or without a trailing "/"), "{name}" matches one segment,
// a final "*" matches the rest. Static segments are tried before parameters,
// and a parameter route is taken when the static one lacks the method.
// HEAD is only served by HEAD routes. Middleware given to Use() runs for every
// request under the router's prefix before lookup, so it also guards unknown
// paths and methods there.
class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  void Use(Middleware m);
  void Handle(std::string_view method, std::string_view pattern, Handler h,
              std::vector<Middleware> mw = {});
  void Get(std::string_view pattern, Handler h, std::vector<Middleware> mw = {});
  void Post(std::string_view pattern, Handler h, std::vector<Middleware> mw = {});
  void Put(std::string_view pattern, Handler h, std::vector<Middleware> mw = {});
  void Delete(std::string_view pattern, Handler h, std::vector<Middleware> mw = {});
  void Patch(std::string_view pattern, Handler h, std::vector<Middleware> mw = {});

  // The sub-router at prefix (may hold "{param}" segments); created on first use.
  // It answers prefix, prefix + "/" and everything below.
  Router& Mount(std::string_view prefix);

  // Shared by every sub-router that does not set its own.
  void NotFound(Handler h);
  void MethodNotAllowed(Handler h);

  void ServeHTTP(Request& r, ResponseWriter& w) const;
  // A handler that serves through this router (which must outlive it).
  Handler AsHandler() const;

 private:
  struct Node;
  struct Impl;
  void serve(Request& r, ResponseWriter& w, std::string_view path) const;
  void route(Request& r, ResponseWriter& w, std::string_view path) const;
  const Handler& notFound() const;
  const Handler& methodNotAllowed() const;
  std::unique_ptr<Impl> impl_;
};

// True for the methods the router knows (CONNECT DELETE GET HEAD OPTIONS PATCH POST PUT TRACE).
bool KnownMethod(std::string_view m);

}  // namespace palimor::platform::http
