// The writer: compact text with the server's escapes and number layout,
// plus the indenter for files and the compactor for raw payloads.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "platform/json/json.h"
#include "platform/json/utf8.h"

namespace palimor::platform::json {

namespace {

// Produces JSON text by appending to one string, either from a Value tree or from a sequence of
// Writer calls. Writer keeps one comma mark per open container plus a flag for a key awaiting its
// value, and its value-writing methods pass through beforeValue first. Whole trees are walked with
// an explicit stack and sorted keys, so equal trees give equal text. Compact and Indent work on
// the bytes of existing JSON without checking its grammar, so they expect well-formed input.
constexpr char kHex[] = "0123456789abcdef";

// Bytes that leave the plain copy loop of a string.
struct EscapeTable {
  bool special[256] = {};
  constexpr EscapeTable() {
    for (int c = 0; c < 0x20; ++c) special[c] = true;
    for (int c = 0x80; c < 0x100; ++c) special[c] = true;
    for (char c : {'"', '\\', '<', '>', '&'}) special[static_cast<unsigned char>(c)] = true;
  }
};
constexpr EscapeTable kEscapeTable;

void appendU00(std::string& out, unsigned char c) {
  char buf[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
  out.append(buf, sizeof buf);
}

// Handles one byte >= 0x80 at p: copies a valid sequence, escapes the line
// and paragraph separators, replaces a stray byte. Returns bytes consumed.
std::size_t appendNonAscii(std::string& out, const char* p, const char* end) {
  char32_t cp = 0;
  std::size_t n = detail::Utf8SeqLen(reinterpret_cast<const unsigned char*>(p),
                                     reinterpret_cast<const unsigned char*>(end), cp);
  if (n == 0) {
    // Writes the six ASCII characters of the escape, not the UTF-8 bytes of the replacement
    // character.
    out.append("\\ufffd");
    return 1;
  }
  // These two separators are valid in JSON but count as line ends in JavaScript.
  if (cp == 0x2028) {
    out.append("\\u2028");
  } else if (cp == 0x2029) {
    out.append("\\u2029");
  } else {
    out.append(p, n);
  }
  return n;
}

void appendUnsigned(std::string& out, std::uint64_t u) {
  // The largest 64-bit value has 20 digits, so the conversion cannot run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  out.append(buf, r.ptr);
}

void appendSigned(std::string& out, std::int64_t i) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, r.ptr);
}

// Compacts raw JSON into out (see Compact).
void compactTo(std::string& out, std::string_view raw) {
  const char* p = raw.data();
  const char* end = p + raw.size();
  while (p != end) {
    char c = *p;
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++p;
      continue;
    }
    if (c != '"') {
      // Numbers and literals are copied as written.
      const char* q = p;
      while (q != end && *q != '"' && *q != ' ' && *q != '\t' && *q != '\n' && *q != '\r') ++q;
      // Brackets, commas and colons travel with the token. Dropping whitespace would also join 1 2
      // into 12, which is why the input must be well formed.
      out.append(p, q);
      p = q;
      continue;
    }
    out.push_back('"');
    ++p;
    while (p != end) {
      const char* run = p;
      while (p != end && !kEscapeTable.special[static_cast<unsigned char>(*p)]) ++p;
      out.append(run, p);
      if (p == end) break;
      auto b = static_cast<unsigned char>(*p);
      if (b == '"') {
        out.push_back('"');
        ++p;
        break;
      }
      if (b == '\\') {
        // Existing escapes are kept as written.
        out.push_back('\\');
        ++p;
        // Copying the escaped byte along with its backslash keeps the quote in \" from ending the
        // string.
        if (p != end) out.push_back(*p++);
        continue;
      }
      if (b >= 0x80) {
        p += appendNonAscii(out, p, end);
        continue;
      }
      appendU00(out, b);
      ++p;
    }
  }
}

void appendIndent(std::string& out, int depth) {
  out.push_back('\n');
  // Two spaces per level. The clamp keeps a negative depth, which unbalanced brackets can cause,
  // from turning into a huge size.
  out.append(static_cast<std::size_t>(depth > 0 ? depth : 0) * 2, ' ');
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  // Worst case six output bytes per input byte, written through a pointer.
  const std::size_t old = out.size();
  // Grows the string without zero-filling the new space. Three input bytes reserve 3 * 6 + 2 = 20,
  // the 2 being the quotes. s must not point into out, because the buffer may move.
  out.resize_and_overwrite(old + s.size() * 6 + 2, [&](char* buf, std::size_t) {
    char* w = buf + old;
    *w++ = '"';
    const char* p = s.data();
    const char* end = p + s.size();
    while (p != end) {
      auto b = static_cast<unsigned char>(*p);
      if (!kEscapeTable.special[b]) {
        *w++ = static_cast<char>(b);
        ++p;
        continue;
      }
      char shortEscape = 0;
      switch (b) {
        case '"': shortEscape = '"'; break;
        case '\\': shortEscape = '\\'; break;
        case '\n': shortEscape = 'n'; break;
        case '\r': shortEscape = 'r'; break;
        case '\t': shortEscape = 't'; break;
        case '\b': shortEscape = 'b'; break;
        case '\f': shortEscape = 'f'; break;
        default: break;
      }
      if (shortEscape != 0) {
        *w++ = '\\';
        *w++ = shortEscape;
        ++p;
        continue;
      }
      if (b < 0x80) {  // other controls and < > &
        const char esc[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
        std::memcpy(w, esc, sizeof esc);
        w += sizeof esc;
        ++p;
        continue;
      }
      char32_t cp = 0;
      std::size_t n = detail::Utf8SeqLen(reinterpret_cast<const unsigned char*>(p),
                                         reinterpret_cast<const unsigned char*>(end), cp);
      // A stray byte is replaced and passed over alone, so the bytes after it get their own chance
      // to form a sequence.
      if (n == 0 || cp == 0x2028 || cp == 0x2029) {
        const char* esc = n == 0 ? "\\ufffd" : (cp == 0x2028 ? "\\u2028" : "\\u2029");
        std::memcpy(w, esc, 6);
        w += 6;
        p += n == 0 ? 1 : n;
        continue;
      }
      std::memcpy(w, p, n);  // n <= 4 <= 6 bytes reserved per input byte
      w += n;
      p += n;
    }
    *w++ = '"';
    // Becomes the final length of the string, so it counts the old content as well as the new.
    return static_cast<std::size_t>(w - buf);
  });
}

void AppendDouble(std::string& out, double d) {
  // JSON has no notation for NaN or the infinities.
  if (!std::isfinite(d)) {
    out.append("null");
    return;
  }
  // Below 2^53 an integral double's shortest form is the integer itself.
  if (d == std::trunc(d) && std::fabs(d) < 9007199254740992.0) {
    if (d == 0) {
      // Both zeros compare equal to 0, so the sign bit has to tell them apart.
      out.append(std::signbit(d) ? "-0" : "0");
    } else {
      appendSigned(out, static_cast<std::int64_t>(d));
    }
    return;
  }
  // Shortest round-trip digits, then laid out by magnitude.
  char buf[40];
  // For 1234.5 this writes 1.2345e+03, which is split below into the digits 12345 (nd = 5) and the
  // exponent 3.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  bool neg = false;
  if (!sci.empty() && sci[0] == '-') {
    neg = true;
    sci.remove_prefix(1);
  }
  std::size_t ePos = sci.find('e');
  std::string_view mant = sci.substr(0, ePos);
  std::string_view expText = sci.substr(ePos + 1);
  // The shortest form of a double needs at most 17 digits.
  char digits[24];
  std::size_t nd = 0;
  for (char c : mant) {
    if (c != '.') digits[nd++] = c;
  }
  int exp = 0;
  {
    std::string_view e = expText;
    // The exponent text starts with a sign. It is taken off by hand because from_chars does not
    // accept a plus.
    bool eneg = e[0] == '-';
    e.remove_prefix(1);
    std::from_chars(e.data(), e.data() + e.size(), exp);
    if (eneg) exp = -exp;
  }
  if (neg) out.push_back('-');
  double a = std::fabs(d);
  // Very small and very large values keep an exponent: 1e21 prints as 1e+21, while 0.000001 is
  // still written out.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    out.push_back(digits[0]);
    if (nd > 1) {
      out.push_back('.');
      out.append(digits + 1, nd - 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    std::string_view ed = expText.substr(1);
    // to_chars pads exponents to two digits, so 1.5e-07 is trimmed to 1.5e-7. Positive exponents
    // here are at least 21 and have no padding.
    if (exp < 0 && ed.size() == 2 && ed[0] == '0') ed.remove_prefix(1);
    out.append(ed);
    return;
  }
  // The point falls at or after the last digit, so zeros fill the gap: 1e20 has one digit and gets
  // 20 zeros.
  if (exp >= static_cast<int>(nd) - 1) {
    out.append(digits, nd);
    out.append(static_cast<std::size_t>(exp - (static_cast<int>(nd) - 1)), '0');
  } else if (exp >= 0) {
    // The point falls inside the digits: 12345 with exponent 3 becomes 1234.5.
    out.append(digits, static_cast<std::size_t>(exp) + 1);
    out.push_back('.');
    out.append(digits + exp + 1, nd - static_cast<std::size_t>(exp) - 1);
  } else {
    out.append("0.");
    // 0.00025 has the digits 25 and exponent -4, so three zeros go between the point and the
    // digits.
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out.append(digits, nd);
  }
}

// Decides on the comma. The last mark in needComma_ is '0' while the innermost container is empty
// and '1' afterwards. For {"a":1,"b":2}, Key("a") flips the mark, the value 1 just clears
// afterKey_, and Key("b") writes the comma. At top level there is no mark and no comma.
void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (needComma_.empty()) return;
  if (needComma_.back() == '1') {
    out_.push_back(',');
  } else {
    needComma_.back() = '1';
  }
}

void Writer::BeginObject() {
  // Must run before the push, since it settles the comma in the parent and not in the new object.
  beforeValue();
  out_.push_back('{');
  needComma_.push_back('0');
}

// The parent's mark was already set when the object began, so closing only drops the object's own
// mark.
void Writer::EndObject() {
  out_.push_back('}');
  if (!needComma_.empty()) needComma_.pop_back();
}

void Writer::BeginArray() {
  beforeValue();
  out_.push_back('[');
  needComma_.push_back('0');
}

void Writer::EndArray() {
  out_.push_back(']');
  if (!needComma_.empty()) needComma_.pop_back();
}

void Writer::Key(std::string_view key) {
  beforeValue();
  AppendString(out_, key);
  out_.push_back(':');
  // The next call has to write a value, which then follows the colon without a comma.
  afterKey_ = true;
}

void Writer::String(std::string_view s) {
  beforeValue();
  AppendString(out_, s);
}

void Writer::Double(double d) {
  beforeValue();
  AppendDouble(out_, d);
}

void Writer::Int(std::int64_t i) {
  beforeValue();
  appendSigned(out_, i);
}

void Writer::Uint(std::uint64_t u) {
  beforeValue();
  appendUnsigned(out_, u);
}

void Writer::Bool(bool b) {
  beforeValue();
  out_.append(b ? "true" : "false");
}

void Writer::Null() {
  beforeValue();
  out_.append("null");
}

void Writer::Raw(std::string_view rawJson) {
  beforeValue();
  std::size_t before = out_.size();
  compactTo(out_, rawJson);
  // Empty or blank input adds nothing, so null is written to keep a preceding key or comma from
  // standing without a value.
  if (out_.size() == before) out_.append("null");
}

void Writer::Value(const json::Value& root) {
  beforeValue();
  using Member = boost::json::key_value_pair;
  struct Frame {
    // Null marks the frame of an object, whose members are reached through sortIdx.
    const Array* arr;     // set for arrays
    std::size_t sortIdx;  // index into sorted for objects
    std::size_t i;
  };
  // Reused between calls: the frames and one sorted key list per depth.
  thread_local std::vector<Frame> stack;
  // The index is the depth of the frame. Only one object is open at a given depth, so its list can
  // be reused once that object is done.
  thread_local std::vector<std::vector<const Member*>> sorted;
  stack.clear();

  // Writes scalars and empty containers completely. For a non-empty container it writes just the
  // opening bracket and pushes a frame, and the loop below does the rest.
  auto open = [&](const json::Value& v) {
    switch (v.kind()) {
      case boost::json::kind::object: {
        const Object& o = v.get_object();
        if (o.empty()) {
          out_.append("{}");
          return;
        }
        out_.push_back('{');
        std::size_t depth = stack.size();
        // Growing the outer vector can move the inner ones, so the reference to the list is taken
        // after this.
        if (sorted.size() <= depth) sorted.resize(depth + 1);
        auto& keys = sorted[depth];
        keys.clear();
        keys.reserve(o.size());
        for (const Member& m : o) keys.push_back(&m);
        // Orders keys by their bytes, so the output does not depend on insertion order and
        // capitals come before small letters.
        std::sort(keys.begin(), keys.end(),
                  [](const Member* a, const Member* b) { return a->key() < b->key(); });
        stack.push_back(Frame{nullptr, depth, 0});
        return;
      }
      case boost::json::kind::array: {
        const Array& a = v.get_array();
        if (a.empty()) {
          out_.append("[]");
          return;
        }
        out_.push_back('[');
        stack.push_back(Frame{&a, 0, 0});
        return;
      }
      case boost::json::kind::string: AppendString(out_, v.get_string()); return;
      case boost::json::kind::double_: AppendDouble(out_, v.get_double()); return;
      case boost::json::kind::int64: appendSigned(out_, v.get_int64()); return;
      case boost::json::kind::uint64: appendUnsigned(out_, v.get_uint64()); return;
      case boost::json::kind::bool_: out_.append(v.get_bool() ? "true" : "false"); return;
      case boost::json::kind::null: out_.append("null"); return;
    }
  };

  open(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.arr != nullptr) {
      if (f.i == f.arr->size()) {
        out_.push_back(']');
        stack.pop_back();
        continue;
      }
      if (f.i != 0) out_.push_back(',');
      const json::Value& elem = (*f.arr)[f.i++];
      open(elem);  // may grow the stack; f is not used afterwards
    } else {
      auto& keys = sorted[f.sortIdx];
      if (f.i == keys.size()) {
        out_.push_back('}');
        stack.pop_back();
        continue;
      }
      if (f.i != 0) out_.push_back(',');
      // Steps the index before open is called, since open may reallocate both stack and sorted and
      // leave f and keys dangling. The next round fetches them again.
      const Member* m = keys[f.i++];
      AppendString(out_, m->key());
      out_.push_back(':');
      open(m->value());
    }
  }
}

std::string Marshal(const Value& v) {
  Writer w;
  w.Value(v);
  return w.Take();
}

std::string MarshalReply(const Value& v) {
  Writer w;
  w.Value(v);
  std::string out = w.Take();
  // Line breaks inside strings are escaped, so this is the only raw newline in the reply.
  out.push_back('\n');
  return out;
}

// Lays out a line per member or element: {"a":[]} becomes an opening brace, an indented "a": []
// and a closing brace on its own line.
std::string Indent(std::string_view compact) {
  std::string out;
  out.reserve(compact.size() + compact.size() / 2 + 16);
  int depth = 0;
  const char* p = compact.data();
  const char* end = p + compact.size();
  auto skipWs = [&](const char* q) {
    while (q != end && (*q == ' ' || *q == '\t' || *q == '\n' || *q == '\r')) ++q;
    return q;
  };
  while (p != end) {
    char c = *p;
    switch (c) {
      case '"': {
        const char* q = p + 1;
        while (q != end && *q != '"') {
          // Steps over the escaped byte so that \" does not end the string. Strings are copied
          // whole, which keeps brackets and commas inside them from changing the layout.
          if (*q == '\\' && q + 1 != end) ++q;
          ++q;
        }
        if (q != end) ++q;
        out.append(p, q);
        p = q;
        continue;
      }
      case '{':
      case '[': {
        const char* q = skipWs(p + 1);
        char close = c == '{' ? '}' : ']';
        out.push_back(c);
        // An empty container stays on one line, even with whitespace between its brackets, and
        // leaves depth unchanged.
        if (q != end && *q == close) {
          out.push_back(close);
          p = q + 1;
          continue;
        }
        ++depth;
        // Past the limit the line breaks stop, but depth goes on counting so the closing brackets
        // still match.
        if (depth <= kMaxIndentDepth) appendIndent(out, depth);
        break;
      }
      case '}':
      case ']':
        // Tests depth before lowering it, so a closing bracket makes the same choice as its
        // opening one.
        if (depth <= kMaxIndentDepth) appendIndent(out, depth - 1);
        --depth;
        out.push_back(c);
        break;
      case ',':
        out.push_back(',');
        if (depth <= kMaxIndentDepth) appendIndent(out, depth);
        break;
      case ':':
        if (depth <= kMaxIndentDepth) {
          out.append(": ");
        } else {
          out.push_back(':');
        }
        break;
      // Existing whitespace outside strings is dropped, so text that is already indented is laid
      // out afresh.
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        break;
      default:
        out.push_back(c);
    }
    ++p;
  }
  return out;
}

std::string Compact(std::string_view raw) {
  std::string out;
  // Just a starting size: escaping can make the result longer than the input.
  out.reserve(raw.size());
  compactTo(out, raw);
  return out;
}

}  // namespace palimor::platform::json
