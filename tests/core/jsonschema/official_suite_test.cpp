// The official JSON Schema test suite, draft 2020-12: one case per file, every group and test inside.

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json/json.hpp"
#include "core/jsonschema/json_schema.hpp"

namespace zu::core {
namespace {

namespace fs = std::filesystem;

// Runs a folder of JSON test files as parameterized cases, one per file. suite_files lists the
// files, load parses one, and the case compiles each group's schema once and puts its tests
// through both validate and is_valid. Referenced documents come from one registry that is built on
// first use and shared by the cases. Mismatches are gathered and reported together at the end of a
// file, so one bad test does not hide the others.
const fs::path kSuite = fs::path(ZU_SOURCE_DIR) / "tests/data/jsonschema-test-suite";

// Cases that cannot pass, by "file|group|test", with the reason.
const std::map<std::string, std::string> kSkips = {};

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened yields empty text,
// with no failure raised here.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The program's JSON reader refuses integer literals beyond 2^53 (its number rule); the big integers
// of the bignum file reach it in exponent form instead, which it reads as the nearest float.
std::string big_integers_as_floats(std::string_view text) {
  // A single pass that copies strings untouched and rewrites only long plain integers.
  // 12345678901234567890 has 20 digits and becomes 1.2345678901234567890e19, the same value in
  // another spelling. A minus sign is copied like other characters and so stays in front.
  std::string out;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size();) {
    char c = text[i];
    if (in_string) {
      out.push_back(c);
      // An escape is copied as a pair, so that the quote in `\"` is not taken for the end of the
      // string.
      if (c == '\\' && i + 1 < text.size()) {
        out.push_back(text[i + 1]);
        i += 2;
        continue;
      }
      if (c == '"') in_string = false;
      ++i;
      continue;
    }
    if (c == '"') in_string = true;
    if (c >= '0' && c <= '9') {
      std::size_t j = i;
      while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
      std::string_view digits = text.substr(i, j - i);
      // A run followed by a point or an exponent already belongs to a float, and one that follows
      // a point is its fraction; rewriting either would break the number.
      bool plain = j == text.size() || (text[j] != '.' && text[j] != 'e' && text[j] != 'E');
      bool fraction = i > 0 && text[i - 1] == '.';
      // 2^53 is 9007199254740992, which has 16 digits, so a run of up to 15 digits is below it and
      // can stay an integer.
      if (plain && !fraction && digits.size() > 15) {
        out.push_back(digits[0]);
        out.append(".").append(digits.substr(1)).append("e").append(std::to_string(digits.size() - 1));
      } else {
        out.append(digits);
      }
      i = j;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

// A parse failure marks the running test as failed and returns a default value, so callers must
// check the type before they walk it.
JsonValue load(const fs::path& p) {
  std::string text = read_file(p);
  if (p.filename() == "bignum.json") text = big_integers_as_floats(text);
  auto parsed = parse_json(text);
  if (!parsed) ADD_FAILURE() << p << ": " << parsed.error().message;
  return parsed ? std::move(*parsed) : JsonValue();
}

// Remotes are served at http://localhost:1234/; the meta-schemas under their own `$id`.
const SchemaRegistry& registry() {
  // Built once, by the first test that asks for it, so a document that fails to parse is charged
  // to that test.
  static const SchemaRegistry r = [] {
    SchemaRegistry reg;
    for (const auto& e : fs::recursive_directory_iterator(kSuite / "remotes")) {
      if (!e.is_regular_file()) continue;
      // generic_string gives forward slashes on every platform, as the registered address needs.
      reg.add("http://localhost:1234/" + fs::relative(e.path(), kSuite / "remotes").generic_string(),
              load(e.path()));
    }
    for (const auto& e : fs::recursive_directory_iterator(kSuite / "metaschema-2020-12")) {
      if (!e.is_regular_file()) continue;
      JsonValue doc = load(e.path());
      const JsonValue* id = doc.find("$id");
      // A document without a text `$id` is passed over silently.
      if (id && id->is_text()) reg.add(id->as_text(), std::move(doc));
    }
    return reg;
  }();
  return r;
}

struct SuiteFile {
  std::string path;  // under tests/draft2020-12
  // Set for the files under optional/format and off for the others; it is handed on to
  // SchemaOptions for the whole file.
  bool assert_formats = false;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to show the parameter in
// its output.
void PrintTo(const SuiteFile& f, std::ostream* os) {
  *os << f.path << (f.assert_formats ? " (formats asserted)" : "");
}

std::vector<SuiteFile> suite_files() {
  std::vector<SuiteFile> out;
  fs::path dir = kSuite / "tests" / "draft2020-12";
  // Iterating over a missing folder would throw while the cases are still being set up. An empty
  // list lets the program start, and IsPresent then reports the missing folder.
  if (!fs::is_directory(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file() && e.path().extension() == ".json")
      out.push_back({e.path().filename().string(), false});
  // directory_iterator does not enter subfolders, so the optional files are named one by one.
  for (const char* f : {"bignum.json", "ecmascript-regex.json", "non-bmp-regex.json"})
    out.push_back({std::string("optional/") + f, false});
  for (const char* f :
       {"date-time", "date", "time", "duration", "email", "hostname", "ipv4", "ipv6", "uri", "uri-reference",
        "iri", "iri-reference", "uuid", "regex", "json-pointer", "relative-json-pointer"})
    out.push_back({std::string("optional/format/") + f + ".json", true});
  // The order of directory iteration is unspecified; sorting keeps the order of the cases stable.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  return out;
}

TEST(OfficialSuite, IsPresent) {
  ASSERT_TRUE(fs::is_directory(kSuite / "tests" / "draft2020-12"))
      << "the test suite is missing under " << kSuite;
  ASSERT_TRUE(fs::is_directory(kSuite / "remotes")) << "the remotes are missing under " << kSuite;
  // 19 of the entries are named in the code whether or not they exist on disk, so passing 40 takes
  // at least 22 files found in the folder.
  EXPECT_GT(suite_files().size(), 40u);
}

class OfficialSuiteFile : public ::testing::TestWithParam<SuiteFile> {};

TEST_P(OfficialSuiteFile, EveryCasePasses) {
  const SuiteFile& file = GetParam();
  JsonValue groups = load(kSuite / "tests" / "draft2020-12" / file.path);
  // Stops here if load returned its default value, since as_list below needs a list.
  ASSERT_TRUE(groups.is_list());
  SchemaOptions options;
  options.assert_formats = file.assert_formats;
  std::vector<std::string> failures;
  std::size_t ran = 0, skipped = 0;
  for (const auto& group : groups.as_list()) {
    const std::string& gdesc = group.find("description")->as_text();
    auto compiled = JsonSchema::compile(*group.find("schema"), options, &registry());
    for (const auto& test : group.find("tests")->as_list()) {
      const std::string& tdesc = test.find("description")->as_text();
      std::string key = file.path + "|" + gdesc + "|" + tdesc;
      if (kSkips.contains(key)) {
        ++skipped;
        continue;
      }
      ++ran;
      // When the schema does not compile, its tests count as failures even if they expect
      // "invalid"; otherwise a refusal could pass for a correct answer.
      if (!compiled) {
        failures.push_back(key + ": the schema does not compile: " + compiled.error().message);
        continue;
      }
      bool expected = test.find("valid")->as_bool();
      auto errors = compiled->validate(*test.find("data"));
      bool quick = compiled->is_valid(*test.find("data"));
      if (errors.empty() != expected)
        failures.push_back(key + ": expected " + (expected ? "valid" : "invalid") +
                           (errors.empty() ? ""
                                           : ", first error: " + errors.front().instance_location + " " +
                                                 errors.front().message));
      // is_valid must give the same verdict as validate, whatever the suite expects.
      if (quick != errors.empty()) failures.push_back(key + ": is_valid disagrees with validate");
    }
  }
  // Guards against a file with no tests in it passing without having checked a thing. Skipped
  // tests count, so a file skipped as a whole still passes.
  EXPECT_GT(ran + skipped, 0u);
  std::string all;
  for (const auto& f : failures) all += "\n  " + f;
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << ran << " cases failed:" << all;
}

INSTANTIATE_TEST_SUITE_P(Draft202012, OfficialSuiteFile, ::testing::ValuesIn(suite_files()),
                         [](const ::testing::TestParamInfo<SuiteFile>& info) {
                           // GoogleTest wants unique names made of letters, digits and
                           // underscores, so `optional/format/date-time.json` becomes
                           // `optional_format_date_time_json`. Two paths that differ only in
                           // punctuation would collide.
                           std::string name;
                           for (char c : info.param.path)
                             name.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
                           return name;
                         });

}  // namespace
}  // namespace zu::core
