/*
 * Answers the viewer's JSON routes for a state that shows either a plan or a run. Handlers settle
 * what needs no disk first, such as a missing run or a malformed query, then await a blocking read
 * on the pool. Whole-run answers and changes go through the keyed reads, while events go straight
 * to the pool. Each task captures its own folder and callables, but the handlers hold state,
 * services and request by reference, so these must outlive the awaited answer.
 */
#include "viewer/lib/api_routes.hpp"

#include <charconv>

#include "core/util/stop_scope.hpp"
#include "viewer/http/router.hpp"
#include "viewer/layout/layout_report.hpp"
#include "viewer/layout/prepare_layout.hpp"
#include "viewer/lib/api_answers.hpp"
#include "viewer/lib/run_changes.hpp"
#include "viewer/read/api_readers.hpp"
#include "viewer/read/live_run.hpp"
#include "viewer/read/open_run.hpp"

namespace zu::viewer {

namespace asio = boost::asio;

namespace {

// Runs a task that makes the answer on the pool; a task that failed gives `failed`.
template <typename F>
asio::awaitable<Answer> answer_on_pool(const ViewerServices& services, F task, Answer (*failed)()) {
  // An empty outcome means the task gave no answer; the caller's fallback then keeps the error in
  // the form its route uses.
  auto outcome = co_await services.pool->run(std::move(task));
  if (!outcome) co_return failed();
  co_return std::move(*outcome);
}

// These fallbacks are plain functions without arguments, so their addresses can be passed along
// with a task.
Answer run_unreadable() { return error_answer(422, kRunUnreadable); }

// The key of a whole-run answer: what it is, of which folder, under which route base.
std::string read_key(std::string_view what, const std::filesystem::path& folder, std::string_view base) {
  std::string key(what);
  // The NUL between the parts cannot occur in a path, so a folder and a base cannot run together
  // into the key of another pair.
  key.append(1, '\0').append(folder.native()).append(1, '\0').append(base);
  return key;
}
Answer run_not_projected() { return observation_error_answer("unavailable", kRunNotProjected); }
Answer run_not_read() { return observation_error_answer("unavailable", kRunNotRead); }

// Repeats the tag that matched and sends no body; the page goes on showing the document it has.
Answer not_modified(std::string tag) {
  Answer a;
  a.status = 304;
  a.add_header("etag", std::move(tag));
  a.add_header("cache-control", "no-store");
  return a;
}

// A page that has the run asks with its tag and, while the run's records are as they were, is answered
// from their identities alone: nothing is read or replayed.
asio::awaitable<Answer> run_document_answer(const ViewerState& state, const ViewerServices& services,
                                            const Request& request) {
  // A plan is refused here with a plain 404, whereas the snapshot, events and changes routes
  // refuse it with an observation error.
  const RunTarget* run = state.run();
  if (!run) co_return error_answer(404, kStaticPlanNoRun);
  if (auto asked = visible_header(request.headers, "if-none-match")) {
    std::string wanted(*asked);
    // The tag must be made from the same folder, lock state and base as in
    // read_run_document_answer; with other inputs the two would not match and each ask would cost
    // a full read.
    auto tagging = [folder = run->folder, base = state.route_base] {
      return run_records_tag(folder, run_lock_held(folder), base);
    };
    auto tag = co_await services.pool->run(std::move(tagging));
    // The header is compared whole, so a list of tags is no match. A mismatch, or a tag that could
    // not be made, falls through to the full read.
    if (tag && *tag == wanted) co_return not_modified(std::move(*tag));
  }
  auto task = [folder = run->folder, base = state.route_base, plans = services.observation.plans] {
    return read_run_document_answer(folder, base, plans.get());
  };
  co_return co_await services.reads->read(read_key("run", run->folder, state.route_base), *services.pool,
                                          std::move(task), &run_unreadable);
}

// A URL query decoded as form data ("+" a blank, percent escapes decoded), pairs in order; a pair
// without "=" has an empty value.
std::vector<std::pair<std::string, std::string>> decode_form_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  // Blanks are put in before the escapes are decoded, so an escaped plus survives: "a+b%2Bc"
  // becomes "a b+c".
  auto decode = [](std::string_view text) {
    std::string plus(text);
    for (char& c : plus)
      if (c == '+') c = ' ';
    return percent_decode(plus);
  };
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    // Without a further "&" the rest becomes empty, which ends the loop after this part.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Doubled, leading or trailing "&" leave empty parts, which give no pair.
    if (part.empty()) continue;
    // Only the first "=" splits: "after=x=y" gives the name "after" and the value "x=y".
    auto eq = part.find('=');
    if (eq == std::string_view::npos) pairs.emplace_back(decode(part), std::string());
    else pairs.emplace_back(decode(part.substr(0, eq)), decode(part.substr(eq + 1)));
  }
  return pairs;
}

}  // namespace

// Opens the folder, completes the artifacts, marks a stopped run, and writes the document under
// the tag taken at the start. The steps change one document in turn, so the text is written last.
Answer read_run_document_answer(const std::filesystem::path& folder, std::string_view base, runtime::PlanMemo* plans) {
  // Tagged before the read: records that change during it give the next ask a full answer.
  const bool held = run_lock_held(folder);
  std::string tag = run_records_tag(folder, held, base);
  auto document = open_run_folder(folder, plans);
  // A stop requested during the read gives the error answer even when a document came back.
  if (!document || core::stop_requested()) return run_unreadable();
  RunDocument checked = complete_artifacts(folder, std::move(*document));
  // Uses the lock state that went into the tag, so the tag and the document describe the same
  // observation even if the lock changes meanwhile.
  mark_stopped_run(checked, held);
  // Inserts into the URLs in place; a second call on the same document would put the base in front
  // twice.
  prefix_artifact_urls(checked, base);
  std::string text;
  write_run_document(text, checked);
  Answer answer = json_text_no_store(std::move(text));
  answer.add_header("etag", std::move(tag));
  return answer;
}

// A refusal from the load keeps its own code and message, while a load that succeeds without a
// view is answered as not projected.
Answer read_snapshot_answer(const std::filesystem::path& folder, std::string_view base, const TakeRunSnapshot& take) {
  if (!take) return run_not_projected();
  // Taken before the load for the same reason as in the run document: records that change
  // meanwhile must not be covered by the newer tag.
  std::string tag = run_records_tag(folder, run_lock_held(folder), base);
  auto loaded = load_run_snapshot_view(folder, take);
  if (!loaded) return forward_observation_error(loaded.error());
  if (!loaded->view) return run_not_projected();
  prefix_artifact_urls(loaded->view->document, base);
  // The object is joined by hand from parts already written as text. The snapshot writer adds its
  // members without braces and must add at least one, since the next piece starts with a comma.
  std::string text(1, '{');
  runtime::write_run_snapshot_members(text, loaded->snapshot);
  text += R"(,"view":)";
  write_run_document(text, loaded->view->document);
  text += R"(,"layout":)";
  core::write_compact(text, serialize_layout_report(loaded->view->layout));
  text += '}';
  Answer answer = json_text_no_store(std::move(text));
  answer.add_header("etag", std::move(tag));
  return answer;
}

// Passes the limit on as given; its range is not checked here, and a refusal by observe comes back
// with its own code.
Answer read_events_answer(const std::filesystem::path& folder, const std::optional<std::string>& after,
                          std::uint64_t limit, const ObserveRun& observe) {
  if (!observe) return run_not_read();
  auto batch = observe(folder, after, limit);
  if (!batch) return forward_observation_error(batch.error());
  std::string text;
  runtime::write_event_batch(text, *batch);
  return json_text_no_store(std::move(text));
}

asio::awaitable<Answer> get_view(const ViewerState& state, const ViewerServices& services, const Request& request) {
  // The plan is already in memory, so it is answered without the pool.
  if (const PlanTarget* plan = state.plan()) co_return json_no_store(*plan->plan);
  co_return co_await run_document_answer(state, services, request);
}

asio::awaitable<Answer> get_run(const ViewerState& state, const ViewerServices& services, const Request& request) {
  co_return co_await run_document_answer(state, services, request);
}

asio::awaitable<Answer> get_snapshot(const ViewerState& state, const ViewerServices& services) {
  const RunTarget* run = state.run();
  if (!run) co_return observation_error_answer("unavailable", kStaticPlanNoRun);
  auto task = [folder = run->folder, base = state.route_base, take = services.observation.snapshot] {
    return read_snapshot_answer(folder, base, take);
  };
  co_return co_await services.reads->read(read_key("snapshot", run->folder, state.route_base), *services.pool,
                                          std::move(task), &run_not_projected);
}

asio::awaitable<Answer> get_layout(const ViewerState& state, const ViewerServices& services) {
  // Past this line the state must hold a run, because the code below uses it without a further
  // test.
  if (const PlanTarget* plan = state.plan()) co_return json_no_store(serialize_layout_report(layout_for_api(*plan->plan)));
  auto task = [folder = state.run()->folder, take = services.observation.snapshot]() -> Answer {
    if (!take) return run_not_projected();
    auto loaded = load_run_layout(folder, take);
    // The load has three outcomes: a layout, a refusal with its own code, or neither, which
    // becomes the not projected answer.
    if (auto* report = std::get_if<LayoutReport>(&loaded)) return json_no_store(serialize_layout_report(*report));
    if (auto* refused = std::get_if<ObservationError>(&loaded)) return forward_observation_error(*refused);
    return run_not_projected();
  };
  // The layout task takes no route base, so that part of the key stays empty.
  co_return co_await services.reads->read(read_key("layout", state.run()->folder, std::string_view()), *services.pool,
                                          std::move(task), &run_not_projected);
}

asio::awaitable<Answer> get_events(const ViewerState& state, const ViewerServices& services,
                                   std::optional<std::string_view> query) {
  auto pairs = decode_form_query(query.value_or(""));
  const RunTarget* run = state.run();
  if (!run) co_return observation_error_answer("unavailable", kStaticPlanNoRun);
  auto parsed = read_observation_query(pairs);
  if (!parsed) co_return observation_error_answer("invalid_request", kQueryMalformed);
  // Holds when the query names no limit; a limit that is present but not a number is refused, not
  // replaced by this.
  std::uint64_t limit = kDefaultEventLimit;
  if (parsed->limit) {
    auto n = parse_unsigned_text(*parsed->limit);
    if (!n) co_return observation_error_answer("invalid_limit", kLimitNotInteger);
    limit = *n;
  }
  auto task = [folder = run->folder, after = std::move(parsed->after), limit, observe = services.observation.observe] {
    return read_events_answer(folder, after, limit, observe);
  };
  // Unlike the other run reads, this one has no key, so each request runs its own task.
  co_return co_await answer_on_pool(services, std::move(task), &run_not_read);
}

asio::awaitable<Answer> get_changes(const ViewerState& state, const ViewerServices& services,
                                    std::optional<std::string_view> query) {
  const RunTarget* run = state.run();
  if (!run) co_return observation_error_answer("unavailable", kStaticPlanNoRun);
  auto parsed = read_observation_query(decode_form_query(query.value_or("")));
  // The cursor is required here, unlike for events, since changes are counted from it.
  if (!parsed || !parsed->after) co_return observation_error_answer("invalid_request", kQueryMalformed);
  std::string key = read_key("changes", run->folder, state.route_base);
  // The answer depends on the cursor, so it belongs in the key. It must be added before the task
  // below moves the cursor's text away.
  key.append(1, '\0').append(*parsed->after);
  auto task = [folder = run->folder, base = state.route_base, after = std::move(*parsed->after),
               observation = services.observation] { return read_changes_answer(folder, base, after, observation); };
  co_return co_await services.reads->read(std::move(key), *services.pool, std::move(task), &run_not_read);
}

Answer unknown_api_route() { return error_answer(404, kUnknownApiRoute); }

std::optional<std::uint64_t> parse_unsigned_text(std::string_view text) {
  // std::from_chars accepts no leading plus, so one is removed here; "+256" gives 256, while "+"
  // and "++5" give none.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone can still overflow: 18446744073709551616 is one past the largest value and is
  // reported through ec.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace zu::viewer
