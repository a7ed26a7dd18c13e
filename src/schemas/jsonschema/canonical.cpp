// Canonical JSON text and the number renderings of the messages.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "schemas/jsonschema/internal.h"

namespace palimor::schemas::jsonschema::detail {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Shortest round-trip digits of |d| (d finite, non-zero) and the scientific
// exponent: |d| = 0.d1d2... * 10^(exp+1).
void shortestDigits(double d, std::string& digits, int& exp) {
  // 1200 is printed as "1.2e+03", which gives the digits "12" and exponent 3. The sign of d is
  // dropped, so callers write it themselves.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  std::size_t e = s.find('e');
  digits.clear();
  for (std::size_t i = 0; i < e; ++i) {
    if (s[i] != '.') digits.push_back(s[i]);
  }
  exp = 0;
  // from_chars accepts a leading "-" but not a "+", so the plus sign is skipped.
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
}

// Places the point by the exponent of the first digit: "12" with 3 gives 1200, "125" with 0 gives
// 1.25, and "5" with -3 gives 0.005.
void appendFixed(std::string& out, const std::string& digits, int exp) {
  int n = static_cast<int>(digits.size());
  if (exp >= n - 1) {
    out += digits;
    out.append(static_cast<std::size_t>(exp - (n - 1)), '0');
  } else if (exp >= 0) {
    out.append(digits, 0, static_cast<std::size_t>(exp + 1));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(exp + 1));
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  }
}

// minExpDigits pads the exponent with zeros: one million is "1e+6" with 1 and "1e+06" with 2.
void appendExponent(std::string& out, const std::string& digits, int exp, int minExpDigits) {
  out.push_back(digits[0]);
  if (digits.size() > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out.push_back('e');
  out.push_back(exp < 0 ? '-' : '+');
  std::string e = std::to_string(exp < 0 ? -exp : exp);
  if (static_cast<int>(e.size()) < minExpDigits) out.append(static_cast<std::size_t>(minExpDigits) - e.size(), '0');
  out += e;
}

void appendNumber(std::string& out, double d) {
  // Zero has to leave early because shortestDigits needs a non-zero value.
  if (d == 0) {
    out += std::signbit(d) ? "-0" : "0";
    return;
  }
  // JSON has no notation for infinities or NaN.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  std::string digits;
  int exp = 0;
  shortestDigits(d, digits, exp);
  if (d < 0) out.push_back('-');
  double a = std::fabs(d);
  // 1e20 is still written out in full, 1e21 becomes "1e+21" and 1e-7 becomes "1e-7".
  if (a < 1e-6 || a >= 1e21) {
    appendExponent(out, digits, exp, 1);
  } else {
    appendFixed(out, digits, exp);
  }
}

// Length of the valid UTF-8 sequence at p (0 when invalid), code point in cp.
std::size_t utf8Seq(const unsigned char* p, const unsigned char* end, char32_t& cp) {
  unsigned char c = p[0];
  std::size_t n = 0;
  char32_t min = 0;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // This must precede the loop, which would otherwise read past the end of a cut-off sequence.
  if (static_cast<std::size_t>(end - p) < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  // Rejects overlong forms (C0 80 decodes to 0, below 0x80), values beyond Unicode's range and
  // surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

void appendString(std::string& out, std::string_view s) {
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    unsigned char c = *p;
    if (c >= 0x80) {
      char32_t cp = 0;
      std::size_t n = utf8Seq(p, end, cp);
      // One byte is skipped per replacement, so a string ending in the cut-off pair E2 82 yields
      // two of them, and a valid character after a bad byte is still read.
      if (n == 0) {
        out += "\\ufffd";
        ++p;
      } else {
        if (cp == 0x2028) {
          out += "\\u2028";
        } else if (cp == 0x2029) {
          out += "\\u2029";
        } else {
          out.append(reinterpret_cast<const char*>(p), n);
        }
        p += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++p;
  }
  out.push_back('"');
}

}  // namespace

void AppendCanonical(std::string& out, const boost::json::object& o) {
  std::vector<const boost::json::key_value_pair*> members;
  members.reserve(o.size());
  for (const auto& kv : o) members.push_back(&kv);
  // Sorting pointers leaves the object untouched and copies no values. Keys compare byte by byte,
  // so "Z" comes before "a", and two objects with the same members in different order give the
  // same text.
  std::sort(members.begin(), members.end(),
            [](const auto* a, const auto* b) { return a->key() < b->key(); });
  out.push_back('{');
  bool first = true;
  for (const auto* kv : members) {
    if (!first) out.push_back(',');
    first = false;
    appendString(out, kv->key());
    out.push_back(':');
    AppendCanonical(out, kv->value());
  }
  out.push_back('}');
}

void AppendCanonical(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: out += "null"; break;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case boost::json::kind::double_: appendNumber(out, v.get_double()); break;
    // Integers take the same path as doubles, so 1 and 1.0 both come out as "1".
    case boost::json::kind::int64: appendNumber(out, static_cast<double>(v.get_int64())); break;
    case boost::json::kind::uint64: appendNumber(out, static_cast<double>(v.get_uint64())); break;
    case boost::json::kind::string: appendString(out, v.get_string()); break;
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      // Array order carries meaning, so elements stay as they are; objects nested in them are
      // still sorted through the recursion.
      for (const auto& e : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        AppendCanonical(out, e);
      }
      out.push_back(']');
      break;
    }
    case boost::json::kind::object: AppendCanonical(out, v.get_object()); break;
  }
}

std::string Canonical(const boost::json::value& v) {
  std::string out;
  AppendCanonical(out, v);
  return out;
}

// Uses a narrower plain range than appendNumber: 100000 and 0.0001 are written out, 1000000
// becomes "1e+06" and 0.00001 becomes "1e-05". Both zeros give "0". d must be finite, as
// shortestDigits requires.
std::string FormatBound(double d) {
  if (d == 0) return "0";
  std::string digits;
  int exp = 0;
  shortestDigits(d, digits, exp);
  std::string out;
  if (d < 0) out.push_back('-');
  if (exp < -4 || exp >= 6) {
    appendExponent(out, digits, exp, 2);
  } else {
    appendFixed(out, digits, exp);
  }
  return out;
}

// Gives |d| as mantissa * 10^exponent: 0.75 is 75 and -2, 1200 is 12 and 2. Shortest digits number
// at most 17, so they fit in 64 bits. Zero and non-finite input return the default Decimal.
Decimal ToDecimal(double d) {
  Decimal r;
  if (d == 0 || !std::isfinite(d)) return r;
  std::string digits;
  int exp = 0;
  shortestDigits(d, digits, exp);
  std::from_chars(digits.data(), digits.data() + digits.size(), r.mantissa);
  r.exponent = exp - static_cast<int>(digits.size() - 1);
  return r;
}

// Works on decimal digits because binary remainders mislead: 0.3 is 3e-1 and 0.1 is 1e-1, so 3 % 1
// is 0, while fmod(0.3, 0.1) is not 0. Signs play no part.
bool IsMultipleOf(double value, const Decimal& divisor) {
  Decimal v = ToDecimal(value);
  if (v.mantissa == 0) return true;
  if (divisor.mantissa == 0) return false;
  const std::uint64_t m2 = divisor.mantissa;
  if (v.exponent >= divisor.exponent) {
    unsigned __int128 r = v.mantissa % m2;
    // Scales the value to the divisor's exponent one digit at a time, reducing at each step, so
    // the product stays within 128 bits. For 3 and 0.2 the remainder goes from 1 to 10 % 2, which
    // is 0.
    for (int i = 0; i < v.exponent - divisor.exponent && r != 0; ++i) r = (r * 10) % m2;
    return r == 0;
  }
  unsigned __int128 div = m2;
  for (int i = 0; i < divisor.exponent - v.exponent; ++i) {
    div *= 10;
    // A non-zero value smaller than the divisor cannot be a multiple of it. Stopping here also
    // keeps div within 64 bits for the cast below. For 0.75 and 0.5, div becomes 50 and 75 % 50
    // leaves 25, so the answer is false.
    if (div > v.mantissa) return false;
  }
  return v.mantissa % static_cast<std::uint64_t>(div) == 0;
}

// The finite test is needed because trunc leaves infinity equal to itself.
bool IsInteger(double d) { return std::isfinite(d) && std::trunc(d) == d; }

// Counts the bytes that do not continue a sequence, so C3 A9 counts once. The text is not
// validated.
std::size_t CodePointCount(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace palimor::schemas::jsonschema::detail
