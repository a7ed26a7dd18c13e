/*
 * Builds and searches chains of errors, and quotes text for use in messages. An Error is a shared
 * pointer to a constant node; wrapping puts a new node in front whose message already contains the
 * full text, so reading a message needs no walk, while Is() follows the causes. An Error without a
 * node is valid and carries no message or cause. Quote stands apart from the chain: it decodes
 * UTF-8 one code point at a time and copies or escapes each.
 */
#include "platform/error/error.h"
#include "platform/text/text.h"

#include <cerrno>
#include <cstring>
#include <cwctype>

namespace palimor {

namespace text = platform::text;

namespace {

Kind kindFromErrno(int err) {
  switch (err) {
    // ENOTDIR belongs here because a path that runs through a plain file names nothing.
    case ENOENT:
    case ENOTDIR:
      return Kind::NotExist;
    case EEXIST:
    case ENOTEMPTY:
      return Kind::Exist;
    case EACCES:
    case EPERM:
      return Kind::Permission;
    case EINVAL:
      return Kind::Invalid;
    case ETIMEDOUT:
      return Kind::Timeout;
    case ECANCELED:
      return Kind::Canceled;
    default:
      return Kind::Other;
  }
}


std::string errnoText(int err) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return text::LowerFirstASCII(text);
}

}  // namespace

Error Error::New(std::string message, Kind kind) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  n->kind = kind;
  return Error(std::move(n));
}

// Op "open", path "/a" and ENOENT give "open /a: no such file or directory"; an empty part is left
// out along with its separator.
Error Error::FromErrno(int err, std::string_view op, std::string_view path) {
  std::string msg;
  if (!op.empty()) {
    msg.append(op);
    if (!path.empty()) {
      msg.push_back(' ');
      msg.append(path);
    }
    msg.append(": ");
  } else if (!path.empty()) {
    msg.append(path);
    msg.append(": ");
  }
  msg.append(errnoText(err));
  return New(std::move(msg), kindFromErrno(err));
}

Error Error::FromCode(std::error_code ec, std::string_view op, std::string_view path) {
  // On POSIX both categories carry errno values. In another category the same number means
  // something else, so its own message is used and no kind is derived.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    return FromErrno(ec.value(), op, path);
  }
  std::string msg;
  if (!op.empty()) {
    msg.append(op);
    if (!path.empty()) {
      msg.push_back(' ');
      msg.append(path);
    }
    msg.append(": ");
  }
  msg.append(text::LowerFirstASCII(ec.message()));
  return New(std::move(msg), Kind::Other);
}

Error Error::Wrap(std::string_view step) const {
  // Nothing to wrap: the step becomes the whole message, with no cause.
  if (!node_) return New(std::string(step));
  auto n = std::make_shared<Node>();
  // An empty step adds a link but no stray ": " in front of the message.
  if (step.empty()) {
    n->message = node_->message;
  } else {
    n->message.reserve(step.size() + 2 + node_->message.size());
    n->message.append(step);
    n->message.append(": ");
    n->message.append(node_->message);
  }
  // The kind is not inherited: GetKind() on the result gives Other, while Is() still finds the
  // original kind through the cause.
  n->kind = Kind::Other;
  n->cause = node_;
  return Error(std::move(n));
}

Error Error::WrapKind(std::string_view step, Kind kind) const {
  Error e = Wrap(step);
  // Nodes are shared and constant, so the kind is set on a copy, which keeps the same cause. Wrap
  // returns a node even for an empty Error, so the dereference holds.
  auto n = std::make_shared<Node>(*e.node_);
  n->kind = kind;
  return Error(std::move(n));
}

const std::string& Error::Message() const {
  // Static, so that the returned reference outlives the call when there is no node.
  static const std::string kEmpty;
  return node_ ? node_->message : kEmpty;
}

Kind Error::GetKind() const { return node_ ? node_->kind : Kind::Other; }

// An empty Error matches no kind, not even Other; one that went through Wrap matches Other as well
// as its original kind.
bool Error::Is(Kind k) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->kind == k) return true;
  }
  return false;
}

bool Error::Is(const Error& sentinel) const {
  if (!sentinel.node_) return false;
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    // Compares node addresses: copies of a sentinel share its node and match, while a separate
    // error with the same text and kind does not.
    if (n == sentinel.node_.get()) return true;
  }
  return false;
}

const Error* Error::Cause() const {
  // Causes are stored as nodes; materialise a thread-local view.
  if (!node_ || !node_->cause) return nullptr;
  // One view per thread: the next call on this thread overwrites it, so copy the Error to keep it
  // longer.
  thread_local Error view;
  view = Error(node_->cause);
  return &view;
}

namespace {

// Decodes one UTF-8 sequence; returns its length or 0 when invalid.
size_t decodeUtf8(std::string_view s, size_t i, char32_t& out) {
  // The caller guarantees i < s.size().
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  size_t len = 0;
  char32_t cp = 0;
  // The smallest code point that needs this length; C0 80 would decode to 0, below 0x80, and is
  // rejected as overlong.
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return len;
}

// Uses fixed ranges rather than the locale, so quoting gives the same text everywhere.
bool isPrintable(char32_t c) {
  if (c == U' ') return true;
  if (c < 0x20 || c == 0x7F) return false;
  if (c < 0x7F) return true;
  if (c >= 0x80 && c < 0xA0) return false;
  // Unicode separators and format characters are not printable.
  if (c == 0xA0 || c == 0xAD || c == 0x1680 || (c >= 0x2000 && c <= 0x200F) ||
      (c >= 0x2028 && c <= 0x202F) || (c >= 0x205F && c <= 0x206F) || c == 0x3000 ||
      c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0xE000 && c <= 0xF8FF) ||
      c == 0xFFFE || c == 0xFFFF || c >= 0xF0000) {
    return false;
  }
  // Large unassigned stretches: U+FFF0..FFF8, the end of plane 2 and planes 3..13 past the last ideographs.
  if ((c >= 0xFFF0 && c <= 0xFFF8) || (c >= 0x2FA1E && c <= 0x2FFFF) || (c >= 0x323B0 && c <= 0xDFFFF)) {
    return false;
  }
  // The remaining format characters.
  if ((c >= 0x600 && c <= 0x605) || c == 0x61C || c == 0x6DD || c == 0x70F || c == 0x890 || c == 0x891 ||
      c == 0x8E2 || c == 0x180E || (c >= 0xFDD0 && c <= 0xFDEF) || c == 0x110BD || c == 0x110CD ||
      (c >= 0x13430 && c <= 0x1343F) || (c >= 0x1BCA0 && c <= 0x1BCA3) || (c >= 0x1D173 && c <= 0x1D17A) ||
      (c >= 0xE0000 && c <= 0xE00FF) || (c >= 0xE01F0 && c <= 0xE0FFF) || (c & 0xFFFE) == 0xFFFE) {
    return false;
  }
  return true;
}

void appendHex(std::string& out, unsigned value, int digits) {
  static const char* kHex = "0123456789abcdef";
  // Highest digit first, padded with zeros: 0xA with two digits gives "0a".
  for (int d = digits - 1; d >= 0; --d) out.push_back(kHex[(value >> (4 * d)) & 0xF]);
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    size_t len = decodeUtf8(text, i, cp);
    // Only the one bad byte is escaped, and decoding resumes at the next, so valid text after it
    // survives.
    if (len == 0) {
      out.append("\\x");
      appendHex(out, static_cast<unsigned char>(text[i]), 2);
      ++i;
      continue;
    }
    switch (cp) {
      case U'"': out.append("\\\""); break;
      case U'\\': out.append("\\\\"); break;
      case U'\a': out.append("\\a"); break;
      case U'\b': out.append("\\b"); break;
      case U'\f': out.append("\\f"); break;
      case U'\n': out.append("\\n"); break;
      case U'\r': out.append("\\r"); break;
      case U'\t': out.append("\\t"); break;
      case U'\v': out.append("\\v"); break;
      default:
        if (isPrintable(cp)) {
          out.append(text.substr(i, len));
        } else if (cp < 0x80) {
          out.append("\\x");
          appendHex(out, static_cast<unsigned>(cp), 2);
        } else if (cp < 0x10000) {
          out.append("\\u");
          appendHex(out, static_cast<unsigned>(cp), 4);
        } else {
          out.append("\\U");
          appendHex(out, static_cast<unsigned>(cp), 8);
        }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

}  // namespace palimor
