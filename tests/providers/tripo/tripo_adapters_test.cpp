// The Tripo mesh and rig adapters through the registry, against the fake API on 127.0.0.1 and the TLS
// fake that answers for Tripo's ".test" hosts: uploads as multipart parts one after another, task
// creation and what may never be posted twice, polling on the provider clock with its deadlines, and
// models downloaded to unnamed spools.

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "core/text/base64.hpp"
#include "providers/tripo/register_tripo.hpp"
#include "providers/tripo/tripo_mesh.hpp"
#include "providers/tripo/tripo_rig.hpp"
#include "../fal/fal_test_support.hpp"
#include "failing_transport.hpp"

namespace zu::providers {
namespace {

using namespace std::chrono_literals;
using fal_test::CallFiles;
using fal_test::failed_of;
using fal_test::Kind;
using fal_test::kind_of;
using fal_test::marker;
using fal_test::with_files;
using testing::FakeHttp;
using testing::MediaHarness;
using testing::spec;

const std::string kTripoKey = "tripo-key-777";
const std::string kGlb = "glTF binary gltf";
const std::string kFbx = "Kaydara FBX Binary  and the rest";

void register_test_tripo(ProviderRegistry& registry, const ProviderSetup& setup) {
  register_tripo_with(registry, setup, TripoHosts{"api.tripo.test", "data.tripo-cdn.test"});
}
constexpr ProviderRegistration kTripo[] = {register_test_tripo};

// {"code":0,"data":<data>} as the fake's answer.
std::string envelope(std::string_view data) {
  return core::compact_json(core::JsonValue(R"({"code":0,"data":)" + std::string(data) + "}"));
}
std::string ok_route(std::string_view data) { return R"({"body":)" + envelope(data) + "}"; }
std::string task_answer(std::string_view id, std::string_view status, std::string_view extra = "") {
  return ok_route(R"({"task_id":")" + std::string(id) + R"(","status":")" + std::string(status) + "\"" + std::string(extra) + "}");
}

struct TripoFixture {
  TripoFixture() : h({{4, kTripoKey}}) {
    front = files.add(1, "image/png", "FRONT-PNG");
    right = files.add(2, "image/jpeg", "RIGHT-JPG");
    model = files.add(3, "model/gltf-binary", kGlb);
  }
  runtime::JobAdapter& adapter(std::string_view capability) { return *h.registry(kTripo).get(capability, "tripo")->job_adapter(); }
  runtime::CallInput mesh_call(std::string request) {
    runtime::CallInput c = with_files(testing::call_input("mesh.generate", request, "v2.5-multiview", "tripo"), {front, right, model});
    c.route.contract = core::parse_json(R"({"adapter":"tripo-multiview","adapter_behavior":1})").value();
    return c;
  }
  runtime::CallInput rig_call(std::string tail = "") {
    runtime::CallInput c = with_files(
        testing::call_input("mesh.rig", R"({"model":)" + marker(model) + tail + "}", "v1.0-rig", "tripo"), {front, right, model});
    c.route.contract = core::parse_json(R"({"adapter":"tripo-rig"})").value();
    return c;
  }
  void route(std::string_view path, const std::string& json) { ASSERT_TRUE(h.api().route(path, spec(json))); }
  void serve_model(std::string_view path, const std::string& bytes) {
    core::JsonObject r;
    r.insert_or_assign("body_b64", core::encode_base64(bytes));
    ASSERT_TRUE(h.media().route(path, r));
  }
  std::vector<core::JsonValue> requests_to(std::string_view path) {
    std::vector<core::JsonValue> out;
    for (const core::JsonValue& r : h.api().seen("request"))
      if (r.find("path")->as_text() == path) out.push_back(r);
    return out;
  }

  MediaHarness h;
  CallFiles files;
  testing::TestFile front, right, model;
};

TEST(TripoRegistration, TwoJobEntriesThatNeedTheKey) {
  MediaHarness h({});
  const ProviderRegistry& registry = h.registry(kTripo);
  ASSERT_EQ(registry.entries().size(), 2u);
  EXPECT_EQ(registry.entries().begin()->first.capability, "mesh.generate");
  EXPECT_EQ(std::next(registry.entries().begin())->first.capability, "mesh.rig");
  runtime::CallInput call = testing::call_input("mesh.rig", R"({"model":{"file":"x"}})", "m", "tripo");
  EXPECT_EQ(testing::run_operation(registry.get("mesh.rig", "tripo")->job_adapter()->submit(call)).error().message(),
            "TRIPO_API_KEY is not set");
  EXPECT_TRUE(h.api().seen("request").empty());
}

TEST(TripoMesh, UploadsInViewOrderThenCreatesOneTask) {
  TripoFixture f;
  f.route("/v3/files", R"({"sequence":[)" + ok_route(R"({"file_token":"tok-front"})") + "," + ok_route(R"({"file_token":"tok-right"})") + "]}");
  f.route("/v3/generation/multiview-to-model", ok_route(R"({"task_id":"task-9"})"));
  auto handle = testing::run_operation(f.adapter("mesh.generate").submit(
      f.mesh_call(R"({"views":{"right":)" + marker(f.right) + R"(,"front":)" + marker(f.front) + R"(},"face_limit":25000.0})")));
  ASSERT_TRUE(handle.has_value()) << handle.error().message();
  EXPECT_EQ(core::compact_json(*handle), R"({"task_id":"task-9"})");

  auto uploads = f.requests_to("/v3/files");
  ASSERT_EQ(uploads.size(), 2u);
  const std::pair<std::string, std::string> expected[] = {{"front.png", "image/png"}, {"right.jpg", "image/jpeg"}};
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(FakeHttp::header(uploads[i], "authorization"), "Bearer " + kTripoKey);
    auto parts = FakeHttp::parts(uploads[i]);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].find("name")->as_text(), "file");
    EXPECT_EQ(parts[0].find("filename")->as_text(), expected[i].first);
    EXPECT_EQ(parts[0].find("content_type")->as_text(), expected[i].second);
    EXPECT_EQ(core::decode_base64(parts[0].find("body_b64")->as_text()).value(), i == 0 ? "FRONT-PNG" : "RIGHT-JPG");
  }
  auto created = f.requests_to("/v3/generation/multiview-to-model");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(FakeHttp::body(created[0]),
            R"({"model":"v2.5-multiview","quad":false,"texture":true,"pbr":false,"face_limit":25000,"inputs":[{"front":"tok-front"},{"right":"tok-right"}]})");
  EXPECT_EQ(FakeHttp::header(created[0], "authorization"), "Bearer " + kTripoKey);
}

TEST(TripoMesh, RefusalsSendNothing) {
  TripoFixture f;
  auto webp = f.files.add(4, "image/webp", "RIFF");
  struct Case {
    std::string request;
    std::string message;
  } cases[] = {
      {R"({"views":{"front":)" + marker(webp) + R"(,"right":)" + marker(f.right) + "}}", "the front view is image/webp; Tripo takes PNG or JPEG"},
      {R"({"views":{"front":)" + marker(f.front) + R"(,"top":)" + marker(f.right) + "}}",
       "a multiview task takes front and any of back, left, right; not top"},
      {R"({"views":{"front":)" + marker(f.front) + R"(,"back":{"file":"nowhere"}}})", "the back view has no bytes to send"},
      {R"({"views":{"front":)" + marker(f.front) + R"(,"back":)" + marker(f.right) + R"(},"face_limit":47})", "face_limit is 48 to 25000"},
      {R"({"views":{"front":)" + marker(f.front) + R"(,"back":)" + marker(f.right) + R"(},"face_limit":100.5})", "face_limit is a whole number"},
      {R"({"views":{"front":)" + marker(f.front) + R"(,"back":)" + marker(f.right) + R"(},"quad":"yes"})", "quad is true or false"},
  };
  for (const Case& c : cases) {
    runtime::CallInput call = with_files(f.mesh_call(c.request), {webp});
    auto r = testing::run_operation(f.adapter("mesh.generate").submit(call));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(kind_of(r.error()), Kind::Refused);
  }
  runtime::CallInput foreign = f.mesh_call(R"({"views":{}})");
  foreign.route.contract = core::parse_json(R"({"adapter":"nq-mesh"})").value();
  EXPECT_EQ(testing::run_operation(f.adapter("mesh.generate").submit(foreign)).error().message(),
            "v2.5-multiview@tripo is not a mesh.generate route this adapter serves");
  EXPECT_TRUE(f.h.api().seen("request").empty());
}

TEST(TripoMesh, UploadAndCreationOutcomes) {
  TripoFixture f;
  const std::string views = R"({"views":{"front":)" + marker(f.front) + R"(,"left":)" + marker(f.right) + "}}";
  struct Case {
    std::string upload;
    std::string create;  // empty: the upload ends submit
    Kind kind;
    std::string message;
  } cases[] = {
      {R"({"status":413,"body":"{\"code\":2010}"})", "", Kind::Refused, "Tripo refused the upload with HTTP 413 (code 2010)"},
      {R"({"status":429,"headers":[["Retry-After","30"]]})", "", Kind::NotSent, "Tripo HTTP 429; body withheld; retry-after 30 s"},
      {ok_route(R"({"file_token":"bad token!"})"), "", Kind::NotSent, "Tripo's upload answer has no usable file handle"},
      {R"({"close":true})", "", Kind::NotSent, "the Tripo upload failed: the connection to http://127.0.0.1 broke"},
      {ok_route(R"({"file_token":"t"})"), R"({"status":400,"body":"{\"code\":2010}"})", Kind::Failed,
       "Tripo refused the task with HTTP 400 (code 2010)"},
      {ok_route(R"({"file_token":"t"})"), R"({"status":422,"body":"not json"})", Kind::Failed, "Tripo refused the task with HTTP 422"},
      {ok_route(R"({"file_token":"t"})"), R"({"status":429,"headers":[["Retry-After","30"]]})", Kind::NotSent,
       "Tripo took no task (HTTP 429); retry-after 30 s"},
      {ok_route(R"({"file_token":"t"})"), R"({"status":500})", Kind::Uncertain,
       "Tripo may have taken the task; it is not posted again (Tripo HTTP 500; body withheld)"},
      {ok_route(R"({"file_token":"t"})"), ok_route(R"({"task_id":"abc.def"})"), Kind::Uncertain,
       "Tripo may have taken the task; it is not posted again (Tripo's answer names task abc.def, which is not a task id ZU collects)"},
      {ok_route(R"({"file_token":"t"})"), ok_route(R"({"task_id":")" + std::string(129, 'a') + R"("})"), Kind::Uncertain,
       "Tripo may have taken the task; it is not posted again (Tripo's answer has a malformed task id)"},
      {ok_route(R"({"file_token":"t"})"), ok_route(R"({"task_id":""})"), Kind::Uncertain,
       "Tripo may have taken the task; it is not posted again (Tripo's answer has no task id)"},
      {ok_route(R"({"file_token":"t"})"), ok_route("{}"), Kind::Uncertain,
       "Tripo may have taken the task; it is not posted again (Tripo's answer has no task id)"},
      {ok_route(R"({"file_token":"t"})"), R"({"close":true})", Kind::Uncertain,
       "Tripo may have taken the task; it is not posted again (the connection to http://127.0.0.1 broke)"},
  };
  std::size_t creations = 0;
  for (const Case& c : cases) {
    f.route("/v3/files", c.upload);
    if (!c.create.empty()) f.route("/v3/generation/multiview-to-model", c.create);
    auto r = testing::run_operation(f.adapter("mesh.generate").submit(f.mesh_call(views)));
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(kind_of(r.error()), c.kind) << c.message;
    if (c.kind == Kind::Failed) {
      EXPECT_FALSE(failed_of(r.error()).retryable);
      EXPECT_EQ(failed_of(r.error()).cost, std::nullopt);
    }
    // One creation at most per submission: nothing is ever posted a second time.
    if (!c.create.empty()) ++creations;
    EXPECT_EQ(f.requests_to("/v3/generation/multiview-to-model").size(), creations) << c.message;
  }
}

TEST(TripoMesh, CollectPollsThenDownloadsThePreferredModel) {
  TripoFixture f;
  f.route("/v3/tasks/task-9",
          R"({"sequence":[)" + task_answer("task-9", "queued") + "," + task_answer("task-9", "running") + "," +
              task_answer("task-9", "success",
                          R"(,"credits_consumed":30,"output":{"model":"https://cdn.api.tripo.test/m.glb","pbr_model":"https://data.tripo-cdn.test/m.fbx?sig=signed-77"})") +
              "]}");
  f.serve_model("/m.glb", kGlb);
  f.serve_model("/m.fbx", kFbx);
  auto answer = testing::run_operation(f.adapter("mesh.generate").collect(f.mesh_call("{}"), core::parse_json(R"({"task_id":"task-9"})").value()));
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(f.h.clock().asked_delays(), std::vector<std::chrono::nanoseconds>(2, 5s));
  EXPECT_EQ(answer->cost, core::Usd{300'000});
  EXPECT_EQ(core::compact_json(answer->data), R"({"facts":{"model_kind":"model/fbx"}})");
  const runtime::ProviderOutput* model = answer->output("model");
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->media_type, "model/fbx");
  EXPECT_EQ(model->in_memory(), nullptr);
  EXPECT_EQ(model->view()->bytes(), kFbx);
  EXPECT_EQ(f.h.spool_names(), 0u);
  for (const core::JsonValue& poll : f.requests_to("/v3/tasks/task-9")) EXPECT_EQ(FakeHttp::header(poll, "authorization"), "Bearer " + kTripoKey);
  std::vector<std::string> downloads;
  while (auto d = f.h.media().next("request", 1s)) {
    downloads.push_back(*FakeHttp::header(*d, "host") + d->find("target")->as_text());
    EXPECT_EQ(FakeHttp::header(*d, "authorization"), std::nullopt);
    EXPECT_EQ(FakeHttp::header(*d, "user-agent"), std::nullopt);
  }
  EXPECT_EQ(downloads, (std::vector<std::string>{"cdn.api.tripo.test/m.glb", "data.tripo-cdn.test/m.fbx?sig=signed-77"}));

  f.route("/v3/tasks/task-9", task_answer("task-9", "success", R"(,"output":{"mesh":{"model":"https://cdn.api.tripo.test/m.glb"}})"));
  auto glb = testing::run_operation(f.adapter("mesh.generate").collect(f.mesh_call("{}"), core::parse_json(R"({"task_id":"task-9"})").value()));
  ASSERT_TRUE(glb.has_value()) << glb.error().message();
  EXPECT_EQ(glb->output("model")->media_type, "model/gltf-binary");
  EXPECT_EQ(glb->cost, std::nullopt);
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd"); it != std::filesystem::directory_iterator(); ++it) ++n;
  return n;
}

TEST(TripoMesh, ACollectDroppedBetweenItsDownloadsLeavesNoSpoolNorDescriptor) {
  TripoFixture f;
  f.route("/v3/tasks/task-9",
          task_answer("task-9", "success",
                      R"(,"output":{"model":"https://cdn.api.tripo.test/m.glb","pbr_model":"https://data.tripo-cdn.test/m.fbx"})"));
  f.serve_model("/m.glb", kGlb);
  core::JsonObject held;
  held.insert_or_assign("body_b64", core::encode_base64(kFbx));
  held.insert_or_assign("hold", "fbx");
  ASSERT_TRUE(f.h.media().route("/m.fbx", held));
  runtime::JobAdapter& adapter = f.adapter("mesh.generate");
  const runtime::CallInput call = f.mesh_call("{}");
  const core::JsonValue handle = core::parse_json(R"({"task_id":"task-9"})").value();
  const std::size_t before = open_descriptors();

  boost::asio::io_context io;
  boost::asio::cancellation_signal stop;
  bool ended = false;
  boost::asio::co_spawn(io, adapter.collect(call, handle),
                        boost::asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr, runtime::CollectResult) { ended = true; }));
  std::thread runner([&] { io.run(); });
  // The GLB is spooled by the time the FBX's answer is held.
  const bool was_held = f.h.media().next("held").has_value();
  boost::asio::post(io, [&] { stop.emit(boost::asio::cancellation_type::terminal); });
  runner.join();
  ASSERT_TRUE(f.h.media().release("fbx"));
  ASSERT_TRUE(was_held);
  EXPECT_TRUE(ended);
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_EQ(f.h.spool_names(), 0u);
}

TEST(TripoMesh, CollectOutcomes) {
  TripoFixture f;
  const std::string one_model = R"(,"output":{"model":"https://cdn.api.tripo.test/m.glb"})";
  const std::string paid_model =
      R"(,"credits_consumed":2,"output":{"model":"https://cdn.api.tripo.test/m.glb"})";
  struct Case {
    std::string poll;
    std::string download;  // the model's route, when one is fetched
    Kind kind;
    std::string message;
    std::optional<core::Usd> cost = std::nullopt;
  } cases[] = {
      {task_answer("task-9", "cancelled"), "", Kind::Failed, "Tripo ended task task-9 as cancelled", core::Usd{0}},
      {task_answer("task-9", "failed", R"(,"credits_consumed":"12.5")"), "", Kind::Failed, "Tripo ended task task-9 as failed", core::Usd{125'000}},
      {task_answer("task-9", "expired", R"(,"credits_consumed":3)"), "", Kind::Failed, "Tripo ended task task-9 as expired"},
      {task_answer("task-9", "banned"), "", Kind::Failed, "Tripo ended task task-9 as banned"},
      {task_answer("task-9", "succeeded"), "", Kind::NotSent, "Tripo answered for another task, or with an unknown status"},
      {task_answer("task-8", "running"), "", Kind::NotSent, "Tripo answered for another task, or with an unknown status"},
      {R"({"status":401})", "", Kind::NotSent, "Tripo task task-9 could not be read: HTTP 401"},
      {R"({"status":301})", "", Kind::NotSent, "Tripo task task-9 could not be read: HTTP 301"},
      {task_answer("task-9", "success", R"(,"credits_consumed":2,"output":{"model":"https://elsewhere.test/m.glb"})"), "", Kind::Failed,
       "a Tripo model address is outside Tripo's own hosts", core::Usd{20'000}},
      {task_answer("task-9", "success", R"(,"credits_consumed":2,"output":{"image":"https://cdn.api.tripo.test/p.png"})"), "", Kind::Failed,
       "a finished Tripo task has no model to download", core::Usd{20'000}},
      {task_answer("task-9", "success", one_model), R"({"status":404})", Kind::NotSent, "Tripo download HTTP 404"},
      {task_answer("task-9", "success", one_model), R"({"status":206,"body":"glTF"})", Kind::NotSent, "Tripo download HTTP 206"},
      // A model that no later download can make usable ends the task, charged as Tripo charged it.
      {task_answer("task-9", "success", paid_model), R"({"body":"Kaydara FBX Binar"})", Kind::Failed,
       "Tripo returned a model that is neither GLB nor binary FBX", core::Usd{20'000}},
      {task_answer("task-9", "success", one_model), R"({"body":"PK\u0003\u0004 a zip"})", Kind::Failed,
       "Tripo returned a model that is neither GLB nor binary FBX"},
      {task_answer("task-9", "success", paid_model), R"({"framing":"wrong_length","length":150000001,"body":"glTF"})", Kind::Failed,
       "a Tripo model is larger than 150 MB", core::Usd{20'000}},
      {task_answer("task-9", "success", one_model), R"({"close":true})", Kind::NotSent, "Tripo download failed; URL withheld"},
  };
  for (const Case& c : cases) {
    f.route("/v3/tasks/task-9", c.poll);
    if (!c.download.empty()) {
      ASSERT_TRUE(f.h.media().route("/m.glb", spec(c.download)));
    }
    auto r = testing::run_operation(f.adapter("mesh.generate").collect(f.mesh_call("{}"), core::parse_json(R"({"task_id":"task-9"})").value()));
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(kind_of(r.error()), c.kind) << c.message;
    if (c.kind == Kind::Failed) {
      EXPECT_FALSE(failed_of(r.error()).retryable);
      EXPECT_EQ(failed_of(r.error()).cost, c.cost) << c.message;
    }
  }
  EXPECT_EQ(f.h.spool_names(), 0u);
}

TEST(TripoMesh, ADownloadAtTheCapPasses) {
  TripoFixture f;
  f.route("/v3/tasks/task-9", task_answer("task-9", "success", R"(,"output":{"model":"https://cdn.api.tripo.test/big.glb"})"));
  core::JsonObject big;
  big.insert_or_assign("body", "glTF");
  big.insert_or_assign("pad_bytes", 150'000'000 - 4);
  ASSERT_TRUE(f.h.media().route("/big.glb", big));
  auto r = testing::run_operation(f.adapter("mesh.generate").collect(f.mesh_call("{}"), core::parse_json(R"({"task_id":"task-9"})").value()));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->output("model")->size(), 150'000'000u);
}

TEST(TripoMesh, PollsWhileUnderTheDeadline) {
  TripoFixture f;
  auto handle = core::parse_json(R"({"task_id":"task-9"})").value();
  f.route("/v3/tasks/task-9", task_answer("task-9", "running"));
  auto running = testing::run_operation(f.adapter("mesh.generate").collect(f.mesh_call("{}"), handle));
  EXPECT_EQ(running.error().message(), "Tripo task task-9 is still running; collect it later");
  EXPECT_EQ(f.h.clock().asked_delays().size(), 240u);
  EXPECT_EQ(f.h.clock().now(), 1200s);
  EXPECT_EQ(f.requests_to("/v3/tasks/task-9").size(), 241u);

  // A rig task gets 600 seconds; a task never read says so.
  f.route("/v3/tasks/task-9", R"({"status":503})");
  auto unread = testing::run_operation(f.adapter("mesh.rig").collect(f.rig_call(), handle));
  EXPECT_EQ(unread.error().message(), "Tripo task task-9 could not be read; collect it later");
  EXPECT_EQ(kind_of(unread.error()), Kind::NotSent);
  EXPECT_EQ(f.h.clock().asked_delays().size(), 240u + 120u);
  EXPECT_EQ(f.requests_to("/v3/tasks/task-9").size(), 241u + 121u);
}

TEST(TripoCollect, AnEditedHandleSendsNothing) {
  TripoFixture f;
  for (std::string_view edited : {R"({"task_id":"../tasks/x"})", R"({"task_id":7})", R"({"job":"t"})", R"("task-9")"}) {
    for (std::string_view capability : {"mesh.generate", "mesh.rig"}) {
      auto r = testing::run_operation(f.adapter(capability).collect(f.rig_call(), core::parse_json(edited).value()));
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), "the Tripo handle has no usable task id");
      EXPECT_EQ(kind_of(r.error()), Kind::NotSent);
    }
  }
  EXPECT_TRUE(f.h.api().seen("request").empty());
}

// The rig adapter's submit with the check answering `output`.
struct RigRun {
  runtime::SubmitResult result;
  std::vector<core::JsonValue> creations;
};
RigRun rig_submit(TripoFixture& f, std::string_view check_output, const std::string& tail = "") {
  f.route("/v3/files", ok_route(R"({"file_token":"tok-1"})"));
  f.route("/v3/animations/rig-check", ok_route(R"({"task_id":"chk-1"})"));
  f.route("/v3/tasks/chk-1", task_answer("chk-1", "success", R"(,"output":)" + std::string(check_output)));
  f.route("/v3/animations/rig", ok_route(R"({"task_id":"rig-1"})"));
  const std::size_t before = f.requests_to("/v3/animations/rig").size();
  RigRun run{testing::run_operation(f.adapter("mesh.rig").submit(f.rig_call(tail))), {}};
  auto all = f.requests_to("/v3/animations/rig");
  run.creations.assign(all.begin() + static_cast<long>(before), all.end());
  return run;
}

TEST(TripoRig, ChecksTheModelThenCreatesTheRig) {
  TripoFixture f;
  RigRun run = rig_submit(f, R"({"riggable":true,"rig_type":"biped"})", R"(,"rig_type":"")");
  ASSERT_TRUE(run.result.has_value()) << run.result.error().message();
  EXPECT_EQ(core::compact_json(*run.result),
            R"({"task_id":"rig-1","check":{"task_id":"chk-1","riggable":true,"rig_type":"biped"},"advisory_override":false})");
  auto upload = f.requests_to("/v3/files");
  ASSERT_EQ(upload.size(), 1u);
  auto parts = FakeHttp::parts(upload[0]);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].find("filename")->as_text(), "unrigged.glb");
  EXPECT_EQ(parts[0].find("content_type")->as_text(), "model/gltf-binary");
  EXPECT_EQ(core::decode_base64(parts[0].find("body_b64")->as_text()).value(), kGlb);
  auto check = f.requests_to("/v3/animations/rig-check");
  ASSERT_EQ(check.size(), 1u);
  EXPECT_EQ(FakeHttp::body(check[0]), R"({"input":"tok-1"})");
  ASSERT_EQ(run.creations.size(), 1u);
  EXPECT_EQ(FakeHttp::body(run.creations[0]), R"({"input":"tok-1","model":"v1.0-rig","rig_type":"biped","spec":"mixamo","out_format":"glb"})");
}

TEST(TripoRig, TheVerdictOfTheCheck) {
  TripoFixture f;
  struct Case {
    std::string output;
    std::string tail;
    std::string expected;  // the handle, or the error
  } cases[] = {
      {R"({"riggable":true,"rig_type":"quadruped"})", "", R"(Tripo's check doubts this model (riggable=true, rig_type="quadruped"))"},
      {R"({"riggable":true,"rig_type":"quadruped"})", R"(,"allow_negative_check":true)",
       R"({"task_id":"rig-1","check":{"task_id":"chk-1","riggable":true,"rig_type":"quadruped"},"advisory_override":true})"},
      {R"({"riggable":true,"rig_type":"quadruped"})", R"(,"allow_negative_check":"true")", "bool"},
      {R"({"riggable":false})", "", "Tripo's check doubts this model (riggable=false, rig_type=null)"},
      {R"({"riggable":true,"rig_type":"bad value!"})", "", "Tripo's check doubts this model (riggable=true, rig_type=(withheld))"},
      {R"({"riggable":true,"rig_type":"bad value!"})", R"(,"allow_negative_check":true)",
       R"({"task_id":"rig-1","check":{"task_id":"chk-1","riggable":true,"rig_type":null},"advisory_override":true})"},
      {R"({"riggable":"yes"})", "", "Tripo's riggability check answered without a verdict"},
      {R"({"riggable":true,"rig_type":"quadruped"})", R"(,"rig_type":"quadruped","skeleton":"tripo")",
       R"({"task_id":"rig-1","check":{"task_id":"chk-1","riggable":true,"rig_type":"quadruped"},"advisory_override":false})"},
  };
  for (const Case& c : cases) {
    RigRun run = rig_submit(f, c.output, c.tail);
    std::string got = run.result ? core::compact_json(*run.result) : run.result.error().message();
    if (c.expected == "bool") {
      EXPECT_EQ(got, "allow_negative_check is true or false");
      continue;
    }
    EXPECT_EQ(got, c.expected) << c.output << c.tail;
    EXPECT_EQ(run.creations.size(), run.result ? 1u : 0u) << c.output << c.tail;
  }
  RigRun custom = rig_submit(f, R"({"riggable":true,"rig_type":"quadruped"})", R"(,"rig_type":"quadruped","skeleton":"tripo")");
  ASSERT_EQ(custom.creations.size(), 1u);
  EXPECT_EQ(FakeHttp::body(custom.creations[0]),
            R"({"input":"tok-1","model":"v1.0-rig","rig_type":"quadruped","spec":"tripo","out_format":"glb"})");
}

// A failure of the transport at each of the three posts: the free upload and riggability check count
// a request that may have left as not sent, the task counts it as maybe taken; only an invalid request
// that never left is refused, and the key never shows.
TEST(TripoTransport, EachFailureOfTheUploadTheTaskAndTheRiggabilityCheck) {
  using providers::TransportError;
  using providers::TransportErrorKind;
  const TransportError offline{TransportErrorKind::Invalid, "the network is off (VELTO_ZU_NETWORK=off)", false};
  const TransportError refused{TransportErrorKind::Connect, "could not connect to http://127.0.0.1 with " + kTripoKey, false};
  const TransportError late{TransportErrorKind::Timeout, "the request to http://127.0.0.1 timed out after 180 s", true};
  const TransportError torn{TransportErrorKind::Invalid, "the request to http://127.0.0.1 could not be sent whole", true};
  struct Case {
    std::string path;
    TransportError error;
    Kind kind;
    std::string message;
  } cases[] = {
      {"/v3/files", offline, Kind::Refused, "the Tripo upload was not sent: the network is off (VELTO_ZU_NETWORK=off)"},
      {"/v3/files", refused, Kind::NotSent, "the Tripo upload failed: could not connect to http://127.0.0.1 with [redacted]"},
      {"/v3/files", late, Kind::NotSent, "the Tripo upload failed: the request to http://127.0.0.1 timed out after 180 s"},
      {"/v3/files", torn, Kind::NotSent, "the Tripo upload failed: the request to http://127.0.0.1 could not be sent whole"},
      {"/v3/generation/multiview-to-model", offline, Kind::Refused,
       "the Tripo task was not sent: the network is off (VELTO_ZU_NETWORK=off)"},
      {"/v3/generation/multiview-to-model", refused, Kind::NotSent,
       "the Tripo task was not sent: could not connect to http://127.0.0.1 with [redacted]"},
      {"/v3/generation/multiview-to-model", late, Kind::Uncertain,
       "Tripo may have taken the task; it is not posted again (the request to http://127.0.0.1 timed out after 180 s)"},
      {"/v3/generation/multiview-to-model", torn, Kind::Uncertain,
       "Tripo may have taken the task; it is not posted again (the request to http://127.0.0.1 could not be sent whole)"},
      {"/v3/animations/rig-check", offline, Kind::Refused,
       "the Tripo riggability check was not sent: the network is off (VELTO_ZU_NETWORK=off)"},
      {"/v3/animations/rig-check", refused, Kind::NotSent,
       "the Tripo riggability check failed: could not connect to http://127.0.0.1 with [redacted]"},
      {"/v3/animations/rig-check", late, Kind::NotSent,
       "the Tripo riggability check failed: the request to http://127.0.0.1 timed out after 180 s"},
      {"/v3/animations/rig-check", torn, Kind::NotSent,
       "the Tripo riggability check failed: the request to http://127.0.0.1 could not be sent whole"},
  };
  TripoFixture f;
  auto failing = std::make_shared<testing::FailingTransport>(f.h.setup().transport);
  f.h.setup().transport = failing;
  f.route("/v3/files", ok_route(R"({"file_token":"tok-1"})"));
  for (const Case& c : cases) {
    failing->fail(c.path, c.error);
    const bool rig = c.path == "/v3/animations/rig-check";
    auto r = testing::run_operation(
        rig ? f.adapter("mesh.rig").submit(f.rig_call())
            : f.adapter("mesh.generate").submit(f.mesh_call(R"({"views":{"front":)" + marker(f.front) + R"(,"left":)" +
                                                              marker(f.right) + "}}")));
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(kind_of(r.error()), c.kind) << c.message;
    // Each step is posted once: nothing is retried inside submit.
    EXPECT_EQ(failing->failed(), 1) << c.message;
  }
}

TEST(TripoRig, CheckOutcomesThatEndSubmit) {
  TripoFixture f;
  f.route("/v3/files", ok_route(R"({"file_token":"tok-1"})"));
  struct Case {
    std::string check;
    std::string poll;
    Kind kind;
    std::string message;
  } cases[] = {
      {R"({"status":415})", "", Kind::Refused, "Tripo refused the riggability check with HTTP 415"},
      {R"({"status":503})", "", Kind::NotSent, "Tripo HTTP 503; body withheld"},
      {ok_route("{}"), "", Kind::NotSent, "Tripo's answer to the riggability check has no task id"},
      {R"({"close":true})", "", Kind::NotSent, "the Tripo riggability check failed: the connection to http://127.0.0.1 broke"},
      {ok_route(R"({"task_id":"chk-1"})"), task_answer("chk-1", "banned"), Kind::Refused, "Tripo's riggability check ended as banned"},
      {ok_route(R"({"task_id":"chk-1"})"), R"({"status":403})", Kind::NotSent, "Tripo task chk-1 could not be read: HTTP 403"},
  };
  for (const Case& c : cases) {
    f.route("/v3/animations/rig-check", c.check);
    if (!c.poll.empty()) f.route("/v3/tasks/chk-1", c.poll);
    auto r = testing::run_operation(f.adapter("mesh.rig").submit(f.rig_call()));
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(kind_of(r.error()), c.kind) << c.message;
  }
  EXPECT_TRUE(f.requests_to("/v3/animations/rig").empty());

  auto fbx = f.files.add(5, "model/fbx", kFbx);
  runtime::CallInput call = with_files(f.rig_call(), {fbx});
  call.request = core::parse_json(R"({"model":)" + marker(fbx) + "}").value();
  const std::size_t before = f.h.api().seen("request").size();
  EXPECT_EQ(testing::run_operation(f.adapter("mesh.rig").submit(call)).error().message(), "Tripo rigs a GLB, not model/fbx");
  call.request = core::parse_json(R"({"model":{"file":"nowhere"}})").value();
  EXPECT_EQ(testing::run_operation(f.adapter("mesh.rig").submit(call)).error().message(), "a rig call needs its model");
  EXPECT_EQ(f.h.api().seen("request").size(), before);
}

TEST(TripoRig, CollectAnswersWithTheOneRiggedGlb) {
  TripoFixture f;
  auto handle = core::parse_json(
      R"({"task_id":"rig-1","check":{"task_id":"chk-1","riggable":true,"rig_type":"biped"},"advisory_override":true})").value();
  f.serve_model("/r.glb", kGlb);
  f.serve_model("/r2.glb", kGlb + "2");
  f.serve_model("/r.fbx", kFbx);
  f.route("/v3/tasks/rig-1",
          task_answer("rig-1", "success", R"(,"credits_consumed":25,"output":{"rigged_model":"https://cdn.api.tripo.test/r.glb","model_fbx":"https://cdn.api.tripo.test/r.fbx"})"));
  auto answer = testing::run_operation(f.adapter("mesh.rig").collect(f.rig_call(), handle));
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(answer->cost, core::Usd{250'000});
  EXPECT_EQ(core::compact_json(answer->data), R"({"facts":{"riggable":true,"checked_rig_type":"biped","advisory_override":true}})");
  EXPECT_EQ(answer->output("model")->media_type, "model/gltf-binary");
  EXPECT_EQ(answer->output("model")->view()->bytes(), kGlb);

  auto bare = testing::run_operation(f.adapter("mesh.rig").collect(f.rig_call(), core::parse_json(R"({"task_id":"rig-1"})").value()));
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(core::compact_json(bare->data), R"({"facts":{"riggable":null,"checked_rig_type":null,"advisory_override":false}})");

  f.route("/v3/tasks/rig-1",
          task_answer("rig-1", "success", R"(,"credits_consumed":25,"output":{"model":"https://cdn.api.tripo.test/r.glb","model_2":"https://cdn.api.tripo.test/r2.glb"})"));
  auto two = testing::run_operation(f.adapter("mesh.rig").collect(f.rig_call(), handle));
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().message(), "the Tripo rig task made no single GLB");
  EXPECT_EQ(failed_of(two.error()).cost, core::Usd{250'000});
}

}  // namespace
}  // namespace zu::providers
