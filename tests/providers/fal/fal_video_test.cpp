// The fal video job adapter: queue paths and handles, the input rules, the submission on the wire
// with its status table, collection by polling on the provider clock with its deadline, the clip
// spooled to an unnamed file, and the output check.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "../checks/test_movie.hpp"
#include "../checks/test_png.hpp"
#include "core/text/base64.hpp"
#include "core/util/spawn.hpp"
#include "fal_test_support.hpp"
#include "providers/fal/fal_queue.hpp"
#include "providers/fal/fal_video.hpp"
#include "runtime/calls/output_store.hpp"
#include "runtime/store/cache_lock.hpp"
#include "runtime/store/content_store.hpp"
#include "runtime/store/work_lock.hpp"

namespace zu::providers {
namespace {

using namespace fal_test;
using namespace std::chrono_literals;
using testing::FakeHttp;
using testing::MediaHarness;
using testing::spec;

// A path is accepted only in full: non-empty segments, no dot segment, no leading slash, no
// percent escape and no byte outside ASCII. A query may be empty, but its parts must not be, and a
// part holds at most one equals sign. Names that look like credentials or signatures are refused
// in either letter case. The limits are tested on both sides: 64 characters for a name, 256 for a
// value and 1024 for a plain path.
TEST(FalQueuePath, TheNarrowFormOfAHandlePath) {
  struct Case {
    std::string path;
    bool ok;
  } cases[] = {
      {"fal-ai/veo/requests/r-1/status", true},
      {"fal-ai/veo/requests/r-1/status?logs=1&stream", true},
      {"fal-ai/veo/requests/r-1?", true},
      {"a+b,c=d@e_f~g.h", true},
      {"fal-ai//requests", false},
      {"fal-ai/../requests", false},
      {"fal-ai/./requests", false},
      {"/fal-ai/requests", false},
      {"", false},
      {"?logs=1", false},
      {"fal-ai/r%20", false},
      {"fal-ai/r\xC3\xA9", false},
      {"fal-ai/r?X-Amz-Date=1", false},
      {"fal-ai/r?x-goog-date=1", false},
      {"fal-ai/r?access_token=1", false},
      {"fal-ai/r?Signature=1", false},
      {"fal-ai/r?apikey=1", false},
      {"fal-ai/r?Expires=1", false},
      {"fal-ai/r?a=1&&b", false},
      {"fal-ai/r?a=b=c", false},
      {"fal-ai/r?a=" + std::string(256, 'v'), true},
      {"fal-ai/r?a=" + std::string(257, 'v'), false},
      {"fal-ai/r?" + std::string(64, 'n'), true},
      {"fal-ai/r?" + std::string(65, 'n'), false},
      {std::string(1024, 'a'), true},
      {std::string(1025, 'a'), false},
  };
  // The path is cut to 60 characters in the failure text so that the 1025-character case does not
  // flood the log.
  for (const Case& c : cases) EXPECT_EQ(check_fal_queue_path(c.path), c.ok) << c.path.substr(0, 60);
}

// Submit reduces the URLs it is given to paths below the queue's base, and collect reads those
// paths back. Both directions are tested here, since the paths are later joined to the base and
// requested with the key.
TEST(FalVideoHandle, OnlyWhatThisAdapterWrites) {
  EXPECT_EQ(check_fal_queue_url("https://queue.fal.run/", "https://queue.fal.run/fal-ai/x/requests/1").value(), "fal-ai/x/requests/1");
  // The first case begins with the base except for its closing slash, so the comparison has to
  // include that slash and not just the host text. The two query cases show that the path rules
  // also apply after the base is removed, and the last that the scheme is compared with its letter
  // case.
  for (std::string_view outside : {"https://queue.fal.run.evil.test/fal-ai/x", "https://other.test/https://queue.fal.run/x",
                                   "https://queue.fal.run/x?token=1", "https://queue.fal.run/x?X-AMZ-Signature=1",
                                   "HTTPS://queue.fal.run/x"})
    EXPECT_EQ(check_fal_queue_url("https://queue.fal.run/", outside).error(), "a fal video job handle points outside fal's queue")
        << outside;
  // Member order does not matter, but the set of members does: one extra or missing member refuses
  // the handle. The id may hold no space, and both paths must pass the queue path rules, which
  // keeps out dot segments and whole URLs.
  struct Case {
    std::string handle;
    bool ok;
  } cases[] = {
      {R"({"request_id":"r-1","status_path":"a/status","response_path":"a"})", true},
      {R"({"status_path":"a/status","response_path":"a","request_id":"r-1"})", true},
      {R"({"request_id":"r-1","status_path":"a/status","response_path":"a","extra":1})", false},
      {R"({"request_id":"r 1","status_path":"a/status","response_path":"a"})", false},
      {R"({"request_id":"  ","status_path":"a/status","response_path":"a"})", false},
      {R"({"request_id":"r-1","status_path":"../status","response_path":"a"})", false},
      {R"({"request_id":"r-1","status_path":"https://evil.test/a","response_path":"a"})", false},
      {R"({"request_id":"r-1","status_path":7,"response_path":"a"})", false},
      {R"({"task_id":"t"})", false},
      {R"("r-1")", false},
  };
  // Calling value() on the parse requires each text to be valid JSON, so a false here comes from
  // the handle reader and not from the parser.
  for (const Case& c : cases) EXPECT_EQ(read_fal_video_handle(core::parse_json(c.handle).value()).has_value(), c.ok) << c.handle;
}

// Null counts as absent for resolution and ratio, which then fall back to 720p and 9:16. A
// duration must be a JSON number with a whole value: 5.0 gives 5, while 5.5 and the text "5" are
// refused. The refusal prints the text without quotes, so it reads "not 5" although 5 itself is in
// range.
TEST(FalVideoInput, TheRulesOfTheRoute) {
  // The digest "d" belongs to no file. The builder receives only the request, so it can judge the
  // shape of the marker but not whether the file exists; an additional member in the marker is
  // enough for a refusal.
  const std::string frame = R"("first_frame":{"file":"d"})";
  struct Case {
    std::string request;
    std::string expected;  // "ok <resolution> <ratio> <seconds>" or the refusal
  } cases[] = {
      {"{" + frame + R"(,"prompt":"p","duration":5.0})", "ok 720p 9:16 5"},
      {"{" + frame + R"(,"prompt":"p","duration":10,"resolution":"4k","aspect_ratio":"16:9"})", "ok 4k 16:9 10"},
      {"{" + frame + R"(,"prompt":"p","duration":3,"resolution":null,"aspect_ratio":null})", "ok 720p 9:16 3"},
      {"{" + frame + R"(,"prompt":"p","duration":2})", "this route draws whole seconds from 3 to 10, not 2"},
      {"{" + frame + R"(,"prompt":"p","duration":11})", "this route draws whole seconds from 3 to 10, not 11"},
      {"{" + frame + R"(,"prompt":"p","duration":5.5})", "this route draws whole seconds from 3 to 10, not 5.5"},
      {"{" + frame + R"(,"prompt":"p","duration":-5})", "this route draws whole seconds from 3 to 10, not -5"},
      {"{" + frame + R"(,"prompt":"p","duration":"5"})", "this route draws whole seconds from 3 to 10, not 5"},
      {"{" + frame + R"(,"prompt":"p"})", "this route draws whole seconds from 3 to 10, not null"},
      {"{" + frame + R"(,"prompt":"p","duration":5,"resolution":"720P"})", "this route draws no 720P clip at 9:16"},
      {"{" + frame + R"(,"prompt":"p","duration":5,"aspect_ratio":"1:1"})", "this route draws no 720p clip at 1:1"},
      {"{" + frame + R"(,"prompt":"p","duration":5,"resolution":720})", "this route draws no 720 clip at 9:16"},
      {R"({"prompt":"p","duration":5})", "this route draws from a first frame"},
      {R"({"prompt":"p","duration":5,"first_frame":{"file":"d","x":1}})", "this route draws from a first frame"},
      {"{" + frame + R"(,"prompt":" ","duration":5})", "a clip needs its prompt as text"},
      {"{" + frame + R"(,"prompt":")" + std::string(20001, 'p') + R"(","duration":5})", "the prompt is longer than 20000 characters"},
  };
  for (const Case& c : cases) {
    auto input = build_fal_video_input(core::parse_json(c.request).value());
    // Success and refusal are folded into one string, so a single comparison covers both the
    // chosen defaults and the exact wording of the error.
    std::string got = input ? "ok " + input->resolution + " " + input->aspect_ratio + " " + std::to_string(input->seconds) : input.error();
    EXPECT_EQ(got, c.expected) << c.request.substr(0, 80);
  }
  // The ratio decides which side is longer: 360p at 9:16 is 360 wide and 640 high, while 1080p at
  // 16:9 is 1920 by 1080. A resolution outside the table gives nullopt instead of a computed size.
  EXPECT_EQ(fal_video_frame_size("4k", "16:9"), std::pair(3840u, 2160u));
  EXPECT_EQ(fal_video_frame_size("360p", "9:16"), std::pair(360u, 640u));
  EXPECT_EQ(fal_video_frame_size("1080p", "16:9"), std::pair(1920u, 1080u));
  EXPECT_EQ(fal_video_frame_size("480p", "16:9"), std::nullopt);
}

// A harness with the video adapter, its first frame and the queue paths of request "req-1".
struct VideoFixture {
  // The contents are plain words and not pictures. The submission takes the media type from the
  // file's declared kind, so short bytes are enough and make the expected base64 easy to check.
  VideoFixture() : h({{3, kKey}}) {
    frame = files.add(1, "image/png", "FRAME");
    last = files.add(2, "image/jpeg", "LAST");
  }
  runtime::JobAdapter& adapter() { return *h.registry(kFal).get("video.generate", "fal")->job_adapter(); }
  // The tail is raw JSON placed after a comma, so it must hold at least one member and no outer
  // braces. Both files are attached to the call, but the last frame plays a part only when the
  // tail names it with its marker.
  runtime::CallInput call(std::string request_tail = R"("duration":5)") {
    runtime::CallInput c = with_files(
        testing::call_input("video.generate", R"({"prompt":"a wave","first_frame":)" + marker(frame) + "," + request_tail + "}",
                            "/fal-ai/veo/image-to-video/", "fal"),
        {frame, last});
    // The adapter checks this contract before it serves a route. Tests that put another adapter
    // name here get the "not a video.generate route" refusal from both submit and collect.
    c.route.contract = core::parse_json(R"({"adapter":"fal-queue","adapter_behavior":1})").value();
    return c;
  }
  // The base has no trailing slash and already ends in the "/queue" prefix that the fake's routes
  // carry. Answers must build their URLs from it, or submit would reject the handle as pointing
  // outside the queue.
  std::string queue() { return h.setup().base_urls.queue[provider_slot("fal")]; }
  // This is the same text that the submission test expects from submit, so the collect tests start
  // from a handle in the form the adapter writes.
  core::JsonValue handle() {
    return core::parse_json(R"({"request_id":"req-1","status_path":"fal-ai/veo/requests/req-1/status","response_path":"fal-ai/veo/requests/req-1"})")
        .value();
  }
  // A failed ASSERT_TRUE returns from this helper only, and the test that called it carries on.
  // The macro also requires the helper to return void.
  void route_status(const std::string& json) { ASSERT_TRUE(h.api().route("/queue/fal-ai/veo/requests/req-1/status", spec(json))); }
  void route_result(const std::string& json) { ASSERT_TRUE(h.api().route("/queue/fal-ai/veo/requests/req-1", spec(json))); }
  // The extra text is the inside of a JSON object, without braces, for example a headers member.
  // The clip is binary, so it travels as base64, and it is set last so that it wins over a
  // body_b64 in the extra text.
  void route_clip(const std::string& bytes, std::string_view extra = "") {
    core::JsonObject route = spec("{" + std::string(extra) + "}");
    route.insert_or_assign("body_b64", core::encode_base64(bytes));
    ASSERT_TRUE(h.media().route("/clip.mp4", route));
  }
  // The fake's route is the bare path. The query stands for a signed link, and the download must
  // pass it on unchanged, which the polling test checks in the request target.
  std::string clip_url() { return h.media_url() + "/clip.mp4?sig=clip-signature-77"; }
  std::string completed() { return R"({"body":"{\"status\":\"COMPLETED\",\"request_id\":\"req-1\"}"})"; }
  // The route's body is itself a JSON text inside JSON. Printing it as a string value adds the
  // quotes and escapes, so callers can write the video member as plain JSON. The cost of 0.5 is
  // what later appears as 500'000, because Usd counts millionths.
  std::string result_with(std::string_view video) {
    return R"({"body":)" + core::compact_json(core::JsonValue(R"({"data":{"video":)" + std::string(video) + R"(},"usage":{"cost":0.5}})")) + "}";
  }

  MediaHarness h;
  CallFiles files;
  testing::TestFile frame, last;
};

// The answer's full URLs must come back as paths relative to the queue, so that the handle holds
// no host. The route is called with a trailing slash in its name, yet the post goes to the path
// without it.
TEST(FalVideoSubmit, TheSubmissionOnTheWireAndItsHandle) {
  VideoFixture f;
  const std::string answer = R"({"request_id":"req-1","status_url":")" + f.queue() + R"(/fal-ai/veo/requests/req-1/status","response_url":")" +
                             f.queue() + R"(/fal-ai/veo/requests/req-1"})";
  core::JsonObject route;
  route.insert_or_assign("body", answer);
  ASSERT_TRUE(f.h.api().route("/queue/fal-ai/veo/image-to-video", route));
  auto handle = testing::run_operation(
      f.adapter().submit(f.call(R"("duration":5.0,"resolution":"1080p","aspect_ratio":"16:9","last_frame":)" + marker(f.last))));
  ASSERT_TRUE(handle.has_value()) << handle.error().message();
  EXPECT_EQ(core::compact_json(*handle),
            R"({"request_id":"req-1","status_path":"fal-ai/veo/requests/req-1/status","response_path":"fal-ai/veo/requests/req-1"})");
  auto request = f.h.api().next("request");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->find("method")->as_text(), "POST");
  EXPECT_EQ(FakeHttp::header(*request, "authorization"), "Key " + kKey);
  // The whole body is compared as text, which fixes member order and rules out stray members. The
  // frames are embedded as data URLs, the last frame goes out as end_image_url, and the duration
  // 5.0 is written as 5.
  EXPECT_EQ(FakeHttp::body(*request),
            R"({"prompt":"a wave","image_url":"data:image/png;base64,RlJBTUU=","end_image_url":"data:image/jpeg;base64,TEFTVA==","aspect_ratio":"16:9","resolution":"1080p","duration":5})");
}

// The kind tells the caller whether another submission could pay twice. 408 and 429 count as not
// sent, 422 as failed, while redirects, server errors, a broken connection and any accepted answer
// without a usable handle are uncertain, because a job may exist.
TEST(FalVideoSubmit, StatusesAndAnswersWithoutAHandle) {
  VideoFixture f;
  const std::string good_status = f.queue() + "/fal-ai/veo/requests/req-1/status";
  const std::string good_response = f.queue() + "/fal-ai/veo/requests/req-1";
  // The result is an already quoted and escaped JSON string, so it can be put directly after the
  // body member of a route.
  auto answer = [&](std::string_view status_url, std::string_view response_url) {
    return core::compact_json(core::JsonValue(R"({"request_id":"req-1","status_url":")" + std::string(status_url) +
                                              R"(","response_url":")" + std::string(response_url) + R"("})"));
  };
  // The delay is compared only for NotSent. The 503 case sends the same Retry-After as the first
  // 408, but its message leaves the delay out, since an uncertain submission is not offered for a
  // timed retry. For an unusable id in the body, the message takes the one from the X-Request-Id
  // header.
  struct Case {
    std::string route;
    Kind kind;
    std::string message;
    std::optional<std::chrono::nanoseconds> delay = std::nullopt;
  } cases[] = {
      {R"({"status":408,"headers":[["Retry-After","7"],["X-Request-Id","q-5"]]})", Kind::NotSent,
       "fal video submission returned HTTP 408 (request q-5); retry-after 7 s", 7s},
      {R"({"status":408})", Kind::NotSent, "fal video submission returned HTTP 408"},
      // fal's queue has no idempotency key: a server error after the post may hide a job fal took.
      {R"({"status":503,"headers":[["Retry-After","7"],["X-Request-Id","q-5"]]})", Kind::Uncertain,
       "fal video submission returned HTTP 503 (request q-5)"},
      {R"({"status":500})", Kind::Uncertain, "fal video submission returned HTTP 500"},
      {R"({"status":502})", Kind::Uncertain, "fal video submission returned HTTP 502"},
      {R"({"status":429,"headers":[["Retry-After","30"]]})", Kind::NotSent, "fal video submission was rate limited (HTTP 429); retry-after 30 s", 30s},
      {R"({"status":307})", Kind::Uncertain, "fal video submission was redirected (HTTP 307)"},
      {R"({"status":422})", Kind::Failed, "fal video submission returned HTTP 422"},
      {R"({"status":501})", Kind::Uncertain, "fal video submission returned HTTP 501"},
      {R"({"status":504})", Kind::Uncertain, "fal video submission returned HTTP 504"},
      {R"({"body":)" + answer("https://other.test/fal-ai/veo/requests/req-1/status", good_response) + "}", Kind::Uncertain,
       "a fal video job handle points outside fal's queue (request req-1)"},
      {R"({"body":)" + answer(good_status + "?X-Amz-Credential=abc", good_response) + "}", Kind::Uncertain,
       "a fal video job handle points outside fal's queue (request req-1)"},
      {R"({"body":)" + answer(good_status, good_response + "?session_token=t") + "}", Kind::Uncertain,
       "a fal video job handle points outside fal's queue (request req-1)"},
      {R"({"body":"{\"request_id\":\"req-1\",\"status_url\":\")" + good_status + R"(\"}"})", Kind::Uncertain,
       "fal took the video job but returned no handle to collect it by (request req-1)"},
      {R"({"body":"{\"request_id\":\"bad id\"}","headers":[["X-Request-Id","hdr-2"]]})", Kind::Uncertain,
       "fal took the video job but returned no handle to collect it by (request hdr-2)"},
      {R"({"body":"not json"})", Kind::Uncertain, "fal video submission returned invalid JSON"},
      {R"({"close":true})", Kind::Uncertain,
       "fal video submission ended without an answer; it may have been taken: the connection to http://127.0.0.1 broke"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(f.h.api().route("/queue/fal-ai/veo/image-to-video", spec(c.route)));
    auto r = testing::run_operation(f.adapter().submit(f.call()));
    ASSERT_FALSE(r.has_value()) << c.route;
    EXPECT_EQ(r.error().message(), c.message) << c.route.substr(0, 80);
    EXPECT_EQ(kind_of(r.error()), c.kind) << c.message;
    // A refusal by status must report a cost of exactly zero, which differs from an absent cost:
    // it says that nothing was charged.
    if (c.kind == Kind::Failed) {
      EXPECT_FALSE(failed_of(r.error()).retryable);
      EXPECT_EQ(failed_of(r.error()).cost, core::Usd{0});
    }
    if (const auto* n = std::get_if<runtime::ProviderError::NotSent>(&r.error().value)) {
      EXPECT_EQ(n->retry_after, c.delay);
    }
  }
}

// The first three refusals are decided from the call alone, before any request goes out. The last
// part shows the one connection error that is certain: if the connection was never made, nothing
// can have been taken, so the kind is NotSent and not Uncertain.
TEST(FalVideoSubmit, RefusalsAndAClosedPortSendNothingThatCouldBeTaken) {
  VideoFixture f;
  EXPECT_EQ(testing::run_operation(f.adapter().submit(f.call(R"("duration":2)"))).error().message(),
            "this route draws whole seconds from 3 to 10, not 2");
  runtime::CallInput foreign = f.call();
  foreign.route.contract = core::parse_json(R"({"adapter":"zu-fal-image-v1"})").value();
  EXPECT_EQ(testing::run_operation(f.adapter().submit(foreign)).error().message(),
            "/fal-ai/veo/image-to-video/@fal is not a video.generate route this adapter serves");
  auto pdf = f.files.add(3, "application/pdf", "%PDF");
  // The call already carries files 1 and 2, and this adds number 3 to them. The refusal therefore
  // concerns the declared kind of the file and not a missing file.
  runtime::CallInput last_pdf = with_files(f.call(R"("duration":5,"last_frame":)" + marker(pdf)), {pdf});
  EXPECT_EQ(testing::run_operation(f.adapter().submit(last_pdf)).error().message(), "last_frame is application/pdf, not a picture");
  EXPECT_TRUE(f.h.api().seen("request").empty());

  unsigned closed_port;
  {
    // A server is started only to obtain a port number. It is destroyed at the end of this block,
    // so by the time of the submission nothing should be listening there.
    auto gone = FakeHttp::start();
    ASSERT_TRUE(gone);
    closed_port = (*gone)->port();
  }
  MediaHarness h({{3, kKey}});
  // The base is replaced before the registry is asked for, so that the adapter is set up with the
  // closed port. The call still comes from the other fixture, whose folder holds the frames and
  // must stay alive.
  h.setup().base_urls.queue[provider_slot("fal")] = "http://127.0.0.1:" + std::to_string(closed_port) + "/queue";
  runtime::CallInput call = f.call();
  auto r = testing::run_operation(h.registry(kFal).get("video.generate", "fal")->job_adapter()->submit(call));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(kind_of(r.error()), Kind::NotSent);
  EXPECT_EQ(r.error().message(), "fal video submission was not sent: could not connect to http://127.0.0.1");
}

// A 503 or an unreadable body during polling does not end the job; it is treated like an
// unfinished status. An empty error text is no failure either. Only COMPLETED leads on to the
// result and then to the download.
TEST(FalVideoCollect, PollsEveryFiveSecondsThenSpoolsTheClip) {
  VideoFixture f;
  ASSERT_TRUE(f.h.api().route("/queue/fal-ai/veo/requests/req-1/status",
                              spec(R"({"sequence":[{"body":"{\"status\":\"IN_QUEUE\"}"},{"status":503},{"body":"garbage"},)"
                                   R"({"body":"{\"status\":\"IN_PROGRESS\",\"request_id\":\"req-1\",\"error\":\"\"}"},)"
                                   R"({"body":"{\"status\":\"COMPLETED\",\"request_id\":\"req-1\"}"}]})")));
  f.route_result(f.result_with(R"({"url":")" + f.clip_url() + R"("})"));
  const std::string clip = test::clip(720, 1280, 5);
  f.route_clip(clip, R"("headers":[["Content-Type","video/mp4"]])");
  auto answer = testing::run_operation(f.adapter().collect(f.call(), f.handle()));
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  // Five status answers have four pauses between them. The pauses are read from the harness clock,
  // so the order of polls can be checked without relying on real time.
  EXPECT_EQ(f.h.clock().asked_delays(), std::vector<std::chrono::nanoseconds>(4, 5s));
  EXPECT_EQ(answer->cost, core::Usd{500'000});
  EXPECT_EQ(core::compact_json(answer->data), R"({"facts":{"width":720,"height":1280,"duration_seconds":5,"fps":24}})");
  const runtime::ProviderOutput* video = answer->output("video");
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(video->media_type, "video/mp4");
  EXPECT_EQ(video->in_memory(), nullptr);  // spooled, not in memory
  EXPECT_EQ(video->view()->bytes(), clip);
  EXPECT_EQ(f.h.spool_names(), 0u);  // the spool has no name
  EXPECT_TRUE(f.adapter().check_answer(f.call(), *answer).has_value());

  std::vector<std::string> targets;
  // The loop drains the recorded requests and ends when none arrives within a second. Five polls
  // and one result request make six, and the result must be the last.
  while (auto request = f.h.api().next("request", 1s)) {
    targets.push_back(request->find("target")->as_text());
    EXPECT_EQ(FakeHttp::header(*request, "authorization"), "Key " + kKey);
  }
  EXPECT_EQ(targets.size(), 6u);
  EXPECT_EQ(targets.back(), "/queue/fal-ai/veo/requests/req-1");
  auto download = f.h.media().next("request");
  ASSERT_TRUE(download);
  EXPECT_EQ(download->find("target")->as_text(), "/clip.mp4?sig=clip-signature-77");
  // The clip lies on a media host, not on the queue, so the provider key must not go with the
  // download.
  EXPECT_EQ(FakeHttp::header(*download, "authorization"), std::nullopt);
  EXPECT_EQ(FakeHttp::header(*download, "user-agent"), std::nullopt);
}

// The peak resident size of this process in KiB, after it was reset by the last `reset_peak_memory`.
std::uint64_t peak_memory_kib() {
  // VmHWM is the kernel's high-water mark of resident memory. The six characters of the label are
  // skipped, and stoull passes over the blanks and stops before the unit. If the line is absent,
  // the result is 0.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
  return 0;
}
// On Linux, writing 5 to this file lowers the mark to the present resident size, so memory used
// earlier in the process does not count.
bool reset_peak_memory() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5"); }

// Runs the current test again in a child whose memory is its own, with ASan's quarantine off (it
// would otherwise keep every buffer that TLS reading frees, hundreds of megabytes of them); true when
// this process is that child.
bool in_memory_child() {
  // The variable is set only for the child below. Without this check the child would start itself
  // again without end.
  if (std::getenv("ZU_MEMORY_CHILD") != nullptr) return true;
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  core::SpawnRequest request;
  // The filter names just the running test, so the child does not repeat the whole suite.
  request.argv = {"/proc/self/exe", std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()};
  // Both variables are taken out before they are added again, so neither appears twice. Options
  // already set for ASan are kept: "a=1" becomes "a=1:quarantine_size_mb=0".
  std::vector<std::string> env = core::environment_without({"ASAN_OPTIONS", "ZU_MEMORY_CHILD"});
  const char* asan = std::getenv("ASAN_OPTIONS");
  env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") + "quarantine_size_mb=0");
  env.push_back("ZU_MEMORY_CHILD=1");
  request.env = std::move(env);
  auto child = core::spawn_process(request);
  EXPECT_TRUE(child.has_value());
  if (!child) return false;
  auto exit = core::wait_child(child->pid);
  // The parent skips the test body, so this expectation is what turns a failure in the child into
  // a failure of the test.
  EXPECT_TRUE(exit.has_value() && exit->success()) << "the child failed";
  return false;
}

TEST(FalVideoCollect, AClipOfHundredsOfMegabytesIsSpooledCheckedAndStoredOutsideMemory) {
  if (!in_memory_child()) return;
  VideoFixture f;
  // This is 300 MiB, or 314572800 bytes: under the download limit of 536870912 bytes, but far
  // above the memory growth allowed below.
  constexpr std::uint64_t kPayload = 300ull << 20;
  // A complete small clip is followed by the header of one more mdat box, and the padding from the
  // server fills that box. The file stays a well-formed MP4 without the test ever building 300 MiB
  // itself.
  const std::string head = test::clip(720, 1280, 5) + test::mdat_header(kPayload);
  core::JsonObject big;
  big.insert_or_assign("body_b64", core::encode_base64(head));
  big.insert_or_assign("pad_bytes", kPayload);
  big.insert_or_assign("pad_byte", 7);
  ASSERT_TRUE(f.h.media().route("/clip.mp4", big));
  f.route_status(f.completed());
  f.route_result(f.result_with(R"({"url":")" + f.clip_url() + R"("})"));
  char folder[] = "/tmp/zu-fal-store-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  runtime::CacheLockTable locks;
  runtime::WorkLockTable work;
  runtime::Store store(std::filesystem::path(folder) / "cache", locks, work);

  // The reset comes after the setup, so the base64 text and the routes are part of the starting
  // size and not of the growth.
  ASSERT_TRUE(reset_peak_memory());
  const std::uint64_t before = peak_memory_kib();
  auto answer = testing::run_operation(f.adapter().collect(f.call(), f.handle()));
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_TRUE(f.adapter().check_answer(f.call(), *answer).has_value());
  auto stored = runtime::store_output(store, "video", *answer->output("video"));
  // The peak is read before the hashing below, so it covers collecting, checking and storing only.
  // It cannot fall below the starting value without another reset, so the unsigned difference does
  // not wrap.
  const std::uint64_t grown = peak_memory_kib() - before;
  ASSERT_TRUE(stored.has_value()) << stored.error().message();
  // The limit is 65536 KiB, which is 64 MiB. Holding the 300 MiB payload in memory even once, in
  // any of the three steps, would exceed it.
  EXPECT_LT(grown, 64u << 10) << "KiB";

  // The stored file is the clip, every byte of it.
  EVP_MD_CTX* sha = EVP_MD_CTX_new();
  EVP_DigestInit_ex(sha, EVP_sha256(), nullptr);
  EVP_DigestUpdate(sha, head.data(), head.size());
  const std::string block(1 << 20, '\x07');
  // The payload is exactly 300 blocks of 1 MiB, so the counter ends at 0. A size that is not a
  // multiple of the block would wrap the unsigned counter. The block's byte must match the
  // server's pad byte, 7.
  for (std::uint64_t left = kPayload; left > 0; left -= block.size()) EVP_DigestUpdate(sha, block.data(), block.size());
  unsigned char digest[32];
  EVP_DigestFinal_ex(sha, digest, nullptr);
  EVP_MD_CTX_free(sha);
  std::string hex;
  for (unsigned char c : digest) hex += fmt::format("{:02x}", c);
  EXPECT_EQ(stored->digest, hex);
  EXPECT_EQ(stored->size, head.size() + kPayload);
  EXPECT_EQ(f.h.spool_names(), 0u);
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

// The count includes the descriptor that the directory iterator opens for itself. It is there in
// each count, so two results can be compared, but a single one is not an exact figure.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd"); it != std::filesystem::directory_iterator(); ++it) ++n;
  return n;
}

TEST(FalVideoCollect, ACollectDroppedDuringTheDownloadLeavesNoSpoolNorDescriptor) {
  VideoFixture f;
  f.route_status(f.completed());
  f.route_result(f.result_with(R"({"url":")" + f.clip_url() + R"("})"));
  // The media server keeps this answer back until "clip" is released, which gives the test a fixed
  // moment within the download at which to cancel.
  core::JsonObject held;
  held.insert_or_assign("body_b64", core::encode_base64(test::clip(720, 1280, 5)));
  held.insert_or_assign("hold", "clip");
  ASSERT_TRUE(f.h.media().route("/clip.mp4", held));
  runtime::JobAdapter& adapter = f.adapter();  // the registry is built before the count
  // The call and the handle are named variables so that they outlive the coroutine started below.
  // They are also built before the count, so that nothing they open is mistaken for a leak.
  const runtime::CallInput call = f.call();
  const core::JsonValue handle = f.handle();
  const std::size_t before = open_descriptors();

  boost::asio::io_context io;
  boost::asio::cancellation_signal stop;
  bool ended = false;
  boost::asio::co_spawn(io, adapter.collect(call, handle),
                        boost::asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr, runtime::CollectResult) { ended = true; }));
  // The loop runs on its own thread because this one has to wait for the media server to report
  // the held download.
  std::thread runner([&] { io.run(); });
  // The result is kept and asserted only after the join. An ASSERT here would return while the
  // thread is still joinable, and its destructor would then end the process.
  const bool was_held = f.h.media().next("held").has_value();
  // A cancellation signal must not be emitted while another thread is using its slot, so the emit
  // is posted to the thread that runs the coroutine.
  boost::asio::post(io, [&] { stop.emit(boost::asio::cancellation_type::terminal); });
  // The loop returns once the cancelled collect has finished. The join also makes the flag written
  // on that thread readable here without a lock. The answer is released only afterwards, so the
  // collect cannot have ended by receiving the clip.
  runner.join();
  ASSERT_TRUE(f.h.media().release("clip"));
  ASSERT_TRUE(was_held);
  EXPECT_TRUE(ended);
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_EQ(f.h.spool_names(), 0u);
}

// Failed closes the job, and NotSent leaves it open for a later collect. A 404 is final both for
// the status and for the clip, while 401, 403, 503 and a broken download are not. Once the result
// has been read, a failure carries its cost of 0.5, because the job was charged even if the clip
// is unusable.
TEST(FalVideoCollect, EndedAndUnfinishedJobs) {
  VideoFixture f;
  const std::string audio_only = test::movie("soun", 0, 0, 44100, 44100, {{43, 1024}});
  const std::string clip = test::clip(720, 1280, 5);
  // The row order matters: an empty field sets no route, and a route from an earlier row stays in
  // place. Rows that stop at the status come first, then those that stop at the result, then the
  // downloads. The oversized row declares 536870913 bytes, one above the limit, and is refused
  // although its body is a single character.
  struct Case {
    std::string status;
    std::string result;
    std::string clip_route;  // empty: no download expected
    Kind kind;
    std::string message;
    std::optional<core::Usd> cost = std::nullopt;
  } cases[] = {
      {R"({"body":"{\"status\":\"IN_PROGRESS\",\"request_id\":\"req-2\"}"})", "", "", Kind::NotSent,
       "fal video job status answered about another job"},
      {R"({"body":"{\"status\":\"FAILED\",\"error\":\"boom\",\"error_type\":\"x\"}"})", "", "", Kind::Failed, "fal video job failed (x): boom"},
      {R"({"body":"{\"error\":{\"code\":3}}"})", "", "", Kind::Failed, R"(fal video job failed: {"code":3})"},
      {R"({"status":404})", "", "", Kind::Failed, "fal video job status returned HTTP 404"},
      {R"({"status":401})", "", "", Kind::NotSent, "fal video job status returned HTTP 401"},
      {R"({"status":302})", "", "", Kind::NotSent, "fal video job status returned HTTP 302"},
      {f.completed(), R"({"body":"{\"data\":{},\"usage\":{\"cost\":0.5}}"})", "", Kind::Failed, "fal video job result carries no video",
       core::Usd{500'000}},
      {f.completed(), f.result_with(R"({"url":"  "})"), "", Kind::Failed, "fal output video url must be non-empty", core::Usd{500'000}},
      {f.completed(), f.result_with(R"({"url":"http://127.0.0.1/clip.mp4"})"), "", Kind::Failed, "fal output video url must be https",
       core::Usd{500'000}},
      {f.completed(), f.result_with(R"({"url":"https://u:p@127.0.0.1/clip.mp4"})"), "", Kind::Failed,
       "fal output video url must be https", core::Usd{500'000}},
      {f.completed(), f.result_with(R"({"url":")" + f.clip_url() + R"("})"), R"({"status":404})", Kind::Failed,
       "fal output video download returned HTTP 404", core::Usd{500'000}},
      {f.completed(), f.result_with(R"({"url":")" + f.clip_url() + R"("})"), R"({"status":403})", Kind::NotSent,
       "fal output video download returned HTTP 403"},
      {f.completed(), f.result_with(R"({"url":")" + f.clip_url() + R"("})"), R"({"status":503})", Kind::NotSent,
       "fal output video download returned HTTP 503"},
      {f.completed(), f.result_with(R"({"url":")" + f.clip_url() + R"("})"), R"({"body":""})", Kind::Failed,
       "fal output video download was empty", core::Usd{500'000}},
      {f.completed(), f.result_with(R"({"url":")" + f.clip_url() + R"("})"), R"({"framing":"wrong_length","length":536870913,"body":"x"})",
       Kind::Failed, "fal output video download failed: the response is larger than 536870912 bytes", core::Usd{500'000}},
      {f.completed(), f.result_with(R"({"url":")" + f.clip_url() + R"("})"), R"({"body":"a PNG, say"})", Kind::Failed,
       "fal output video is not an MP4 file", core::Usd{500'000}},
      {f.completed(), f.result_with(R"({"url":")" + f.clip_url() + R"("})"),
       R"({"body_b64":")" + core::encode_base64(audio_only) + R"("})", Kind::Failed, "the file carries no video stream", core::Usd{500'000}},
      {f.completed(), f.result_with(R"({"url":")" + f.clip_url() + R"("})"), R"({"close":true})", Kind::NotSent,
       "fal output video download failed: the connection to https://127.0.0.1 broke"},
  };
  for (const Case& c : cases) {
    f.route_status(c.status);
    if (!c.result.empty()) f.route_result(c.result);
    if (!c.clip_route.empty()) {
      ASSERT_TRUE(f.h.media().route("/clip.mp4", spec(c.clip_route)));
    }
    auto r = testing::run_operation(f.adapter().collect(f.call(), f.handle()));
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(kind_of(r.error()), c.kind) << c.message;
    // The cost is compared as an optional: a job that failed at its status has none, which is not
    // the same as a cost of zero.
    if (c.kind == Kind::Failed) {
      EXPECT_FALSE(failed_of(r.error()).retryable) << c.message;
      EXPECT_EQ(failed_of(r.error()).cost, c.cost) << c.message;
    }
  }
  // After the rejected and broken downloads above, no named spool file may remain.
  EXPECT_EQ(f.h.spool_names(), 0u);
}

// The job never finishes. Polls fall at 0, 5, 10 and so on up to 1495 seconds, which makes 300,
// and the last pause ends exactly at 1500. There the collect stops without another poll and
// reports NotSent, so that the job can be picked up on the next run.
TEST(FalVideoCollect, NeverSleepsPastTheDeadline) {
  VideoFixture f;
  f.route_status(R"({"body":"{\"status\":\"IN_PROGRESS\",\"request_id\":\"req-1\"}"})");
  auto r = testing::run_operation(f.adapter().collect(f.call(), f.handle()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "fal has not finished the video job yet; it is collected on the next run");
  EXPECT_EQ(kind_of(r.error()), Kind::NotSent);
  const auto sleeps = f.h.clock().asked_delays();
  EXPECT_EQ(sleeps.size(), 300u);
  for (auto s : sleeps) EXPECT_EQ(s, 5s);
  EXPECT_EQ(f.h.clock().now(), 1500s);
  EXPECT_EQ(f.h.api().seen("request").size(), 300u);
}

// A handle can have been edited between two runs, so collect checks it again before it builds a
// request. Nothing may reach the queue, because each request there carries the key. The contract
// is checked here as well, even with a good handle.
TEST(FalVideoCollect, AHandleItDidNotWriteSendsNothing) {
  VideoFixture f;
  for (std::string_view edited : {R"({"request_id":"req-1","status_path":"https://evil.test/steal","response_path":"a"})",
                                  R"({"request_id":"req-1","status_path":"a?token=x","response_path":"a"})", R"({"task_id":"t-1"})"}) {
    auto r = testing::run_operation(f.adapter().collect(f.call(), core::parse_json(edited).value()));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "a fal video job handle is not one this adapter wrote");
    EXPECT_EQ(kind_of(r.error()), Kind::NotSent);
  }
  runtime::CallInput foreign = f.call();
  foreign.route.contract = core::parse_json(R"({"adapter":"nq-video"})").value();
  EXPECT_EQ(testing::run_operation(f.adapter().collect(foreign, f.handle())).error().message(),
            "/fal-ai/veo/image-to-video/@fal is not a video.generate route this adapter serves");
  EXPECT_TRUE(f.h.api().seen("request").empty());
}

TEST(FalVideoCheck, FrameSizeAndLength) {
  VideoFixture f;
  // The clip is handed over in memory, without a collect, so that only the comparison between
  // request and file is tested. The lambda returns the refusal text, or "ok".
  auto check = [&](std::string request_tail, const std::string& clip) {
    auto r = f.adapter().check_answer(f.call(std::move(request_tail)), testing::answer_of({{"video", "video/mp4", clip}}));
    return r ? std::string("ok") : r.error();
  };
  EXPECT_EQ(check(R"("duration":5,"resolution":"4k","aspect_ratio":"16:9")", test::clip(3840, 2160, 5)), "ok");
  // The same picture lying on its side is refused: the pixel count is right, but width and height
  // are compared separately.
  EXPECT_EQ(check(R"("duration":5)", test::clip(1280, 720, 5)), "the clip is 1280x720, not 720x1280");
  // A small deviation in length is accepted. Here 119520 / 24000 is 4.98 s, 0.02 s short of the
  // request.
  EXPECT_EQ(check(R"("duration":5)", test::movie("vide", 720, 1280, 24000, 119520, {{120, 996}})), "ok");
  // 117600 / 24000 is 4.900 s, and a deviation of 0.1 s is too much. The 118 samples of 996 would
  // give 4.897 s, so the message shows which of the two figures is used.
  EXPECT_EQ(check(R"("duration":5)", test::movie("vide", 720, 1280, 24000, 117600, {{118, 996}})), "the clip runs 4.900 s, not 5 s");
  // The request is read again before the clip is compared, so a duration outside the route's range
  // is reported as such and not as a wrong clip length.
  EXPECT_EQ(check(R"("duration":12)", test::clip(720, 1280, 5)), "this route draws whole seconds from 3 to 10, not 12");
  // Only the fixed 25-character opening is compared, since the rest is the parser's own
  // explanation.
  EXPECT_EQ(check(R"("duration":5)", "not a clip").substr(0, 25), "the clip cannot be read: ");
  EXPECT_EQ(f.adapter().check_answer(f.call(), testing::answer_of({})).error(), "the answer carries no video");
}

}  // namespace
}  // namespace zu::providers
