// The validator: walks a compiled tree and a value together, collecting
// errors in the fixed order and scoring results to pick the branch to show.

#include <algorithm>
#include <unordered_map>

#include "schemas/jsonschema/internal.h"

namespace palimor::schemas::jsonschema {

namespace detail {
namespace {

using boost::json::object;
using boost::json::value;

enum class JKind : std::uint8_t { Null, Boolean, Number, String, Array, Object };

// The value being validated; a root object may come without its value.
struct Inst {
  JKind kind = JKind::Null;
  // Null for a root object passed without its value and for property names under test, so code
  // that needs it must know the instance came from instOf.
  const value* v = nullptr;
  const object* o = nullptr;
  std::string_view s;
  double num = 0;
};

// Borrows from v: the pointers and the string view stay good only while v lives unchanged. All
// three number kinds land in num as a double, so the range checks need one path, while const and
// enum go back to v.
Inst instOf(const value& v) {
  Inst i;
  i.v = &v;
  switch (v.kind()) {
    case boost::json::kind::null: i.kind = JKind::Null; break;
    case boost::json::kind::bool_: i.kind = JKind::Boolean; break;
    case boost::json::kind::double_: i.kind = JKind::Number, i.num = v.get_double(); break;
    case boost::json::kind::int64: i.kind = JKind::Number, i.num = static_cast<double>(v.get_int64()); break;
    case boost::json::kind::uint64: i.kind = JKind::Number, i.num = static_cast<double>(v.get_uint64()); break;
    case boost::json::kind::string: i.kind = JKind::String, i.s = v.get_string(); break;
    case boost::json::kind::array: i.kind = JKind::Array; break;
    case boost::json::kind::object: i.kind = JKind::Object, i.o = &v.get_object(); break;
  }
  return i;
}

// A score ranks failed branches against each other and does not decide validity; an instance is
// valid when errors is empty.
struct Out {
  std::vector<ValidationError> errors;
  int score = 0;
};

void merge(Out& into, Out&& from) {
  into.score += from.score;
  if (into.errors.empty()) {
    into.errors = std::move(from.errors);
  } else {
    into.errors.insert(into.errors.end(), std::make_move_iterator(from.errors.begin()),
                       std::make_move_iterator(from.errors.end()));
  }
}

// key is a view of a property name held by the schema or the data, which both outlive the visit.
// It is used when isIndex is false, index otherwise.
struct Seg {
  std::string_view key;
  std::size_t index = 0;
  bool isIndex = false;
};

// Holds the state of one run. Each visit adds to the Out it is given, so a branch can be tried in
// an Out of its own and then be merged or thrown away, while path_ and depth_ are shared by all of
// them.
class Validator {
 public:
  bool tooDeep = false;

  // Recursion goes through here, including references, so a schema that refers to itself on the
  // same value stops at the limit. Once tooDeep is set every further visit returns at once without
  // errors, which can make a branch look valid; run therefore discards the whole result.
  void Visit(const Node* n, const Inst& x, Out& out) {
    if (tooDeep) return;
    if (depth_ >= kMaxValidationDepth) {
      tooDeep = true;
      return;
    }
    ++depth_;
    visit(n, x, out);
    --depth_;
  }

 private:
  // Joins the current path with dots, giving "a.0.b" for key a, item 0, key b.
  std::string field() const {
    if (path_.empty()) return "(root)";
    std::string f;
    for (std::size_t i = 0; i < path_.size(); ++i) {
      if (i > 0) f.push_back('.');
      if (path_[i].isIndex) {
        f += std::to_string(path_[i].index);
      } else {
        f += path_[i].key;
      }
    }
    return f;
  }

  // The field text is built now, so an error must be added while its segment is still on path_; it
  // then stays right after the pop. Each error costs two points, against one gained for each group
  // of checks passed through.
  void addError(Out& out, std::string description) {
    out.errors.push_back(ValidationError{field(), std::move(description)});
    out.score -= 2;
  }

  void visitKey(const Node* n, std::string_view key, const value& v, Out& out) {
    path_.push_back(Seg{key, 0, false});
    Visit(n, instOf(v), out);
    path_.pop_back();
  }

  void visitIndex(const Node* n, std::size_t i, const value& v, Out& out) {
    path_.push_back(Seg{{}, i, true});
    Visit(n, instOf(v), out);
    path_.pop_back();
  }

  static bool accepts(std::uint8_t mask, const Inst& x) {
    switch (x.kind) {
      case JKind::Null: return (mask & kTypeNull) != 0;
      case JKind::Boolean: return (mask & kTypeBoolean) != 0;
      // A whole number satisfies the integer bit however it was stored, because the test looks at
      // num and not at the JSON kind. given uses the same test, so the message agrees with the
      // decision.
      case JKind::Number: return (mask & kTypeNumber) != 0 || ((mask & kTypeInteger) != 0 && IsInteger(x.num));
      case JKind::String: return (mask & kTypeString) != 0;
      case JKind::Array: return (mask & kTypeArray) != 0;
      case JKind::Object: return (mask & kTypeObject) != 0;
    }
    return false;
  }

  static std::string_view given(const Inst& x) {
    switch (x.kind) {
      case JKind::Null: return "null";
      case JKind::Boolean: return "boolean";
      case JKind::Number: return IsInteger(x.num) ? "integer" : "number";
      case JKind::String: return "string";
      case JKind::Array: return "array";
      case JKind::Object: return "object";
    }
    return "null";
  }

  // Covers the three shapes of Inst: a real value, a root object without one, and a bare property
  // name, which is wrapped in a temporary value so that it is written like any other string.
  static std::string canonicalOf(const Inst& x) {
    if (x.v != nullptr) return Canonical(*x.v);
    std::string out;
    if (x.o != nullptr) {
      AppendCanonical(out, *x.o);
    } else {
      value tmp(x.s);
      AppendCanonical(out, tmp);
    }
    return out;
  }

  // The order of the calls fixes the order of the errors: applicators first, then the checks for
  // the kind. Strings run common before their own checks, while arrays, numbers and objects run it
  // after.
  void visit(const Node* n, const Inst& x, Out& out) {
    if (n->isBool) {
      if (!n->boolValue) addError(out, "False always fails validation");
      return;
    }
    // A reference replaces the node: its other keywords are not looked at.
    if (n->ref != nullptr) {
      Visit(n->ref, x, out);
      return;
    }
    // A wrong type ends the visit with this single error and no points, which pushes such a branch
    // to the bottom when branches are compared.
    if (n->hasType && !accepts(n->typeMask, x)) {
      addError(out, "Invalid type. Expected: " + n->expectedText + ", given: " + std::string(given(x)));
      return;
    }
    applicators(n, x, out);
    switch (x.kind) {
      case JKind::Object:
        visitObject(n, x, out);
        break;
      case JKind::Array:
        arrayChecks(n, x, out);
        common(n, x, out);
        break;
      case JKind::Number:
        numberChecks(n, x, out);
        common(n, x, out);
        break;
      case JKind::String:
        common(n, x, out);
        stringChecks(n, x, out);
        break;
      case JKind::Boolean:
      case JKind::Null:
        common(n, x, out);
        break;
    }
    ++out.score;
  }

  // Each property is looked up once: the count of present ones tells whether
  // any data key is additional, and the children reuse the lookups.
  [[gnu::noinline]] void visitObject(const Node* n, const Inst& x, Out& out) {
    constexpr std::size_t kInline = 32;
    const std::size_t np = n->properties.size();
    const value* inlineFound[kInline];
    std::vector<const value*> heapFound;
    const value** found = inlineFound;
    // Up to 32 properties need no allocation; the vector only backs found for larger schemas and
    // must live as long as it is used.
    if (np > kInline) {
      heapFound.resize(np);
      found = heapFound.data();
    }
    std::size_t present = 0;
    for (std::size_t i = 0; i < np; ++i) {
      found[i] = x.o->if_contains(n->properties[i].first);
      if (found[i] != nullptr) ++present;
    }
    objectChecks(n, x, out, present);
    common(n, x, out);
    // Children come last, in the order of the schema's property list and not of the data, so
    // errors of the object itself precede those of its members.
    for (std::size_t i = 0; i < np; ++i) {
      if (found[i] != nullptr) visitKey(n->properties[i].second, n->properties[i].first, *found[i], out);
    }
  }

  // The failing branch with the highest score, the first one on ties.
  static void keepBest(Out& best, bool& have, Out&& candidate) {
    if (!have || candidate.score > best.score) {
      best = std::move(candidate);
      have = true;
    }
  }

  // Each kind of branch reports a summary error, and for anyOf, oneOf and if the details follow
  // it; for allOf they come before. Scores of branches tried in a separate Out count only if that
  // Out is merged.
  void applicators(const Node* n, const Inst& x, Out& out) {
    if (!n->anyOf.empty()) {
      Out best;
      bool have = false, ok = false;
      for (const Node* b : n->anyOf) {
        Out sub;
        Visit(b, x, sub);
        if (sub.errors.empty()) {
          ok = true;
          // One valid branch is enough, so the rest are skipped; oneOf below has to try them all
          // to count.
          break;
        }
        keepBest(best, have, std::move(sub));
      }
      if (!ok) {
        addError(out, "Must validate at least one schema (anyOf)");
        merge(out, std::move(best));
      }
    }
    if (!n->oneOf.empty()) {
      Out best;
      bool have = false;
      int valid = 0;
      for (const Node* b : n->oneOf) {
        Out sub;
        Visit(b, x, sub);
        if (sub.errors.empty()) {
          ++valid;
        } else {
          keepBest(best, have, std::move(sub));
        }
      }
      if (valid == 0) {
        addError(out, "Must validate one and only one schema (oneOf)");
        merge(out, std::move(best));
      } else if (valid > 1) {
        // With two or more matches there is no failure to explain, so the errors of the other
        // branches are dropped.
        addError(out, "Must validate one and only one schema (oneOf)");
      }
    }
    if (!n->allOf.empty()) {
      bool failed = false;
      for (const Node* b : n->allOf) {
        // allOf branches write straight into out, so a failure shows as growth of the error list.
        std::size_t before = out.errors.size();
        Visit(b, x, out);
        if (out.errors.size() != before) failed = true;
      }
      if (failed) addError(out, "Must validate all the schemas (allOf)");
    }
    if (n->notSchema != nullptr) {
      Out sub;
      Visit(n->notSchema, x, sub);
      if (sub.errors.empty()) addError(out, "Must not validate the schema (not)");
    }
    if (x.kind == JKind::Object) {
      for (const Dependency& d : n->dependencies) {
        if (!x.o->contains(d.key)) continue;
        if (d.schema != nullptr) {
          // A dependency schema applies to the whole object, not to the value of the key that
          // triggered it.
          Visit(d.schema, x, out);
        } else {
          for (const std::string& name : d.names) {
            if (!x.o->contains(name)) addError(out, "Has a dependency on " + name);
          }
        }
      }
    }
    if (n->ifSchema != nullptr) {
      Out cond;
      Visit(n->ifSchema, x, cond);
      const bool passed = cond.errors.empty();
      // The condition's own errors are never reported; they only select the branch. A missing then
      // or else leaves null, and nothing is checked.
      const Node* branch = passed ? n->thenSchema : n->elseSchema;
      if (branch != nullptr) {
        Out sub;
        Visit(branch, x, sub);
        if (!sub.errors.empty()) {
          addError(out, passed ? "Must validate \"then\" as \"if\" was valid"
                               : "Must validate \"else\" as \"if\" was not valid");
          merge(out, std::move(sub));
        }
      }
    }
    ++out.score;
  }

  // Binary search: the property list must be sorted by name, or declared properties would be
  // reported as additional.
  static bool isProperty(const Node* n, std::string_view key) {
    auto it = std::lower_bound(n->properties.begin(), n->properties.end(), key,
                               [](const auto& p, std::string_view k) { return std::string_view(p.first) < k; });
    return it != n->properties.end() && it->first == key;
  }

  void objectChecks(const Node* n, const Inst& x, Out& out, std::size_t presentProperties) {
    const object& o = *x.o;
    const auto size = static_cast<std::int64_t>(o.size());
    if (n->minProperties && size < *n->minProperties) {
      addError(out, "Must have at least " + std::to_string(*n->minProperties) + " properties");
    }
    if (n->maxProperties && size > *n->maxProperties) {
      addError(out, "Must have at most " + std::to_string(*n->maxProperties) + " properties");
    }
    for (const std::string& name : n->required) {
      if (o.contains(name)) {
        ++out.score;
      } else {
        addError(out, name + " is required");
      }
    }
    bool perKey = !n->patternProperties.empty() || n->additionalFalse || n->additionalProperties != nullptr;
    if (perKey && n->patternProperties.empty() && n->additionalProperties == nullptr) {
      // additionalProperties: false alone: sorting is needed only to report.
      perKey = presentProperties != o.size();
    }
    if (!perKey && n->propertyNames == nullptr) {
      ++out.score;
      return;
    }
    std::vector<const boost::json::key_value_pair*> keys;
    keys.reserve(o.size());
    for (const auto& kv : o) keys.push_back(&kv);
    // Sorting makes the order of the errors independent of the order in which the data lists its
    // keys.
    std::sort(keys.begin(), keys.end(), [](const auto* a, const auto* b) { return a->key() < b->key(); });
    if (perKey) {
      for (const auto* kv : keys) {
        std::string_view key = kv->key();
        bool matched = false;
        // A key may match several patterns and is then checked against each one. PartialMatch is
        // unanchored, so a pattern may match anywhere in the key.
        for (const PatternProperty& p : n->patternProperties) {
          if (RE2::PartialMatch(key, *p.re)) {
            matched = true;
            visitKey(p.schema, key, kv->value(), out);
          }
        }
        if (matched) ++out.score;
        // Additional means neither matched by a pattern nor declared. The error for a forbidden
        // key is filed under the object, whereas a schema for additional keys reports under the
        // key itself.
        if ((n->additionalFalse || n->additionalProperties != nullptr) && !matched && !isProperty(n, key)) {
          if (n->additionalFalse) {
            addError(out, "Additional property " + std::string(key) + " is not allowed");
          } else {
            visitKey(n->additionalProperties, key, kv->value(), out);
          }
        }
      }
    }
    if (n->propertyNames != nullptr) {
      // The name is tested as a string without a value behind it. path_ is not extended, so these
      // errors carry the field of the object.
      for (const auto* kv : keys) {
        Inst name;
        name.kind = JKind::String;
        name.s = kv->key();
        Out sub;
        Visit(n->propertyNames, name, sub);
        if (!sub.errors.empty()) {
          addError(out, "Property name of \"" + std::string(kv->key()) + "\" does not match");
          merge(out, std::move(sub));
        }
      }
    }
    ++out.score;
  }

  // Needs x.v, which is set for arrays because they come only from instOf. Errors of the items
  // precede those about size and uniqueness.
  void arrayChecks(const Node* n, const Inst& x, Out& out) {
    const boost::json::array& a = x.v->get_array();
    if (n->itemsIsArray) {
      const std::size_t k = n->itemsArray.size();
      for (std::size_t i = 0; i < std::min(k, a.size()); ++i) visitIndex(n->itemsArray[i], i, a[i], out);
      // An empty list of item schemas turns the additional-items rules off; otherwise items from
      // index k on are the additional ones.
      if (k > 0 && a.size() > k) {
        if (n->additionalItemsFalse) {
          addError(out, "No additional items allowed on array");
        } else if (n->additionalItems != nullptr) {
          for (std::size_t i = k; i < a.size(); ++i) visitIndex(n->additionalItems, i, a[i], out);
        }
      }
    } else if (n->items != nullptr) {
      for (std::size_t i = 0; i < a.size(); ++i) visitIndex(n->items, i, a[i], out);
    }
    const auto size = static_cast<std::int64_t>(a.size());
    if (n->minItems && size < *n->minItems) {
      addError(out, "Array must have at least " + std::to_string(*n->minItems) + " items");
    }
    if (n->maxItems && size > *n->maxItems) {
      addError(out, "Array must have at most " + std::to_string(*n->maxItems) + " items");
    }
    // Each repeat is reported with the nearest earlier equal item: [1,2,1,1] gives [0,2] and
    // [2,3]. Equality is that of the canonical texts.
    if (n->uniqueItems && a.size() > 1) {
      auto repeat = [&](std::size_t prev, std::size_t i) {
        addError(out, "array items[" + std::to_string(prev) + "," + std::to_string(i) + "] must be unique");
      };
      if (a.size() <= 16) {
        // Small arrays: a scan beats hashing.
        std::string canon[16];
        for (std::size_t i = 0; i < a.size(); ++i) {
          canon[i] = Canonical(a[i]);
          // Scans backwards and stops at the first hit, which gives the nearest match.
          for (std::size_t j = i; j-- > 0;) {
            if (canon[j] == canon[i]) {
              repeat(j, i);
              break;
            }
          }
        }
      } else {
        std::unordered_map<std::string, std::size_t> last;
        for (std::size_t i = 0; i < a.size(); ++i) {
          auto [it, inserted] = last.try_emplace(Canonical(a[i]), i);
          if (!inserted) {
            repeat(it->second, i);
            // Moving the index forward makes the next repeat pair with this item, as the scan
            // above does.
            it->second = i;
          }
        }
      }
    }
    if (n->contains != nullptr) {
      Out best;
      bool have = false, ok = false;
      for (std::size_t i = 0; i < a.size() && !ok; ++i) {
        Out sub;
        path_.push_back(Seg{{}, i, true});
        Visit(n->contains, instOf(a[i]), sub);
        path_.pop_back();
        if (sub.errors.empty()) {
          ok = true;
        } else {
          keepBest(best, have, std::move(sub));
        }
      }
      if (!ok) {
        addError(out, "At least one of the items must match");
        // An empty array fails with the summary alone, as there is no closest item to explain.
        if (have) merge(out, std::move(best));
      }
    }
    ++out.score;
  }

  // maximum becomes strict when maximumExclusive is set, and exclusiveMaximum is a separate limit
  // of its own; minimum works alike. With maximum 5 the value 5 passes, but with the flag it gives
  // "Must be less than 5".
  void numberChecks(const Node* n, const Inst& x, Out& out) {
    const double d = x.num;
    if (n->multipleOf && !IsMultipleOf(d, n->multipleDecimal)) {
      addError(out, "Must be a multiple of " + n->multipleOf->text);
    }
    if (n->maximum) {
      if (n->maximumExclusive) {
        if (d >= n->maximum->value) addError(out, "Must be less than " + n->maximum->text);
      } else if (d > n->maximum->value) {
        addError(out, "Must be less than or equal to " + n->maximum->text);
      }
    }
    if (n->exclusiveMaximum && d >= n->exclusiveMaximum->value) {
      addError(out, "Must be less than " + n->exclusiveMaximum->text);
    }
    if (n->minimum) {
      if (n->minimumExclusive) {
        if (d <= n->minimum->value) addError(out, "Must be greater than " + n->minimum->text);
      } else if (d < n->minimum->value) {
        addError(out, "Must be greater than or equal to " + n->minimum->text);
      }
    }
    if (n->exclusiveMinimum && d <= n->exclusiveMinimum->value) {
      addError(out, "Must be greater than " + n->exclusiveMinimum->text);
    }
    ++out.score;
  }

  void stringChecks(const Node* n, const Inst& x, Out& out) {
    if (n->minLength || n->maxLength) {
      // Length is counted in code points, not bytes, and only when a limit asks for it.
      const auto len = static_cast<std::int64_t>(CodePointCount(x.s));
      if (n->minLength && len < *n->minLength) {
        addError(out, "String length must be greater than or equal to " + std::to_string(*n->minLength));
      }
      if (n->maxLength && len > *n->maxLength) {
        addError(out, "String length must be less than or equal to " + std::to_string(*n->maxLength));
      }
    }
    // The match is unanchored: pattern "b" accepts "abc".
    if (n->pattern && !RE2::PartialMatch(x.s, *n->pattern)) {
      addError(out, "Does not match pattern '" + n->patternText + "'");
    }
    ++out.score;
  }

  void common(const Node* n, const Inst& x, Out& out) {
    // The canonical text is built once for both keywords and skipped when neither needs it. An
    // empty enum list is ignored, as otherwise no value could pass.
    if (n->hasConst || (n->hasEnum && !n->enumCanonical.empty())) {
      std::string canon = canonicalOf(x);
      if (n->hasConst && canon != n->constCanonical) {
        addError(out, field() + " does not match: " + n->constCanonical);
      }
      if (n->hasEnum && !n->enumCanonical.empty() &&
          std::find(n->enumCanonical.begin(), n->enumCanonical.end(), canon) == n->enumCanonical.end()) {
        addError(out, field() + " must be one of the following: " + n->enumText);
      }
    }
    if (n->format != Format::None && x.kind == JKind::String && !CheckFormat(n->format, x.s)) {
      addError(out, "Does not match format '" + n->formatName + "'");
    }
    ++out.score;
  }

  // Every push is paired with a pop around one visit, so the path is empty again once the root
  // visit returns.
  std::vector<Seg> path_;
  int depth_ = 0;
};

Result<std::vector<ValidationError>> run(const Compiled& c, const Inst& x) {
  Validator v;
  Out out;
  v.Visit(c.root, x, out);
  // Errors gathered before the limit was hit are incomplete, so the caller gets a failure of the
  // run instead of a list.
  if (v.tooDeep) {
    return Error::New("validation nests deeper than " + std::to_string(kMaxValidationDepth) + " levels",
                      Kind::Invalid);
  }
  // The explicit move is needed because a member of a local is not moved implicitly on return.
  return std::move(out.errors);
}

}  // namespace
}  // namespace detail

Result<std::vector<ValidationError>> Schema::Validate(const boost::json::value& data) const {
  return detail::run(*c_, detail::instOf(data));
}

// Leaves v null, so the caller need not wrap the object in a value; canonicalOf and visitObject
// work from o.
Result<std::vector<ValidationError>> Schema::Validate(const boost::json::object& data) const {
  detail::Inst x;
  x.kind = detail::JKind::Object;
  x.o = &data;
  return detail::run(*c_, x);
}

Draft Schema::GetDraft() const { return c_->draft; }

// Puts all errors on one line, as in "schema validation failed: a: text b: text"; an empty list
// gives the prefix alone.
std::string FailureMessage(const std::vector<ValidationError>& errors) {
  std::string m = "schema validation failed:";
  for (const auto& e : errors) {
    m.push_back(' ');
    m += e.Field;
    m += ": ";
    m += e.Description;
  }
  return m;
}

}  // namespace palimor::schemas::jsonschema
