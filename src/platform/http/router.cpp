/*
 * Stores routes in a tree with one level per path segment and serves requests through a middleware
 * chain that ends in the tree lookup. ServeHTTP puts the path on the request and calls the chain;
 * its last step, route, searches the tree, sets the parameters and calls an endpoint's handler or
 * hands the rest of the path to a mounted router, which runs its own chain. Misses are answered by
 * the nearest router that has a handler for them. Nothing here takes a lock, so registration must
 * end before requests run concurrently.
 */
#include "platform/http/router.h"

#include <map>

namespace palimor::platform::http {

namespace {

constexpr std::size_t kEnd = std::string_view::npos;

// Wraps from the last middleware to the first, so the first one runs outermost: {A, B} around F
// gives A(B(F)). A middleware that doesn't call next ends the request there.
Handler compose(const std::vector<Middleware>& mw, Handler final) {
  Handler h = std::move(final);
  for (auto it = mw.rbegin(); it != mw.rend(); ++it) {
    h = [m = *it, next = std::move(h)](Request& r, ResponseWriter& w) { m(r, w, next); };
  }
  return h;
}

// Segment at pos and the position after it (kEnd when it was the last).
std::pair<std::string_view, std::size_t> segmentAt(std::string_view path, std::size_t pos) {
  // For "a/", position 0 gives "a" and 2, and position 2 gives an empty segment and kEnd. A
  // trailing slash is therefore a segment of its own, which keeps "/a" and "/a/" apart.
  std::size_t slash = path.find('/', pos);
  if (slash == kEnd) return {path.substr(pos), kEnd};
  return {path.substr(pos, slash - pos), slash + 1};
}

}  // namespace

bool KnownMethod(std::string_view m) {
  return m == "GET" || m == "POST" || m == "PUT" || m == "DELETE" || m == "HEAD" ||
         m == "OPTIONS" || m == "PATCH" || m == "CONNECT" || m == "TRACE";
}

struct Router::Node {
  struct Endpoint {
    std::string method;
    Handler handler;
    // Kept per endpoint because "/{id}" and "/{name}" share one node, yet each method's handler
    // expects its own names.
    std::vector<std::string> paramNames;
  };
  std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
  std::unique_ptr<Node> param;
  std::unique_ptr<Node> catchAll;
  std::vector<Endpoint> endpoints;
  Router* mount = nullptr;
  std::vector<std::string> mountParams;

  const Endpoint* find(std::string_view method) const {
    for (const auto& e : endpoints) {
      if (e.method == method) return &e;
    }
    return nullptr;
  }
};

struct Router::Impl {
  Node root;
  std::vector<Middleware> uses;
  Handler chain;
  Handler notFound;
  Handler methodNotAllowed;
  const Router* parent = nullptr;
  // Held by pointer so that nodes and callers of Mount keep valid references when the vector
  // grows.
  std::vector<std::pair<std::string, std::unique_ptr<Router>>> subs;
};

namespace {

struct Match {
  const void* endpoint = nullptr;  // Node::Endpoint
  Router* mount = nullptr;
  const std::vector<std::string>* names = nullptr;
  std::vector<std::string_view> values;
  std::string_view rest;  // catch-all tail or the part below a mount
};

}  // namespace

namespace {

// Tries static child, parameter, catch-all and mount in that order, and backs out of a branch that
// fails. With only POST on "/install", GET "/install" fails in the static branch, sets pathMatched
// and is then taken by "/{name}". pathMatched counts only if the entire search fails, where it
// turns 404 into 405. The node type is deduced because Router::Node is private.
template <class NodeT>
bool findRoute(const NodeT& n, std::string_view path, std::size_t pos, std::string_view method,
               std::vector<std::string_view>& values, bool& pathMatched, Match& out) {
  if (pos == kEnd) {
    if (!n.endpoints.empty()) {
      if (auto* e = n.find(method)) {
        out.endpoint = e;
        out.names = &e->paramNames;
        out.values = values;
        return true;
      }
      pathMatched = true;
    }
    if (n.mount != nullptr) {
      out.mount = n.mount;
      out.names = &n.mountParams;
      out.values = values;
      out.rest = {};
      return true;
    }
    return false;
  }
  auto [seg, next] = segmentAt(path, pos);
  if (auto it = n.statics.find(seg); it != n.statics.end()) {
    if (findRoute(*it->second, path, next, method, values, pathMatched, out)) return true;
  }
  // An empty last segment is a trailing slash and not a parameter value, so "/" doesn't match
  // "/{id}".
  if (n.param && !(seg.empty() && next == kEnd)) {
    values.push_back(seg);
    if (findRoute(*n.param, path, next, method, values, pathMatched, out)) return true;
    // A failed branch takes its value back, or later names would pair with the wrong values.
    values.pop_back();
  }
  if (n.catchAll) {
    if (auto* e = n.catchAll->find(method)) {
      out.endpoint = e;
      out.names = &e->paramNames;
      out.values = values;
      out.rest = path.substr(pos);
      return true;
    }
    if (!n.catchAll->endpoints.empty()) pathMatched = true;
  }
  // Last, so the parent's own routes and deeper mounts win. Once a mount is taken the search is
  // over, and a miss inside it is answered there.
  if (n.mount != nullptr) {
    out.mount = n.mount;
    out.names = &n.mountParams;
    out.values = values;
    out.rest = path.substr(pos);
    return true;
  }
  return false;
}

// Walks pattern segments, creating nodes; collects parameter names.
template <class NodeT>
NodeT* insert(NodeT* n, std::string_view pattern, std::vector<std::string>& names) {
  if (pattern.empty() || pattern.front() != '/') pattern = pattern.empty() ? "/" : pattern;
  std::size_t pos = pattern.front() == '/' ? 1 : 0;
  while (pos != kEnd) {
    auto [seg, next] = segmentAt(pattern, pos);
    if (seg == "*" && next == kEnd) {
      if (!n->catchAll) n->catchAll = std::make_unique<NodeT>();
      names.emplace_back("*");
      return n->catchAll.get();
    }
    if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
      if (!n->param) n->param = std::make_unique<NodeT>();
      names.emplace_back(seg.substr(1, seg.size() - 2));
      n = n->param.get();
    } else {
      auto it = n->statics.find(seg);
      if (it == n->statics.end()) {
        it = n->statics.emplace(std::string(seg), std::make_unique<NodeT>()).first;
      }
      n = it->second.get();
    }
    pos = next;
  }
  return n;
}

}  // namespace

Router::Router() : impl_(std::make_unique<Impl>()) {
  impl_->chain = [this](Request& r, ResponseWriter& w) { route(r, w, r.RoutePath()); };
}

Router::~Router() = default;

void Router::Use(Middleware m) {
  impl_->uses.push_back(std::move(m));
  // Rebuilt around route from the whole list, since wrapping the old chain would run the newest
  // middleware first.
  impl_->chain = compose(impl_->uses,
                         [this](Request& r, ResponseWriter& w) { route(r, w, r.RoutePath()); });
}

void Router::Handle(std::string_view method, std::string_view pattern, Handler h,
                    std::vector<Middleware> mw) {
  std::vector<std::string> names;
  Node* n = insert(&impl_->root, pattern, names);
  Handler composed = mw.empty() ? std::move(h) : compose(mw, std::move(h));
  // Registering the same method on the same node again replaces the handler, together with the
  // names, which may differ.
  for (auto& e : n->endpoints) {
    if (e.method == method) {
      e.handler = std::move(composed);
      e.paramNames = std::move(names);
      return;
    }
  }
  n->endpoints.push_back({std::string(method), std::move(composed), std::move(names)});
}

void Router::Get(std::string_view p, Handler h, std::vector<Middleware> mw) { Handle("GET", p, std::move(h), std::move(mw)); }
void Router::Post(std::string_view p, Handler h, std::vector<Middleware> mw) { Handle("POST", p, std::move(h), std::move(mw)); }
void Router::Put(std::string_view p, Handler h, std::vector<Middleware> mw) { Handle("PUT", p, std::move(h), std::move(mw)); }
void Router::Delete(std::string_view p, Handler h, std::vector<Middleware> mw) { Handle("DELETE", p, std::move(h), std::move(mw)); }
void Router::Patch(std::string_view p, Handler h, std::vector<Middleware> mw) { Handle("PATCH", p, std::move(h), std::move(mw)); }

Router& Router::Mount(std::string_view prefix) {
  for (auto& [p, sub] : impl_->subs) {
    if (p == prefix) return *sub;
  }
  auto sub = std::make_unique<Router>();
  sub->impl_->parent = this;
  std::string_view pat = prefix;
  while (pat.size() > 1 && pat.back() == '/') pat.remove_suffix(1);
  std::vector<std::string> names;
  // "/" mounts on the root node itself; insert would make an empty static child that matches only
  // the bare "/".
  Node* n = pat == "/" ? &impl_->root : insert(&impl_->root, pat, names);
  n->mount = sub.get();
  n->mountParams = std::move(names);
  impl_->subs.emplace_back(std::string(prefix), std::move(sub));
  return *impl_->subs.back().second;
}

void Router::NotFound(Handler h) { impl_->notFound = std::move(h); }
void Router::MethodNotAllowed(Handler h) { impl_->methodNotAllowed = std::move(h); }

const Handler& Router::notFound() const {
  static const Handler kDefault = [](Request&, ResponseWriter& w) {
    WriteTextError(w, 404, "404 page not found");
  };
  // Looked up per request, so a handler set on a parent after Mount still applies.
  for (const Router* r = this; r != nullptr; r = r->impl_->parent) {
    if (r->impl_->notFound) return r->impl_->notFound;
  }
  return kDefault;
}

const Handler& Router::methodNotAllowed() const {
  static const Handler kDefault = [](Request&, ResponseWriter& w) {
    WriteTextError(w, 405, "method not allowed");
  };
  for (const Router* r = this; r != nullptr; r = r->impl_->parent) {
    if (r->impl_->methodNotAllowed) return r->impl_->methodNotAllowed;
  }
  return kDefault;
}

void Router::ServeHTTP(Request& r, ResponseWriter& w) const {
  r.SetRoutePath(r.RoutingPath());
  impl_->chain(r, w);
}

Handler Router::AsHandler() const {
  return [this](Request& r, ResponseWriter& w) { ServeHTTP(r, w); };
}

void Router::serve(Request& r, ResponseWriter& w, std::string_view path) const {
  r.SetRoutePath(std::string(path));
  impl_->chain(r, w);
}

void Router::route(Request& r, ResponseWriter& w, std::string_view path) const {
  // Runs after this router's Use middleware but before a sub-router's, so an unknown method gets
  // 405 without reaching the sub-router's guards.
  if (!KnownMethod(r.Method())) {
    methodNotAllowed()(r, w);
    return;
  }
  if (path.empty() || path.front() != '/') {
    notFound()(r, w);
    return;
  }
  std::vector<std::string_view> values;
  bool pathMatched = false;
  Match m;
  if (!findRoute(impl_->root, path, 1, r.Method(), values, pathMatched, m)) {
    if (pathMatched) {
      methodNotAllowed()(r, w);
    } else {
      notFound()(r, w);
    }
    return;
  }
  // Copy out before the request's route path changes underneath the views.
  std::string rest(m.rest);
  for (std::size_t i = 0; i < m.names->size() && i < m.values.size(); ++i) {
    r.SetParam((*m.names)[i], m.values[i]);
  }
  if (m.mount != nullptr) {
    // Gives back the leading slash that route demands: rest "a/b" becomes "/a/b", and an empty
    // rest becomes "/", so the prefix with and without a trailing slash reaches the same route.
    m.mount->serve(r, w, "/" + rest);
    return;
  }
  const auto* e = static_cast<const Node::Endpoint*>(m.endpoint);
  if (!e->paramNames.empty() && e->paramNames.back() == "*") r.SetParam("*", rest);
  e->handler(r, w);
}

}  // namespace palimor::platform::http
