#pragma once

// Internal forms shared by the compiler and the validator.

#include <re2/re2.h>

#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "schemas/jsonschema/schema.h"

namespace palimor::schemas::jsonschema::detail {

// Bound the recursion of compiling and validating, so that no document or
// value can exhaust the stack (far above any real schema or record).
inline constexpr int kMaxSchemaDepth = 500;
inline constexpr int kMaxValidationDepth = 1000;

enum TypeBit : std::uint8_t {
  kTypeNull = 1,
  kTypeBoolean = 2,
  kTypeInteger = 4,
  kTypeNumber = 8,
  kTypeString = 16,
  kTypeArray = 32,
  kTypeObject = 64,
};

enum class Format : std::uint8_t {
  None,  // unknown names pass
  Date,
  Time,
  DateTime,
  Email,
  Hostname,
  Ipv4,
  Ipv6,
  Uri,
  UriReference,
  UriTemplate,
  Uuid,
  Regex,
  JsonPointer,
  RelativeJsonPointer,
};

struct Node;

struct PatternProperty {
  std::string text;
  std::unique_ptr<RE2> re;
  const Node* schema = nullptr;
};

struct Dependency {
  std::string key;
  std::vector<std::string> names;  // array form
  const Node* schema = nullptr;    // schema form
};

struct NumberBound {
  double value = 0;
  std::string text;  // rendered for messages
};

// A number as an integer mantissa and a power of ten, from its shortest digits.
struct Decimal {
  std::uint64_t mantissa = 0;
  int exponent = 0;
};

struct Node {
  // Boolean schemas.
  bool isBool = false;
  bool boolValue = true;

  // $ref replaces the whole object.
  const Node* ref = nullptr;
  std::string refText;

  bool hasType = false;
  std::uint8_t typeMask = 0;
  std::string expectedText;

  // object
  std::vector<std::pair<std::string, const Node*>> properties;  // ascending byte order
  std::vector<PatternProperty> patternProperties;              // ascending byte order
  bool additionalFalse = false;
  const Node* additionalProperties = nullptr;
  const Node* propertyNames = nullptr;
  std::vector<Dependency> dependencies;  // ascending byte order
  std::optional<std::int64_t> minProperties, maxProperties;
  std::vector<std::string> required;

  // array
  const Node* items = nullptr;           // single schema
  std::vector<const Node*> itemsArray;   // positional form
  bool itemsIsArray = false;
  bool additionalItemsFalse = false;
  const Node* additionalItems = nullptr;
  std::optional<std::int64_t> minItems, maxItems;
  bool uniqueItems = false;
  const Node* contains = nullptr;

  // number
  std::optional<NumberBound> multipleOf;
  Decimal multipleDecimal;
  std::optional<NumberBound> maximum, minimum;
  bool maximumExclusive = false, minimumExclusive = false;  // draft-4 boolean form
  std::optional<NumberBound> exclusiveMaximum, exclusiveMinimum;

  // string
  std::optional<std::int64_t> minLength, maxLength;
  std::unique_ptr<RE2> pattern;
  std::string patternText;

  // common
  bool hasConst = false;
  std::string constCanonical;
  bool hasEnum = false;
  std::vector<std::string> enumCanonical;
  std::string enumText;
  Format format = Format::None;
  std::string formatName;

  // applicators
  std::vector<const Node*> anyOf, oneOf, allOf;
  const Node* notSchema = nullptr;
  const Node* ifSchema = nullptr;
  const Node* thenSchema = nullptr;
  const Node* elseSchema = nullptr;
};

struct Compiled {
  std::vector<std::unique_ptr<Node>> nodes;
  const Node* root = nullptr;
  Draft draft = Draft::Mixture;
};

// Canonical compact JSON text (sorted keys, the writer's number layout,
// \b and \f for U+0008 and U+000C). Equal texts mean equal values.
void AppendCanonical(std::string& out, const boost::json::value& v);
void AppendCanonical(std::string& out, const boost::json::object& o);
std::string Canonical(const boost::json::value& v);
// Schema numbers inside messages: %g-like with the shortest digits.
std::string FormatBound(double d);
Decimal ToDecimal(double d);
bool IsMultipleOf(double value, const Decimal& divisor);
bool IsInteger(double d);
std::size_t CodePointCount(std::string_view s);

// URI syntax check; hasScheme and the decoded path are reported for formats.
bool CheckUri(std::string_view text, bool* hasScheme = nullptr, std::string* decodedPath = nullptr);
// Resolves ref against base (RFC 3986 5.2, merged paths always rooted).
std::string ResolveUri(std::string_view base, std::string_view ref);
// Lower-case scheme, percent-escapes of path and fragment decoded, empty
// fragment dropped: the form in which identifiers are compared.
std::string NormalizeUri(std::string_view uri);
// Splits at the first '#'; fragment empty when there is none.
std::string PercentDecodeForPointer(std::string_view s);
void SplitFragment(std::string_view uri, std::string_view* doc, std::string_view* fragment, bool* hasFragment);

Format FormatFromName(std::string_view name);
bool CheckFormat(Format f, std::string_view s);
const RE2::Options& PatternOptions();

// Built-in meta-schema documents; null for other URIs (fragment-less form).
const boost::json::value* MetaSchema(std::string_view uri, Draft* draft);

}  // namespace palimor::schemas::jsonschema::detail
