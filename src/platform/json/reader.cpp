// The reader: one pass that checks the grammar of the whole input (exact
// syntax error texts) and, when asked, builds the value on a value_stack.
// Errors that are not syntax errors (number range) are held back until the
// whole input is known to be well formed, so a syntax error always wins.

#include <boost/json/value_stack.hpp>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <system_error>

#include "platform/json/bind.h"
#include "platform/json/json.h"
#include "platform/json/utf8.h"

namespace palimor::platform::json {

namespace {

// Walks JSON text once with an explicit state machine and, from that walk, builds a Value, records
// raw spans of the top-level members or elements, or just checks grammar and depth. The public
// entry points borrow the thread's Scanner, and Run resets what the previous call left behind.
// Release has to follow a successful building Run before the next Run on the same thread. Recorded
// spans are views into the caller's text, so that text must outlive them. The functions at the end
// look fields up in parsed results, matching keys with case folding and letting later matches
// override earlier ones.
constexpr std::string_view kErrEOF = "unexpected end of JSON input";

// 1: byte ends the plain run of a string (quote, backslash, control, non-ASCII).
struct StringTable {
  bool special[256] = {};
  constexpr StringTable() {
    // Raw control characters stop the run because scanString has to reject them.
    for (int c = 0; c < 0x20; ++c) special[c] = true;
    // Non-ASCII bytes stop the run so that their UTF-8 sequence gets validated.
    for (int c = 0x80; c < 0x100; ++c) special[c] = true;
    special[static_cast<unsigned char>('"')] = true;
    special[static_cast<unsigned char>('\\')] = true;
  }
};
constexpr StringTable kStringTable;

inline bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Skips the plain run of a string eight bytes at a time: a word is passed
// over only when none of its bytes is special (see StringTable); the byte
// loop after it stays the authority on where the run ends.
inline const char* skipPlain(const char* p, const char* end) {
  // Multiplying kOnes by a byte value copies that byte into all eight lanes of the word.
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  while (end - p >= 8) {
    std::uint64_t w;
    // memcpy because p may have any alignment.
    std::memcpy(&w, p, 8);
    // The XOR turns a matching byte into zero, and (x - kOnes) & ~x then raises the high bit of a
    // zero lane.
    const std::uint64_t quote = w ^ (kOnes * '"');
    const std::uint64_t slash = w ^ (kOnes * '\\');
    // The high bit of w itself marks non-ASCII, and subtracting 0x20 marks control bytes: 0x1F -
    // 0x20 wraps to 0xFF, and masking with ~0x1F keeps the high bit. A borrow can also flag the
    // lane above a real hit, but not a word without one, so testing the whole word against zero is
    // exact.
    const std::uint64_t special = (w | ((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) |
                                   ((slash - kOnes) & ~slash)) &
                                  kHigh;
    if (special != 0) break;
    p += 8;
  }
  while (p != end && !kStringTable.special[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a byte that is not a hex digit, so callers test for a negative result. Both
// letter cases count: 'b' and 'B' give 11.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The offending byte as a quoted character: the byte is taken as the code
// point of the same value, then quoted with %q rules inside single quotes.
std::string quoteChar(unsigned char c) {
  // The delimiters change from double to single quotes, so the two quote characters swap roles:
  // the single one needs the backslash and the double one does not.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string utf8;
  // A byte such as 0xE9 becomes U+00E9, which is two bytes of UTF-8, so the message stays valid
  // UTF-8 even when the input is not.
  detail::AppendUtf8(utf8, c);
  std::string q = Quote(utf8);
  q.front() = '\'';
  q.back() = '\'';
  return q;
}

// The context is the tail of the message: 'x' with "after array element" gives "invalid character
// 'x' after array element".
Error syntaxError(char c, std::string_view context) {
  std::string msg = "invalid character ";
  msg += quoteChar(static_cast<unsigned char>(c));
  msg += ' ';
  msg += context;
  return Error::New(std::move(msg), Kind::Invalid);
}

Error eofError() { return Error::New(std::string(kErrEOF), Kind::Invalid); }

// Decides overflow versus underflow for a number from_chars called out of
// range: the decimal exponent of its first significant digit.
bool isOverflow(std::string_view num) {
  std::size_t i = 0;
  if (i < num.size() && num[i] == '-') ++i;
  long long lead = 0;  // position of the first non-zero digit relative to the point
  bool seen = false;
  long long intDigits = 0;
  for (; i < num.size() && isDigit(num[i]); ++i) {
    if (!seen && num[i] != '0') {
      seen = true;
      lead = 0;
    }
    // Counting starts at the first non-zero digit, so leading zeros do not raise the exponent.
    if (seen) ++intDigits;
  }
  if (seen) {
    // For 120 the count is 3 and the lead exponent 2, as in 1.2e2.
    lead = intDigits - 1;
  } else if (i < num.size() && num[i] == '.') {
    long long pos = 0;
    // Fraction positions count down from the point: in 0.001 the first non-zero digit sits at -3.
    for (++i; i < num.size() && isDigit(num[i]); ++i) {
      --pos;
      if (!seen && num[i] != '0') {
        seen = true;
        lead = pos;
      }
    }
  }
  while (i < num.size() && num[i] != 'e' && num[i] != 'E') ++i;
  long long exp = 0;
  if (i < num.size()) {
    ++i;
    bool neg = false;
    if (i < num.size() && (num[i] == '+' || num[i] == '-')) neg = num[i++] == '-';
    for (; i < num.size(); ++i) {
      // Digits stop being added once the value reaches 1e9, which keeps exp below 1e10 however
      // long the exponent is, so it cannot overflow.
      if (exp < 1000000000LL) exp = exp * 10 + (num[i] - '0');
    }
    if (neg) exp = -exp;
  }
  // 1e400 gives 0 + 400 and is an overflow, 1e-400 gives -400 and is an underflow. A number with
  // only zero digits is never an overflow.
  return seen && lead + exp > 0;
}

// Top-level member spans, collected when asked.
struct Spans {
  bool wantObject = false;
  // The key is a decoded, owned copy, while the value is a view into the scanned text. Duplicates
  // stay, in input order.
  std::vector<std::pair<std::string, std::string_view>> members;
  std::vector<std::string_view> elements;
  // Holds a top-level key from the end of its string until recordSpan pairs it with the value.
  std::string pendingKey;
  const char* start = nullptr;
};

// Holds the cursor p_ and the buffers that one scan needs. Each scan function starts with p_ on
// the first byte of its token and, on success, leaves it just past the last one; the callers
// depend on that to find the next token and the end of a span.
class Scanner {
 public:
  Scanner() = default;

  // Scans text; builds into the value stack when build is set.
  Result<void> Run(std::string_view text, bool build, Spans* spans, std::size_t maxNesting,
                   bool overflowFails = true) {
    begin_ = text.data();
    maxNesting_ = maxNesting;
    p_ = begin_;
    end_ = begin_ + text.size();
    build_ = build;
    spans_ = spans;
    deferred_.reset();
    // A run that failed midway leaves its open frames here, and they would count towards the depth
    // of this one.
    stack_.clear();
    // Drops the partial values of an earlier failed run.
    if (build_) st_.reset();
    RETURN_IF_ERROR_RAW(scan());
    // Reached only when the grammar is sound. With overflowFails off the held error is ignored and
    // the 0 that scanNumber pushed stays in the value.
    if (deferred_ && overflowFails) return Fail(*deferred_);
    return {};
  }

  // Requires a successful Run with build set, which leaves exactly one finished value on the
  // stack.
  Value Release() { return st_.release(); }
  // First byte of the top-level value, which is enough to tell its type: '{', '[', '"', 't', 'f',
  // 'n', '-' or a digit.
  char topKind() const { return topKind_; }

 private:
  // One open container. count is the number of finished children, which push_object or push_array
  // later takes off the value stack.
  struct Frame {
    bool object;
    std::size_t count;
  };

  void skipWs() {
    while (p_ != end_ && isSpace(*p_)) ++p_;
  }

  // Value expects the start of a value, AfterKey a colon, and AfterValue a comma, a closing
  // bracket or the end of the text. Open containers live in stack_ instead of in recursive calls,
  // so deep input does not use up the call stack. For [1,2] the states run Value, AfterValue at
  // the comma, Value, AfterValue at the bracket, then AfterValue once more with an empty stack,
  // which ends the scan.
  Result<void> scan() {
    enum class State { Value, AfterValue, AfterKey };
    State state = State::Value;
    topKind_ = 0;
    for (;;) {
      switch (state) {
        case State::Value: {
          skipWs();
          if (p_ == end_) return Fail(eofError());
          // A depth of one means a direct child of the top-level container. The whitespace is
          // already skipped, so the span starts at the value.
          if (spans_ != nullptr && stack_.size() == 1) spans_->start = p_;
          char c = *p_;
          if (stack_.empty()) topKind_ = c;
          if (c == '{' || c == '[') {
            bool object = c == '{';
            // Tested before the empty-container shortcut, so [] counts as a level too. With a
            // limit of 2, [[]] passes and [[[]]] fails at the third bracket.
            if (stack_.size() >= maxNesting_) {
              return Fail(Error::New("nesting depth exceeds " + std::to_string(maxNesting_), Kind::Invalid));
            }
            ++p_;
            skipWs();
            if (p_ == end_) return Fail(eofError());
            // A closing bracket without a preceding value is accepted only here, right after the
            // opening one. That is why [1,] fails: after the comma the Value state meets ']' and
            // finds no value.
            if (*p_ == (object ? '}' : ']')) {
              ++p_;
              if (build_) {
                if (object) {
                  st_.push_object(0);
                } else {
                  st_.push_array(0);
                }
              }
              state = State::AfterValue;
              break;
            }
            // Pushed before the first key is read, because scanString checks the depth to decide
            // whether to keep the key.
            stack_.push_back(Frame{object, 0});
            if (object) {
              if (*p_ != '"') return Fail(syntaxError(*p_, "looking for beginning of object key string"));
              RETURN_IF_ERROR_RAW(scanString(true));
              state = State::AfterKey;
            }
            // arrays: stay in Value for the first element
            break;
          }
          if (c == '"') {
            RETURN_IF_ERROR_RAW(scanString(false));
          } else if (c == '-' || isDigit(c)) {
            RETURN_IF_ERROR_RAW(scanNumber());
          } else if (c == 't') {
            RETURN_IF_ERROR_RAW(scanLiteral("true"));
            if (build_) st_.push_bool(true);
          } else if (c == 'f') {
            RETURN_IF_ERROR_RAW(scanLiteral("false"));
            if (build_) st_.push_bool(false);
          } else if (c == 'n') {
            RETURN_IF_ERROR_RAW(scanLiteral("null"));
            if (build_) st_.push_null();
          } else {
            return Fail(syntaxError(c, "looking for beginning of value"));
          }
          state = State::AfterValue;
          break;
        }
        case State::AfterValue: {
          // The top-level value is complete, and nothing but whitespace may follow.
          if (stack_.empty()) {
            skipWs();
            if (p_ != end_) return Fail(syntaxError(*p_, "after top-level value"));
            return {};
          }
          // Must come before the whitespace is skipped, so that the span ends at the value. A
          // nested container has popped its own frame by now, so it is recorded as a whole.
          if (spans_ != nullptr && stack_.size() == 1) recordSpan();
          skipWs();
          if (p_ == end_) return Fail(eofError());
          Frame& f = stack_.back();
          // Runs once per finished child, since each pass through this state with an open frame
          // follows exactly one value.
          ++f.count;
          char c = *p_;
          if (c == ',') {
            ++p_;
            if (f.object) {
              skipWs();
              if (p_ == end_) return Fail(eofError());
              // This also rejects a trailing comma, as in {"a":1,}.
              if (*p_ != '"') return Fail(syntaxError(*p_, "looking for beginning of object key string"));
              RETURN_IF_ERROR_RAW(scanString(true));
              state = State::AfterKey;
            } else {
              state = State::Value;
            }
            break;
          }
          if (c == (f.object ? '}' : ']')) {
            ++p_;
            if (build_) {
              if (f.object) {
                // Replaces the last count key and value pairs on the value stack with one object.
                st_.push_object(f.count);
              } else {
                st_.push_array(f.count);
              }
            }
            // Ends the life of f, which must not be read after this.
            stack_.pop_back();
            break;  // still AfterValue, one level up
          }
          return Fail(syntaxError(c, f.object ? "after object key:value pair" : "after array element"));
        }
        case State::AfterKey: {
          skipWs();
          if (p_ == end_) return Fail(eofError());
          if (*p_ != ':') return Fail(syntaxError(*p_, "after object key"));
          ++p_;
          state = State::Value;
          break;
        }
      }
    }
  }

  // Needs p_ just past the value. Scanning {"a":[1, 2] ,"b":3} records "a" with [1, 2] and "b"
  // with 3.
  void recordSpan() {
    std::string_view raw(spans_->start, static_cast<std::size_t>(p_ - spans_->start));
    if (stack_.back().object) {
      spans_->members.emplace_back(std::move(spans_->pendingKey), raw);
      spans_->pendingKey.clear();
    } else {
      spans_->elements.push_back(raw);
    }
  }

  // The caller has matched the first letter, so comparison starts at the second. "trux" fails at
  // the x, expecting 'e'; "truex" passes here and is rejected by the AfterValue state.
  Result<void> scanLiteral(std::string_view word) {
    ++p_;
    for (std::size_t i = 1; i < word.size(); ++i, ++p_) {
      if (p_ == end_) return Fail(eofError());
      if (*p_ != word[i]) {
        std::string ctx = "in literal ";
        ctx += word;
        ctx += " (expecting '";
        ctx += word[i];
        ctx += "')";
        return Fail(syntaxError(*p_, ctx));
      }
    }
    return {};
  }

  Result<void> scanNumber() {
    const char* start = p_;
    bool isInt = true;
    if (*p_ == '-') {
      ++p_;
      if (p_ == end_) return Fail(eofError());
      if (!isDigit(*p_)) return Fail(syntaxError(*p_, "in numeric literal"));
    }
    // A leading zero stands alone. For 01 the number ends after the 0, and the 1 is then reported
    // as a stray character after the value.
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && isDigit(*p_)) ++p_;
    }
    if (p_ != end_ && *p_ == '.') {
      isInt = false;
      ++p_;
      if (p_ == end_) return Fail(eofError());
      if (!isDigit(*p_)) return Fail(syntaxError(*p_, "after decimal point in numeric literal"));
      while (p_ != end_ && isDigit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      isInt = false;
      ++p_;
      if (p_ == end_) return Fail(eofError());
      if (*p_ == '+' || *p_ == '-') {
        ++p_;
        if (p_ == end_) return Fail(eofError());
      }
      if (!isDigit(*p_)) return Fail(syntaxError(*p_, "in exponent of numeric literal"));
      while (p_ != end_ && isDigit(*p_)) ++p_;
    }
    // Without building there is no conversion, so such a run does not notice numbers out of range.
    if (!build_) return {};
    std::string_view num(start, static_cast<std::size_t>(p_ - start));
    double d = 0;
    // Small integers are exact; skip the general conversion for them.
    if (isInt && num.size() < 16) {
      long long v = 0;
      std::from_chars(num.data(), num.data() + num.size(), v);
      d = static_cast<double>(v);
      // An integer has no negative zero, so the sign of -0 is put back by hand.
      if (v == 0 && num[0] == '-') d = -0.0;
    } else {
      auto r = std::from_chars(num.data(), num.data() + num.size(), d);
      if (r.ec == std::errc::result_out_of_range) {
        if (isOverflow(num)) {
          // Only the first number out of range is kept for the message. Scanning goes on with 0 in
          // its place.
          if (!deferred_) deferred_ = Error::New("number " + std::string(num) + " out of range", Kind::Invalid);
          d = 0;
        } else {
          // Underflow is not an error: -1e-400 becomes -0.0.
          d = num[0] == '-' ? -0.0 : 0.0;
        }
      }
    }
    // Integers are stored as doubles too, so those beyond 2^53 may round: 9007199254740993 becomes
    // 9007199254740992.
    st_.push_double(d);
    return {};
  }

  // p_ at the opening quote. Decodes into scratch_ only when the text needs
  // changes (escapes, invalid UTF-8); otherwise the input span is used.
  Result<void> scanString(bool key) {
    ++p_;
    // Start of the input not yet copied to scratch_. It must move past each replaced piece, or
    // that piece would be copied as well.
    const char* runStart = p_;
    bool copying = false;
    scratch_.clear();
    for (;;) {
      p_ = skipPlain(p_, end_);
      if (p_ == end_) return Fail(eofError());
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') break;
      if (c < 0x20) return Fail(syntaxError(*p_, "in string literal"));
      if (c >= 0x80) {
        char32_t cp = 0;
        std::size_t n = detail::Utf8SeqLen(reinterpret_cast<const unsigned char*>(p_),
                                           reinterpret_cast<const unsigned char*>(end_), cp);
        // A valid sequence stays part of the current run and needs no copy.
        if (n != 0) {
          p_ += n;
          continue;
        }
        if (!copying) {
          copying = true;
          scratch_.assign(runStart, p_);
        } else {
          scratch_.append(runStart, p_);
        }
        // One replacement character per bad byte, as the cursor moves on by a single byte.
        scratch_.append(detail::kReplacementUtf8);
        ++p_;
        runStart = p_;
        continue;
      }
      // backslash
      if (!copying) {
        copying = true;
        scratch_.assign(runStart, p_);
      } else {
        scratch_.append(runStart, p_);
      }
      ++p_;
      if (p_ == end_) return Fail(eofError());
      char e = *p_;
      switch (e) {
        case '"': scratch_.push_back('"'); break;
        case '\\': scratch_.push_back('\\'); break;
        case '/': scratch_.push_back('/'); break;
        case 'b': scratch_.push_back('\b'); break;
        case 'f': scratch_.push_back('\f'); break;
        case 'n': scratch_.push_back('\n'); break;
        case 'r': scratch_.push_back('\r'); break;
        case 't': scratch_.push_back('\t'); break;
        case 'u': {
          ++p_;
          int cp = 0;
          RETURN_IF_ERROR_RAW(hex4(cp));
          if (cp >= 0xD800 && cp < 0xE000) {
            // A high surrogate followed by a \u low surrogate is one
            // character; anything else leaves a replacement character and
            // the following escape is read on its own.
            bool paired = false;
            if (cp < 0xDC00 && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
              int lo = 0;
              bool ok = true;
              for (int i = 2; i < 6; ++i) {
                int h = hexValue(p_[i]);
                if (h < 0) {
                  ok = false;
                  break;
                }
                lo = lo * 16 + h;
              }
              if (ok && lo >= 0xDC00 && lo < 0xE000) {
                detail::AppendUtf8(scratch_, 0x10000 + ((static_cast<char32_t>(cp) - 0xD800) << 10) +
                                                 (static_cast<char32_t>(lo) - 0xDC00));
                p_ += 6;
                paired = true;
              }
            }
            if (!paired) scratch_.append(detail::kReplacementUtf8);
          } else {
            detail::AppendUtf8(scratch_, static_cast<char32_t>(cp));
          }
          // hex4 has already stepped past the digits, so this path skips the extra step after the
          // switch.
          runStart = p_;
          continue;
        }
        default:
          return Fail(syntaxError(e, "in string escape code"));
      }
      ++p_;
      runStart = p_;
    }
    std::string_view text;
    if (copying) {
      scratch_.append(runStart, p_);
      // A view of scratch_, which the next string overwrites, so the text has to be handed on
      // before returning.
      text = scratch_;
    } else {
      text = std::string_view(runStart, static_cast<std::size_t>(p_ - runStart));
    }
    ++p_;  // closing quote
    if (build_) {
      if (key) {
        st_.push_key(text);
      } else {
        st_.push_string(text);
      }
    } else if (key && spans_ != nullptr && stack_.size() == 1) {
      // Copies the text, and only for keys of the top-level object; nested keys are checked and
      // dropped.
      spans_->pendingKey.assign(text);
    }
    return {};
  }

  // Four hex digits at p_ (after "\u"), advancing past them.
  Result<void> hex4(int& out) {
    // Each digit shifts the value by four bits: 00e9 goes through 0, 0, 14 and 233. On failure p_
    // stays on the bad digit for the message.
    out = 0;
    for (int i = 0; i < 4; ++i, ++p_) {
      if (p_ == end_) return Fail(eofError());
      int h = hexValue(*p_);
      if (h < 0) return Fail(syntaxError(*p_, "in \\u hexadecimal character escape"));
      out = out * 16 + h;
    }
    return {};
  }

  const char* begin_ = nullptr;
  const char* p_ = nullptr;
  const char* end_ = nullptr;
  bool build_ = false;
  std::size_t maxNesting_ = kMaxStoredNesting;
  char topKind_ = 0;
  Spans* spans_ = nullptr;
  std::optional<Error> deferred_;
  std::vector<Frame> stack_;
  std::string scratch_;
  boost::json::value_stack st_;
};

// One scanner per thread keeps its buffers between calls.
Scanner& threadScanner() {
  // Callers on one thread share this object, so a result must be taken out before the next Run
  // starts.
  thread_local Scanner s;
  return s;
}

Result<void> scanSpans(std::string_view text, Spans& spans, char want, std::size_t maxNesting) {
  Scanner& s = threadScanner();
  RETURN_IF_ERROR_RAW(s.Run(text, false, &spans, maxNesting));
  char top = s.topKind();
  // A top-level null succeeds with empty spans. The type is checked after the scan, so malformed
  // text reports its syntax error first.
  if (top == 'n') return {};
  if (top != want) {
    return Fail(Error::New(want == '{' ? "cannot read a non-object value as an object"
                                       : "cannot read a non-array value as an array",
                           Kind::Invalid));
  }
  return {};
}

}  // namespace

Result<Value> Parse(std::string_view text, std::size_t maxNesting) {
  Scanner& s = threadScanner();
  RETURN_IF_ERROR_RAW(s.Run(text, true, nullptr, maxNesting));
  return s.Release();
}

// Differs from Parse only for numbers too large for a double, which become 0 instead of failing:
// 1e999 reads as 0.
Result<Value> ParseLenientNumbers(std::string_view text, std::size_t maxNesting) {
  Scanner& s = threadScanner();
  RETURN_IF_ERROR_RAW(s.Run(text, true, nullptr, maxNesting, false));
  return s.Release();
}

// Fails on malformed text as well as on excess depth. Nothing is built, so the size of numbers
// plays no part.
Result<void> CheckNesting(std::string_view text, std::size_t maxNesting) {
  Scanner& s = threadScanner();
  return s.Run(text, false, nullptr, maxNesting, false);
}

Result<std::vector<std::pair<std::string, std::string_view>>> ObjectMembersRaw(std::string_view text,
                                                                               std::size_t maxNesting) {
  Spans spans;
  spans.members.reserve(8);  // the structures read this way have a handful of keys
  RETURN_IF_ERROR_RAW(scanSpans(text, spans, '{', maxNesting));
  // The views refer to the caller's text and not to spans, so they stay valid after the move.
  return std::move(spans.members);
}

Result<std::vector<std::string_view>> ArrayElementsRaw(std::string_view text) {
  Spans spans;
  RETURN_IF_ERROR_RAW(scanSpans(text, spans, '[', kMaxStoredNesting));
  return std::move(spans.elements);
}

// Scans the outer object first, then parses each member's span on its own. The vector keeps
// duplicate keys and input order, which an Object would lose and MergedObjectField relies on.
Result<std::vector<std::pair<std::string, Value>>> ParseTopLevelMembers(std::string_view text) {
  ASSIGN_OR_RETURN_RAW(auto raw, ObjectMembersRaw(text));
  std::vector<std::pair<std::string, Value>> out;
  out.reserve(raw.size());
  for (auto& [key, span] : raw) {
    // Numbers out of range come to light here, since the first scan does not convert them.
    ASSIGN_OR_RETURN_RAW(Value v, Parse(span));
    out.emplace_back(std::move(key), std::move(v));
  }
  return out;
}

namespace {

// Folds one key rune onto an ASCII name letter: ASCII case, plus the two
// non-ASCII runes whose simple folding reaches an ASCII letter.
bool foldMatches(std::string_view key, std::string_view name) {
  // The two indices advance separately because one key rune of two or three bytes can match a
  // single name byte.
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < key.size() && j < name.size()) {
    auto k = static_cast<unsigned char>(key[i]);
    auto n = static_cast<unsigned char>(name[j]);
    if (n >= 0x80) {
      // Non-ASCII field names match exactly only.
      if (k != n) return false;
      ++i;
      ++j;
      continue;
    }
    char ln = static_cast<char>((n >= 'A' && n <= 'Z') ? n + 32 : n);
    if (k < 0x80) {
      char lk = static_cast<char>((k >= 'A' && k <= 'Z') ? k + 32 : k);
      if (lk != ln) return false;
      ++i;
    } else if (key.substr(i, 2) == "\xC5\xBF" && ln == 's') {  // U+017F long s
      i += 2;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA" && ln == 'k') {  // U+212A Kelvin sign
      i += 3;
    } else {
      return false;
    }
    ++j;
  }
  // Both sides must be used up, or a prefix would match: "names" is not "name".
  return i == key.size() && j == name.size();
}

}  // namespace

// The arguments are not interchangeable, as the two special runes are folded in the key only.
bool KeyMatches(std::string_view key, std::string_view name) {
  return key == name || foldMatches(key, name);
}

const Value* FindField(const Object& obj, std::string_view name) {
  // Each key that selects the field assigns it in input order, so the last
  // matching key wins (exact duplicates were already merged by the parser).
  const Value* found = nullptr;
  // With {"ID":1,"id":2} and the name "id" the result points at 2. The pointer refers into obj,
  // and it is null when no key matches.
  for (const auto& kv : obj) {
    if (KeyMatches(kv.key(), name)) found = &kv.value();
  }
  return found;
}

Result<std::optional<Object>> MergedObjectField(const std::vector<std::pair<std::string, Value>>& members,
                                                std::string_view name) {
  std::optional<Object> out;
  for (const auto& [key, value] : members) {
    if (!KeyMatches(key, name)) continue;
    if (value.is_null()) {
      // A null discards what was merged so far. {"a":1}, null, {"b":2} leaves only b, and a null
      // in last place gives no object at all, which differs from an empty one.
      out.reset();
      continue;
    }
    const Object* o = value.if_object();
    if (o == nullptr) return Fail(TypeError(value, name, "object"));
    if (!out) out.emplace();
    // The merge is one level deep: a later key replaces the earlier value whole, even when both
    // are objects.
    for (const auto& kv : *o) (*out)[kv.key()] = kv.value();
  }
  return out;
}

}  // namespace palimor::platform::json
