// The engine record and its life, the browser opener, the service-view report and the project lookups
// for verbs. Cases that touch process-wide state (the invoker, the cache user, standard streams) run in
// a forked child.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "../../core/temp_tree.hpp"
#include "../child_run.hpp"
#include "cli/engine/browser.hpp"
#include "cli/engine/engine.hpp"
#include "cli/engine/host_pool_part.hpp"
#include "cli/engine/project_lookup.hpp"
#include "cli/engine/service_view.hpp"
#include "cli/print/invoker.hpp"
#include "cli/verbs/verb_support.hpp"
#include "core/builtins/builtin_routes.hpp"
#include "core/util/exit_files.hpp"
#include "core/util/named_thread.hpp"
#include "core/value/value.hpp"
#include "runtime/host/node_host_pool.hpp"

namespace zu::cli {
namespace {

namespace fs = std::filesystem;
using core::testing::TempTree;
using zu::testing::run_in_child;
using zu::testing::thread_count;
using zu::testing::wait_until;

// Checks what the verbs share: finding the project for a target, building and closing an engine,
// opening a browser and reporting on the service. The engine cases follow one path: load writes a
// small project and loads its plan, build_engine_runtime starts the worker threads, build_engine
// makes the record from runtime, plan and request, and close_engine closes the record's parts.
// Closing needs the runtime still alive, because the parts are closed on its workers. The browser
// cases use shell scripts as openers, which write down what they were given.
TEST(HostPoolSize, OneToEight) {
  // The size follows the processor count but is held between 1 and 8, so an unknown count of 0
  // still gives one host and 32 processors give 8.
  for (auto [processors, size] : std::vector<std::pair<std::size_t, std::size_t>>{{0, 1}, {1, 1}, {3, 3}, {8, 8}, {32, 8}})
    EXPECT_EQ(host_pool_size(processors), size) << processors;
}

TEST(EngineRoots, ProjectFirstAndNoFolderTwice) {
  // Trailing slashes do not make a folder different: of /w, /p and /w//, just /w is added after
  // the project, in the spelling that came first.
  EXPECT_EQ(engine_roots("/p", {"/p/"}), (std::vector<fs::path>{"/p"}));
  EXPECT_EQ(engine_roots("/p", {"/w", "/p", "/w//"}), (std::vector<fs::path>{"/p", "/w"}));
  EXPECT_EQ(engine_roots("/p", {}), (std::vector<fs::path>{"/p"}));
}

TEST(PythonDisplayPath, RelativeToTheHostRootWherePossible) {
  struct Case {
    fs::path python, host, project;
    std::string shown;
  };
  // A python inside the host root or the project is shown relative to the host root, climbing
  // where it must: from /p/sub/home, /p/.venv is two folders up. With the project at /q,
  // /p/tools/python lies in neither and keeps its full path. A bare python3 stays as given.
  for (const Case& c : std::vector<Case>{
           {"/p/.venv/bin/python", "/p", "/p", ".venv/bin/python"},
           {"/p/.venv/bin/python", "/p/sub/home", "/p", "../../.venv/bin/python"},
           {"/usr/bin/python3", "/p", "/p", "/usr/bin/python3"},
           {"/p/home/.venv/bin/python", "/p/home", "/q", ".venv/bin/python"},
           {"/p/tools/python", "/p/home", "/q", "/p/tools/python"},
           {"python3", "/p", "/p", "python3"},
       })
    EXPECT_EQ(python_display_path(c.python, c.host, c.project), c.shown) << c.python << " " << c.host;
}

TEST(ProjectSearchStart, OnlyYamlTargetsStartAtTheirFile) {
  const fs::path wd = "/w";
  // The extension has to be .yaml or .yml in lower case, and a trailing slash does not hide it. A
  // file named just .yaml has no extension by the rules of std::filesystem, so the search starts
  // at the working folder. A name that is not valid UTF-8 must not throw and falls back in the
  // same way.
  for (auto [target, start] : std::vector<std::pair<std::string, fs::path>>{
           {"flows/a.yaml", "/w/flows/a.yaml"},
           {"a.yml", "/w/a.yml"},
           {"flows/a.yaml/", "/w/flows/a.yaml/"},
           {"flows/a.YAML", "/w"},
           {"flows/a.json", "/w"},
           {".yaml", "/w"},
           {"poster", "/w"},
           {"make.py:build", "/w"},
           {"a.\xff", "/w"},
       })
    EXPECT_EQ(project_search_start(target, wd), start) << target;
}

TEST(GoverningProjectRoot, NearestProjectFileOrDefaultOrNone) {
  TempTree t;
  t.write("p/ve.veve", "zu: project/v1\n");
  t.write("p/flows/a.yaml", "zu: workflow/v1\n");
  // Has the name of a project file but the header of a workflow. Such a folder gives no root at
  // all, whereas bare/sub, which has no project file above it, falls back to the working folder.
  t.write("bad/ve.veve", "zu: workflow/v1\n");
  t.mkdir("bare/sub");
  EXPECT_EQ(governing_project_root("flows/a.yaml", t / "p"), t / "p");
  EXPECT_EQ(governing_project_root("p/flows/a.yaml", t.root()), t / "p");
  EXPECT_EQ(governing_project_root("poster", t / "bare/sub"), t / "bare/sub");
  EXPECT_EQ(governing_project_root("poster", t / "bad"), std::nullopt);
}

TEST(VerbSupport, UsdOptionAndWorkingDirectory) {
  // Usd counts millionths of a dollar, so 2.5 becomes 2'500'000.
  EXPECT_EQ(parse_usd_option("--max-usd", "2.5"), core::Usd{2'500'000});
  auto refused = parse_usd_option("--max-usd", "lots");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("--max-usd lots: ")) << refused.error().message;

  TempTree t;
  t.mkdir("real");
  t.link("alias", t / "real");
  // The folder is entered through the link, yet the answer must be the real path behind it.
  core::testing::WorkingDirectory in(t / "alias");
  EXPECT_EQ(working_directory(), t / "real");
}

TEST(VerbSupport, AWorkingDirectoryThatIsGoneIsLabelled) {
  TempTree t;
  fs::path gone = t.mkdir("gone");
  auto run = run_in_child([&] {
    // Linux lets a process remove the folder it stands in; asking for the working directory then
    // fails. The statuses 3 and 4 tell a failed set-up from a lookup that wrongly succeeded.
    if (::chdir(gone.c_str()) != 0 || ::rmdir(gone.c_str()) != 0) return 3;
    auto here = working_directory();
    if (here) return 4;
    // The message exists in the child's memory alone, so it travels to the parent through stdout,
    // flushed before the child ends.
    std::fputs(here.error().message.c_str(), stdout);
    std::fflush(stdout);
    return 0;
  });
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "the working directory: no such file");
}

// A loaded plan over a small project, with the node host that planning gets.
struct LoadedProject {
  // Members are destroyed in reverse order, so the plan and the host go before the folder they
  // were made from.
  TempTree tree;
  std::unique_ptr<core::NodeHostOps> host;
  std::optional<core::LoadedPlan> loaded;
  // Needs a loaded plan. load can return without one, which is why the cases assert loaded->loaded
  // before they call this.
  const core::LoadedPlan& plan() const { return *loaded; }
};

constexpr std::string_view kOneDrawing =
    "zu: workflow/v1\nid: a\ntitle: A\nsteps:\n  draw: {uses: zu/image.generate@1, with: {prompt: hi}}\n";

// Writes project p with one workflow, opens its node host and loads the plan. On failure it
// records a test failure and still returns, with loaded empty. An empty env_file means that no
// .env is written.
std::unique_ptr<LoadedProject> load(std::string_view env_file = "", std::string_view workflow = kOneDrawing) {
  auto out = std::make_unique<LoadedProject>();
  TempTree& t = out->tree;
  // The cache entry is what puts the store at p/store, the path the engine cases expect.
  t.write("p/ve.veve", "zu: project/v1\ncache: store\n");
  t.write("p/flows/a.yaml", workflow);
  t.write("p/notes.txt", "words");
  if (!env_file.empty()) t.write("p/.env", env_file);
  core::PlanRequest request;
  request.target = "flows/a.yaml";
  request.working_folder = t / "p";
  request.builtin_routes = *core::builtin_route_table();
  out->host = open_project_for_target(request.target, request.working_folder);
  auto plan = core::load_project(request, *out->host);
  // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to return
  // one.
  EXPECT_TRUE(plan) << plan.error().message;
  if (plan) out->loaded.emplace(std::move(*plan));
  return out;
}

// Records where and how often it was closed.
class RecordingPart : public EnginePart {
 public:
  // Notes the name of the thread that runs the coroutine, which shows where close_engine closes
  // its parts. The fields have no lock: the cases read them after close_engine has returned.
  boost::asio::awaitable<void> close() override {
    thread_name = core::current_thread_name();
    ++closes;
    co_return;
  }
  std::string thread_name;
  int closes = 0;
};

TEST(Engine, PlanningEngineReadsNoKeysAndClosesItsParts) {
  // A .env the key reader refuses (not UTF-8): only a live engine would look at it.
  auto loaded = load("OPENAI_API_KEY=\xff\n");
  ASSERT_TRUE(loaded->loaded);
  auto rt = build_engine_runtime();
  ASSERT_TRUE(rt) << rt.error().message;
  auto pool = std::make_shared<RecordingPart>();
  // Not handed to the request, so the engine does not know it and its count must still be 0 at the
  // end.
  auto stand_in = std::make_shared<RecordingPart>();
  EngineRequest request;
  // The first extra root repeats the project folder and is dropped, which leaves two roots: the
  // project, then the tree's root.
  request.extra_roots = {loaded->tree / "p", loaded->tree.root()};
  request.host_pool = pool;
  auto engine = build_engine(**rt, loaded->plan(), std::move(request));
  ASSERT_TRUE(engine) << engine.error().message;
  const EngineRecord& e = **engine;
  EXPECT_FALSE(e.live);
  // Without live there are no keys, yet the registry exists and is empty, so code that asks for
  // providers gets an object and not null.
  EXPECT_FALSE(e.keys.has_value());
  ASSERT_NE(e.providers, nullptr);
  EXPECT_TRUE(e.providers->entries().empty());
  EXPECT_EQ(*e.store_root, loaded->tree / "p/store");
  EXPECT_EQ(e.host_root, loaded->tree / "p");
  EXPECT_EQ(e.roots, (std::vector<fs::path>{loaded->tree / "p", loaded->tree.root()}));
  EXPECT_GE(e.pool_size, 1u);
  EXPECT_LE(e.pool_size, 8u);

  close_engine(**rt, *engine);
  EXPECT_EQ(pool->closes, 1);
  // The part was closed on one of the runtime's workers, not on the thread that called
  // close_engine.
  EXPECT_EQ(pool->thread_name, kEngineWorkerName);
  EXPECT_EQ(stand_in->closes, 0);
}

TEST(PlanWithEngine, RunsThePlanTimeStepsAndHandsTheirResultsBack) {
  // pick is marked at: plan, so it runs while planning and chooses notes.txt. use reads pick's
  // output and is merely planned, which makes it the proof that the result was handed on.
  auto loaded = load("",
                     "zu: workflow/v1\nid: a\ntitle: A\nsteps:\n"
                     "  pick: {uses: zu/select@1, at: plan, with: {first_of: [./notes.txt]}}\n"
                     "  use: {uses: zu/select@1, with: {first_of: [\"${{ steps.pick.outputs.value }}\"]}}\n");
  ASSERT_TRUE(loaded->loaded);
  auto rt = build_engine_runtime();
  ASSERT_TRUE(rt);
  EngineRequest request;
  request.host_pool = std::make_shared<RecordingPart>();
  auto engine = build_engine(**rt, loaded->plan(), std::move(request));
  ASSERT_TRUE(engine) << engine.error().message;
  core::KnownResults results;
  auto graph = plan_with_engine(*engine, *loaded->loaded, *loaded->host, &results);
  ASSERT_TRUE(graph) << graph.error().message;
  // Calling front() on an empty list does no harm here: gtest evaluates the streamed text just
  // when the check fails.
  EXPECT_TRUE(graph->problems.empty()) << graph->problems.front().message;
  EXPECT_EQ(graph->instances.at("pick#1").state, core::InstanceState::Done);
  // One entry, for the step that ran; use has no result yet. Results are keyed by instance, so the
  // first instance of pick is pick#1.
  ASSERT_EQ(results.size(), 1u);
  const core::KnownResult& picked = results.begin()->second;
  EXPECT_EQ(results.begin()->first, "pick#1");
  ASSERT_FALSE(picked.failed()) << picked.message.value_or("");
  const core::Value& chosen = picked.outputs.at("value");
  // A pending part would mean that the value still waits for a run, and use could then have no
  // identity.
  EXPECT_FALSE(core::value_has_pending(chosen));
  // The reader is planned with the known value, so its identity is known too.
  const core::Instance& use = graph->instances.at("use#1");
  EXPECT_EQ(use.state, core::InstanceState::Planned);
  EXPECT_TRUE(use.identity.has_value());
  EXPECT_TRUE(core::values_equal(use.with.at("first_of").as_list().at(0), chosen));
  close_engine(**rt, *engine);
}

// The engine's runtime has a worker for each processor the program may use, not for each the machine has.
TEST(Engine, RuntimeWorkersFollowTheProcessorsTheProgramMayUse) {
  auto workers = [] {
    std::size_t count = 0;
    // Linux lists a process's threads here, one folder for each, with the thread's name in comm. A
    // thread that ends during the walk leaves nothing to read and is not counted.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      if (std::getline(comm, name) && name == kEngineWorkerName) ++count;
    }
    return count;
  };
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  // The first processor the program may use need not be number 0, for instance when the tests
  // themselves are held to a few processors.
  int first = 0;
  while (!CPU_ISSET(first, &allowed)) ++first;
  const std::size_t before = workers();
  // The workers started since `before`, once every new thread has taken its name.
  auto started = [&](int threads_before) {
    // A new thread starts with the name of the thread that made it. Counting too early would miss
    // workers, so this waits until the rise in named workers equals the rise in threads.
    wait_until([&] { return static_cast<int>(workers() - before) == thread_count() - threads_before; });
    return workers() - before;
  };
  // Lives outside the thread so the result can be checked after the join. If an ASSERT inside ends
  // the lambda early, it stays 0 and the check for 1 fails.
  std::size_t held_started = 0;
  // Threads take their affinity from the thread that starts them: held to one processor, so are they.
  std::thread held([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    // Taken inside the held thread, so that thread is already in the count and is not mistaken for
    // a worker.
    const int threads_before = thread_count();
    auto rt = build_engine_runtime();
    ASSERT_TRUE(rt) << rt.error().message;
    held_started = started(threads_before);
  });
  held.join();
  EXPECT_EQ(held_started, 1u);
  // With a single processor this half would expect one worker again and show nothing new.
  if (CPU_COUNT(&allowed) >= 2) {
    const int threads_before = thread_count();
    auto rt = build_engine_runtime();
    ASSERT_TRUE(rt) << rt.error().message;
    const std::size_t all = started(threads_before);
    EXPECT_EQ(all, runtime::available_processors().value_or(0));
    EXPECT_LE(all, static_cast<std::size_t>(CPU_COUNT(&allowed)));
  }
}

TEST(Engine, StandInKeepsItsOwnStore) {
  auto loaded = load();
  ASSERT_TRUE(loaded->loaded);
  auto rt = build_engine_runtime();
  ASSERT_TRUE(rt);
  auto stand_in = std::make_shared<RecordingPart>();
  EngineRequest request;
  request.stand_in = stand_in;
  auto engine = build_engine(**rt, loaded->plan(), std::move(request));
  ASSERT_TRUE(engine);
  EXPECT_EQ(*(*engine)->store_root, loaded->tree / "p/store/stand-in");
  close_engine(**rt, *engine);
  EXPECT_EQ(stand_in->closes, 1);
}

TEST(Engine, LiveEngineStopsAtTheKeyReadersRefusal) {
  auto loaded = load("OPENAI_API_KEY=\xff\n");
  ASSERT_TRUE(loaded->loaded);
  auto rt = build_engine_runtime();
  ASSERT_TRUE(rt);
  // The network is off, so the refusal must come from reading .env. The byte \xff cannot occur in
  // UTF-8. The engine takes env by pointer, so env has to outlive the call.
  core::MapEnvironment env{{"VELTO_ZU_NETWORK", "off"}};
  EngineRequest request;
  request.live = true;
  request.environment = &env;
  auto engine = build_engine(**rt, loaded->plan(), std::move(request));
  ASSERT_FALSE(engine);
  EXPECT_NE(engine.error().message.find(".env"), std::string::npos) << engine.error().message;
}

TEST(Engine, LiveEngineWithTheNetworkOffHasKeysAndARegistry) {
  auto loaded = load("OPENAI_API_KEY=sk-test-123\n");
  ASSERT_TRUE(loaded->loaded);
  auto rt = build_engine_runtime();
  ASSERT_TRUE(rt);
  // Blanks around the word and capital letters must not turn the setting into an error.
  core::MapEnvironment env{{"VELTO_ZU_NETWORK", " OFF "}};
  EngineRequest request;
  request.live = true;
  request.environment = &env;
  auto engine = build_engine(**rt, loaded->plan(), std::move(request));
  ASSERT_TRUE(engine) << engine.error().message;
  ASSERT_TRUE((*engine)->keys.has_value());
  EXPECT_TRUE((*engine)->keys->contains("OPENAI_API_KEY"));
  EXPECT_NE((*engine)->providers, nullptr);
  close_engine(**rt, *engine);
}

TEST(Engine, WithoutAPoolOfItsOwnTheEngineMakesOneAndClosingItStopsItsHosts) {
  auto loaded = load();
  ASSERT_TRUE(loaded->loaded);
  auto rt = build_engine_runtime();
  ASSERT_TRUE(rt);
  core::MapEnvironment env{{"VELTO_ZU_PYTHON", ZU_PYTHON_VENV "/bin/python"}};
  EngineRequest request;
  request.environment = &env;
  auto engine = build_engine(**rt, loaded->plan(), std::move(request));
  ASSERT_TRUE(engine) << engine.error().message;
  EXPECT_EQ((*engine)->pool_settings.python, fs::path(ZU_PYTHON_VENV "/bin/python"));
  // The record holds its pool as a general engine part, so the cast is needed to reach the pool
  // inside. The shared pointer also keeps the part alive, so it can still be questioned after
  // close_engine.
  auto part = std::dynamic_pointer_cast<HostPoolPart>((*engine)->host_pool);
  ASSERT_NE(part, nullptr);
  // A step's lease starts a real host, whose return leaves it idle in the pool.
  auto started = boost::asio::co_spawn(
                     (*rt)->executor(),
                     [pool = part->pool()]() -> boost::asio::awaitable<std::string> {
                       // The lease is a local of the coroutine. It is given back when the
                       // coroutine ends, before the future is ready, so the idle count of 1 below
                       // does not race with it.
                       auto lease = co_await pool->lease(runtime::StopSignal());
                       // A refusal travels back as text, and an empty string stands for success,
                       // which lets the check print the reason.
                       if (!lease) co_return lease.error();
                       co_return lease->host() ? "" : "no host";
                     },
                     boost::asio::use_future)
                     .get();
  EXPECT_EQ(started, "");
  EXPECT_EQ(part->pool()->idle_count(), 1u);
  close_engine(**rt, *engine);
  EXPECT_EQ(part->pool()->idle_count(), 0u);
  EXPECT_TRUE(part->cleanup_verified());
}

TEST(Engine, RuntimeWorkersAreNamed) {
  auto rt = build_engine_runtime();
  ASSERT_TRUE(rt);
  // use_future around a function runs it on the executor and hands its result back through the
  // future, so the name read is that of a worker.
  auto name = boost::asio::post((*rt)->executor(), boost::asio::use_future([] { return core::current_thread_name(); }));
  EXPECT_EQ(name.get(), kEngineWorkerName);
}

TEST(OpenBrowser, TheOpenerGetsNoProviderVariables) {
  TempTree t;
  fs::path seen = t / "seen";
  // The script writes to a .part file and renames it at the end. A rename happens in one step, so
  // once seen exists its content is complete.
  fs::path opener = t.write("opener", "#!/bin/sh\nenv > '" + seen.string() + ".part' && mv '" + seen.string() +
                                          ".part' '" + seen.string() + "'\n");
  fs::permissions(opener, fs::perms::owner_all);
  auto run = run_in_child([&] {
    ::setenv("OPENAI_API_KEY", "sk-secret", 1);
    ::setenv("FAL_BASE_URL", "http://127.0.0.1:1", 1);
    ::setenv("ZU_TEST_KEPT", "kept", 1);
    const int threads = thread_count();
    // The child sets the variables before this call, so the opener would inherit them if they were
    // not taken out. ZU_TEST_KEPT shows that the rest of the environment still gets through.
    open_browser("http://127.0.0.1:1/", opener.string());
    // The opener wrote its file and the watcher has given its verdict, if any.
    const bool ran = wait_until([&] { return fs::exists(seen) && thread_count() == threads; });
    // Removes at once the files this process would otherwise keep until it ends, such as the page
    // made for the opener.
    core::remove_exit_files();
    return ran ? 0 : 3;
  });
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  std::ifstream in(seen);
  std::string env((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(env.find("ZU_TEST_KEPT=kept"), std::string::npos);
  EXPECT_EQ(env.find("OPENAI_API_KEY"), std::string::npos);
  EXPECT_EQ(env.find("FAL_BASE_URL"), std::string::npos);
}

std::string text_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Every local user reads an opener's command line: it must name a page of the owner's alone, never the
// address with its secret, and the page must lead to exactly that address.
TEST(OpenBrowser, TheOpenerIsGivenAnOwnerOnlyPageThatLeadsToTheAddress) {
  struct Case {
    std::string url;
    std::string in_page;  // the address as the page's attributes hold it
    bool keeper;          // a server's state folder keeps the page, else this process until it ends
  };
  // 64 equal letters are easy to search for, so finding them in the page's path would show that
  // the token had leaked into the command line.
  const std::string secret(64, 'c');
  // The second row holds the characters that mean something in an HTML attribute. Each has to be
  // escaped once: & becomes &amp; and the double quote becomes &quot;, otherwise the address would
  // break out of its attribute or lead elsewhere.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:9/?token=" + secret, "http://127.0.0.1:9/?token=" + secret, false},
      {"http://127.0.0.1:9/p/a/runs/b/?x=\"1\"&token=" + secret + "<'>",
       "http://127.0.0.1:9/p/a/runs/b/?x=&quot;1&quot;&amp;token=" + secret + "&lt;&#39;&gt;", true},
  };
  for (const Case& c : cases) {
    TempTree t;
    fs::path seen = t / "seen";
    // Prints the number of arguments and then each argument on its own line, so the first line
    // must be 1 and the second is the page's path.
    fs::path opener = t.write("opener", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + seen.string() +
                                            ".part' && mv '" + seen.string() + ".part' '" + seen.string() + "'\n");
    fs::permissions(opener, fs::perms::owner_all);
    fs::path keeper = t / "service";
    fs::create_directory(keeper);
    fs::permissions(keeper, fs::perms::owner_all);
    // The child writes down what it finds, because without a keeper the page is gone before the
    // parent could look. The file lies outside the keeper folder.
    fs::path facts = t / "facts";
    auto run = run_in_child([&] {
      const int threads = thread_count();
      open_browser(c.url, opener.string(), c.keeper ? keeper : fs::path());
      if (!wait_until([&] { return fs::exists(seen) && thread_count() == threads; })) return 3;
      std::ifstream in(seen);
      std::string count, page;
      std::getline(in, count);
      std::getline(in, page);
      struct stat file {}, folder {};
      // lstat looks at the path itself and does not follow links, so a symbolic link in place of
      // the page would fail the regular-file check below.
      if (::lstat(page.c_str(), &file) != 0 || ::lstat(fs::path(page).parent_path().c_str(), &folder) != 0) return 4;
      // The unnamed stream is closed at the end of this statement, so the facts are on disk before
      // the page is removed.
      std::ofstream(facts) << count << "\n"
                           << page << "\n"
                           << std::oct << (file.st_mode & 07777) << " " << (folder.st_mode & 07777) << "\n"
                           << (S_ISREG(file.st_mode) && file.st_uid == ::geteuid()) << "\n"
                           << text_of(page);
      core::remove_exit_files();
      // 5 means the page outlived the clean-up and 6 that it went with it. The parent expects 5
      // with a keeper and 6 without.
      return fs::exists(page) ? 5 : 6;
    });
    // The page a server's folder keeps waits for that server; this process's own goes with it.
    EXPECT_EQ(run.status, c.keeper ? 5 : 6) << c.url << run.err;
    EXPECT_EQ(run.err, "");
    std::ifstream in(facts);
    std::string count, page, modes, owned;
    std::getline(in, count);
    std::getline(in, page);
    std::getline(in, modes);
    std::getline(in, owned);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(count, "1");
    EXPECT_EQ(page.find(secret), std::string::npos) << page;
    // Octal modes of the page and its folder: the owner alone may read and write the file, and the
    // owner alone may enter the folder.
    EXPECT_EQ(modes, "600 700") << page;
    EXPECT_EQ(owned, "1");
    if (c.keeper) {
      EXPECT_EQ(fs::path(page).parent_path(), keeper);
    }
    // The address names the page, which its viewer removes once the browser arrives with it.
    const std::string name = fs::path(page).filename().string();
    ASSERT_TRUE(name.starts_with("open-") && name.ends_with(".html")) << name;
    // Cuts the middle out of the file name: 5 characters for "open-" in front, and 10 in all with
    // ".html" behind. open-ab12.html has 14 characters, so 4 remain: ab12. The value joins with
    // &amp; because both addresses already have a query.
    const std::string onward = c.in_page + "&amp;open=" + name.substr(5, name.size() - 10);
    EXPECT_NE(text.find("<meta http-equiv=\"refresh\" content=\"0;url=" + onward + "\">"), std::string::npos)
        << text;
    EXPECT_NE(text.find("<a href=\"" + onward + "\">"), std::string::npos) << text;
  }
}

TEST(OpenBrowser, AFolderOthersMayEnterGetsNoPageAndNoOpener) {
  TempTree t;
  fs::path seen = t / "seen";
  fs::path opener = t.write("opener", "#!/bin/sh\ntouch '" + seen.string() + "'\n");
  fs::permissions(opener, fs::perms::owner_all);
  fs::path keeper = t / "shared";
  fs::create_directory(keeper);
  // Mode 750: the group may list and enter the folder. That is enough for a refusal, though the
  // group cannot write there.
  fs::permissions(keeper, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  auto run = run_in_child([&] {
    open_browser("http://127.0.0.1:9/?token=secret", opener.string(), keeper);
    return 0;
  });
  EXPECT_EQ(run.err, std::string("zezuv-ud: ") + kBrowserFailure + "\n");
  // No page may be left behind, since the address in it carries the token.
  EXPECT_TRUE(fs::is_empty(keeper));
  EXPECT_FALSE(fs::exists(seen));
}

TEST(OpenBrowser, AMissingOrFailingOpenerIsANoteOnly) {
  // The first opener cannot be started at all; the second starts and exits with 1. Both must end
  // in the same single note on stderr, and neither may stop the caller.
  for (std::string opener : {"/nonexistent/xdg-open", "false"}) {
    auto run = run_in_child([&] {
      const int threads = thread_count();
      open_browser("http://127.0.0.1:1/", opener);
      // Waits for the watcher, if one was started, because the note about a failing opener comes
      // from its thread.
      const bool watched = wait_until([&] { return thread_count() == threads; });
      core::remove_exit_files();
      return watched ? 0 : 3;
    });
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, std::string("zezuv-ud: ") + kBrowserFailure + "\n") << opener;
  }
}

TEST(ReportServiceView, EachOutcome) {
  struct Case {
    ServiceRegistration registration;
    bool open;
    Invoker invoker;
    std::string out, err;
  };
  const std::string advice =
      "ZU service is not running. Start this project with `python -m velto.zu start --background`, then use "
      "`python -m velto.zu inspect RUN --open` or `python -m velto.zu plan TARGET --open`.";
  // An address goes to stdout whether or not open is set. A missing or silent service is mentioned
  // on stderr when open is set and passed over without it. The advice spells its commands for the
  // current invoker, so python users read python -m velto.zu. A broken registration is reported as
  // a note that says the command goes on.
  for (const Case& c : std::vector<Case>{
           {ServiceAddress{"http://127.0.0.1:8787/p/x/plans/y/"}, false, Invoker::ZezuvUd,
            "view      http://127.0.0.1:8787/p/x/plans/y/\n", ""},
           {NoService{}, false, Invoker::ZezuvUd, "", ""},
           {NoService{}, true, Invoker::Python, "", "python -m velto.zu: " + advice + "\n"},
           {ServiceNotAnswering{}, false, Invoker::ZezuvUd, "", ""},
           {ServiceNotAnswering{}, true, Invoker::ZezuvUd, "",
            "zezuv-ud: ZU service is running but not answering. Stop it with `zezuv-ud stop`, then start it again "
            "with `zezuv-ud start --background`.\n"},
           {core::ErrorRecord{"service run registration: broken", core::ErrorClass::Io}, true, Invoker::ZezuvUd, "",
            "zezuv-ud: ZU inspection unavailable; the command continues: service run registration: broken\n"},
       }) {
    auto run = run_in_child([&] {
      // The invoker is process-wide, so it is set in the child and does not reach the next row.
      set_current_invoker(c.invoker);
      report_service_view(c.registration, c.open);
      return 0;
    });
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
}

}  // namespace
}  // namespace zu::cli
