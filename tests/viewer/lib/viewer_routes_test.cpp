// The viewer router over real loopback sockets, with one and four serving threads: the JSON routes for
// a plan and for a run, the events query, artifacts with tags and ranges, assets, and the guard.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../read/run_builder.hpp"
#include "core/json/json.hpp"
#include "served_viewer.hpp"
#include "viewer/lib/api_routes.hpp"
#include "viewer/lib/artifact_route.hpp"

namespace zu::viewer {
namespace {

using core::JsonValue;
using testing::event;
using testing::file_marker;
using testing::plan_with;
using testing::RawAnswer;
using testing::RunBuilder;
using testing::ServedViewer;

// A body that doesn't parse records a non-fatal failure and yields a default JsonValue, so the
// test runs on and its later checks fail as well, with the raw body already printed.
JsonValue body_json(const RawAnswer& a) {
  auto parsed = core::parse_json(a.body);
  EXPECT_TRUE(parsed.has_value()) << a.body;
  return parsed.value_or(JsonValue());
}

std::string text_at(const JsonValue& v, std::string_view key) {
  const JsonValue* m = v.find(key);
  return m && m->is_text() ? m->as_text() : std::string("<none>");
}

// Meant for answers that come from a route, refusals included. The guard's 403 is sent without
// x-content-type-options, so this check would fail there.
void expect_security_headers(const RawAnswer& a) {
  EXPECT_EQ(a.field("x-content-type-options"), "nosniff");
  EXPECT_EQ(a.field("referrer-policy"), "no-referrer");
  EXPECT_EQ(a.field("cross-origin-resource-policy"), "same-origin");
}

// Byte i is the letter at i mod 26, which makes a slice reveal its offset: byte 900 is 'q', since
// 900 - 34 * 26 = 16. A slice taken from a wrong place differs unless it is off by a multiple of
// 26.
std::string routes_pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// A finished run whose one step made four files: a 1000-byte picture, an HTML page, an empty file and a
// file changed on disk after it was recorded; and 300 events in all.
class RecordedRun {
 public:
  // The body can already use run, picture and page although they are declared further down,
  // because default member initialisers run before the constructor body.
  RecordedRun() {
    run.plan(plan_with(R"([{"id":"draw","path":"draw","step":"draw"}])"));
    core::JsonObject outputs;
    outputs.emplace("image", file_marker(picture, "image/png", "image.png"));
    outputs.emplace("page", file_marker(page, "text/html", "page.html"));
    outputs.emplace("empty", file_marker("", "text/plain", "empty.txt"));
    // The marker records the digest of "before", while the file written below holds "after!". Both
    // are six bytes long, so only the content tells them apart, not the size.
    outputs.emplace("changed", file_marker("before", "text/plain", "changed.txt"));
    core::JsonObject finished;
    finished.emplace("id", "draw");
    finished.emplace("outputs", std::move(outputs));
    std::vector<JsonValue> events{event("run_started", R"({"started_at":"2025-01-02T03:04:05.000Z"})")};
    // One start, 297 progress events, one node end and one run end make 300. That is more than the
    // 256 events a query without a limit returns and fewer than the largest limit of 1024, so both
    // cases can be told apart.
    for (int i = 0; i < 297; ++i) events.push_back(event("node_progress", R"({"id":"draw"})"));
    events.push_back(event("node_finished", core::compact_json(JsonValue(finished))));
    events.push_back(event("run_finished", R"({"ok":true})", "inv-1", 3));
    run.events(events);
    run.write("files/draw/image.png", picture);
    run.write("files/draw/page.html", page);
    run.write("files/draw/empty.txt", "");
    run.write("files/draw/changed.txt", "after!");
  }
  RunTarget target() const { return RunTarget{run.folder()}; }
  // The same hash that artifact URLs and tags use, so tests can work out a file's address from its
  // bytes.
  std::string digest(std::string_view bytes) const { return core::sha256_hex(bytes); }

  RunBuilder run;
  std::string picture = routes_pattern(1000);
  std::string page = "<title>x</title>";
};

// The parameter is the number of serving threads. The fixture holds no state: each test builds its
// own run or plan and its own viewer.
class ViewerRoutes : public ::testing::TestWithParam<int> {};

TEST_P(ViewerRoutes, PlanTargetAnswersItsPlanAndRefusesRunRoutes) {
  JsonValue plan = plan_with(R"([{"id":"draw","path":"draw","step":"draw"}])");
  ServedViewer viewer(PlanTarget{std::make_shared<const JsonValue>(plan)}, "", GetParam());

  RawAnswer view = viewer.ask("/api/view");
  EXPECT_EQ(view.status, 200);
  // The plan must come back as exactly its compact JSON, with nothing wrapped around it; a run
  // target answers the same path with a run document instead.
  EXPECT_EQ(view.body, core::compact_json(plan));
  EXPECT_EQ(view.field("content-type"), "application/json");
  EXPECT_EQ(view.field("cache-control"), "no-store");
  expect_security_headers(view);

  // HEAD has to announce the length GET would send while sending no body, hence the comparison
  // with the size of the earlier answer.
  RawAnswer head = viewer.ask("/api/view", "", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.field("content-length"), std::to_string(view.body.size()));
  EXPECT_TRUE(head.body.empty());

  EXPECT_EQ(viewer.ask("/api/view", "", "POST").status, 405);

  RawAnswer layout = viewer.ask("/api/layout");
  EXPECT_EQ(layout.status, 200);
  EXPECT_EQ(text_at(body_json(layout), "kind"), "zu-layout-report-v1");

  struct Refusal {
    std::string path;
    int status;
    std::string member;  // "error", or the observation code
    std::string message;
    bool no_store;
  };
  // Two shapes of refusal are covered. Plain ones are an object with the single member "error" and
  // carry no cache-control; observation refusals have kind, code and message and do carry it. A
  // new row must set member and no_store to match its shape.
  const std::vector<Refusal> refusals = {
      {"/api/run", 404, "error", "A static plan has no recorded run.", false},
      {"/api/snapshot", 422, "unavailable", "A static plan has no recorded run.", true},
      // The plan refusal comes before any check of the query.
      {"/api/events?limit=abc", 422, "unavailable", "A static plan has no recorded run.", true},
      {"/api/artifacts/" + std::string(64, 'a'), 404, "error", "A static plan does not serve artifact bytes.", false},
      {"/api/nothing", 404, "error", "Unknown viewer API route.", false},
      {"/api/run/extra", 404, "error", "Unknown viewer API route.", false},
  };
  for (const auto& r : refusals) {
    RawAnswer a = viewer.ask(r.path);
    EXPECT_EQ(a.status, r.status) << r.path;
    JsonValue doc = body_json(a);
    if (r.member == "error") {
      EXPECT_EQ(text_at(doc, "error"), r.message) << r.path;
      EXPECT_EQ(doc.as_object().size(), 1u) << r.path;
    } else {
      EXPECT_EQ(text_at(doc, "kind"), "zu-run-observation-error-v1") << r.path;
      EXPECT_EQ(text_at(doc, "code"), r.member) << r.path;
      EXPECT_EQ(text_at(doc, "message"), r.message) << r.path;
    }
    // Compares presence only: the header must be there for observation refusals and absent for
    // plain ones.
    EXPECT_EQ(a.field("cache-control").has_value(), r.no_store) << r.path;
    expect_security_headers(a);
  }
}

TEST_P(ViewerRoutes, RunDocumentCarriesTheRouteBaseOnAvailableArtifactsOnly) {
  RecordedRun fixture;
  // The fixture is declared before the viewer, so it is destroyed after it and the run outlives
  // the server reading it. The other tests keep the same order.
  ServedViewer viewer(fixture.target(), "/p/abc/runs/r1", GetParam());
  // For a run target both paths answer with the same kind of document, so one set of checks serves
  // for both.
  for (std::string path : {"/api/run", "/api/view"}) {
    RawAnswer a = viewer.ask(path);
    ASSERT_EQ(a.status, 200) << a.body;
    JsonValue doc = body_json(a);
    EXPECT_EQ(text_at(doc, "kind"), "zu-viewer-run-v1");
    EXPECT_EQ(text_at(doc, "state"), "succeeded");
    const auto& artifacts = doc.find("artifacts")->as_list();
    ASSERT_EQ(artifacts.size(), 4u);
    for (const auto& artifact : artifacts) {
      std::string digest = text_at(artifact, "digest");
      // The document lists the digest that was recorded, not that of the bytes now on disk, so the
      // altered file is found under the hash of "before". It stays in the list, marked unavailable
      // and with a null url.
      bool changed = digest == fixture.digest("before");
      EXPECT_EQ(artifact.find("available")->as_bool(), !changed) << digest;
      if (changed) EXPECT_TRUE(artifact.find("url")->is_null());
      else EXPECT_EQ(text_at(artifact, "url"), "/p/abc/runs/r1/api/artifacts/" + digest);
    }
  }
}

TEST_P(ViewerRoutes, SnapshotAddsViewAndLayoutOfTheSameMoment) {
  RecordedRun fixture;
  ServedViewer viewer(fixture.target(), "/base", GetParam());
  RawAnswer a = viewer.ask("/api/snapshot");
  ASSERT_EQ(a.status, 200) << a.body;
  JsonValue doc = body_json(a);
  std::vector<std::string> members;
  for (const auto& [k, _] : doc.as_object()) members.push_back(k);
  // A vector comparison, so the order of the members is fixed here as well as their names. Adding
  // or moving a member of the snapshot breaks this line.
  EXPECT_EQ(members, (std::vector<std::string>{"kind", "cursor", "plan", "events", "view", "layout"}));
  EXPECT_EQ(text_at(doc, "cursor"), testing::count_cursor(300));
  EXPECT_EQ(doc.find("events")->as_list().size(), 300u);
  // The layout carries a cursor of its own. Its being equal to the snapshot's shows that both
  // describe the run after the same 300 events.
  EXPECT_EQ(text_at(*doc.find("layout"), "cursor"), testing::count_cursor(300));
  EXPECT_EQ(text_at(*doc.find("view"), "state"), "succeeded");
  for (const auto& artifact : doc.find("view")->find("artifacts")->as_list())
    if (artifact.find("url")->is_text()) {
      EXPECT_TRUE(text_at(artifact, "url").starts_with("/base/api/artifacts/"));
    }
}

TEST_P(ViewerRoutes, EventsQueryIsReadAsFormData) {
  RecordedRun fixture;
  ServedViewer viewer(fixture.target(), "", GetParam());
  struct Case {
    std::string query;
    int status;
    std::string code;  // empty: a batch
    std::size_t events;
  };
  // Values are decoded before they are read: "%2B5" becomes "+5" and counts as 5, while "+5"
  // becomes a blank and 5 and is refused. A cursor at 298 of 300 events leaves 2. A repeated
  // "after" is an error, but a repeated unknown name is ignored. The twenty-digit limit doesn't
  // fit in 64 bits and gets the same code as any other bad limit. A cursor past the end is 409
  // run_changed, and an unknown cursor prefix is 400.
  const std::vector<Case> cases = {
      {"", 200, "", 256},
      {"?limit=%2B5", 200, "", 5},
      {"?limit=1024", 200, "", 300},
      {"?limit=5&other=1&other=2", 200, "", 5},
      {"?after=t1%3A298&limit=10", 200, "", 2},
      {"?limit=+5", 400, "invalid_limit", 0},  // "+" is a blank
      {"?limit=", 400, "invalid_limit", 0},
      {"?limit=-5", 400, "invalid_limit", 0},
      {"?limit=99999999999999999999", 400, "invalid_limit", 0},
      {"?limit=0", 400, "invalid_limit", 0},
      {"?limit=1025", 400, "invalid_limit", 0},
      {"?after=t1:1&after=t1:2", 400, "invalid_request", 0},
      {"?after=nonsense", 409, "invalid_cursor", 0},
      {"?after=t1:9999", 409, "run_changed", 0},
      {"?after=t2:1", 400, "unsupported_version", 0},
  };
  for (const auto& c : cases) {
    RawAnswer a = viewer.ask("/api/events" + c.query);
    EXPECT_EQ(a.status, c.status) << c.query << " " << a.body;
    EXPECT_EQ(a.field("cache-control"), "no-store") << c.query;
    JsonValue doc = body_json(a);
    if (c.code.empty()) {
      EXPECT_EQ(text_at(doc, "kind"), "zu-run-event-batch-v1") << c.query;
      EXPECT_EQ(doc.find("events")->as_list().size(), c.events) << c.query;
    } else {
      EXPECT_EQ(text_at(doc, "code"), c.code) << c.query;
    }
  }
  // The two 400 codes have different messages: a limit that can't be read names the allowed span,
  // while a repeated parameter is reported as a malformed query.
  RawAnswer bad = viewer.ask("/api/events?limit=abc");
  EXPECT_EQ(text_at(body_json(bad), "message"), "Limit must be an integer from 1 to 1024.");
  RawAnswer dup = viewer.ask("/api/events?limit=1&limit=2");
  EXPECT_EQ(text_at(body_json(dup), "message"), "Observation query parameters are malformed.");
}

// Ids keep the order of the document, so comparing the result checks which steps are present and
// how they are ordered.
std::vector<std::string> node_ids(const JsonValue& view) {
  std::vector<std::string> ids;
  for (const JsonValue& node : view.find("nodes")->as_list()) ids.push_back(text_at(node, "id"));
  return ids;
}

// What changed after a cursor: nothing while the events are as they were and the invocation lives; the
// steps that later events name, with the run's own members; the whole run after an event that may
// change any step, and once the invocation stopped.
TEST_P(ViewerRoutes, ChangesMoveTheNamedStepsOrTheWholeRun) {
  RunBuilder run;
  run.plan(plan_with(R"([{"id":"a","path":"a","step":"a"},{"id":"b","path":"b","step":"b"}])"));
  std::vector<JsonValue> events{event("run_started", R"({"started_at":"2025-01-02T03:04:05.000Z"})"),
                                event("node_started", R"({"id":"a"})", "inv-1", 1)};
  run.events(events);
  // Holding the lock is what makes the run count as live. It sits in an optional so that the test
  // can let go of it halfway through, and until then it must stay held or the earlier answers
  // would report a stopped run.
  std::optional<core::UniqueFd> live = run.hold_lock();
  ServedViewer viewer(RunTarget{run.folder()}, "/base", GetParam());
  // For successful answers only: it expects status 200 and the changes kind each time. The
  // refusals at the end call the viewer directly.
  auto changes = [&](const std::string& after) {
    RawAnswer a = viewer.ask("/api/changes?after=" + after);
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.field("cache-control"), "no-store");
    JsonValue doc = body_json(a);
    EXPECT_EQ(text_at(doc, "kind"), "zu-viewer-run-changes-v1");
    return doc;
  };
  // The log holds two events and the cursor stands at two, so there is nothing after it. The
  // cursor comes back unchanged, and view is null rather than an empty document.
  JsonValue quiet = changes(testing::count_cursor(2));
  EXPECT_EQ(text_at(quiet, "cursor"), testing::count_cursor(2));
  EXPECT_TRUE(quiet.find("events")->as_list().empty());
  EXPECT_TRUE(quiet.find("view")->is_null());
  EXPECT_EQ(*quiet.find("whole"), JsonValue(false));

  // The budget event names no step and the second one names "a", so the partial view holds "a"
  // alone and leaves "b" out. The log grows from two events to four, which gives two new events
  // and a cursor of four.
  events.push_back(event("budget_settled", R"({"charged_usd":0.25})", "inv-1", 2));
  events.push_back(event("node_finished", R"({"id":"a","outputs":{}})", "inv-1", 3));
  run.events(events);
  JsonValue part = changes(testing::count_cursor(2));
  EXPECT_EQ(text_at(part, "cursor"), testing::count_cursor(4));
  EXPECT_EQ(part.find("events")->as_list().size(), 2u);
  EXPECT_EQ(*part.find("whole"), JsonValue(false));
  EXPECT_EQ(node_ids(*part.find("view")), std::vector<std::string>{"a"});
  EXPECT_EQ(text_at(part.find("view")->find("nodes")->as_list().at(0), "state"), "succeeded");
  // Step "a" is done, but the run has no end event and its lock is still held, so the run as a
  // whole reads as unfinished.
  EXPECT_EQ(text_at(*part.find("view"), "state"), "unfinished");

  // An end event may alter any step, so whole turns true and "b" comes back too, although no event
  // ever named it.
  events.push_back(event("run_finished", R"({"ok":true})", "inv-1", 4));
  run.events(events);
  JsonValue ended = changes(testing::count_cursor(4));
  EXPECT_EQ(*ended.find("whole"), JsonValue(true));
  EXPECT_EQ(node_ids(*ended.find("view")), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(text_at(*ended.find("view"), "state"), "succeeded");

  // An invocation killed before its end: nothing new in the log, yet the run changed.
  events.pop_back();
  // With the end event taken out again the log is back to four events, exactly where the cursor
  // stands. Releasing the lock is then the only difference a request can see.
  run.events(events);
  live.reset();
  JsonValue stopped = changes(testing::count_cursor(4));
  EXPECT_TRUE(stopped.find("events")->as_list().empty());
  EXPECT_EQ(*stopped.find("whole"), JsonValue(true));
  EXPECT_EQ(text_at(*stopped.find("view"), "state"), "interrupted");

  // A run not begun, whose lock nobody holds, has not changed either.
  RunBuilder planned;
  planned.plan(plan_with(R"([{"id":"a","path":"a","step":"a"}])"));
  // An empty log and a free lock: without a start event the free lock must not be taken for a
  // stopped invocation, so the view stays null.
  planned.write("events.jsonl", "");
  ServedViewer planned_viewer(RunTarget{planned.folder()}, "", GetParam());
  RawAnswer unchanged = planned_viewer.ask("/api/changes?after=" + testing::count_cursor(0));
  ASSERT_EQ(unchanged.status, 200) << unchanged.body;
  EXPECT_TRUE(body_json(unchanged).find("view")->is_null()) << unchanged.body;

  // Here "after" is required: leaving it out is invalid_request, whereas the events query without
  // it starts from the first event. The cursor t1:99 lies beyond the four events in the log.
  struct Refusal {
    std::string query;
    int status;
    std::string code;
  } refusals[] = {{"", 400, "invalid_request"}, {"?after=nonsense", 409, "invalid_cursor"},
                  {"?after=t1:99", 409, "run_changed"}, {"?after=t1:1&after=t1:2", 400, "invalid_request"}};
  for (const Refusal& r : refusals) {
    RawAnswer a = viewer.ask("/api/changes" + r.query);
    EXPECT_EQ(a.status, r.status) << r.query;
    EXPECT_EQ(text_at(body_json(a), "code"), r.code) << r.query;
  }
}

// A page that has the run asks with the document's tag and gets 304 without a body while the records
// and the lock are as they were.
TEST_P(ViewerRoutes, RunDocumentAnswersItsTagWithNotModified) {
  RecordedRun fixture;
  ServedViewer viewer(fixture.target(), "", GetParam());
  for (const std::string path : {"/api/view", "/api/run"}) {
    RawAnswer first = viewer.ask(path);
    ASSERT_EQ(first.status, 200);
    const std::string tag = first.field("etag").value_or("");
    ASSERT_FALSE(tag.empty()) << path;
    // The extra text goes into the request as raw header lines, so each one needs its own line
    // ending.
    RawAnswer same = viewer.ask(path, "If-None-Match: " + tag + "\r\n");
    EXPECT_EQ(same.status, 304) << path;
    EXPECT_TRUE(same.body.empty());
    EXPECT_EQ(same.field("etag"), tag);
    EXPECT_EQ(viewer.ask(path, "If-None-Match: \"other\"\r\n").status, 200) << path;
  }
  const std::string tag = viewer.ask("/api/view").field("etag").value_or("");
  // Emptying the log changes the records behind the document. The old tag must then stop matching
  // and the answer must be a full 200 with a new tag.
  fixture.run.write("events.jsonl", "");
  RawAnswer changed = viewer.ask("/api/view", "If-None-Match: " + tag + "\r\n");
  EXPECT_EQ(changed.status, 200);
  EXPECT_NE(changed.field("etag"), tag);
}

TEST_P(ViewerRoutes, ArtifactRangesTagsAndMediaTypes) {
  RecordedRun fixture;
  ServedViewer viewer(fixture.target(), "", GetParam());
  const std::string picture = "/api/artifacts/" + fixture.digest(fixture.picture);
  // first and length cut the expected body out of the picture. Rows with 416 use 0 and 0, which
  // stands for an empty body.
  struct Case {
    std::string range;
    int status;
    std::string content_range;
    std::size_t first, length;
  };
  // Ends are inclusive, so 0-99 is 100 bytes. A suffix counts back from the end: -100 of 1000
  // starts at 900, and -5000 is cut to the whole file, as is an end beyond 999. A start at 1000 or
  // a suffix of 0 selects no byte. Several ranges, a blank or another unit are answered with 416
  // too, not ignored.
  const std::vector<Case> cases = {
      {"", 200, "", 0, 1000},
      {"bytes=0-99", 206, "bytes 0-99/1000", 0, 100},
      {"bytes=900-", 206, "bytes 900-999/1000", 900, 100},
      {"bytes=-100", 206, "bytes 900-999/1000", 900, 100},
      {"bytes=-5000", 206, "bytes 0-999/1000", 0, 1000},
      {"bytes=0-5000", 206, "bytes 0-999/1000", 0, 1000},
      {"bytes=1000-", 416, "bytes */1000", 0, 0},
      {"bytes=-0", 416, "bytes */1000", 0, 0},
      {"bytes=0-1,5-6", 416, "bytes */1000", 0, 0},
      {"bytes= 0-1", 416, "bytes */1000", 0, 0},
      {"items=0-1", 416, "bytes */1000", 0, 0},
  };
  for (const auto& c : cases) {
    RawAnswer a = viewer.ask(picture, c.range.empty() ? "" : "Range: " + c.range + "\r\n");
    EXPECT_EQ(a.status, c.status) << c.range;
    EXPECT_EQ(a.field("content-range").value_or(""), c.content_range) << c.range;
    EXPECT_EQ(a.body, fixture.picture.substr(c.first, c.length)) << c.range;
    expect_security_headers(a);
    if (c.status != 416) {
      EXPECT_EQ(a.field("content-type"), "image/png");
      EXPECT_EQ(a.field("content-disposition"), "inline");
      EXPECT_EQ(a.field("etag"), "\"" + fixture.digest(fixture.picture) + "\"");
      EXPECT_EQ(a.field("content-security-policy"), "sandbox; default-src 'none'");
      // Caching for a year as immutable works because the address holds the digest of the bytes:
      // other content would have another address.
      EXPECT_EQ(a.field("cache-control"), "private, max-age=31536000, immutable");
      EXPECT_EQ(a.field("accept-ranges"), "bytes");
    }
  }

  const std::string tag = "\"" + fixture.digest(fixture.picture) + "\"";
  RawAnswer same = viewer.ask(picture, "If-None-Match: " + tag + "\r\n");
  EXPECT_EQ(same.status, 304);
  EXPECT_EQ(same.field("etag"), tag);
  EXPECT_FALSE(same.field("content-type"));
  // Only the one exact strong tag gives 304. A weak form, a list that contains the tag and "*" all
  // get the full answer.
  for (std::string other : {"W/" + tag, tag + ", \"x\"", std::string("*")})
    EXPECT_EQ(viewer.ask(picture, "If-None-Match: " + other + "\r\n").status, 200) << other;

  RawAnswer head = viewer.ask(picture, "Range: bytes=0-99\r\n", "HEAD");
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.field("content-length"), "100");
  EXPECT_EQ(head.field("content-range"), "bytes 0-99/1000");

  // HTML is sent as a plain byte stream to download, so a page made by a run isn't rendered on the
  // viewer's own origin.
  RawAnswer page = viewer.ask("/api/artifacts/" + fixture.digest(fixture.page));
  EXPECT_EQ(page.field("content-type"), "application/octet-stream");
  EXPECT_EQ(page.field("content-disposition"), "attachment");

  // An empty file has no byte 0, so even an open range from 0 can't be met and the total is given
  // as 0. Asked for without a range, it is an ordinary 200.
  RawAnswer empty = viewer.ask("/api/artifacts/" + fixture.digest(""), "Range: bytes=0-\r\n");
  EXPECT_EQ(empty.status, 416);
  EXPECT_EQ(empty.field("content-range"), "bytes */0");
  EXPECT_EQ(viewer.ask("/api/artifacts/" + fixture.digest("")).status, 200);

  struct Refusal {
    std::string digest;
    std::string message;
  };
  std::string upper = fixture.digest(fixture.picture);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Text that isn't a lower-case digest counts as not recorded. A well-formed digest the run
  // doesn't know gets the same message as the altered file, namely that its bytes are unavailable.
  const std::vector<Refusal> refusals = {
      {upper, "Artifact is not recorded in this run."},
      {"..", "Artifact is not recorded in this run."},
      {"%2e%2e", "Artifact is not recorded in this run."},
      {"..%5Cplan.json", "Artifact is not recorded in this run."},
      {std::string(64, 'a'), "Recorded artifact bytes are unavailable."},
      {fixture.digest("before"), "Recorded artifact bytes are unavailable."},
  };
  for (const auto& r : refusals) {
    RawAnswer a = viewer.ask("/api/artifacts/" + r.digest);
    EXPECT_EQ(a.status, 404) << r.digest;
    EXPECT_EQ(text_at(body_json(a), "error"), r.message) << r.digest;
  }
  // These escapes decode to bytes that aren't valid UTF-8. The request is turned down with 400 and
  // not with the JSON error the routes give.
  RawAnswer not_text = viewer.ask("/api/artifacts/%FF%FE");
  EXPECT_EQ(not_text.status, 400);
  EXPECT_NE(not_text.field("content-type"), "application/json");
}

TEST_P(ViewerRoutes, AssetsComeFromTheTableAndNeverFromDisk) {
  RecordedRun fixture;
  ServedViewer viewer(fixture.target(), "", GetParam());
  struct Case {
    std::string path;
    int status;
    std::string type;
  };
  // A doubled slash, a query and a backslash still lead to the table entry, but an encoded slash
  // is not treated as a separator. The plan.json rows try to reach the run's own plan, directly
  // and through parent steps, and get the same 404 as any unknown name. The hashed asset names
  // must match the table's entries.
  const std::vector<Case> cases = {
      {"/", 200, "text/html"},
      {"//index.html", 200, "text/html"},
      {"/index.html?x=1", 200, "text/html"},
      {"/assets/index-Bnr4LiB8.css", 200, "text/css"},
      {"/assets/index-C0FZeUbY.js", 200, "text/javascript"},
      {"/assets\\index-C0FZeUbY.js", 200, "text/javascript"},
      {"/assets/", 404, "application/json"},
      {"/assets%2Findex-C0FZeUbY.js", 404, "application/json"},
      {"/plan.json", 404, "application/json"},
      {"/../plan.json", 404, "application/json"},
      {"/%2e%2e/plan.json", 404, "application/json"},
      {"/..\\plan.json", 404, "application/json"},
  };
  for (const auto& c : cases) {
    RawAnswer a = viewer.ask(c.path);
    EXPECT_EQ(a.status, c.status) << c.path;
    EXPECT_EQ(a.field("content-type"), c.type) << c.path;
    if (c.status == 200) {
      EXPECT_EQ(a.field("cache-control"), "no-cache");
      EXPECT_TRUE(a.field("content-security-policy").value_or("").starts_with("default-src 'self'"));
    } else {
      EXPECT_EQ(text_at(body_json(a), "error"), "Viewer asset not found.") << c.path;
    }
    expect_security_headers(a);
  }
}

TEST_P(ViewerRoutes, GuardRefusesBeforeAnyRouteRuns) {
  RecordedRun fixture;
  ServedViewer viewer(fixture.target(), "", GetParam());
  const std::string authority = viewer.authority();
  // Origin must match exactly, so even the right address with a trailing slash is refused.
  // "same-site" is not enough either: only "same-origin" passes below.
  const std::vector<std::string> refused = {
      "Origin: http://" + authority + "/\r\n",
      "Origin: null\r\n",
      "Sec-Fetch-Site: cross-site\r\n",
      "Sec-Fetch-Site: same-site\r\n",
  };
  for (const auto& extra : refused) {
    RawAnswer a = viewer.ask("/api/run", extra);
    EXPECT_EQ(a.status, 403) << extra;
    EXPECT_EQ(text_at(body_json(a), "error"), "This viewer accepts same-origin loopback requests only.");
    // The missing header shows that the answer came from the guard and not from a route, since
    // route answers carry it.
    EXPECT_FALSE(a.field("x-content-type-options"));
  }
  EXPECT_EQ(viewer.ask("/api/run", "Origin: http://" + authority + "\r\nSec-Fetch-Site: same-origin\r\n").status, 200);

  // The request is written by hand to control its Host line. The name localhost with the right
  // port is still refused, because it isn't the authority the viewer goes by.
  testing::RawClient client(viewer.port());
  client.send("GET /api/run HTTP/1.1\r\nHost: localhost:" + std::to_string(viewer.port()) + "\r\n\r\n");
  auto host = client.read_answer();
  ASSERT_TRUE(host);
  EXPECT_EQ(host->status, 403);
}

// A test added with TEST_P on this fixture is run for both thread counts without further work.
INSTANTIATE_TEST_SUITE_P(Workers, ViewerRoutes, ::testing::Values(1, 4));

TEST(ByteRange, SuffixAndOpenRangesAndRefusals) {
  struct Case {
    std::string text;
    std::uint64_t size;
    std::optional<ByteRange> range;
  };
  // Both ends are inclusive, so "9-" of 10 bytes is the single byte 9 to 9. A plus sign before a
  // number is accepted, the unit is case-sensitive, and a reversed range is refused.
  // 18446744073709551616 is 2 to the 64th, one more than the type can hold, and must be refused
  // rather than wrap to 0. With size 0 no range fits.
  const std::vector<Case> cases = {
      {"bytes=+1-+2", 10, ByteRange{1, 2}},
      {"bytes=5-2", 10, std::nullopt},
      {"bytes=", 10, std::nullopt},
      {"bytes=-", 10, std::nullopt},
      {"bytes=1", 10, std::nullopt},
      {"bytes=a-2", 10, std::nullopt},
      {"bytes=0-0", 0, std::nullopt},
      {"Bytes=0-1", 10, std::nullopt},
      {"bytes=18446744073709551616-", 10, std::nullopt},
      {"bytes=9-", 10, ByteRange{9, 9}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_byte_range(c.text, c.size), c.range) << c.text;
}

TEST(ArtifactMediaType, KnownKindsInlineOthersAttached) {
  struct Case {
    std::string kind, type;
    bool inline_;
  };
  // Matching is case-sensitive, so "IMAGE/PNG" falls through to the attachment default. SVG is
  // attached although it is an image, since it can carry script. YAML is shown as plain text, and
  // the bare kinds "json" and "annotations" both map to JSON.
  const std::vector<Case> cases = {
      {"json", "application/json", true},         {"annotations", "application/json", true},
      {"image/webp", "image/webp", true},         {"audio/flac", "audio/flac", true},
      {"video/webm", "video/webm", true},         {"text/yaml", "text/plain; charset=utf-8", true},
      {"text/html", "application/octet-stream", false}, {"image/svg+xml", "application/octet-stream", false},
      {"IMAGE/PNG", "application/octet-stream", false}, {"model/gltf-binary", "application/octet-stream", false},
  };
  for (const auto& c : cases) {
    auto m = artifact_media_type(c.kind);
    EXPECT_EQ(m.type, c.type) << c.kind;
    EXPECT_EQ(m.inline_disposition, c.inline_) << c.kind;
  }
}

}  // namespace
}  // namespace zu::viewer
