// The gateway's readers and checks without the network: billing headers, billing URLs and billing
// documents, job handles, submission answers, job states, result addresses and job charges, the
// route contracts, the video input, the clip check and the rig handle.

#include <gtest/gtest.h>

#include "providers/nq/nq_billing.hpp"
#include "providers/nq/nq_chat.hpp"
#include "providers/nq/nq_contract.hpp"
#include "providers/nq/nq_job_states.hpp"
#include "providers/nq/nq_mesh.hpp"
#include "providers/nq/nq_rig.hpp"
#include "providers/nq/nq_video.hpp"
#include "test_calls.hpp"

namespace zu::providers {
namespace {

using core::JsonValue;

// Takes the parse result without checking it, so every fixture passed here must be valid JSON.
// Malformed bodies, such as the lone "{" in the submission test, go to the reader under test as
// text instead.
JsonValue readers_json(std::string_view text) { return core::parse_json(text).value(); }
core::JsonObject object(std::string_view text) { return readers_json(text).as_object(); }

// A mill is 1000 micros, so 12.5 reads as 12500. Digits finer than a micro round up: 0.0001 mills
// is 0.1 micros and gives 1, and 1.0000001 gives 1001. The text must be a plain decimal, so signs,
// exponents, surrounding spaces, a leading zero before another digit and a bare dot at either end
// are refused, as is a number too large to hold.
TEST(NqBilling, ChargedMills) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> micros;
  } cases[] = {
      {"12.5", 12500}, {"0", 0}, {"0.0001", 1}, {"1.0000001", 1001}, {"20", 20000},
      {"01", std::nullopt}, {"1.", std::nullopt}, {"-1", std::nullopt}, {".5", std::nullopt}, {"1e3", std::nullopt},
      {" 1", std::nullopt}, {"", std::nullopt}, {"99999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) {
    // Refused text comes back as an empty result, which stays distinct from a real charge of zero:
    // "0" must give 0 and "" must give nothing.
    auto amount = nq_charged_mills(c.text);
    EXPECT_EQ(amount ? std::optional<std::int64_t>(amount->micros) : std::nullopt, c.micros) << c.text;
  }
}

TEST(NqBilling, HeadersAndBillingUrl) {
  struct Case {
    // The billing URL must be exactly the path /v1/requests/<id>/billing, with outer spaces
    // allowed. An empty id, one starting with a hyphen, an extra path segment, another version or
    // an absolute URL gives no id.
    HttpHeaders headers;
    std::optional<std::int64_t> charged;
    std::optional<std::string> id;
  } cases[] = {
      {{{"x-nq-billing-status", "SETTLED"}, {"x-nq-charged-mills", "0"}}, 0, std::nullopt},
      {{{"x-nq-billing-status", " settled "}, {"x-nq-charged-mills", " 12.5 "}}, 12500, std::nullopt},
      {{{"x-nq-billing-status", "pending"}, {"x-nq-charged-mills", "12.5"}}, std::nullopt, std::nullopt},
      {{{"x-nq-billing-status", "settled"}, {"x-nq-charged-mills", "01"}, {"x-nq-billing-url", "/v1/requests/req_1/billing"}},
       std::nullopt, "req_1"},
      {{{"x-nq-billing-url", " /v1/requests/a.b-c_d/billing "}}, std::nullopt, "a.b-c_d"},
      {{{"x-nq-billing-url", "/v1/requests//billing"}}, std::nullopt, std::nullopt},
      {{{"x-nq-billing-url", "/v1/requests/-x/billing"}}, std::nullopt, std::nullopt},
      {{{"x-nq-billing-url", "/v2/requests/req_1/billing"}}, std::nullopt, std::nullopt},
      {{{"x-nq-billing-url", "/v1/requests/a/b/billing"}}, std::nullopt, std::nullopt},
      {{{"x-nq-billing-url", "https://x/v1/requests/req_1/billing"}}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    HttpResponse response{200, c.headers, ""};
    auto charged = nq_header_billing(response);
    EXPECT_EQ(charged ? std::optional<std::int64_t>(charged->micros) : std::nullopt, c.charged);
    // The id is read independently of the charge. With a settled status but the unreadable amount
    // "01", the charge is empty while req_1 still comes back, so the billing document can be asked
    // for.
    EXPECT_EQ(nq_billing_request_id(response), c.id);
  }
}

// NotYet means the charge may still come, and GiveUp means this document will not yield one. A
// missing or null billing member and the statuses reserved and pending are NotYet. An empty
// billing object, an unfamiliar status or a settled one without a readable amount is GiveUp.
TEST(NqBilling, Documents) {
  using State = NqBillingVerdict::State;
  // A request_id may be absent, but when present it must be the string asked for, here "r1"; "r2"
  // and the number 7 both end in GiveUp even with a settled amount. Unlike the header, the status
  // here is case-sensitive, so "Settled" is refused. The amount must be a string: the number 4
  // fails, while "2.25" gives 2250 micros.
  struct Case {
    const char* document;
    State state;
    std::int64_t micros = 0;
  } cases[] = {
      {"{}", State::NotYet},
      {R"({"request_id":"r1"})", State::NotYet},
      {R"({"request_id":"r1","billing":null})", State::NotYet},
      {R"({"request_id":"r2","billing":{"status":"settled","charged_mills":"1"}})", State::GiveUp},
      {R"({"request_id":7,"billing":{"status":"settled","charged_mills":"1"}})", State::GiveUp},
      {R"({"billing":{}})", State::GiveUp},
      {R"({"billing":{"status":3}})", State::GiveUp},
      {R"({"billing":{"status":"reserved"}})", State::NotYet},
      {R"({"billing":{"status":"pending","charged_mills":"4"}})", State::NotYet},
      {R"({"billing":{"status":"Settled","charged_mills":"4"}})", State::GiveUp},
      {R"({"billing":{"status":"settled"}})", State::GiveUp},
      {R"({"billing":{"status":"settled","charged_mills":4}})", State::GiveUp},
      {R"({"billing":{"status":"settled","charged_mills":"01"}})", State::GiveUp},
      {R"({"request_id":"r1","billing":{"status":"settled","charged_mills":"2.25"}})", State::Settled, 2250},
  };
  for (const Case& c : cases) {
    NqBillingVerdict verdict = nq_body_billing(object(c.document), "r1");
    EXPECT_EQ(verdict.state, c.state) << c.document;
    // The amount is compared for Settled alone; the other rows leave micros at its default of 0,
    // which says nothing about what the verdict holds.
    if (c.state == State::Settled) {
      EXPECT_EQ(verdict.amount.micros, c.micros) << c.document;
    }
  }
}

// A job handle is an object with job_id as its sole member. An extra member, a non-string id, an
// id starting with a hyphen, or a handle that is an array or null yields no id.
TEST(NqJobs, HandlesAndSubmissionAnswers) {
  EXPECT_EQ(core::compact_json(nq_job_handle("job_1")), R"({"job_id":"job_1"})");
  struct Case {
    const char* handle;
    std::optional<std::string> id;
  } cases[] = {
      {R"({"job_id":"abc"})", "abc"},
      {R"({"job_id":"abc","x":1})", std::nullopt},
      {R"({"job_id":7})", std::nullopt},
      {R"({"job_id":"-abc"})", std::nullopt},
      {R"(["abc"])", std::nullopt},
      {"null", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(nq_job_id_of_handle(readers_json(c.handle)), c.id) << c.handle;
  // One letter plus 159 more makes 160 characters, the longest id that survives the round trip;
  // the next line adds one more and the reader must refuse it.
  const std::string longest = "a" + std::string(159, 'b');
  EXPECT_EQ(nq_job_id_of_handle(nq_job_handle(longest)), longest);
  EXPECT_EQ(nq_job_id_of_handle(nq_job_handle(longest + "b")), std::nullopt);

  EXPECT_EQ(nq_submission_job_id(R"({"id":"job_1","status":"accepted"})", kNqVideoKind).value(), "job_1");
  // An empty, numeric, absent or malformed id shares this one message, which tells the caller that
  // the job was taken but cannot be collected. A body that is not an object or not JSON gets its
  // own message below.
  const std::string no_job = "NQ took the video job but returned no job to collect it by";
  for (const char* body : {R"({"id":""})", R"({"id":5})", R"({})", R"({"id":"a b"})"})
    EXPECT_EQ(nq_submission_job_id(body, kNqVideoKind).error(), no_job) << body;
  EXPECT_EQ(nq_submission_job_id("[1]", kNqVideoKind).error(), "NQ video submission returned a non-object JSON response");
  EXPECT_EQ(nq_submission_job_id("{", kNqVideoKind).error(), "NQ video submission returned invalid JSON");
}

// The result status decides first when it is available: the job is Ready even if its own status is
// failed. Otherwise a job that is accepted, running or unknown keeps waiting, even with an expired
// or unavailable result, and so does a succeeded one whose result is pending. Failed needs an
// ended job and a result that is expired or unavailable.
TEST(NqJobs, States) {
  // The order must match the order of the alternatives in NqJobState, because the test compares
  // these values with the variant's index. Reordering either side alone breaks the comparison.
  enum Want { Waiting, Ready, Failed, Unfinished };
  // A status outside the known words is Unfinished rather than Failed, even beside an available
  // result, and "Running" counts as unknown because case matters. The error code is added to a
  // failure message when it is well formed: upstream_rejected is quoted, while Bad-Code is left
  // out.
  struct Case {
    const char* answer;
    Want want;
    std::string message;
  } cases[] = {
      {R"({"status":"running","result_status":"pending"})", Waiting},
      {R"({"status":"accepted","result_status":"expired"})", Waiting},
      {R"({"status":"running","result_status":"expired"})", Waiting},
      {R"({"status":"unknown","result_status":"unavailable"})", Waiting},
      {R"({"status":"succeeded","result_status":"pending"})", Waiting},
      {R"({"status":"failed","result_status":"available"})", Ready},
      {R"({"status":"running","result_status":"available"})", Ready},
      {R"({"status":"failed","result_status":"expired","error":{"code":"upstream_rejected"}})", Failed,
       "NQ video job failed without a result (expired): code=upstream_rejected"},
      {R"({"status":"failed","result_status":"expired","error":{"code":"Bad-Code"}})", Failed,
       "NQ video job failed without a result (expired)"},
      {R"({"status":"succeeded","result_status":"unavailable"})", Failed, "NQ video job succeeded without a result (unavailable)"},
      {R"({"status":"done","result_status":"available"})", Unfinished, "NQ video job has a status ZU does not know"},
      {R"({"result_status":"available"})", Unfinished, "NQ video job has a status ZU does not know"},
      {R"({"status":"Running","result_status":"pending"})", Unfinished, "NQ video job has a status ZU does not know"},
      {R"({"status":"running"})", Unfinished, "NQ video job has a result status ZU does not know"},
      {R"({"status":"running","result_status":"ready"})", Unfinished, "NQ video job has a result status ZU does not know"},
  };
  for (const Case& c : cases) {
    NqJobState state = nq_job_status(object(c.answer), "NQ video job");
    // ASSERT stops the test at the first wrong alternative. The message checks below run just for
    // the alternative that is held, so Waiting and Ready rows need no text.
    ASSERT_EQ(static_cast<int>(state.index()), static_cast<int>(c.want)) << c.answer;
    if (auto* f = std::get_if<NqJobFailed>(&state)) {
      EXPECT_EQ(f->message, c.message);
    }
    if (auto* u = std::get_if<NqJobUnfinished>(&state)) {
      EXPECT_EQ(u->message, c.message);
    }
  }
}

TEST(NqJobs, ResultAddressesAndCharges) {
  // The url argument is raw JSON, not a plain string, so a row can put a number there. String rows
  // therefore carry their own quotes inside the raw literal.
  auto video = [](std::string_view url) {
    return object(std::string(R"({"result":{"videos":[{"url":)") + std::string(url) + "}]}}");
  };
  // Used for a url that is a string but not acceptable: plain http, a user or password part, a
  // fragment, or text that is no URL. A port and a query are allowed, and the address comes back
  // unchanged.
  const std::string must = "NQ output video url must be https";
  // Used when there is no url string to judge: a number in its place, an empty list, videos given
  // as an object instead of a list, or a result missing or of the wrong type.
  const std::string none = "NQ video job result carries no video";
  struct Case {
    core::JsonObject answer;
    std::expected<std::string, std::string> want;
  } cases[] = {
      {video(R"("https://cdn.test:8443/v.mp4?sig=1")"), "https://cdn.test:8443/v.mp4?sig=1"},
      {video(R"("http://cdn.test/v.mp4")"), std::unexpected(must)},
      {video(R"("https://user@cdn.test/v.mp4")"), std::unexpected(must)},
      {video(R"("https://:pw@cdn.test/v.mp4")"), std::unexpected(must)},
      {video(R"("https://cdn.test/v.mp4#frag")"), std::unexpected(must)},
      {video(R"("not a url")"), std::unexpected(must)},
      {video("7"), std::unexpected(none)},
      {object(R"({"result":{"videos":[]}})"), std::unexpected(none)},
      {object(R"({"result":{"videos":{"url":"https://cdn.test/v"}}})"), std::unexpected(none)},
      {object(R"({"result":[]})"), std::unexpected(none)},
      {object(R"({})"), std::unexpected(none)},
  };
  // Compares the whole expected value, so a row fails on a wrong address, a wrong error, or
  // success where an error was due.
  for (const Case& c : cases) EXPECT_EQ(nq_job_result_url(c.answer, kNqVideoKind), c.want) << core::compact_json(c.answer);
  // The kind selects where the address is looked for: a mesh sits directly under result.glb, not
  // in a list as videos do. The same answer read as a rig check must therefore report that it
  // carries none.
  EXPECT_EQ(nq_job_result_url(object(R"({"result":{"glb":{"url":"https://cdn.test/m.glb"}}})"), kNqMeshKind).value(),
            "https://cdn.test/m.glb");
  EXPECT_EQ(nq_job_result_url(object(R"({"result":{"glb":{"url":"https://cdn.test/m.glb"}}})"), kNqRigCheckKind).error(),
            "NQ rig check job result carries no rig check");

  // A job's charge follows the settled-and-string rule of the billing document: "12.5" gives 12500
  // micros, while the JSON number 12.5, a pending status or a billing member that is not an object
  // gives no charge.
  struct Charge {
    const char* answer;
    std::optional<std::int64_t> micros;
  } charges[] = {
      {R"({"billing":{"status":"settled","charged_mills":"12.5"}})", 12500},
      {R"({"billing":{"status":"pending","charged_mills":"12.5"}})", std::nullopt},
      {R"({"billing":{"status":"settled","charged_mills":12.5}})", std::nullopt},
      {R"({"billing":"settled"})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const Charge& c : charges) {
    auto charge = nq_job_charge(object(c.answer));
    EXPECT_EQ(charge ? std::optional<std::int64_t>(charge->micros) : std::nullopt, c.micros) << c.answer;
  }
}

// Builds a call for model m1 at provider nq and then replaces the route's contract with the given
// JSON. The names m1 and nq are what the expected messages show as "m1@nq".
runtime::CallInput routed(std::string_view capability, std::string_view contract, std::string_view request = "{}") {
  runtime::CallInput call = testing::call_input(capability, request, "m1", "nq");
  call.route.contract = readers_json(contract);
  return call;
}

TEST(NqContracts, ImageChatVideoAndEndpointJobs) {
  // Fixes the adapter's side of the check: two capabilities, the adapter name, a behavior that is
  // the string "1", and quality as the one extra member. Each assertion then varies just the
  // capability and the contract.
  auto image = [](std::string_view capability, std::string_view contract) -> std::string {
    auto checked = nq_contract_check(routed(capability, contract), {"image.generate", "image.edit"}, "nq-image",
                                     JsonValue("1"), {"quality"});
    return checked ? "ok" : checked.error();
  };
  // The bare message covers a mismatch of adapter, behavior or contract type; a suffix is added
  // when a particular member is to blame. A null contract passes, as do null adapter and
  // adapter_behavior members, but an array does not.
  const std::string gen = "m1@nq is not a image.generate route this adapter serves";
  EXPECT_EQ(image("image.generate", R"({"adapter":"nq-image","adapter_behavior":"1","quality":"max"})"), "ok");
  EXPECT_EQ(image("image.edit", "null"), "ok");
  EXPECT_EQ(image("image.generate", R"({"adapter":null,"adapter_behavior":null})"), "ok");
  // Behavior is compared by type as well as value: the image adapter expects the string "1", so
  // the number 1 is refused.
  EXPECT_EQ(image("image.generate", R"({"adapter_behavior":1})"), gen);
  EXPECT_EQ(image("image.generate", R"({"adapter":"nq-video"})"), gen);
  EXPECT_EQ(image("image.generate", R"({"style":"x"})"), gen + ": the contract takes no member style");
  EXPECT_EQ(image("image.generate", "[]"), gen);
  // The capability is outside the list given to the check, so even a null contract fails, and the
  // message names the capability of the call.
  EXPECT_EQ(image("video.generate", "null"), "m1@nq is not a video.generate route this adapter serves");

  // Flattens the terms into detail|effort|pictures, with "-" for an unset one, so that one string
  // comparison covers all three. The pictures flag says whether the contract may hold that member
  // at all.
  auto terms = [](std::string_view capability, std::string_view adapter, bool pictures, std::string_view contract) -> std::string {
    auto read = nq_chat_terms(routed(capability, contract), capability, adapter, pictures);
    if (!read) return read.error();
    return read->image_detail.value_or("-") + "|" + read->reasoning_effort.value_or("-") + "|" +
           (read->pictures_unchanged ? "unchanged" : "-");
  };
  const std::string agent = "m1@nq is not a agent.turn route this adapter serves";
  const std::string structured = "m1@nq is not a structured.generate route this adapter serves";
  // With the flag off, pictures is an unknown member, whatever its value. With it on, the sole
  // accepted value is "unchanged", and an explicit null is an error rather than a way to leave it
  // out.
  EXPECT_EQ(terms("agent.turn", "nq-tool-loop", false, R"({"adapter":"nq-tool-loop","pictures":"unchanged"})"),
            agent + ": the contract takes no member pictures");
  EXPECT_EQ(terms("structured.generate", "nq-structured", true, R"({"adapter":"nq-structured","pictures":"unchanged"})"),
            "-|-|unchanged");
  EXPECT_EQ(terms("structured.generate", "nq-structured", true, R"({"pictures":null})"),
            structured + ": pictures is \"unchanged\" or absent");
  EXPECT_EQ(terms("agent.turn", "nq-tool-loop", false, R"({"reasoning_effort":"max"})"),
            agent + ": reasoning_effort is one of none, minimal, low, medium, high, xhigh");
  EXPECT_EQ(terms("agent.turn", "nq-tool-loop", false, R"({"reasoning_effort":"xhigh","image_detail":"high"})"), "high|xhigh|-");
  EXPECT_EQ(terms("agent.turn", "nq-tool-loop", false, R"({"image_detail":"original"})"),
            agent + ": image_detail is one of auto, low, high");
  // A null image_detail is not treated as absent, unlike a null adapter in the image check, so the
  // member must be left out to keep it unset.
  EXPECT_EQ(terms("agent.turn", "nq-tool-loop", false, R"({"image_detail":null})"),
            agent + ": image_detail is one of auto, low, high");
  // The chat adapters expect the integer 1 as their behavior and refuse the string "1", the
  // reverse of the image adapter above.
  EXPECT_EQ(terms("agent.turn", "nq-tool-loop", false, R"({"adapter_behavior":1})"), "-|-|-");
  EXPECT_EQ(terms("agent.turn", "nq-tool-loop", false, R"({"adapter_behavior":"1"})"), agent);

  // The video adapter also expects the integer 1. It takes no extra members, so an endpoint is
  // refused by name, while a null or empty contract passes.
  const std::string video = "m1@nq is not a video.generate route this adapter serves";
  struct VideoCase {
    const char* contract;
    std::string want;
  } videos[] = {
      {R"({"adapter":"nq-video","adapter_behavior":1})", "ok"}, {"null", "ok"}, {"{}", "ok"},
      {R"({"adapter_behavior":"1"})", video},
      {R"({"endpoint":"e1"})", video + ": the contract takes no member endpoint"},
  };
  for (const VideoCase& c : videos) {
    auto checked = check_nq_video_contract(routed("video.generate", c.contract));
    EXPECT_EQ(checked ? std::string("ok") : checked.error(), c.want) << c.contract;
  }

  // The reader makes 1.0 an integer; a float contract value can only come from code.
  runtime::CallInput float_behavior = routed("video.generate", "{}");
  // A float 1.0 equals 1 in value but must still be refused, since the behavior has to be an
  // integer.
  float_behavior.route.contract = JsonValue(core::JsonObject{{"adapter_behavior", JsonValue::float_unchecked(1.0)}});
  EXPECT_EQ(check_nq_video_contract(float_behavior).error(), video);

  const std::string mesh = "m1@nq is not a mesh.generate route this adapter serves";
  const std::string rig = "m1@nq is not a mesh.rig route this adapter serves";
  // An endpoint is required, and its absence has a different message from a null or malformed one.
  // Mesh contracts may not name a check_endpoint; rig contracts may, and it shows as "-" when left
  // out. A contract naming another adapter fails with the bare message, even if its endpoint is
  // fine.
  struct JobCase {
    const char* capability;
    const char* contract;
    std::string want;
  } jobs[] = {
      {"mesh.generate", R"({"adapter":"nq-mesh","endpoint":"tripo.multiview"})", "tripo.multiview|-"},
      {"mesh.generate", R"({"adapter":"nq-mesh"})", mesh + ": the contract names no NQ endpoint"},
      {"mesh.generate", "null", mesh + ": the contract names no NQ endpoint"},
      {"mesh.generate", R"({"endpoint":null})", mesh + ": endpoint is one of NQ's endpoint ids"},
      {"mesh.generate", R"({"endpoint":".x"})", mesh + ": endpoint is one of NQ's endpoint ids"},
      {"mesh.generate", R"({"endpoint":"e","check_endpoint":"c"})", mesh + ": the contract takes no member check_endpoint"},
      {"mesh.rig", R"({"adapter":"nq-rig","endpoint":"r","check_endpoint":"c"})", "r|c"},
      {"mesh.rig", R"({"endpoint":"r"})", "r|-"},
      {"mesh.rig", R"({"endpoint":"r","check_endpoint":7})", rig + ": check_endpoint is one of NQ's endpoint ids"},
      {"mesh.rig", R"({"adapter":"nq-mesh","endpoint":"r"})", rig},
  };
  for (const JobCase& c : jobs) {
    // The expected capability, adapter name and permitted members must change together, so the
    // row's capability picks the whole set.
    const bool is_rig = std::string_view(c.capability) == "mesh.rig";
    auto checked = is_rig ? check_nq_job_contract(routed(c.capability, c.contract), "mesh.rig", "nq-rig", {"endpoint", "check_endpoint"})
                          : check_nq_job_contract(routed(c.capability, c.contract), "mesh.generate", "nq-mesh", {"endpoint"});
    EXPECT_EQ(checked ? checked->endpoint + "|" + checked->check_endpoint.value_or("-") : checked.error(), c.want) << c.contract;
  }
  // An endpoint id of 161 characters is refused with the same message as a malformed one, so
  // length is part of the id's form.
  const std::string long_id(161, 'e');
  auto too_long = check_nq_job_contract(routed("mesh.generate", R"({"endpoint":")" + long_id + "\"}"), "mesh.generate",
                                        "nq-mesh", {"endpoint"});
  EXPECT_EQ(too_long.error(), mesh + ": endpoint is one of NQ's endpoint ids");
}

// The prompt is passed on with its spaces, but a blank one is refused. A duration, resolution or
// aspect ratio of the wrong JSON type is silently dropped, whereas a string in a bad form is an
// error. A null last_frame counts as absent; false does not.
TEST(NqVideo, InputObject) {
  // A resolution such as 1280x720 goes out as resolution; other short alphanumeric text goes out
  // as a tier under providerOptions. So 0x720, 1280X720 and 123456x720 are sent as tiers, not
  // refused. A space, an asterisk or 17 letters fits neither form. Aspect ratio sides may have
  // decimals, as in 2.39:1, but a missing side or 12345 is refused.
  struct Case {
    const char* request;
    std::string want;
  } cases[] = {
      {R"({"prompt":" a fox "})", R"({"model":"m1","prompt":" a fox "})"},
      {R"({"prompt":"p","duration":5})", R"({"model":"m1","prompt":"p","duration":5})"},
      {R"({"prompt":"p","duration":5.0})", R"({"model":"m1","prompt":"p","duration":5})"},
      {R"({"prompt":"p","duration":5.5})", R"({"model":"m1","prompt":"p","duration":5.5})"},
      {R"({"prompt":"p","duration":"5"})", R"({"model":"m1","prompt":"p"})"},
      {R"({"prompt":"p","resolution":"1280x720","aspect_ratio":"16:9"})",
       R"({"model":"m1","prompt":"p","aspectRatio":"16:9","resolution":"1280x720"})"},
      {R"({"prompt":"p","resolution":"720p"})", R"({"model":"m1","prompt":"p","providerOptions":{"nq":{"resolutionTier":"720p"}}})"},
      {R"({"prompt":"p","resolution":"0x720"})", R"({"model":"m1","prompt":"p","providerOptions":{"nq":{"resolutionTier":"0x720"}}})"},
      {R"({"prompt":"p","resolution":"1280X720"})",
       R"({"model":"m1","prompt":"p","providerOptions":{"nq":{"resolutionTier":"1280X720"}}})"},
      {R"({"prompt":"p","resolution":"123456x720"})",
       R"({"model":"m1","prompt":"p","providerOptions":{"nq":{"resolutionTier":"123456x720"}}})"},
      {R"({"prompt":"p","resolution":720,"aspect_ratio":1})", R"({"model":"m1","prompt":"p"})"},
      {R"({"prompt":"p","aspect_ratio":"2.39:1"})", R"({"model":"m1","prompt":"p","aspectRatio":"2.39:1"})"},
      {R"({"prompt":"p","aspect_ratio":"1.5:1.25"})", R"({"model":"m1","prompt":"p","aspectRatio":"1.5:1.25"})"},
      {R"({"prompt":"p","last_frame":null})", R"({"model":"m1","prompt":"p"})"},
      {R"({"prompt":"  "})", "a clip needs its prompt as text"},
      {R"({"prompt":"p","last_frame":false})", "NQ video takes no last frame"},
      {R"({"prompt":"p","resolution":"720 p"})", "resolution is a tier name, such as 720p, or WIDTHxHEIGHT"},
      {R"({"prompt":"p","resolution":"1280*720"})", "resolution is a tier name, such as 720p, or WIDTHxHEIGHT"},
      {R"({"prompt":"p","resolution":"abcdefghijklmnopq"})", "resolution is a tier name, such as 720p, or WIDTHxHEIGHT"},
      {R"({"prompt":"p","aspect_ratio":"16/9"})", "aspect_ratio is W:H, such as 16:9"},
      {R"({"prompt":"p","aspect_ratio":"16:"})", "aspect_ratio is W:H, such as 16:9"},
      {R"({"prompt":"p","aspect_ratio":":9"})", "aspect_ratio is W:H, such as 16:9"},
      {R"({"prompt":"p","aspect_ratio":"12345:1"})", "aspect_ratio is W:H, such as 16:9"},
  };
  for (const Case& c : cases) {
    // The model name is given with outer spaces on purpose: every accepted row expects it trimmed
    // to "m1".
    runtime::CallInput call = testing::call_input("video.generate", c.request, " m1 ", "nq");
    auto input = build_nq_video_input(call);
    // The input is compared as compact text, so member order counts too: aspectRatio comes before
    // resolution whatever order the request used.
    EXPECT_EQ(input ? core::compact_json(*input) : input.error(), c.want) << c.request;
  }
}

TEST(NqVideo, ClipAgainstTheRequest) {
  // Zeroes the facts first and then sets the ones these rows need, so a field left unset has a
  // fixed value.
  auto clip = [](double seconds, std::uint32_t w, std::uint32_t h) {
    VideoFacts facts{};
    facts.duration_seconds = seconds;
    facts.width = w;
    facts.height = h;
    facts.fps = 24;
    return facts;
  };
  // The duration may be off by half a second, limit included: for 5 s asked, 5.5 passes and 5.6
  // fails, and 3 against 2.25 is off by 0.75. A WIDTHxHEIGHT must match exactly, while a tier such
  // as 720p is not compared with the clip's size. Duration is checked first, so the last row,
  // wrong in both, reports the running time.
  struct Case {
    VideoFacts clip;
    const char* request;
    std::string want;
  } cases[] = {
      {clip(5.4, 1280, 720), R"({"duration":5})", "ok"},
      {clip(5.5, 1280, 720), R"({"duration":5})", "ok"},
      {clip(5.6, 1280, 720), R"({"duration":5})", "the clip runs 5.600 s, not 5 s"},
      {clip(3, 1280, 720), R"({"duration":2.25})", "the clip runs 3.000 s, not 2.25 s"},
      {clip(5, 1280, 720), R"({"resolution":"1280x720"})", "ok"},
      {clip(5, 1280, 720), R"({"resolution":"1920x1080"})", "the clip is 1280x720, not 1920x1080"},
      {clip(5, 1280, 720), R"({"resolution":"720p"})", "ok"},
      {clip(9, 1, 1), R"({"duration":5,"resolution":"1920x1080"})", "the clip runs 9.000 s, not 5 s"},
  };
  for (const Case& c : cases) {
    auto checked = check_nq_clip(c.clip, readers_json(c.request));
    EXPECT_EQ(checked ? std::string("ok") : checked.error(), c.want) << c.request;
  }
}

// The readers look for the four bytes "glTF" at the start, with case mattering: "glTf" and "GLTF"
// fail, and "glT" is too short. Those four bytes alone are enough, so acceptance does not prove
// that the rest of the model is well formed.
TEST(NqMeshAndRig, OutputReadersAndRigHandles) {
  EXPECT_EQ(read_nq_mesh_output("glT").error(), "NQ output model is not a GLB file");
  EXPECT_EQ(read_nq_mesh_output("glTf....").error(), "NQ output model is not a GLB file");
  auto mesh = read_nq_mesh_output("glTF");
  ASSERT_TRUE(mesh);
  EXPECT_EQ(core::compact_json(mesh->data), R"({"facts":{"model_kind":"model/gltf-binary"}})");
  EXPECT_EQ(mesh->output("model")->media_type, "model/gltf-binary");
  auto rigged = read_nq_rig_output("glTF\x02");
  ASSERT_TRUE(rigged);
  // Output read without a rig check reports riggable and checked_rig_type as null, meaning not
  // known, rather than false. The override is a plain false.
  EXPECT_EQ(core::compact_json(rigged->data), R"({"facts":{"riggable":null,"checked_rig_type":null,"advisory_override":false}})");
  EXPECT_EQ(read_nq_rig_output("GLTF").error(), "NQ output model is not a GLB file");

  // A rig handle may carry check and advisory_override beside its job_id, where a plain job handle
  // may not. Any other member still voids it, and the id must be a well-formed string even when a
  // check is present.
  struct Case {
    const char* handle;
    std::optional<std::string> id;
  } cases[] = {
      {R"({"job_id":"r1"})", "r1"},
      {R"({"job_id":"r1","check":{"job_id":"c1","riggable":true,"rig_type":"biped"},"advisory_override":false})", "r1"},
      {R"({"job_id":"r1","check":{},"extra":1})", std::nullopt},
      {R"({"job_id":"-r1","check":{}})", std::nullopt},
      {R"({"job_id":null,"check":{}})", std::nullopt},
      {R"({"check":{}})", std::nullopt},
      {R"("r1")", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(read_nq_rig_handle(readers_json(c.handle)), c.id) << c.handle;
  // The message repeats the check's own answers, so a reader sees both the verdict and the rig
  // type behind the doubt.
  EXPECT_EQ(nq_rig_doubt_message(false, "unknown"), "NQ's rig check doubts this model (riggable=false, rig_type=unknown)");
}

}  // namespace
}  // namespace zu::providers
