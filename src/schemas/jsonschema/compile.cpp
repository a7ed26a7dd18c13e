// The compiler: pass 1 indexes identifiers and resolves every "$ref" against
// its base URI; pass 2 builds the node tree with the structural checks; a last
// pass refuses reference cycles that never descend into the data.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "platform/json/json.h"
#include "schemas/jsonschema/internal.h"

namespace palimor::schemas::jsonschema {

namespace detail {
namespace {

using boost::json::array;
using boost::json::key_value_pair;
using boost::json::object;
using boost::json::value;

Error compileError(std::string message) { return Error::New(std::move(message), Kind::Invalid); }

constexpr std::string_view kInvalidSchema = "Expected: valid schema, given: Invalid JSON";
constexpr std::string_view kTooDeep = "schema is nested too deeply";

// Widens all three JSON number kinds to double so the keyword checks deal with a single type.
// Integers beyond 2^53 may round in the process. On any other kind it returns false and leaves d
// untouched, which is why callers start from 0 and test the result before using it.
bool getNumber(const value& v, double& d) {
  switch (v.kind()) {
    case boost::json::kind::double_: d = v.get_double(); return true;
    case boost::json::kind::int64: d = static_cast<double>(v.get_int64()); return true;
    case boost::json::kind::uint64: d = static_cast<double>(v.get_uint64()); return true;
    default: return false;
  }
}

// Visits members in key order rather than in the order the object stores them. Which duplicate
// identifier wins, which error is reported first and the order of the compiled property lists
// therefore don't depend on how the author ordered the keys. The pointers refer into o, so o must
// stay unchanged while the list is in use.
std::vector<const key_value_pair*> sortedMembers(const object& o) {
  std::vector<const key_value_pair*> m;
  m.reserve(o.size());
  for (const auto& kv : o) m.push_back(&kv);
  std::sort(m.begin(), m.end(), [](const auto* a, const auto* b) { return a->key() < b->key(); });
  return m;
}

// One schema document with the draft that governs it. The draft travels with the document, so a
// meta-schema reached by reference is compiled under its own draft and not under that of the
// schema referring to it.
struct Doc {
  const value* root = nullptr;
  Draft draft = Draft::Mixture;
};

// Where a reference lands: the value itself and the document it sits in. Both are needed, because
// compile() takes its draft rules from the document.
struct Target {
  const value* v = nullptr;
  const Doc* doc = nullptr;
};

// Holds the state of a single compilation. Run() must finish indexing the main document before it
// compiles, since resolve() reads ids_ and refs_, and the cycle check needs the finished graph.
// The tables are keyed by the addresses of JSON values, so the document must neither move nor
// change while Run() is active.
class Compiler {
 public:
  explicit Compiler(Compiled& out) : out_(out) {}

  Result<void> Run(const value& root, std::optional<Draft> forced) {
    if (!root.is_object() && !root.is_bool()) return compileError("schema is invalid");
    Draft draft = Draft::Mixture;
    if (root.is_object()) {
      // $schema is checked even when the caller forces a draft, so a non-string or malformed value
      // fails either way. A well-formed URI that matches none of the three drafts leaves the draft
      // at Mixture.
      if (const value* s = root.get_object().if_contains("$schema")) {
        if (!s->is_string()) return compileError("$schema must be of type string");
        std::string_view text = s->get_string();
        if (!CheckUri(text)) return compileError("$schema must be a valid URI reference");
        // The three names below are written without a fragment mark, so one trailing '#' is
        // dropped and both spellings select the same draft.
        if (text.ends_with('#')) text.remove_suffix(1);
        if (text == "http://json-schema.org/draft-04/schema") draft = Draft::Draft4;
        if (text == "http://json-schema.org/draft-06/schema") draft = Draft::Draft6;
        if (text == "http://json-schema.org/draft-07/schema") draft = Draft::Draft7;
      }
    }
    // A draft given by the caller overrides whatever $schema selected.
    if (forced) draft = *forced;
    out_.draft = draft;
    main_ = std::make_unique<Doc>(Doc{&root, draft});
    if (!index(root, "", main_.get(), 0)) return compileError(std::string(kTooDeep));
    ASSIGN_OR_RETURN_RAW(out_.root, compile(root, main_.get(), 0));
    return checkCycles();
  }

 private:
  // ---- pass 1 ----

  bool index(const value& v, const std::string& base, const Doc* doc, int depth) {
    // Bounds the recursion, so a deeply nested document ends in an error instead of exhausting the
    // call stack. Arrays and objects each count as a level, and false is returned for this reason
    // alone.
    if (depth > kMaxSchemaDepth) return false;
    if (v.is_array()) {
      for (const auto& e : v.get_array()) {
        if (!index(e, base, doc, depth + 1)) return false;
      }
      return true;
    }
    if (!v.is_object()) return true;
    const object& o = v.get_object();
    // The base is copied for each object, so an identifier changes it for this object and its
    // descendants but not for siblings.
    std::string newBase = base;
    const value* id = o.if_contains("id");
    if (id == nullptr) id = o.if_contains("$id");
    if (id != nullptr && id->is_string() && CheckUri(id->get_string())) {
      newBase = ResolveUri(base, id->get_string());
      // try_emplace keeps the first entry when two schemas normalize to the same identifier. As
      // the main document is indexed before any meta-schema is loaded, its identifiers take
      // precedence over those a meta-schema would add.
      ids_.try_emplace(NormalizeUri(newBase), Target{&v, doc});
    }
    if (const value* ref = o.if_contains("$ref"); ref != nullptr && ref->is_string() && CheckUri(ref->get_string())) {
      // The reference is resolved now, while the base in force at this spot is known; pass 2
      // carries no base along. The object's own identifier is already part of newBase. The address
      // of the holding object is the key under which resolve() finds the result.
      refs_[&v] = ResolveUri(newBase, ref->get_string());
    }
    for (const auto* kv : sortedMembers(o)) {
      std::string_view k = kv->key();
      // The contents of const and enum are plain data. An "$id" or "$ref" key inside them must not
      // register an identifier or a reference.
      if (k == "const" || k == "enum") continue;
      // The keys of these objects are names chosen by the schema's author, not keywords. Stepping
      // over the container and indexing only its values keeps a property that happens to be called
      // "$ref" or "id" from being read as the keyword.
      if (k == "properties" || k == "dependencies" || k == "patternProperties") {
        if (kv->value().is_object()) {
          for (const auto* inner : sortedMembers(kv->value().get_object())) {
            if (!index(inner->value(), newBase, doc, depth + 1)) return false;
          }
        }
        continue;
      }
      if (!index(kv->value(), newBase, doc, depth + 1)) return false;
    }
    return true;
  }

  // ---- references ----

  Result<const Doc*> metaDoc(std::string_view uri) {
    // Each meta-schema is loaded and indexed once; later references to the same URI share its Doc.
    if (auto it = metas_.find(std::string(uri)); it != metas_.end()) return it->second.get();
    Draft draft = Draft::Mixture;
    const value* v = MetaSchema(uri, &draft);
    // A null result is not an error at this level. It tells resolve() that the URI names no
    // built-in meta-schema, and resolve() turns that into the message about remote references.
    if (v == nullptr) return static_cast<const Doc*>(nullptr);
    auto doc = std::make_unique<Doc>(Doc{v, draft});
    // Indexing adds to the same ids_ and refs_ tables as the main document, so references inside
    // the meta-schema resolve the same way. The targets stored there point at this Doc, and they
    // remain valid after the move into metas_ because only the owning pointer moves.
    if (!index(*v, "", doc.get(), 0)) return compileError(std::string(kTooDeep));
    const Doc* p = doc.get();
    metas_.emplace(std::string(uri), std::move(doc));
    return p;
  }

  // Looks for the target in steps: first the whole resolved URI as a declared identifier, then its
  // document part as the main document, a declared identifier or a built-in meta-schema. If the
  // fragment is a JSON pointer, it is then walked from there. Nothing is compiled here; the caller
  // compiles the returned value.
  Result<Target> resolve(const value& holder, std::string_view refText) {
    std::string resolved;
    if (auto it = refs_.find(&holder); it != refs_.end()) {
      resolved = it->second;
    } else {
      // Pass 1 skips some values, such as those inside enum and const, yet a pointer may still
      // lead into them. A holder found that way has no entry in refs_, so its reference is
      // resolved against an empty base.
      resolved = ResolveUri("", refText);
    }
    if (auto it = ids_.find(NormalizeUri(resolved)); it != ids_.end()) return it->second;

    std::string_view docPart, fragment;
    bool hasFragment = false;
    SplitFragment(resolved, &docPart, &fragment, &hasFragment);
    std::string docKey = NormalizeUri(docPart);
    Target t;
    // An empty document part, as in "#/definitions/a", means the main document.
    if (docKey.empty()) {
      t = Target{main_->root, main_.get()};
    } else if (auto it = ids_.find(docKey); it != ids_.end()) {
      t = it->second;
    } else {
      ASSIGN_OR_RETURN_RAW(const Doc* meta, metaDoc(docKey));
      if (meta == nullptr) return compileError("remote reference " + std::string(refText) + " is not allowed");
      t = Target{meta->root, meta};
    }
    std::string pointer = PercentDecodeForPointer(fragment);
    if (pointer.empty() || pointer[0] != '/') return t;
    // Each round takes the token between two slashes. For "/definitions/a" the tokens are
    // "definitions" and "a". The pointer "/" gives one empty token, which looks up the key "".
    std::size_t pos = 1;
    for (;;) {
      std::size_t slash = pointer.find('/', pos);
      std::string token = pointer.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
      std::string decoded;
      // Both escapes are undone in a single left-to-right pass: "~1" becomes "/" and "~0" becomes
      // "~". Separate replacements could decode twice; here "~01" gives "~1" and not "/". A tilde
      // followed by anything else is kept as it is.
      for (std::size_t i = 0; i < token.size(); ++i) {
        if (token[i] == '~' && i + 1 < token.size() && (token[i + 1] == '0' || token[i + 1] == '1')) {
          decoded.push_back(token[i + 1] == '0' ? '~' : '/');
          ++i;
        } else {
          decoded.push_back(token[i]);
        }
      }
      if (t.v->is_object()) {
        const value* next = t.v->get_object().if_contains(decoded);
        if (next == nullptr) return compileError("Object has no key '" + decoded + "'");
        t.v = next;
      } else if (t.v->is_array()) {
        const array& a = t.v->get_array();
        std::string_view digits = decoded;
        bool negative = false;
        // A single sign is accepted in front of the digits, so "+1" selects element 1 and "-0"
        // selects element 0. A sign with no digits after it is an invalid index.
        if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
          negative = digits[0] == '-';
          digits.remove_prefix(1);
        }
        if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
          return compileError("Invalid array index '" + decoded + "'");
        }
        while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
        std::uint64_t idx = 0;
        // Leading zeros are already gone, so the length reflects the magnitude. At most 18 digits
        // always fit in 64 bits, which means from_chars cannot overflow; anything longer is
        // treated as out of bounds without being parsed.
        bool big = digits.size() > 18;
        if (!big) std::from_chars(digits.data(), digits.data() + digits.size(), idx);
        // With three elements, 0 to 2 pass, while "3" and "-1" are refused. The minus sign is
        // shown only for a non-zero index, because "-0" counts as 0.
        if (big || (negative && idx != 0) || idx >= a.size()) {
          std::string shown = std::string(negative && (big || idx != 0) ? "-" : "") + std::string(digits);
          return compileError("Out of bound array[0," + std::to_string(a.size()) + "] index '" + shown + "'");
        }
        t.v = &a[static_cast<std::size_t>(idx)];
      } else {
        return compileError("Invalid token reference '" + decoded + "'");
      }
      if (slash == std::string::npos) break;
      pos = slash + 1;
    }
    return t;
  }

  // ---- pass 2 ----

  Result<const Node*> compile(const value& v, const Doc* doc, int depth) {
    // The cache makes each JSON value map to one node however many references reach it. It is
    // consulted before the depth check because reusing a node adds no recursion.
    if (auto it = cache_.find(&v); it != cache_.end()) return it->second;
    // Following a reference also adds a level, so a long chain of references counts towards the
    // limit just as real nesting does.
    if (depth > kMaxSchemaDepth) return compileError(std::string(kTooDeep));
    if (v.is_bool()) {
      // Draft 4 has no boolean schemas. The draft asked is that of the document holding the value.
      if (doc->draft == Draft::Draft4) return compileError(std::string(kInvalidSchema));
      Node* n = newNode(v);
      n->isBool = true;
      n->boolValue = v.get_bool();
      return n;
    }
    if (!v.is_object()) return compileError(std::string(kInvalidSchema));
    Node* n = newNode(v);
    RETURN_IF_ERROR_RAW(compileObject(*n, v, doc, depth));
    return n;
  }

  // Registers the node in the cache before its contents are compiled, and recursive schemas depend
  // on this. With a "$ref" of "#" under properties, compiling the root reaches the root again; the
  // cache hands back the unfinished node and the recursion ends. The nodes are owned one by one
  // through out_.nodes, so raw pointers to them stay valid as that vector grows.
  Node* newNode(const value& v) {
    out_.nodes.push_back(std::make_unique<Node>());
    Node* n = out_.nodes.back().get();
    cache_[&v] = n;
    return n;
  }

  // Reads a non-negative count such as minLength. An absent key gives an empty optional, which
  // keeps "no limit" distinct from a limit of 0. The value is checked as a double, so 3 and 3.0
  // are treated alike.
  Result<std::optional<std::int64_t>> integerKeyword(const object& o, std::string_view key) {
    const value* v = o.if_contains(key);
    if (v == nullptr) return std::optional<std::int64_t>();
    double d = 0;
    if (!getNumber(*v, d) || !IsInteger(d)) return compileError(std::string(key) + " must be of an integer");
    if (d < 0) return compileError(std::string(key) + " must be greater than or equal to 0");
    // Converting a double beyond the int64 range is undefined behaviour, so large values are
    // clamped first. The threshold lies just below 2^63, about 9.223e18; a maxLength of 1e19
    // becomes the largest int64.
    if (d >= 9.2e18) return std::optional<std::int64_t>(std::numeric_limits<std::int64_t>::max());
    return std::optional<std::int64_t>(static_cast<std::int64_t>(d));
  }

  // Keeps the bound's formatted text next to its value, so the text is produced once, at compile
  // time. An absent key gives an empty optional.
  Result<std::optional<NumberBound>> numberKeyword(const object& o, std::string_view key) {
    const value* v = o.if_contains(key);
    if (v == nullptr) return std::optional<NumberBound>();
    double d = 0;
    if (!getNumber(*v, d)) return compileError(std::string(key) + " must be of a number");
    return std::optional<NumberBound>(NumberBound{d, FormatBound(d)});
  }

  // exclusiveMinimum / exclusiveMaximum by draft.
  Result<void> exclusiveKeyword(const object& o, const Doc* doc, std::string_view key,
                                std::string_view boundKey, bool& boolFlag, std::optional<NumberBound>& numeric) {
    // The keyword has two forms. As a boolean it modifies the neighbouring bound: minimum 5 with
    // exclusiveMinimum true sets boolFlag and leaves 5 in the minimum field. As a number it is a
    // bound of its own and goes into numeric. Draft 4 takes the first form, drafts 6 and 7 the
    // second, and Mixture decides by the value's type.
    const value* v = o.if_contains(key);
    if (v == nullptr) return {};
    std::string k(key);
    double d = 0;
    bool isNumber = getNumber(*v, d);
    auto boolForm = [&]() -> Result<void> {
      // The boolean form has no meaning without a bound to modify, so a missing boundKey is an
      // error even when the flag is false.
      if (o.if_contains(boundKey) == nullptr) return compileError(k + " cannot be used without " + std::string(boundKey));
      boolFlag = v->get_bool();
      return {};
    };
    switch (doc->draft) {
      case Draft::Draft4:
        if (!v->is_bool()) return compileError("Invalid type. Expected: boolean, given: " + k);
        return boolForm();
      case Draft::Draft6:
      case Draft::Draft7:
        if (!isNumber) return compileError("Invalid type. Expected: number, given: " + k);
        numeric = NumberBound{d, FormatBound(d)};
        return {};
      case Draft::Mixture:
        if (v->is_bool()) return boolForm();
        if (!isNumber) return compileError("Invalid type. Expected: boolean/number, given: " + k);
        numeric = NumberBound{d, FormatBound(d)};
        return {};
    }
    return {};
  }

  // Compiles the elements in array order and stops at the first that fails. An absent key gives an
  // empty list, so callers need no separate presence check.
  Result<std::vector<const Node*>> schemaArray(const object& o, std::string_view key, std::string_view message,
                                               const Doc* doc, int depth) {
    std::vector<const Node*> out;
    const value* v = o.if_contains(key);
    if (v == nullptr) return out;
    if (!v->is_array()) return compileError(std::string(message));
    for (const auto& e : v->get_array()) {
      ASSIGN_OR_RETURN_RAW(const Node* c, compile(e, doc, depth + 1));
      out.push_back(c);
    }
    return out;
  }

  // Returns a null node for an absent key. The type test here only selects the keyword's own
  // message; a boolean passes it and may still be refused by compile() under draft 4.
  Result<const Node*> objectOrBool(const object& o, std::string_view key, std::string_view message,
                                   const Doc* doc, int depth) {
    const value* v = o.if_contains(key);
    if (v == nullptr) return static_cast<const Node*>(nullptr);
    if (!v->is_object() && !v->is_bool()) return compileError(std::string(message));
    return compile(*v, doc, depth + 1);
  }

  // Fills a node that is already in the cache, so other nodes may point to it before it is
  // complete. Its fields must therefore not be read through a child during compilation. The checks
  // run in a fixed order and the first failure ends the compilation, so moving a block changes
  // which error a schema with several mistakes reports.
  Result<void> compileObject(Node& n, const value& self, const Doc* doc, int depth) {
    const object& o = self.get_object();
    const Draft draft = doc->draft;
    const bool draft4 = draft == Draft::Draft4;

    // identifier
    std::string_view idKey = "$id";
    // Mixture accepts both spellings and checks "id" when it is present, otherwise "$id".
    if (draft4 || (draft == Draft::Mixture && o.contains("id"))) idKey = "id";
    if (const value* id = o.if_contains(idKey)) {
      if (!id->is_string()) return compileError("Invalid type. Expected: string, given: " + std::string(idKey));
      if (!CheckUri(id->get_string())) return compileError(std::string(idKey) + " must be a valid URI reference");
    }

    // Definitions are compiled even if nothing refers to them, so a broken one still fails the
    // schema. The returned nodes are not linked to n; a later reference to one of them finds it
    // through the cache.
    if (const value* defs = o.if_contains("definitions")) {
      constexpr std::string_view kDefs = "Invalid type. Expected: array of schemas, given: definitions";
      if (!defs->is_object()) return compileError(std::string(kDefs));
      for (const auto* kv : sortedMembers(defs->get_object())) {
        if (!kv->value().is_object() && !kv->value().is_bool()) return compileError(std::string(kDefs));
        RETURN_IF_ERROR_RAW(compile(kv->value(), doc, depth + 1));
      }
    }
    for (std::string_view key : {"title", "description"}) {
      if (const value* t = o.if_contains(key); t != nullptr && !t->is_string()) {
        return compileError("Invalid type. Expected: string, given: " + std::string(key));
      }
    }

    // A reference takes over the whole object: apart from the identifier, definitions, title and
    // description checked above, its sibling keywords are neither validated nor stored. A node
    // with ref set thus has no other outgoing edges, which the cycle check relies on when it picks
    // the node to report.
    if (const value* ref = o.if_contains("$ref")) {
      if (!ref->is_string()) return compileError("Invalid type. Expected: string, given: $ref");
      std::string_view text = ref->get_string();
      if (!CheckUri(text)) return compileError("$ref must be a valid URI reference");
      ASSIGN_OR_RETURN_RAW(Target t, resolve(self, text));
      if (!t.v->is_object() && !t.v->is_bool()) return compileError("valid schema must be of type object");
      if (t.v->is_bool() && t.doc->draft == Draft::Draft4) return compileError(std::string(kInvalidSchema));
      n.refText = std::string(text);
      // The target is compiled with its own document, so its draft applies from there on.
      ASSIGN_OR_RETURN_RAW(n.ref, compile(*t.v, t.doc, depth + 1));
      return {};
    }

    if (const value* type = o.if_contains("type")) {
      RETURN_IF_ERROR_RAW(compileType(n, *type));
    }

    if (const value* props = o.if_contains("properties")) {
      if (!props->is_object()) return compileError("properties must be of type object");
      for (const auto* kv : sortedMembers(props->get_object())) {
        ASSIGN_OR_RETURN_RAW(const Node* c, compile(kv->value(), doc, depth + 1));
        n.properties.emplace_back(std::string(kv->key()), c);
      }
    }

    if (const value* ap = o.if_contains("additionalProperties")) {
      // Booleans are handled here and not by compile(), because draft 4 allows them for this
      // keyword although it has no boolean schemas. True leaves the node as if the keyword were
      // absent.
      if (ap->is_bool()) {
        n.additionalFalse = !ap->get_bool();
      } else if (ap->is_object()) {
        ASSIGN_OR_RETURN_RAW(n.additionalProperties, compile(*ap, doc, depth + 1));
      } else {
        return compileError("Invalid type. Expected: boolean/valid schema, given: additionalProperties");
      }
    }

    if (const value* pp = o.if_contains("patternProperties")) {
      if (!pp->is_object()) return compileError("Invalid type. Expected: valid schema, given: patternProperties");
      for (const auto* kv : sortedMembers(pp->get_object())) {
        // The pattern is compiled once and stored in the node. A key that RE2 rejects fails the
        // schema here, before any data is validated.
        auto re = std::make_unique<RE2>(std::string_view(kv->key()), PatternOptions());
        if (!re->ok()) return compileError("Invalid regex pattern '" + std::string(kv->key()) + "'");
        ASSIGN_OR_RETURN_RAW(const Node* c, compile(kv->value(), doc, depth + 1));
        n.patternProperties.push_back(PatternProperty{std::string(kv->key()), std::move(re), c});
      }
    }

    // Draft 4 does not know propertyNames, so there the keyword is ignored and its value is not
    // checked.
    if (!draft4) {
      ASSIGN_OR_RETURN_RAW(n.propertyNames, objectOrBool(o, "propertyNames",
                                                         "Invalid type. Expected: valid schema, given: patternProperties",
                                                         doc, depth));
    }

    if (const value* deps = o.if_contains("dependencies")) {
      if (!deps->is_object()) return compileError("dependencies must be of type object");
      constexpr std::string_view kDep = "dependency must be of type schema or array of strings";
      for (const auto* kv : sortedMembers(deps->get_object())) {
        const value& d = kv->value();
        Dependency dep;
        dep.key = std::string(kv->key());
        // An array lists the property names that must accompany the key; an object or boolean is a
        // schema. Only one of dep.names and dep.schema is filled, so code walking the dependencies
        // has to test schema for null.
        if (d.is_array()) {
          for (const auto& name : d.get_array()) {
            if (!name.is_string()) return compileError(std::string(kDep));
            dep.names.emplace_back(name.get_string());
          }
          // An empty list requires nothing, so no dependency is stored.
          if (dep.names.empty()) continue;
        } else if (d.is_object() || (d.is_bool() && !draft4)) {
          ASSIGN_OR_RETURN_RAW(dep.schema, compile(d, doc, depth + 1));
        } else {
          return compileError(std::string(kDep));
        }
        n.dependencies.push_back(std::move(dep));
      }
    }

    if (const value* items = o.if_contains("items")) {
      if (items->is_object() || (items->is_bool() && !draft4)) {
        ASSIGN_OR_RETURN_RAW(n.items, compile(*items, doc, depth + 1));
      } else if (items->is_array()) {
        // The flag records the array form separately from its contents, so an empty array can be
        // told apart from an absent keyword.
        n.itemsIsArray = true;
        for (const auto& e : items->get_array()) {
          ASSIGN_OR_RETURN_RAW(const Node* c, compile(e, doc, depth + 1));
          n.itemsArray.push_back(c);
        }
      } else {
        return compileError("Invalid type. Expected: valid schema/array of schemas, given: items");
      }
    }

    if (const value* ai = o.if_contains("additionalItems")) {
      if (ai->is_bool()) {
        n.additionalItemsFalse = !ai->get_bool();
      } else if (ai->is_object()) {
        ASSIGN_OR_RETURN_RAW(n.additionalItems, compile(*ai, doc, depth + 1));
      } else {
        return compileError("Invalid type. Expected: boolean/valid schema, given: additionalItems");
      }
    }

    if (const value* mo = o.if_contains("multipleOf")) {
      double d = 0;
      if (!getNumber(*mo, d)) return compileError("Invalid type. Expected: number, given: multipleOf");
      // Written as a negated comparison so that a NaN would be refused together with zero and
      // negative values.
      if (!(d > 0)) return compileError("multipleOf must be strictly greater than 0");
      n.multipleOf = NumberBound{d, FormatBound(d)};
      n.multipleDecimal = ToDecimal(d);
    }
    ASSIGN_OR_RETURN_RAW(n.minimum, numberKeyword(o, "minimum"));
    RETURN_IF_ERROR_RAW(exclusiveKeyword(o, doc, "exclusiveMinimum", "minimum", n.minimumExclusive, n.exclusiveMinimum));
    ASSIGN_OR_RETURN_RAW(n.maximum, numberKeyword(o, "maximum"));
    RETURN_IF_ERROR_RAW(exclusiveKeyword(o, doc, "exclusiveMaximum", "maximum", n.maximumExclusive, n.exclusiveMaximum));

    ASSIGN_OR_RETURN_RAW(n.minLength, integerKeyword(o, "minLength"));
    ASSIGN_OR_RETURN_RAW(n.maxLength, integerKeyword(o, "maxLength"));
    // The pair is compared only if both limits are given; equal limits are allowed and fix the
    // exact length.
    if (n.minLength && n.maxLength && *n.minLength > *n.maxLength) {
      return compileError("minLength cannot be greater than maxLength");
    }

    if (const value* p = o.if_contains("pattern")) {
      if (!p->is_string()) return compileError("pattern must be of a string");
      n.patternText = std::string(p->get_string());
      n.pattern = std::make_unique<RE2>(n.patternText, PatternOptions());
      if (!n.pattern->ok()) return compileError("pattern must be a valid regex");
    }

    if (const value* f = o.if_contains("format")) {
      if (!f->is_string()) return compileError("format must be of type string");
      n.formatName = std::string(f->get_string());
      n.format = FormatFromName(n.formatName);
    }

    ASSIGN_OR_RETURN_RAW(n.minProperties, integerKeyword(o, "minProperties"));
    ASSIGN_OR_RETURN_RAW(n.maxProperties, integerKeyword(o, "maxProperties"));
    if (n.minProperties && n.maxProperties && *n.minProperties > *n.maxProperties) {
      return compileError("minProperties cannot be greater than maxProperties");
    }

    if (const value* req = o.if_contains("required")) {
      if (!req->is_array()) return compileError("required must be of an array");
      // The set holds views into the document's own strings, which outlive the loop; the node
      // receives copies.
      std::unordered_set<std::string_view> seen;
      for (const auto& r : req->get_array()) {
        if (!r.is_string()) return compileError("required items must be string");
        if (!seen.insert(r.get_string()).second) return compileError("required items must be unique");
        n.required.emplace_back(r.get_string());
      }
    }

    ASSIGN_OR_RETURN_RAW(n.minItems, integerKeyword(o, "minItems"));
    ASSIGN_OR_RETURN_RAW(n.maxItems, integerKeyword(o, "maxItems"));

    if (const value* u = o.if_contains("uniqueItems")) {
      if (!u->is_bool()) return compileError("uniqueItems must be of a boolean");
      n.uniqueItems = u->get_bool();
    }

    if (!draft4) {
      if (const value* c = o.if_contains("contains")) {
        ASSIGN_OR_RETURN_RAW(n.contains, compile(*c, doc, depth + 1));
      }
      if (const value* c = o.if_contains("const")) {
        // Any JSON value is allowed as const, null included, so presence needs its own flag.
        n.hasConst = true;
        n.constCanonical = Canonical(*c);
      }
    }

    if (const value* e = o.if_contains("enum")) {
      if (!e->is_array()) return compileError("enum must be of an array");
      n.hasEnum = true;
      std::unordered_set<std::string> seen;
      for (const auto& item : e->get_array()) {
        // Uniqueness is judged on the canonical text, the same form that is stored in the node.
        // The items are also joined with ", " in schema order to make enumText.
        std::string c = Canonical(item);
        if (!seen.insert(c).second) return compileError("enum items must be unique");
        if (!n.enumText.empty()) n.enumText += ", ";
        n.enumText += c;
        n.enumCanonical.push_back(std::move(c));
      }
    }

    ASSIGN_OR_RETURN_RAW(n.oneOf, schemaArray(o, "oneOf", "oneOf must be of an array", doc, depth));
    ASSIGN_OR_RETURN_RAW(n.anyOf, schemaArray(o, "anyOf", "anyOf must be of an array", doc, depth));
    ASSIGN_OR_RETURN_RAW(n.allOf, schemaArray(o, "allOf", "anyOf must be of an array", doc, depth));
    ASSIGN_OR_RETURN_RAW(n.notSchema, objectOrBool(o, "not", "not must be of an object", doc, depth));

    // Drafts 4 and 6 have no conditionals, so these keywords are ignored there.
    if (draft == Draft::Draft7 || draft == Draft::Mixture) {
      ASSIGN_OR_RETURN_RAW(n.ifSchema, objectOrBool(o, "if", "if must be of an object", doc, depth));
      ASSIGN_OR_RETURN_RAW(n.thenSchema, objectOrBool(o, "then", "then must be of an object", doc, depth));
      ASSIGN_OR_RETURN_RAW(n.elseSchema, objectOrBool(o, "else", "else must be of an object", doc, depth));
    }
    return {};
  }

  // Turns the type names into a bit mask plus a text listing what was expected. A single name
  // gives "string"; a list gives "[string,null]", in the order the schema wrote it.
  Result<void> compileType(Node& n, const value& type) {
    constexpr std::string_view kBadType = "Invalid type. Expected: string/array of strings, given: type";
    std::vector<std::string_view> names;
    if (type.is_string()) {
      names.push_back(type.get_string());
    } else if (type.is_array()) {
      for (const auto& t : type.get_array()) {
        if (!t.is_string()) return compileError(std::string(kBadType));
        names.push_back(t.get_string());
      }
    } else {
      return compileError(std::string(kBadType));
    }
    static constexpr std::pair<std::string_view, TypeBit> kTypes[] = {
        {"array", kTypeArray},     {"boolean", kTypeBoolean}, {"integer", kTypeInteger}, {"number", kTypeNumber},
        {"null", kTypeNull},       {"object", kTypeObject},   {"string", kTypeString},
    };
    std::uint8_t mask = 0;
    for (std::string_view name : names) {
      std::uint8_t bit = 0;
      for (const auto& [tn, b] : kTypes) {
        if (tn == name) bit = b;
      }
      // Zero is reserved for "no match", so each entry in the table must have a non-zero bit.
      if (bit == 0) {
        return compileError("has a primitive type that is NOT VALID -- given: /" + std::string(name) +
                            "/ Expected valid values are:[array boolean integer number null object string]");
      }
      // Detects a repeated name by its bit being set already, as with ["string","string"]. This
      // needs a distinct bit for each name in the table.
      if ((mask & bit) != 0) return compileError(std::string(name) + " type is duplicated");
      mask |= bit;
    }
    // An empty array sets no constraint, so hasType stays false.
    if (names.empty()) return {};
    n.hasType = true;
    n.typeMask = mask;
    if (names.size() == 1) {
      n.expectedText = std::string(names[0]);
    } else {
      n.expectedText = "[";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) n.expectedText += ",";
        n.expectedText += names[i];
      }
      n.expectedText += "]";
    }
    return {};
  }

  // ---- cycles ----

  static void forEachEdge(const Node* n, bool sameValueOnly, const auto& f) {
    // Calls f for each child of n. With sameValueOnly it skips the keywords that move on to a
    // property, a property name or an array element, and keeps those applied to the value at hand:
    // references, schema dependencies, the combinators and the conditionals. A new schema-valued
    // keyword must be added here on the proper side, or the cycle check will not see it.
    if (n->ref != nullptr) f(n->ref);
    if (!sameValueOnly) {
      for (const auto& [k, c] : n->properties) f(c);
      if (n->additionalProperties != nullptr) f(n->additionalProperties);
      for (const auto& p : n->patternProperties) f(p.schema);
      if (n->propertyNames != nullptr) f(n->propertyNames);
    }
    for (const auto& d : n->dependencies) {
      if (d.schema != nullptr) f(d.schema);
    }
    if (!sameValueOnly) {
      if (n->items != nullptr) f(n->items);
      for (const Node* c : n->itemsArray) f(c);
      if (n->additionalItems != nullptr) f(n->additionalItems);
      if (n->contains != nullptr) f(n->contains);
    }
    for (const Node* c : n->oneOf) f(c);
    for (const Node* c : n->anyOf) f(c);
    for (const Node* c : n->allOf) f(c);
    if (n->notSchema != nullptr) f(n->notSchema);
    if (n->ifSchema != nullptr) f(n->ifSchema);
    if (n->thenSchema != nullptr) f(n->thenSchema);
    if (n->elseSchema != nullptr) f(n->elseSchema);
  }

  Result<void> checkCycles() {
    // Reachable nodes in document order (an explicit stack: no recursion).
    std::vector<const Node*> order;
    // Numbers each node by its place in order, so the algorithm below can use plain vectors in
    // place of maps keyed by pointer.
    std::unordered_map<const Node*, std::size_t> index;
    std::vector<const Node*> stack{out_.root};
    std::vector<const Node*> children;
    while (!stack.empty()) {
      const Node* n = stack.back();
      stack.pop_back();
      // A node can be pushed by several parents before it is first popped, so the test is repeated
      // here.
      if (index.contains(n)) continue;
      index.emplace(n, order.size());
      order.push_back(n);
      children.clear();
      forEachEdge(n, false, [&](const Node* c) { children.push_back(c); });
      // Pushing in reverse lets the first child be popped first, which gives the order a recursive
      // walk would have.
      for (auto it = children.rbegin(); it != children.rend(); ++it) {
        if (!index.contains(*it)) stack.push_back(*it);
      }
    }

    // Strongly connected components of the same-value edges (Tarjan, iterative).
    const std::size_t count = order.size();
    std::vector<std::vector<std::size_t>> edges(count);
    std::vector<bool> onCycle(count, false);
    for (std::size_t i = 0; i < count; ++i) {
      forEachEdge(order[i], true, [&](const Node* c) {
        // The lookup cannot fail: same-value edges are a subset of the edges followed above, so
        // each target already has a number.
        std::size_t j = index.at(c);
        // A node that leads straight to itself, such as a root whose "$ref" is "#", forms a
        // component of size one. The size test further down would miss it, so it is marked here.
        if (j == i) onCycle[i] = true;
        edges[i].push_back(j);
      });
    }
    constexpr std::size_t kUnvisited = std::numeric_limits<std::size_t>::max();
    // num is the order of first visit and low the smallest visit number known to be reachable
    // within the current component. For a root whose allOf holds a "$ref" of "#", the nodes get 0
    // and 1; the edge back lowers low[1] to 0, and both end up in one component.
    std::vector<std::size_t> num(count, kUnvisited), low(count, 0);
    std::vector<bool> onStack(count, false);
    std::vector<std::size_t> sccStack;
    std::vector<std::pair<std::size_t, std::size_t>> work;  // node, next edge
    std::size_t counter = 0;
    for (std::size_t s = 0; s < count; ++s) {
      if (num[s] != kUnvisited) continue;
      work.emplace_back(s, 0);
      while (!work.empty()) {
        // These are references into work, so e++ advances the stored position. Adding an entry to
        // work may invalidate them, which is why the loop continues right after doing so without
        // touching v or e.
        auto& [v, e] = work.back();
        if (e == 0 && num[v] == kUnvisited) {
          num[v] = low[v] = counter++;
          sccStack.push_back(v);
          onStack[v] = true;
        }
        if (e < edges[v].size()) {
          std::size_t w = edges[v][e++];
          if (num[w] == kUnvisited) {
            work.emplace_back(w, 0);
          } else if (onStack[w]) {
            low[v] = std::min(low[v], num[w]);
          }
          continue;
        }
        // The node number is copied before pop_back() because v refers to the entry being removed.
        std::size_t done = v;
        work.pop_back();
        // Hands the result to the parent, the step that would follow the recursive call in the
        // usual form of the algorithm.
        if (!work.empty()) low[work.back().first] = std::min(low[work.back().first], low[done]);
        // Equal numbers mean that nothing below reached an earlier node, so done is the root of
        // its component. All members lie above it on sccStack and are popped together.
        if (low[done] == num[done]) {
          std::vector<std::size_t> comp;
          for (;;) {
            std::size_t w = sccStack.back();
            sccStack.pop_back();
            onStack[w] = false;
            comp.push_back(w);
            if (w == done) break;
          }
          if (comp.size() > 1) {
            for (std::size_t w : comp) onCycle[w] = true;
          }
        }
      }
    }
    for (std::size_t i = 0; i < count; ++i) {
      // Other edges lead only to values nested deeper in the JSON, so a cycle has to pass through
      // a reference. Naming a node with ref set gives the message a text to quote, and going
      // through order makes it the first such node in document order.
      if (onCycle[i] && order[i]->ref != nullptr) {
        return compileError("Reference " + order[i]->refText + " forms a cycle that never descends into the data");
      }
    }
    return {};
  }

  Compiled& out_;
  std::unique_ptr<Doc> main_;
  // Held by pointer so that a Doc's address survives rehashing; the targets in ids_ keep raw
  // pointers to it.
  std::unordered_map<std::string, std::unique_ptr<Doc>> metas_;
  std::unordered_map<std::string, Target> ids_;
  std::unordered_map<const value*, std::string> refs_;
  // Maps a JSON value to its node, finished or still being filled.
  std::unordered_map<const value*, Node*> cache_;
};

// Shared by the entry points. The Compiler with its address-keyed tables ends with this call,
// while the node graph lives on in the Schema. On failure the partly built graph is discarded and
// only the error is returned.
Result<std::shared_ptr<const Schema>> compileWith(const boost::json::value& document, std::optional<Draft> draft) {
  // The nodes keep no pointer into the document, so it need not outlive us.
  auto compiled = std::make_shared<Compiled>();
  Compiler c(*compiled);
  RETURN_IF_ERROR_RAW(c.Run(document, draft));
  return std::make_shared<const Schema>(std::shared_ptr<const Compiled>(std::move(compiled)));
}

}  // namespace
}  // namespace detail

// Takes the draft from $schema, or Mixture if that is absent or not recognised.
Result<std::shared_ptr<const Schema>> Compile(const boost::json::value& document) {
  return detail::compileWith(document, std::nullopt);
}

// Uses the given draft even if $schema names another.
Result<std::shared_ptr<const Schema>> Compile(const boost::json::value& document, Draft draft) {
  return detail::compileWith(document, draft);
}

// The parsed document is local and is destroyed on return, which works because the compiled nodes
// copy what they need. Text that cannot be parsed returns the parser's error.
Result<std::shared_ptr<const Schema>> CompileText(std::string_view text) {
  ASSIGN_OR_RETURN_RAW(boost::json::value doc, platform::json::Parse(text));
  return Compile(doc);
}

}  // namespace palimor::schemas::jsonschema
