#pragma once

// Our JSON Schema validator (drafts 4, 6 and 7): a document is compiled once
// into an immutable tree, then any number of values are validated against it,
// concurrently if need be. The error texts are the ones clients see.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace palimor::schemas::jsonschema {

enum class Draft { Draft4, Draft6, Draft7, Mixture };

// One failed check: the dotted path of the failing value ("(root)" for the
// value itself) and the English description.
struct ValidationError {
  std::string Field;
  std::string Description;
  // "{{.field}}: {{.description}}"
  std::string String() const { return Field + ": " + Description; }
};

namespace detail {
struct Compiled;
}

class Schema {
 public:
  explicit Schema(std::shared_ptr<const detail::Compiled> c) : c_(std::move(c)) {}

  // The errors in reporting order; empty when the value is valid. Fails only
  // when the data nests deeper than the validator's depth bound.
  Result<std::vector<ValidationError>> Validate(const boost::json::value& data) const;
  Result<std::vector<ValidationError>> Validate(const boost::json::object& data) const;

  Draft GetDraft() const;

 private:
  std::shared_ptr<const detail::Compiled> c_;
};

// Compiles a parsed schema document (draft from its "$schema", else the
// mixture of drafts 4, 6 and 7). References resolve only inside the document
// and the built-in meta-schemas; nothing is fetched. Errors have Kind::Invalid.
Result<std::shared_ptr<const Schema>> Compile(const boost::json::value& document);
// Same, with the draft forced (the document's "$schema" is then ignored).
Result<std::shared_ptr<const Schema>> Compile(const boost::json::value& document, Draft draft);
// Parses the text with the server's JSON reader, then compiles it.
Result<std::shared_ptr<const Schema>> CompileText(std::string_view text);

// "schema validation failed:" followed by " field: description" per error.
std::string FailureMessage(const std::vector<ValidationError>& errors);

}  // namespace palimor::schemas::jsonschema
