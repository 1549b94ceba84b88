// Any params to each method a node may send the engine, through a real HostSession on a real store:
// every request is answered (a result or a refusal) and nothing crashes. The first byte picks the
// method; the rest is the params, as JSON when it parses and as a text otherwise. Paid calls answer
// with a failure at once, so agents end on their first turn.

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/builtins/catalog.hpp"
#include "core/json/json.hpp"
#include "runtime/async/runtime.hpp"
#include "runtime/calls/call_clock.hpp"
#include "runtime/calls/call_services.hpp"
#include "runtime/executor/capability_caller.hpp"
#include "runtime/executor/host_session.hpp"
#include "runtime/executor/instance_context.hpp"
#include "runtime/step_attempt/line_sink.hpp"
#include "runtime/step_attempt/run_file_table.hpp"
#include "runtime/store/cache_lock.hpp"
#include "runtime/store/work_lock.hpp"

namespace {

namespace rt = zu::runtime;
namespace fs = std::filesystem;

// One Rig is built on the first input and kept for the life of the process, holding a temporary
// folder, the store, the runtime, the services and an instance context. Every later input opens a
// new session over those shared parts, so what a handler leaves on disk can be seen by later
// inputs. A progress message is delivered as a notification; the other methods run as a coroutine
// on the runtime's executor while the fuzzer's thread waits for the answer.
class RefusingCaller final : public rt::CapabilityCaller {
 public:
  boost::asio::awaitable<rt::CallOutcome> call(zu::core::JsonValue, std::shared_ptr<const rt::CallServices>,
                                               std::shared_ptr<const rt::StepCallContext>,
                                               std::shared_ptr<rt::StepCallTally>, std::shared_ptr<rt::RunFileTable>,
                                               std::string) override {
    co_return std::unexpected(rt::CallFailure::coded(rt::rpc_error_new(rt::ErrorCode::over_bound, "no calls here")));
  }
};

class QuietLines final : public rt::LineSink {
 public:
  void write_line(std::string_view) override {}
};

struct Rig {
  fs::path root;
  // Members are destroyed in reverse order, so both lock tables, which the store is constructed
  // with, must stay declared above it.
  rt::CacheLockTable locks{{std::chrono::seconds(30), std::chrono::milliseconds(20)}, [](std::string_view) {}};
  rt::WorkLockTable work;
  std::shared_ptr<rt::Store> store;
  std::unique_ptr<rt::Runtime> runtime;
  std::shared_ptr<rt::CallServices> services;
  std::shared_ptr<const rt::InstanceContext> context;

  Rig() {
    std::string pattern = (fs::temp_directory_path() / "zu-node-fuzz-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and root can be
    // set only after it succeeds.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root = pattern;
    fs::create_directories(root / "work");
    store = std::make_shared<rt::Store>(root / "cache", locks, work);
    runtime = std::move(rt::Runtime::start("zu-fuzz", 1).value());
    auto engine = std::make_shared<rt::CallEngine>();
    engine->store = store;
    services = rt::new_call_services(engine, nullptr, nullptr, "0123456789abcdef", rt::StopSignal(),
                                     std::make_shared<rt::SteadyCallClock>());
    const zu::core::BuiltinType* type = zu::core::find_builtin_type("image.resize", 1);
    if (type == nullptr) std::abort();
    rt::InstanceContext c;
    c.id = "s#1";
    c.path = "s";
    c.step = "s";
    c.take = {1};
    c.uses = "zu/image.resize@1";
    c.node_type = std::make_shared<zu::core::NodeSpec>(type->spec);
    // The prompt is registered by path before the file exists. It is written below, before the
    // constructor ends and a session can be asked for.
    c.resources.insert_or_assign("p.md", root / "p.md");
    context = std::make_shared<const rt::InstanceContext>(std::move(c));
    std::FILE* prompt = std::fopen((root / "p.md").c_str(), "w");
    if (prompt == nullptr) std::abort();
    std::fputs("say ${{ word }}", prompt);
    std::fclose(prompt);
  }

  // The file table, stop signal and caller are new for each session, while the services, context
  // and work folder are shared. The run id must stay the same text that the entry point inserts
  // into the params.
  std::shared_ptr<rt::HostSession> session() {
    rt::HostSessionArgs args;
    args.services = services;
    args.context = context;
    args.run_id = "r-1";
    args.work_folder = root / "work";
    args.files = std::make_shared<rt::RunFileTable>();
    args.stop = rt::StopSignal();
    args.caller = std::make_shared<RefusingCaller>();
    args.lines = std::make_shared<QuietLines>();
    return rt::host_shared_state_new(std::move(args));
  }
};

// The index is the first byte modulo the eight entries, so reordering or adding one changes what
// saved inputs mean. The top bit does not affect the choice: 0x03 and 0x83 both pick "annotate",
// and 0x83 also inserts the run id into object params.
constexpr const char* kMethods[] = {"capability", "agent.run", "fact",     "annotate",
                                    "prompt.render", "file.put", "progress", "tool.invoke"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Rig rig;
  // The method byte is read next, so an empty input must leave here. A single byte goes on with
  // empty text as its params.
  if (size == 0) return 0;
  std::string method = kMethods[data[0] % std::size(kMethods)];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  auto parsed = zu::core::parse_json(rest);
  zu::core::JsonValue params = parsed ? std::move(*parsed) : zu::core::JsonValue(std::string(rest));
  // Most params name the run, so the handlers behind the checks are reached too.
  if (params.is_object() && (data[0] & 0x80) != 0) params.as_object().insert_or_assign("run_id", "r-1");
  auto session = rig.session();
  if (method == "progress") {
    session->serve_notification(method, params);
    return 0;
  }
  auto answer = boost::asio::co_spawn(rig.runtime->executor(), session->serve_request(method, std::move(params)),
                                      boost::asio::use_future);
  // A hung handler becomes a crash the fuzzer can record. Aborting also means that session and
  // method never go out of scope under a coroutine that is still running.
  if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) std::abort();
  // An exception thrown inside the coroutine is rethrown by get and is not caught here, so a
  // handler that throws also counts as a crash.
  rt::HostAnswer got = answer.get();
  if (!got && got.error().message.empty()) std::abort();
  return 0;
}
