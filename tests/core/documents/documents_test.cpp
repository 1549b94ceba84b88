// Document kinds, header checks, the rendering of validation errors and the once-per-process cells.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/documents/document_kind.hpp"
#include "core/documents/document_validation.hpp"
#include "core/documents/schema_cell.hpp"
#include "core/documents/truthy.hpp"

namespace zu::core {
namespace {

// Parses a literal for the tests. A bad literal is recorded as a non-fatal failure and a default
// value is returned, since the fatal ASSERT macros cannot be used in a function that returns a
// value.
JsonValue J(std::string_view text) {
  auto v = parse_json(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : JsonValue();
}

// The key and its text must both match exactly. A list, an empty object, another version, a number
// and a key in another case all end in the same message.
TEST(DocumentHeader, WrongOrMissingHeadersAreRefused) {
  for (std::string_view value :
       {"[]", "{}", R"({"zu":"workflow/v2"})", R"({"zu":1})", R"({"Zu":"workflow/v1"})"}) {
    SCOPED_TRACE(value);
    auto r = check_document_header(DocumentKind::Workflow, J(value), "flows/a.yaml");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "flows/a.yaml: a workflow file starts with zu: workflow/v1");
    EXPECT_EQ(r.error().error_class, ErrorClass::Document);
  }
  // The header check looks no further than the header: the extra steps member passes here and is
  // left to the schema.
  EXPECT_TRUE(check_document_header(DocumentKind::Workflow, J(R"({"zu":"workflow/v1","steps":{}})"), "a"));
  // A header that is valid for another kind is still refused, and the message names the kind that
  // was asked for, not the one found.
  auto project = check_document_header(DocumentKind::Project, J(R"({"zu":"workflow/v1"})"), "ve.veve");
  ASSERT_FALSE(project);
  EXPECT_EQ(project.error().message, "ve.veve: a project file starts with zu: project/v1");
  auto routes = check_document_header(DocumentKind::Routes, J("{}"), "r.yaml");
  ASSERT_FALSE(routes);
  EXPECT_EQ(routes.error().message, "r.yaml: a routes file starts with zu: routes/v1");
  auto lock = check_document_header(DocumentKind::Lock, J("{}"), "vo.rude");
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().message, "vo.rude: a lock file starts with zu: lock/v1");
  // These kinds have no header to check, so even a list passes; its shape is refused later by the
  // schema, as the Takes case in EmbeddedSchemas shows.
  for (DocumentKind k : {DocumentKind::Takes, DocumentKind::Graph, DocumentKind::NodeProtocol, DocumentKind::RunEvents})
    EXPECT_TRUE(check_document_header(k, J("[1]"), "x"));
}

TEST(DocumentKinds, NamesAndIdentifiers) {
  // Rows follow the order of kDocumentKinds, since the loop reads both by the same index. A new
  // kind needs its row at the matching place.
  const std::pair<std::string_view, std::string_view> expected[] = {
      {"Workflow", "urn:zezuv-ud:schema:zu-workflow-v1"},
      {"Project", "urn:zezuv-ud:schema:zu-project-v1"},
      {"Routes", "urn:zezuv-ud:schema:zu-routes-v1"},
      {"Lock", "urn:zezuv-ud:schema:zu-lock-v1"},
      {"Takes", "urn:zezuv-ud:schema:zu-takes-v1"},
      {"Graph", "urn:zezuv-ud:schema:zu-graph-v1"},
      {"NodeProtocol", "urn:zezuv-ud:schema:zu-node-protocol-v1"},
      {"RunEvents", "urn:zezuv-ud:schema:zu-run-events-v1"}};
  for (std::size_t i = 0; i < kDocumentKinds.size(); ++i) {
    // Position and enumerator value must agree, so a kind's value can serve as its index in the
    // array.
    EXPECT_EQ(static_cast<std::size_t>(kDocumentKinds[i]), i);
    EXPECT_EQ(document_kind_name(kDocumentKinds[i]), expected[i].first);
    EXPECT_EQ(document_schema_id(kDocumentKinds[i]), expected[i].second);
  }
}

TEST(EmbeddedSchemas, EveryKindCompilesAndCarriesItsIdentifier) {
  for (DocumentKind k : kDocumentKinds) {
    SCOPED_TRACE(document_kind_name(k));
    const auto& cell = compile_embedded_schema(k);
    // The cell holds either a compiled schema or an error text, so a schema that does not compile
    // stops the test with its reason.
    ASSERT_TRUE(cell) << cell.error();
    EXPECT_EQ(&cell, &compile_embedded_schema(k));  // the same cell, never rebuilt
    // The text is parsed a second time to read $id directly. It must equal document_schema_id,
    // which ties the identifier in the schema to the one in the code.
    auto text = parse_json(embedded_schema_text(k));
    ASSERT_TRUE(text);
    ASSERT_TRUE(text->find("$id"));
    EXPECT_EQ(text->find("$id")->as_text(), document_schema_id(k));
  }
  // Every document of every kind is an object; a list is refused with the document's name first.
  auto r = validate_document(DocumentKind::Takes, J("[]"), "takes/main.yaml");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error_class, ErrorClass::Document);
  // Only the start is compared: the document's name, then the location, which is "(document)" for
  // the root.
  EXPECT_TRUE(r.error().message.starts_with("takes/main.yaml: (document): ")) << r.error().message;
}

// Segments are joined as they are, without the escapes of a JSON Pointer: "a/b" then "c~d" gives
// "a/b.c~d". The result is for reading and cannot always be split back into its segments.
TEST(DottedLocation, SegmentsJoinedWithDots) {
  EXPECT_EQ(dotted_location({}), "(document)");
  EXPECT_EQ(
      dotted_location({PathSegment::member("steps"), PathSegment::item(0), PathSegment::member("uses")}),
      "steps.0.uses");
  EXPECT_EQ(dotted_location({PathSegment::member("a/b"), PathSegment::member("c~d")}), "a/b.c~d");
  // An empty name at the front adds no dot, so "" then "x" gives "x" and not ".x".
  EXPECT_EQ(dotted_location({PathSegment::member(""), PathSegment::member("x")}), "x");
}

// Compiles the schema in a cell of its own and returns the message, or "valid". A new cell for
// each call keeps one case's schema from serving the next.
std::string rendered(std::string_view schema, std::string_view value) {
  SchemaCell cell("Test", [text = std::string(schema)]() -> std::string_view {
    // The reader returns a view, so the text needs storage that outlives the call. The next call
    // on the same thread overwrites it, by which time the earlier cell is gone.
    static thread_local std::string keep;
    keep = text;
    return keep;
  });
  auto r = validate_with_cell(cell, J(value), "doc.yaml");
  return r ? std::string("valid") : r.error().message;
}

// Errors read "location: reason" and are joined with "; " behind the document's name. For anyOf
// and oneOf the cases show a choice: alternatives that want another type than the value has drop
// out, and a single one left explains the failure. Of several left, the only one whose error lies
// deeper wins; otherwise the anyOf itself is reported. For {"a":1}, a missing "x" lies at the root
// and the wrong type of "a" one level down, so "a" is reported.
TEST(RenderValidationError, MessagesAsUsersReadThem) {
  struct Case {
    std::string_view schema, value, message;
  } cases[] = {
      {R"({"type":"object"})", "[]", "doc.yaml: (document): expected object, found array"},
      {R"({"properties":{"budget":{"properties":{"max_usd":{"type":"number"}}}}})",
       R"({"budget":{"max_usd":"ten"}})", "doc.yaml: budget.max_usd: expected number, found string"},
      {R"({"properties":{"steps":{"items":{"required":["uses"]}}}})", R"({"steps":[{},{"uses":1},{}]})",
       R"(doc.yaml: steps.0: the property "uses" is missing; steps.2: the property "uses" is missing)"},
      // Two constraints at one place with the same text give it once.
      {R"({"allOf":[{"properties":{"a":{"type":"string"}}},{"properties":{"a":{"type":"string"}}}]})",
       R"({"a":1})", "doc.yaml: a: expected string, found integer"},
      // anyOf of a text and an object: the object alternative explains a bad member.
      {R"({"properties":{"uses":{"anyOf":[{"type":"string"},{"type":"object","properties":{"ref":{"type":"string"}}}]}}})",
       R"({"uses":{"ref":5}})", "doc.yaml: uses.ref: expected string, found integer"},
      // The same through oneOf with nothing matching.
      {R"({"oneOf":[{"type":"string"},{"type":"object","required":["a"]}]})", "{}",
       R"(doc.yaml: (document): the property "a" is missing)"},
      // Two object alternatives remain, neither deeper: the anyOf itself is reported.
      {R"({"anyOf":[{"type":"object","required":["a"]},{"type":"object","required":["b"]}]})", "{}",
       "doc.yaml: (document): matches none of the alternatives under anyOf"},
      // Two deeper alternatives: still the anyOf.
      {R"({"anyOf":[{"properties":{"a":{"type":"string"}}},{"properties":{"a":{"type":"null"}}}]})",
       R"({"a":1})", "doc.yaml: (document): matches none of the alternatives under anyOf"},
      // One deep candidate among two: it wins.
      {R"({"anyOf":[{"required":["x"]},{"properties":{"a":{"type":"null"}}}]})", R"({"a":1})",
       "doc.yaml: a: expected null, found integer"},
      // Every alternative of another type: the anyOf itself.
      {R"({"anyOf":[{"type":"string"},{"type":"integer"}]})", "[]",
       "doc.yaml: (document): matches none of the alternatives under anyOf"},
      // Nested alternatives unwrap all the way down.
      {R"({"anyOf":[{"type":"string"},{"type":"object","properties":{"k":{"anyOf":[{"type":"integer"},{"type":"array","items":{"type":"boolean"}}]}}}]})",
       R"({"k":[true,3]})", "doc.yaml: k.1: expected boolean, found integer"},
      {R"({"type":"object"})", "{}", "valid"},
  };
  for (const auto& c : cases) {
    // The schema tells the cases apart in the output, as several share one expected message.
    SCOPED_TRACE(c.schema);
    EXPECT_EQ(rendered(c.schema, c.value), c.message);
  }
}

// A cell reads and compiles its schema at the first validation and keeps it. The first cell is
// used twice in a row, the second by eight threads at once.
TEST(SchemaCells, CompileOnceAndKeepTheOutcome) {
  std::atomic<int> reads = 0;
  SchemaCell cell("Workflow", [&]() -> std::string_view {
    ++reads;
    return R"({"type":"object","required":["zu"]})";
  });
  EXPECT_TRUE(validate_with_cell(cell, J(R"({"zu":"workflow/v1"})"), "a.yaml"));
  // A document that fails validation must not make the cell read its schema again, hence one read
  // after both calls.
  auto bad = validate_with_cell(cell, J("{}"), "b.yaml");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, R"(b.yaml: (document): the property "zu" is missing)");
  EXPECT_EQ(reads, 1);

  // Atomic because the reader runs on one of the eight threads, and a second read, if it came,
  // could run beside the first.
  std::atomic<int> other_reads = 0;
  SchemaCell other("Takes", [&]() -> std::string_view {
    ++other_reads;
    // An empty schema accepts any value, so a failure in a thread points to the cell and not to
    // the document.
    return "{}";
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] { EXPECT_TRUE(validate_with_cell(other, J("[1]"), "t")); });
  // The threads hold references to other and its counter, so they must end before the count is
  // read and before either goes out of scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(other_reads, 1);
  EXPECT_EQ(reads, 1);
}

// A failed compilation is an outcome too and is kept like a good one. The second call differs in
// value and document name but gets the first message unchanged. That message names the schema kind
// and not the document, and its class is Schema.
TEST(SchemaCells, FailureTextsAreKeptAndRepeated) {
  // Only the start of a message is given, since two of the cases end in details from the parser or
  // the schema compiler.
  struct Case {
    std::string_view text, message_start;
  } cases[] = {
      {"{not json", "the embedded Routes schema is not JSON: "},
      {R"({"type":"strin"})",
       R"(the embedded Routes schema does not compile: /type: "strin" names no JSON type)"},
      {R"({"$ref":"#/$defs/nowhere"})", "the embedded Routes schema does not compile: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    int reads = 0;
    SchemaCell cell("Routes", [&]() -> std::string_view {
      ++reads;
      return c.text;
    });
    auto first = validate_with_cell(cell, J("{}"), "r.yaml");
    auto second = validate_with_cell(cell, J("[]"), "s.yaml");
    ASSERT_FALSE(first);
    ASSERT_FALSE(second);
    EXPECT_EQ(first.error().error_class, ErrorClass::Schema);
    EXPECT_TRUE(first.error().message.starts_with(c.message_start)) << first.error().message;
    EXPECT_EQ(second.error().message, first.error().message);
    EXPECT_EQ(reads, 1);
  }
}

// Null, false, zero and everything empty count as false. Contents do not matter beyond that: the
// text "0", a list holding null and an object holding 0 are true because they are not empty.
TEST(Truthiness, AsDocumentReadersTestIt) {
  for (std::string_view v : {"null", "false", "0", "0.0", "\"\"", "[]", "{}"})
    EXPECT_FALSE(is_truthy(J(v))) << v;
  for (std::string_view v : {"true", "-1", "0.5", "\"0\"", "[null]", R"({"a":0})"})
    EXPECT_TRUE(is_truthy(J(v))) << v;
}

// Reading goes through three stages, each with its own failure: the file (class Io), the header,
// then the schema.
TEST(CheckedDocument, HeaderThenSchema) {
  // The process id keeps test runs at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("zu-documents-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto write = [&](std::string_view name, std::string_view text) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the path is handed to the reader.
    std::ofstream(dir / name) << text;
    return dir / name;
  };
  // This file lacks "routes" as well, yet only the header is reported: a wrong header ends the
  // check before the schema is applied.
  auto wrong = read_checked_document(write("a.yaml", "zu: routes/v2\n"), "a.yaml", DocumentKind::Routes);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "a.yaml: a routes file starts with zu: routes/v1");
  // With the right header the same gap is now found by the schema.
  auto unchecked = read_checked_document(write("c.yaml", "zu: routes/v1\n"), "c.yaml", DocumentKind::Routes);
  ASSERT_FALSE(unchecked);
  EXPECT_EQ(unchecked.error().message, "c.yaml: (document): the property \"routes\" is missing");
  auto good = read_checked_document(write("b.yaml", "zu: routes/v1\nroutes: []\n"), "b.yaml", DocumentKind::Routes);
  ASSERT_TRUE(good) << good.error().message;
  EXPECT_EQ(good->find("zu")->as_text(), "routes/v1");
  auto missing = read_checked_document(dir / "none.yaml", "none.yaml", DocumentKind::Lock);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().error_class, ErrorClass::Io);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zu::core
