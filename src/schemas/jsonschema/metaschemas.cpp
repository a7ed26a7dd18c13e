// Built-in copies of the draft 4, 6 and 7 meta-schemas: the only documents
// outside a schema that a reference may reach.

#include <memory>

#include "platform/json/json.h"
#include "schemas/jsonschema/internal.h"

namespace palimor::schemas::jsonschema::detail {

namespace {

// The draft 4 rules written in draft 4 itself, so the text refers to itself: "$ref": "#" means
// this whole document, and a nested schema is checked by the same rules as its parent. The root
// type is object alone, which is why additionalItems and additionalProperties list boolean as a
// separate choice. exclusiveMinimum is a flag on minimum, and the dependencies block rejects the
// flag without its number. In multipleOf, minimum 0 plus the flag turns away 0 and accepts 0.5.
// stringArray has minItems 1, so an empty required list is refused.
constexpr std::string_view kDraft4 = R"json({
    "id": "http://json-schema.org/draft-04/schema#",
    "$schema": "http://json-schema.org/draft-04/schema#",
    "description": "Core schema meta-schema",
    "definitions": {
        "schemaArray": {
            "type": "array",
            "minItems": 1,
            "items": { "$ref": "#" }
        },
        "positiveInteger": {
            "type": "integer",
            "minimum": 0
        },
        "positiveIntegerDefault0": {
            "allOf": [ { "$ref": "#/definitions/positiveInteger" }, { "default": 0 } ]
        },
        "simpleTypes": {
            "enum": [ "array", "boolean", "integer", "null", "number", "object", "string" ]
        },
        "stringArray": {
            "type": "array",
            "items": { "type": "string" },
            "minItems": 1,
            "uniqueItems": true
        }
    },
    "type": "object",
    "properties": {
        "id": {
            "type": "string"
        },
        "$schema": {
            "type": "string"
        },
        "title": {
            "type": "string"
        },
        "description": {
            "type": "string"
        },
        "default": {},
        "multipleOf": {
            "type": "number",
            "minimum": 0,
            "exclusiveMinimum": true
        },
        "maximum": {
            "type": "number"
        },
        "exclusiveMaximum": {
            "type": "boolean",
            "default": false
        },
        "minimum": {
            "type": "number"
        },
        "exclusiveMinimum": {
            "type": "boolean",
            "default": false
        },
        "maxLength": { "$ref": "#/definitions/positiveInteger" },
        "minLength": { "$ref": "#/definitions/positiveIntegerDefault0" },
        "pattern": {
            "type": "string",
            "format": "regex"
        },
        "additionalItems": {
            "anyOf": [
                { "type": "boolean" },
                { "$ref": "#" }
            ],
            "default": {}
        },
        "items": {
            "anyOf": [
                { "$ref": "#" },
                { "$ref": "#/definitions/schemaArray" }
            ],
            "default": {}
        },
        "maxItems": { "$ref": "#/definitions/positiveInteger" },
        "minItems": { "$ref": "#/definitions/positiveIntegerDefault0" },
        "uniqueItems": {
            "type": "boolean",
            "default": false
        },
        "maxProperties": { "$ref": "#/definitions/positiveInteger" },
        "minProperties": { "$ref": "#/definitions/positiveIntegerDefault0" },
        "required": { "$ref": "#/definitions/stringArray" },
        "additionalProperties": {
            "anyOf": [
                { "type": "boolean" },
                { "$ref": "#" }
            ],
            "default": {}
        },
        "definitions": {
            "type": "object",
            "additionalProperties": { "$ref": "#" },
            "default": {}
        },
        "properties": {
            "type": "object",
            "additionalProperties": { "$ref": "#" },
            "default": {}
        },
        "patternProperties": {
            "type": "object",
            "additionalProperties": { "$ref": "#" },
            "default": {}
        },
        "dependencies": {
            "type": "object",
            "additionalProperties": {
                "anyOf": [
                    { "$ref": "#" },
                    { "$ref": "#/definitions/stringArray" }
                ]
            }
        },
        "enum": {
            "type": "array",
            "minItems": 1,
            "uniqueItems": true
        },
        "type": {
            "anyOf": [
                { "$ref": "#/definitions/simpleTypes" },
                {
                    "type": "array",
                    "items": { "$ref": "#/definitions/simpleTypes" },
                    "minItems": 1,
                    "uniqueItems": true
                }
            ]
        },
        "format": { "type": "string" },
        "allOf": { "$ref": "#/definitions/schemaArray" },
        "anyOf": { "$ref": "#/definitions/schemaArray" },
        "oneOf": { "$ref": "#/definitions/schemaArray" },
        "not": { "$ref": "#" }
    },
    "dependencies": {
        "exclusiveMaximum": [ "maximum" ],
        "exclusiveMinimum": [ "minimum" ]
    },
    "default": {}
})json";

// Draft 6 differs from the draft 4 text in ways that change which schemas pass. The root type is
// object or boolean, so true and false are schemas by themselves and additionalItems needs only a
// reference to the root. exclusiveMinimum and exclusiveMaximum are numbers that stand alone:
// multipleOf uses exclusiveMinimum 0 with no minimum beside it, and there is no dependencies block
// at the root. stringArray has no minItems, so required may be []. The identifier is $id instead
// of id, and contains, propertyNames, const and examples are described here but not in draft 4.
constexpr std::string_view kDraft6 = R"json({
    "$schema": "http://json-schema.org/draft-06/schema#",
    "$id": "http://json-schema.org/draft-06/schema#",
    "title": "Core schema meta-schema",
    "definitions": {
        "schemaArray": {
            "type": "array",
            "minItems": 1,
            "items": { "$ref": "#" }
        },
        "nonNegativeInteger": {
            "type": "integer",
            "minimum": 0
        },
        "nonNegativeIntegerDefault0": {
            "allOf": [
                { "$ref": "#/definitions/nonNegativeInteger" },
                { "default": 0 }
            ]
        },
        "simpleTypes": {
            "enum": [
                "array",
                "boolean",
                "integer",
                "null",
                "number",
                "object",
                "string"
            ]
        },
        "stringArray": {
            "type": "array",
            "items": { "type": "string" },
            "uniqueItems": true,
            "default": []
        }
    },
    "type": ["object", "boolean"],
    "properties": {
        "$id": {
            "type": "string",
            "format": "uri-reference"
        },
        "$schema": {
            "type": "string",
            "format": "uri"
        },
        "$ref": {
            "type": "string",
            "format": "uri-reference"
        },
        "title": {
            "type": "string"
        },
        "description": {
            "type": "string"
        },
        "default": {},
        "examples": {
            "type": "array",
            "items": {}
        },
        "multipleOf": {
            "type": "number",
            "exclusiveMinimum": 0
        },
        "maximum": {
            "type": "number"
        },
        "exclusiveMaximum": {
            "type": "number"
        },
        "minimum": {
            "type": "number"
        },
        "exclusiveMinimum": {
            "type": "number"
        },
        "maxLength": { "$ref": "#/definitions/nonNegativeInteger" },
        "minLength": { "$ref": "#/definitions/nonNegativeIntegerDefault0" },
        "pattern": {
            "type": "string",
            "format": "regex"
        },
        "additionalItems": { "$ref": "#" },
        "items": {
            "anyOf": [
                { "$ref": "#" },
                { "$ref": "#/definitions/schemaArray" }
            ],
            "default": {}
        },
        "maxItems": { "$ref": "#/definitions/nonNegativeInteger" },
        "minItems": { "$ref": "#/definitions/nonNegativeIntegerDefault0" },
        "uniqueItems": {
            "type": "boolean",
            "default": false
        },
        "contains": { "$ref": "#" },
        "maxProperties": { "$ref": "#/definitions/nonNegativeInteger" },
        "minProperties": { "$ref": "#/definitions/nonNegativeIntegerDefault0" },
        "required": { "$ref": "#/definitions/stringArray" },
        "additionalProperties": { "$ref": "#" },
        "definitions": {
            "type": "object",
            "additionalProperties": { "$ref": "#" },
            "default": {}
        },
        "properties": {
            "type": "object",
            "additionalProperties": { "$ref": "#" },
            "default": {}
        },
        "patternProperties": {
            "type": "object",
            "additionalProperties": { "$ref": "#" },
            "default": {}
        },
        "dependencies": {
            "type": "object",
            "additionalProperties": {
                "anyOf": [
                    { "$ref": "#" },
                    { "$ref": "#/definitions/stringArray" }
                ]
            }
        },
        "propertyNames": { "$ref": "#" },
        "const": {},
        "enum": {
            "type": "array",
            "minItems": 1,
            "uniqueItems": true
        },
        "type": {
            "anyOf": [
                { "$ref": "#/definitions/simpleTypes" },
                {
                    "type": "array",
                    "items": { "$ref": "#/definitions/simpleTypes" },
                    "minItems": 1,
                    "uniqueItems": true
                }
            ]
        },
        "format": { "type": "string" },
        "allOf": { "$ref": "#/definitions/schemaArray" },
        "anyOf": { "$ref": "#/definitions/schemaArray" },
        "oneOf": { "$ref": "#/definitions/schemaArray" },
        "not": { "$ref": "#" }
    },
    "default": {}
})json";

// Draft 7 keeps the draft 6 shape and adds if, then, else, readOnly, writeOnly, $comment,
// contentMediaType and contentEncoding. Several accept-anything schemas are written true instead
// of {}, for example const and the items of examples, so whatever walks this tree must take a
// boolean where a schema is expected. enum does not ask for one or more distinct values: [] and
// [1, 1] pass here, while draft 6 rejects both. patternProperties also puts format regex on its
// property names, because those keys are patterns. Unlisted keywords pass, as the root sets no
// additionalProperties.
constexpr std::string_view kDraft7 = R"json({
    "$schema": "http://json-schema.org/draft-07/schema#",
    "$id": "http://json-schema.org/draft-07/schema#",
    "title": "Core schema meta-schema",
    "definitions": {
        "schemaArray": {
            "type": "array",
            "minItems": 1,
            "items": { "$ref": "#" }
        },
        "nonNegativeInteger": {
            "type": "integer",
            "minimum": 0
        },
        "nonNegativeIntegerDefault0": {
            "allOf": [
                { "$ref": "#/definitions/nonNegativeInteger" },
                { "default": 0 }
            ]
        },
        "simpleTypes": {
            "enum": [
                "array",
                "boolean",
                "integer",
                "null",
                "number",
                "object",
                "string"
            ]
        },
        "stringArray": {
            "type": "array",
            "items": { "type": "string" },
            "uniqueItems": true,
            "default": []
        }
    },
    "type": ["object", "boolean"],
    "properties": {
        "$id": {
            "type": "string",
            "format": "uri-reference"
        },
        "$schema": {
            "type": "string",
            "format": "uri"
        },
        "$ref": {
            "type": "string",
            "format": "uri-reference"
        },
        "$comment": {
            "type": "string"
        },
        "title": {
            "type": "string"
        },
        "description": {
            "type": "string"
        },
        "default": true,
        "readOnly": {
            "type": "boolean",
            "default": false
        },
        "writeOnly": {
            "type": "boolean",
            "default": false
        },
        "examples": {
            "type": "array",
            "items": true
        },
        "multipleOf": {
            "type": "number",
            "exclusiveMinimum": 0
        },
        "maximum": {
            "type": "number"
        },
        "exclusiveMaximum": {
            "type": "number"
        },
        "minimum": {
            "type": "number"
        },
        "exclusiveMinimum": {
            "type": "number"
        },
        "maxLength": { "$ref": "#/definitions/nonNegativeInteger" },
        "minLength": { "$ref": "#/definitions/nonNegativeIntegerDefault0" },
        "pattern": {
            "type": "string",
            "format": "regex"
        },
        "additionalItems": { "$ref": "#" },
        "items": {
            "anyOf": [
                { "$ref": "#" },
                { "$ref": "#/definitions/schemaArray" }
            ],
            "default": true
        },
        "maxItems": { "$ref": "#/definitions/nonNegativeInteger" },
        "minItems": { "$ref": "#/definitions/nonNegativeIntegerDefault0" },
        "uniqueItems": {
            "type": "boolean",
            "default": false
        },
        "contains": { "$ref": "#" },
        "maxProperties": { "$ref": "#/definitions/nonNegativeInteger" },
        "minProperties": { "$ref": "#/definitions/nonNegativeIntegerDefault0" },
        "required": { "$ref": "#/definitions/stringArray" },
        "additionalProperties": { "$ref": "#" },
        "definitions": {
            "type": "object",
            "additionalProperties": { "$ref": "#" },
            "default": {}
        },
        "properties": {
            "type": "object",
            "additionalProperties": { "$ref": "#" },
            "default": {}
        },
        "patternProperties": {
            "type": "object",
            "additionalProperties": { "$ref": "#" },
            "propertyNames": { "format": "regex" },
            "default": {}
        },
        "dependencies": {
            "type": "object",
            "additionalProperties": {
                "anyOf": [
                    { "$ref": "#" },
                    { "$ref": "#/definitions/stringArray" }
                ]
            }
        },
        "propertyNames": { "$ref": "#" },
        "const": true,
        "enum": {
            "type": "array",
            "items": true
        },
        "type": {
            "anyOf": [
                { "$ref": "#/definitions/simpleTypes" },
                {
                    "type": "array",
                    "items": { "$ref": "#/definitions/simpleTypes" },
                    "minItems": 1,
                    "uniqueItems": true
                }
            ]
        },
        "format": { "type": "string" },
        "contentMediaType": { "type": "string" },
        "contentEncoding": { "type": "string" },
        "if": { "$ref": "#" },
        "then": { "$ref": "#" },
        "else": { "$ref": "#" },
        "allOf": { "$ref": "#/definitions/schemaArray" },
        "anyOf": { "$ref": "#/definitions/schemaArray" },
        "oneOf": { "$ref": "#/definitions/schemaArray" },
        "not": { "$ref": "#" }
    },
    "default": true
})json";

// Ties one known document to the name it is looked up by and the draft its rules belong to. The
// views do not own their text; they point at string literals, which live for the whole program, so
// a row can be constexpr and copied freely.
struct Meta {
  // The lookup key, held without the trailing # that the document's own id or $id carries.
  // MetaSchema compares it whole, so a caller has to drop an empty fragment before asking.
  std::string_view uri;
  // Reported to the caller beside the tree, so that it need not read $schema to learn which
  // draft's rules apply.
  Draft draft;
  std::string_view text;
};

// The row number links the two halves of a lookup: MetaSchema finds row i here and parsed returns
// slot i of its cache. Swapping rows is harmless because each slot reads its own row, but a fourth
// row needs a fourth slot in kDocs and a higher loop bound in MetaSchema. With the bound left at 3
// the new row would never be found; with only the bound raised, index 3 would run past the cache.
constexpr Meta kMetas[] = {
    {"http://json-schema.org/draft-04/schema", Draft::Draft4, kDraft4},
    {"http://json-schema.org/draft-06/schema", Draft::Draft6, kDraft6},
    {"http://json-schema.org/draft-07/schema", Draft::Draft7, kDraft7},
};

// Gives the shared tree for row i, which must be 0, 1 or 2 as there is no range check. The cache
// is a function-local static, so it is built on the first call, and the language makes other
// threads that arrive meanwhile wait until it is complete. That first call parses all three
// documents whichever one was asked for; later calls only index the array.
const boost::json::value* parsed(std::size_t i) {
  // Parsed once per process; the documents are constants, so they never fail.
  static const std::unique_ptr<boost::json::value> kDocs[3] = {
      [] {
        // Each slot has its own lambda, called on the spot, because the parse result must be
        // tested before a pointer can be made from it.
        auto r = platform::json::Parse(kMetas[0].text);
        // Moving hands the parsed tree to the heap value instead of copying its nodes. The other
        // branch puts a null pointer in the slot, so a parse error would reach the caller as a
        // null result.
        return r ? std::make_unique<boost::json::value>(std::move(*r)) : nullptr;
      }(),
      [] {
        auto r = platform::json::Parse(kMetas[1].text);
        return r ? std::make_unique<boost::json::value>(std::move(*r)) : nullptr;
      }(),
      [] {
        // The row number has to equal the slot's position in the list. If this read row 1, a draft
        // 7 request would report Draft7 but hand back the draft 6 rules, and no error would show.
        auto r = platform::json::Parse(kMetas[2].text);
        return r ? std::make_unique<boost::json::value>(std::move(*r)) : nullptr;
      }(),
  };
  // The cache keeps ownership, so callers must not delete the pointer. It is the same address on
  // every call for a given i and stays valid until static objects are destroyed at exit; the const
  // target lets threads read it together.
  return kDocs[i].get();
}

}  // namespace

// Finds a built-in document by name and returns its shared tree, or null for a name that is not in
// the table. draft is an optional output: pass null when only the tree is wanted. For the draft 6
// name the loop stops at i = 1, sets *draft to Draft6 and returns slot 1.
const boost::json::value* MetaSchema(std::string_view uri, Draft* draft) {
  for (std::size_t i = 0; i < 3; ++i) {
    // Exact, case-sensitive comparison: the draft 7 name with a # at the end, or with https in
    // place of http, matches no row.
    if (kMetas[i].uri == uri) {
      if (draft != nullptr) *draft = kMetas[i].draft;
      return parsed(i);
    }
  }
  // An unknown name is an ordinary outcome, reported as null with *draft untouched; nothing here
  // tries to load the document from elsewhere.
  return nullptr;
}

}  // namespace palimor::schemas::jsonschema::detail
