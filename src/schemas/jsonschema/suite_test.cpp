// Runs the conformance suite of drafts 4, 6 and 7 with each directory's draft
// forced. Required cases must all pass except the groups listed below;
// optional cases are reported only.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "platform/fs/fs.h"
#include "platform/json/json.h"
#include "schemas/jsonschema/schema.h"

namespace palimor::schemas::jsonschema {
namespace {

namespace stdfs = std::filesystem;

const std::string kSuiteDir = std::string(PALIMOR_TEST_DATA_DIR) + "/jsonschema-suite";

struct Exemption {
  std::string_view file;
  std::string_view group;  // empty: every group of the file
  std::string_view reason;
};

// Groups that cannot pass by design.
constexpr Exemption kExemptions[] = {
    {"refRemote.json", "", "needs a document from remotes/; references never leave the schema"},
    {"ref.json", "$ref prevents a sibling $id from changing the base uri",
     "a sibling $id changes the base of $ref in our resolution rules"},
    {"ref.json", "$ref prevents a sibling id from changing the base uri",
     "a sibling id changes the base of $ref in our resolution rules"},
};

// Returns the first entry whose file matches and whose group is empty or equal, so every group of
// refRemote.json is covered but only the two named groups of ref.json. The pointer is into a
// constexpr table and never dangles.
const Exemption* exemptionFor(std::string_view file, std::string_view group) {
  for (const auto& e : kExemptions) {
    if (e.file == file && (e.group.empty() || e.group == group)) return &e;
  }
  return nullptr;
}

struct Tally {
  int passed = 0;
  int failed = 0;
  // Exempt cases are counted apart, so an exemption that is no longer needed shows up in the
  // printed totals.
  int exemptPassed = 0;
  int exemptFailed = 0;
};

std::vector<std::string> jsonFiles(const std::string& dir) {
  std::vector<std::string> files;
  std::error_code ec;
  // With an error code, a missing directory gives an end iterator instead of throwing, so an
  // absent optional directory just adds no files.
  for (const auto& entry : stdfs::directory_iterator(dir, ec)) {
    if (entry.is_regular_file() && entry.path().extension() == ".json") files.push_back(entry.path().string());
  }
  // Directory order is unspecified; sorting keeps failure output in the same order on every run.
  std::sort(files.begin(), files.end());
  return files;
}

// Runs one file; required failures outside the exemptions fail the test.
void runFile(const std::string& path, Draft draft, bool required, Tally& tally) {
  auto text = platform::fs::ReadFile(path);
  // A fatal assertion leaves only this helper: the caller goes on with the next file, but the test
  // is marked failed, even for an optional file.
  ASSERT_TRUE(text.has_value()) << path;
  auto doc = platform::json::Parse(*text);
  ASSERT_TRUE(doc.has_value()) << path << ": " << doc.error().Message();
  const std::string file = stdfs::path(path).filename().string();
  for (const auto& groupValue : doc->as_array()) {
    const auto& group = groupValue.as_object();
    const std::string desc(group.at("description").as_string());
    // Optional runs look up no exemption, as a mismatch there is only counted.
    const Exemption* exempt = required ? exemptionFor(file, desc) : nullptr;
    auto schema = Compile(group.at("schema"), draft);
    for (const auto& testValue : group.at("tests").as_array()) {
      const auto& test = testValue.as_object();
      const bool wantValid = test.at("valid").as_bool();
      bool ok = false;
      std::string detail;
      // ok stays false when the schema does not compile, so each test in the group counts as
      // failed, even one that expects invalid data.
      if (!schema) {
        detail = "compile: " + schema.error().Message();
      } else {
        auto errors = (*schema)->Validate(test.at("data"));
        if (!errors) {
          detail = "validate: " + errors.error().Message();
        } else {
          // The verdict is compared, not the text: with valid false and two errors, false == false
          // makes the case pass.
          ok = errors->empty() == wantValid;
          if (!ok) detail = errors->empty() ? "valid" : FailureMessage(*errors);
        }
      }
      if (exempt != nullptr) {
        (ok ? tally.exemptPassed : tally.exemptFailed)++;
        continue;
      }
      (ok ? tally.passed : tally.failed)++;
      if (required && !ok) {
        ADD_FAILURE() << file << " / " << desc << " / " << test.at("description").as_string()
                      << " (want valid=" << wantValid << "): " << detail;
      }
    }
  }
}

struct DraftCase {
  const char* dir;
  Draft draft;
  // googletest finds this by argument-dependent lookup and prints the directory name instead of
  // the raw bytes of the struct.
  friend void PrintTo(const DraftCase& c, std::ostream* os) { *os << c.dir; }
};

class SuiteTest : public ::testing::TestWithParam<DraftCase> {};

TEST_P(SuiteTest, RequiredPassOptionalReported) {
  const DraftCase c = GetParam();
  const std::string dir = kSuiteDir + "/" + c.dir;
  Tally required, optional;
  auto files = jsonFiles(dir);
  // Catches a wrong data path, which would otherwise run no cases and pass.
  ASSERT_FALSE(files.empty()) << dir;
  for (const auto& f : files) runFile(f, c.draft, true, required);
  for (const std::string& sub : {dir + "/optional", dir + "/optional/format"}) {
    for (const auto& f : jsonFiles(sub)) runFile(f, c.draft, false, optional);
  }
  std::cout << c.dir << " required: " << required.passed << " passed, " << required.failed << " failed; exempt: "
            << required.exemptPassed << " passed, " << required.exemptFailed << " failed; optional: "
            << optional.passed << " passed, " << optional.failed << " failed\n";
  for (const auto& e : kExemptions) {
    std::cout << "  exempt " << e.file << (e.group.empty() ? "" : " / ") << e.group << ": " << e.reason << "\n";
  }
}

// The lambda names each instance after its directory, as in
// Drafts/SuiteTest.RequiredPassOptionalReported/draft4; googletest allows only letters, digits and
// underscores there, so dir must keep to those.
INSTANTIATE_TEST_SUITE_P(Drafts, SuiteTest,
                         ::testing::Values(DraftCase{"draft4", Draft::Draft4}, DraftCase{"draft6", Draft::Draft6},
                                           DraftCase{"draft7", Draft::Draft7}),
                         [](const auto& info) { return std::string(info.param.dir); });

// The suite's schemas carry no "$schema": the mixture must agree with each
// draft on every required case.
TEST(SuiteMixture, AgreesWithEveryDraft) {
  for (const char* d : {"draft4", "draft6", "draft7"}) {
    Tally t;
    // Passing true makes a mismatch fail the test and keeps the exemptions in force, as in the
    // per-draft runs.
    for (const auto& f : jsonFiles(kSuiteDir + "/" + d)) runFile(f, Draft::Mixture, true, t);
    std::cout << d << " under the mixture: " << t.passed << " passed, " << t.failed << " failed\n";
  }
}

}  // namespace
}  // namespace palimor::schemas::jsonschema
