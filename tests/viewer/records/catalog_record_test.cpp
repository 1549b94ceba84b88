/*
 * Feeds catalog record texts to the decoder and checks the plan or run that comes out, or the
 * message and position of the refusal. The first two tests are tables: one of texts that must
 * decode, each with its own check, and one of texts that must not. The last test goes through a
 * file descriptor instead and checks who closes it.
 */
#include "viewer/records/catalog_record.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace zu::viewer {
namespace {

using core::JsonValue;

// Lists inside lists with nothing in the innermost: nested(2) gives [[]].
std::string nested(int levels) {
  return std::string(static_cast<std::size_t>(levels), '[') + std::string(static_cast<std::size_t>(levels), ']');
}

TEST(CatalogRecord, AcceptsWhatTheReadingRulesAllow) {
  struct Case {
    std::string text;
    std::function<void(const Record&)> check;
  } cases[] = {
      {R"({"id":"p1","kind":"plan","graph":{"a":1},"title":"T"})",
       [](const Record& r) {
         // std::get throws when the record is of the other kind, so fetching the alternative
         // checks the kind as well.
         const auto& p = std::get<PlanRecord>(r);
         EXPECT_EQ(p.id, "p1");
         EXPECT_EQ(p.title, "T");
         EXPECT_FALSE(p.created_at);
       }},
      {R"({"kind":"run","id":"r","root":"/runs/r","identity":"i","title":"t","url":{"x":[1,2]},"metadata":null})",
       [](const Record& r) {
         const auto& run = std::get<RunRecord>(r);
         EXPECT_EQ(run.root, std::filesystem::path("/runs/r"));
         EXPECT_FALSE(run.metadata);
       }},
      {R"({"kind":"plan","id":"p","graph":null,"title":"t","created_at":null})",
       [](const Record& r) {
         // A null graph is a value the plan holds, while a null created_at reads the same as one
         // left out.
         EXPECT_TRUE(std::get<PlanRecord>(r).graph.is_null());
         EXPECT_FALSE(std::get<PlanRecord>(r).created_at);
       }},
      {R"({"\u006bind":"run","id":"r","root":"/r","identity":"i","title":"t","metadata":["2025-01-01"]})",
       [](const Record& r) {
         const auto& m = std::get<RunRecord>(r).metadata;
         ASSERT_TRUE(m);
         EXPECT_EQ(m->created_at, "2025-01-01");
         EXPECT_FALSE(m->workflow);
         EXPECT_FALSE(m->name);
       }},
      {R"({"kind":"run","id":"r","root":"/r","identity":"i","title":"t",
           "metadata":{"created_at":"c","workflow":{"source":"s","id":"w"},"name":"n"}})",
       [](const Record& r) {
         const auto& m = *std::get<RunRecord>(r).metadata;
         EXPECT_EQ(m.workflow->id, "w");
         EXPECT_EQ(m.workflow->source, "s");
         EXPECT_EQ(m.name, "n");
       }},
      {R"(["plan","p",{"x":1},"t"])", [](const Record& r) { EXPECT_FALSE(std::get<PlanRecord>(r).created_at); }},
      {" \n{\"kind\":\"plan\",\"id\":\"p\",\"graph\":1,\"title\":\"t\"} \r\n\t",
       [](const Record& r) { EXPECT_EQ(std::get<PlanRecord>(r).graph, JsonValue(1)); }},
      {R"({"kind":"plan","id":"p","title":"t","graph":{"a":1,"b":2,"a":3}})",
       [](const Record& r) {
         // A name repeated inside the graph is allowed, unlike a repeated record field: the last
         // value wins but the first place is kept, so a, b, a reads as a=3 then b=2.
         const auto& g = std::get<PlanRecord>(r).graph.as_object();
         ASSERT_EQ(g.size(), 2u);
         EXPECT_EQ(g.begin()->first, "a");
         EXPECT_EQ(g.begin()->second, JsonValue(3));
       }},
      {R"({"kind":"run","id":"r","root":"/r","identity":"i","title":"t","u":1,"u":2,)"
       R"("metadata":{"x":1,"x":2,"created_at":"c","workflow":{"id":"w","source":"s","y":[],"y":{}}}})",
       [](const Record& r) { EXPECT_EQ(std::get<RunRecord>(r).metadata->workflow->id, "w"); }},
      {R"({"kind":"plan","id":"p","title":"t","graph":)" + nested(126) + "}",
       [](const Record& r) { EXPECT_TRUE(std::get<PlanRecord>(r).graph.is_list()); }},
  };
  // The deepest case puts 126 lists inside the record's own object, 127 levels in all;
  // RefusesFaults adds one level more and must be refused.
  for (const Case& c : cases) {
    auto record = decode_catalog_record(c.text);
    ASSERT_TRUE(record) << c.text << ": " << record.error().message;
    c.check(*record);
  }
}

TEST(CatalogRecord, RefusesFaults) {
  struct Case {
    std::string text;
    std::string_view message_part;
    // Whether the error carries a line. In these cases syntax faults and faults in settling the
    // kind do, while faults in the fields of a known kind do not.
    bool positioned;
  } cases[] = {
      {R"({"kind":"Run","id":"r"})", "variant", true},
      {R"({"kind":1})", "variant", true},
      {R"({"kind":"run","kind":"run"})", "duplicate field `kind`", true},
      {R"({"id":"p"})", "missing field `kind`", true},
      {R"([])", "missing field `kind`", true},
      {R"({"kind":"run"})", "missing field `id`", false},
      {R"({"kind":"plan","id":"p","graph":1,"title":"a","title":"a"})", "duplicate field `title`", false},
      // A field named twice is refused in the records a run holds as well, in either of their forms.
      {R"({"kind":"run","id":"r","root":"/r","identity":"i","title":"t","metadata":{"created_at":"c","created_at":"c"}})",
       "duplicate field `created_at`", false},
      {R"(["run","r","/r","i","t",["c",{"id":"w","source":"s","id":"w"}]])", "duplicate field `id`", false},
      {R"(["run"])", "invalid length", false},
      {R"(["plan","p",1,"t","c","extra"])", "invalid length", false},
      {R"({"kind":"run","id":"r","root":"/r","identity":"i","title":"t","metadata":"x"})", "invalid type", false},
      {R"({"kind":"plan","id":"p","graph":1,"title":5})", "invalid type", false},
      {R"({"kind":"run","id":"r","root":false,"identity":"i","title":"t"})", "invalid type", false},
      {R"("plan")", "invalid type", true},
      {R"({"kind":"plan","id":"p","graph":1,"title":"t"}{})", "trailing", true},
      {"", "end of input", true},
      {R"({"kind":"plan","id":"p","graph":[1,],"title":"t"})", "expected a value", true},
      {R"({"kind":"plan","id":"p","title":"t","graph":)" + nested(127) + "}", "nested too deeply", true},
  };
  for (const Case& c : cases) {
    auto record = decode_catalog_record(c.text);
    ASSERT_FALSE(record) << c.text;
    EXPECT_NE(record.error().message.find(c.message_part), std::string::npos) << c.text << ": " << record.error().message;
    EXPECT_EQ(record.error().line.has_value(), c.positioned) << c.text;
  }
}

TEST(CatalogRecord, PositionIsLineAndColumn) {
  auto record = decode_catalog_record("{\"kind\":\"plan\",\n  \"id\": tru}");
  ASSERT_FALSE(record);
  // Counted from one, column 9 of the second line is the t that starts the broken literal, after
  // two spaces, the quoted id, the colon and a space.
  EXPECT_EQ(record.error().line, 2u);
  EXPECT_EQ(record.error().column, 9u);
}

TEST(CatalogRecord, ReaderTakesTheFileOverAndClosesIt) {
  char path[] = "/tmp/zu-catalog-XXXXXX";
  // mkstemp writes the chosen name over the X's, so the path has to be a writable array and not a
  // pointer to a literal.
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string text = R"({"kind":"plan","id":"p","graph":{},"title":"t"})";
  // Writing leaves the shared offset at the end of the file; the seek after it lets the reader
  // start from the first byte.
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::lseek(fd, 0, SEEK_SET);
  // Ownership moves into the temporary UniqueFd, so the test must not close fd itself.
  auto record = read_catalog_record(core::UniqueFd(fd));
  ::unlink(path);
  ASSERT_TRUE(record);
  // fcntl gives -1 for a number that is not open. This holds only while nothing opens another file
  // after the read, since the number could then be reused.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the descriptor is closed";
}

}  // namespace
}  // namespace zu::viewer
