#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace palimor {

enum class Kind : std::uint8_t {
  Other,
  NotExist,
  Exist,
  Permission,
  Invalid,
  Validation,
  Timeout,
  Canceled,
  EndOfFile,
  Busy,  // refused because too much of the same work is waiting; try again later
};

// An immutable chain of messages; each link keeps its cause reachable so
// callers can test kinds through any number of wrappings.
class Error {
 public:
  Error() = default;
  static Error New(std::string message, Kind kind = Kind::Other);
  // "op path: no such file or directory" (lower-cased errno text), kind from errno.
  static Error FromErrno(int err, std::string_view op = {}, std::string_view path = {});
  static Error FromCode(std::error_code ec, std::string_view op = {}, std::string_view path = {});

  // "step: cause", the cause stays reachable through Is().
  [[nodiscard]] Error Wrap(std::string_view step) const;
  // Same message as Wrap, but the new link carries its own kind too.
  [[nodiscard]] Error WrapKind(std::string_view step, Kind kind) const;

  const std::string& Message() const;
  Kind GetKind() const;
  bool Is(Kind k) const;
  bool Is(const Error& sentinel) const;
  const Error* Cause() const;

  // An Error carrying an attached typed payload (for errors a caller must
  // find anywhere in the chain, e.g. validation details).
  template <class T>
  static Error WithPayload(std::string message, Kind kind, std::shared_ptr<const T> payload) {
    Error e = New(std::move(message), kind);
    auto n = std::make_shared<Node>(*e.node_);
    n->payload = std::move(payload);
    n->payloadType = &typeid(T);
    e.node_ = std::move(n);
    return e;
  }
  // The first payload of type T along the chain, or null.
  template <class T>
  std::shared_ptr<const T> Find() const {
    for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
      if (n->payloadType != nullptr && *n->payloadType == typeid(T)) {
        return std::static_pointer_cast<const T>(n->payload);
      }
    }
    return nullptr;
  }

 private:
  struct Node {
    std::string message;
    Kind kind = Kind::Other;
    std::shared_ptr<const Node> cause;
    std::shared_ptr<const void> payload;
    const std::type_info* payloadType = nullptr;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

// Renders text in double quotes with the escapes of "%q" in messages.
std::string Quote(std::string_view text);

// Sentinels: one object per program, compared by identity.
inline const Error ErrNotExist = Error::New("file does not exist", Kind::NotExist);

// std::expected in libstdc++ 12 is not [[nodiscard]]; this is.
template <class T = void>
struct [[nodiscard]] Result : std::expected<T, Error> {
  using std::expected<T, Error>::expected;
  Result(std::expected<T, Error> e) : std::expected<T, Error>(std::move(e)) {}  // NOLINT
  Result(Error e) : std::expected<T, Error>(std::unexpected(std::move(e))) {}  // NOLINT
};

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace palimor

#define PALIMOR_CONCAT_INNER(a, b) a##b
#define PALIMOR_CONCAT(a, b) PALIMOR_CONCAT_INNER(a, b)

#define RETURN_IF_ERROR(expr, step)                                         \
  do {                                                                      \
    if (auto r_ = (expr); !r_) return std::unexpected(r_.error().Wrap(step)); \
  } while (0)

#define RETURN_IF_ERROR_RAW(expr)                                \
  do {                                                           \
    if (auto r_ = (expr); !r_) return std::unexpected(r_.error()); \
  } while (0)

#define ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr, step)       \
  auto tmp = (expr);                                      \
  if (!tmp) return std::unexpected(tmp.error().Wrap(step)); \
  lhs = std::move(*tmp)

// ASSIGN_OR_RETURN(auto x, f(), "step"): on error returns it wrapped as "step: cause".
#define ASSIGN_OR_RETURN(lhs, expr, step) \
  ASSIGN_OR_RETURN_IMPL(PALIMOR_CONCAT(res_, __LINE__), lhs, expr, step)

#define ASSIGN_OR_RETURN_RAW_IMPL(tmp, lhs, expr)     \
  auto tmp = (expr);                                  \
  if (!tmp) return std::unexpected(tmp.error());      \
  lhs = std::move(*tmp)

#define ASSIGN_OR_RETURN_RAW(lhs, expr) \
  ASSIGN_OR_RETURN_RAW_IMPL(PALIMOR_CONCAT(res_, __LINE__), lhs, expr)
