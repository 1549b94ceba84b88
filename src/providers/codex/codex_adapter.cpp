/*
 * Makes or edits a picture by running one Codex turn per call. The route and request are checked
 * first, then a session is acquired, the input pictures are placed in an owned folder, and a
 * thread and a turn are started. Notices are read until an image arrives or the turn fails, and a
 * short last wait gathers token usage. A TurnRecord cleans up on each way out once the thread
 * exists. Calls share a CodexRuntime, whose latch makes later calls fail early after a turn failed
 * on the usage limit.
 */
#include "providers/codex/codex_adapter.hpp"

#include <sys/stat.h>

#include "core/text/unicode_space.hpp"
#include "providers/checks/picture_checks.hpp"
#include "providers/codex/codex_files.hpp"
#include "providers/wire/capabilities.hpp"
#include "providers/wire/media_type.hpp"
#include "providers/wire/request_files.hpp"
#include "providers/wire/route_contract.hpp"
#include "runtime/async/deadline.hpp"
#include "runtime/async/race.hpp"

namespace zu::providers {

namespace asio = boost::asio;
using core::JsonObject;
using core::JsonValue;
using runtime::ProviderError;
using Steady = std::chrono::steady_clock;

namespace {

constexpr std::string_view kLabel = "Codex image generation";
// Counts the image to edit and the references together.
constexpr std::size_t kMaxInputs = 5;

// Accepts a null value and gives null for a missing or non-text member, so lookups can be chained
// without a test at each step.
const JsonValue* text_at(const JsonValue* value, std::string_view name) {
  const JsonValue* m = value ? value->find(name) : nullptr;
  return m != nullptr && m->is_text() ? m : nullptr;
}

ProviderError refused(std::string text) { return ProviderError{ProviderError::InvalidRequest{std::move(text)}}; }

// Drops the fraction: 1500 ms reads "1".
std::string whole_seconds(std::chrono::nanoseconds d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// Waits for the first of the wait and the deadline; none when the deadline came first.
template <class W>
asio::awaitable<std::optional<typename W::output_type>> before(W wait, Steady::time_point deadline) {
  // The time left is worked out anew for each wait, so several steps share one deadline: with 30 s
  // in all, a step begun after 12 s gets 18 s.
  auto left = deadline - Steady::now();
  auto won = co_await runtime::race(runtime::RaceOrder::Fixed, std::move(wait), runtime::sleep_for(left));
  if (won.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(won));
}

// The overload for Asio coroutines, which takes the result type from the awaitable itself instead
// of from an output_type member.
template <class T>
asio::awaitable<std::optional<T>> before(asio::awaitable<T> wait, Steady::time_point deadline) {
  auto left = deadline - Steady::now();
  auto won = co_await runtime::race(runtime::RaceOrder::Fixed, std::move(wait), runtime::sleep_for(left));
  if (won.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(won));
}

// Owned by the running turn: its drop interrupts a started, unfinished turn and unsubscribes its thread.
struct TurnRecord {
  // Set only once the thread has started; while it is null the destructor does nothing.
  std::shared_ptr<CodexSession> session;
  std::optional<CodexNotices> notices;
  std::optional<std::string> thread_id;
  // Stays empty when the turn/start reply names no id; notices are then not filtered by turn, and
  // no interrupt can be sent.
  std::optional<std::string> turn_id;
  runtime::TokenUsage usage;
  // The first usage limit seen in this turn; it reaches the runtime's latch only if the turn
  // fails.
  std::optional<CodexUsageLimit> limit;
  // Set just before turn/start is sent. It also decides whether an error says "failed" or "was not
  // started".
  bool started = false;
  // Also set once the image is in hand and the last wait is over, to keep the destructor from
  // interrupting again.
  bool completed = false;

  TurnRecord() = default;
  // Not copyable, because each copy would interrupt and unsubscribe when it is dropped.
  TurnRecord(const TurnRecord&) = delete;
  TurnRecord& operator=(const TurnRecord&) = delete;
  ~TurnRecord() {
    if (!session) return;
    // The interrupt goes out before the unsubscribe and needs both ids, so a turn whose id was
    // never learned is only unsubscribed.
    if (started && !completed && thread_id && turn_id) send_codex_message(*session, codex_interrupt_turn(*thread_id, *turn_id));
    if (thread_id) session->protocol->unsubscribe(*thread_id);
  }

  void take_usage(const JsonValue& params) {
    // Replaces the counts rather than adding to them, so the last readable update stands; a notice
    // without counts changes nothing.
    if (auto counts = codex_token_usage(params)) {
      usage.input_tokens = counts->input_tokens;
      usage.cached_input_tokens = counts->cached_input_tokens;
      usage.output_tokens = counts->output_tokens;
    }
  }
  // A turn/completed that is not this turn's.
  bool other_turn(const JsonValue& params) const {
    // A notice without a turn id counts as this turn's, as does any notice while our own id is
    // unknown.
    const JsonValue* id = text_at(params.find("turn"), "id");
    return id != nullptr && turn_id && id->as_text() != *turn_id;
  }
};

void set_latch(CodexRuntime& runtime, const CodexUsageLimit& limit) {
  // The lock is the one codex_usage_limit_latch takes, as calls share the runtime. Without a reset
  // time the latch holds for the rest of the run.
  std::lock_guard lock(runtime.latch_m);
  if (limit.resets_at) runtime.latch = UsageLimitLatch{UsageLimitLatch::State::ReachedUntil, *limit.resets_at};
  else runtime.latch = UsageLimitLatch{UsageLimitLatch::State::ReachedForRun, 0};
}

// Runs the whole turn on one thread made for it. Every wait up to the image is bounded by a
// deadline counted from the beginning of the call, and the wait for late usage has a limit of its
// own.
asio::awaitable<runtime::ExchangeResult> run_codex_image_turn(CodexRuntime& runtime, const runtime::CallInput& call,
                                                              const CodexImageRequest& request,
                                                              const std::vector<CodexInputPicture>& pictures) {
  (void)call;
  const Steady::time_point begun = Steady::now();
  // Refuses before a session is acquired, so a reached limit costs no work.
  if (auto latched = codex_usage_limit_latch(runtime, runtime.clock()); !latched) co_return std::unexpected(refused(latched.error()));
  const Steady::time_point start_deadline = begun + runtime.limits.start;
  const std::string start_text = "Codex did not start the turn within " + whole_seconds(runtime.limits.start) + " s";

  TurnRecord record;
  // Maps the kind of a Codex error to the provider error: setup trouble is an invalid request,
  // overload counts as not sent, and the rest is a failure. The record is held by reference, so
  // the wording follows its state at the moment of the error.
  auto failure = [&record](CodexError::Kind kind, std::string text) -> runtime::ExchangeResult {
    switch (kind) {
      case CodexError::Kind::Setup: return std::unexpected(refused(std::move(text)));
      case CodexError::Kind::Overloaded:
        return std::unexpected(
            ProviderError{ProviderError::NotSent{std::string(kLabel) + " was not started: " + text, std::nullopt}});
      case CodexError::Kind::Failed: break;
    }
    std::string message = std::string(kLabel) + (record.started ? " failed: " : " was not started: ") + text;
    return std::unexpected(ProviderError{ProviderError::Failed{std::move(message), true, false, std::nullopt}});
  };
  auto failed = [&](std::string text) { return failure(CodexError::Kind::Failed, std::move(text)); };

  // Two layers again: an empty outer value means the start deadline passed, an inner error that no
  // session could be had.
  auto acquired = co_await before(acquire_codex_session(runtime), start_deadline);
  if (!acquired) co_return failed(start_text);
  if (!*acquired) co_return failure(acquired->error().kind, std::move(acquired->error().text));
  std::shared_ptr<CodexSession> session = std::move(**acquired);

  // Held by this coroutine, so the folder stays owned for as long as the turn may read the
  // pictures in it.
  auto folder = OwnedFolder::create();
  if (!folder) co_return failed(std::move(folder).error());
  std::vector<CodexPicture> sources;
  // Keeps the order of the inputs, which the prompt relies on when it lists the placed paths.
  for (const auto& p : pictures) sources.push_back(CodexPicture{p.path, p.extension});
  auto placed = write_codex_pictures(sources, folder->path());
  if (!placed) co_return failed(std::move(placed).error());
  const std::string prompt = codex_prompt(request, *placed);

  JsonObject thread_params;
  // The thread works in the owned folder, read-only and without approval prompts, which nobody
  // would be there to answer.
  thread_params.insert({"cwd", folder->path().string()});
  thread_params.insert({"sandbox", "read-only"});
  thread_params.insert({"approvalPolicy", "never"});
  thread_params.insert({"ephemeral", true});
  auto [thread_reply, thread_answer] = runtime::reply_slot<ThreadStartAnswer>();
  if (auto sent = send_codex_request(*session, "thread/start", JsonValue(std::move(thread_params)), ThreadStartWaiter{std::move(thread_reply)});
      !sent)
    co_return failed(std::move(sent).error());
  // An empty outer value is the deadline; an empty inner one means the reply never came, and the
  // protocol's closing error is reported.
  auto thread = co_await before(std::move(thread_answer), start_deadline);
  if (!thread) co_return failed(start_text);
  if (!*thread) co_return failed(session->protocol->closed_error());
  ThreadStartAnswer& started_thread = **thread;
  auto thread_result = codex_answer_outcome("thread/start", std::move(started_thread.answer), *session->protocol);
  if (!thread_result) co_return failure(thread_result.error().kind, std::move(thread_result.error().text));
  if (!started_thread.notices) co_return failed("Codex started no thread");
  // From here on the record owns the cleanup: each later return unsubscribes the thread through
  // its destructor.
  record.session = session;
  record.thread_id = thread_result->find("thread")->find("id")->as_text();
  record.notices = std::move(started_thread.notices);
  if (session->version) record.usage.runtime = "codex " + *session->version;
  if (const JsonValue* model = text_at(&*thread_result, "model")) record.usage.agent_model = codex_model_name(model->as_text());
  // Refused before the turn starts, so nothing is generated with another provider. A reply that
  // names no provider passes.
  if (const JsonValue* provider = text_at(&*thread_result, "modelProvider"); provider != nullptr && provider->as_text() != "openai")
    co_return std::unexpected(refused("Codex uses the model provider " + is_short_identifier(provider->as_text()) +
                                      ", not OpenAI: image generation needs Codex signed in with ChatGPT"));

  JsonObject item;
  item.insert({"type", "text"});
  item.insert({"text", prompt});
  JsonObject turn_params;
  turn_params.insert({"threadId", *record.thread_id});
  turn_params.insert({"input", core::JsonList{JsonValue(std::move(item))}});
  turn_params.insert({"effort", "low"});
  turn_params.insert({"serviceTierForTurn", "default"});
  // Set before the send, because once the request may have gone out an error can no longer claim
  // that nothing was started.
  record.started = true;
  auto [turn_reply, turn_answer] = runtime::reply_slot<CodexAnswer>();
  if (auto sent = send_codex_request(*session, "turn/start", JsonValue(std::move(turn_params)),
                                     TurnStartWaiter{*record.thread_id, std::move(turn_reply)});
      !sent)
    co_return failed(std::move(sent).error());
  // Still under the start deadline, which covers the session, the thread and the turn together.
  auto turn = co_await before(std::move(turn_answer), start_deadline);
  if (!turn) co_return failed(start_text);
  auto turn_result = codex_answer_outcome("turn/start", std::move(*turn), *session->protocol);
  if (!turn_result) co_return failure(turn_result.error().kind, std::move(turn_result.error().text));
  if (const JsonValue* id = text_at(turn_result->find("turn"), "id")) record.turn_id = id->as_text();

  // Counted from the beginning of the call, not from here: with a limit of 300 s and 20 s spent on
  // starting, 280 s remain.
  const Steady::time_point finish_deadline = begun + runtime.limits.finish;
  std::optional<std::string> image;
  std::optional<std::string> kept_failure;
  // Ends with an image or returns an error; notices of other methods are skipped.
  while (!image) {
    auto notice = co_await before(record.notices->receive(), finish_deadline);
    if (!notice) co_return failed("Codex did not finish within " + whole_seconds(runtime.limits.finish) + " s");
    // Sets the latch before failing, so the next call is refused up front. A limit noted on one
    // item sets no latch when a later item still brings the image.
    auto fail_turn = [&](std::string text) {
      if (record.limit) set_latch(runtime, *record.limit);
      return failed(std::move(text));
    };
    // The notices have ended, so no image can arrive any more.
    if (!*notice) co_return fail_turn(session->protocol->closed_error());
    CodexNotice& n = **notice;
    if (n.method == "item/completed") {
      const JsonValue* turn_of = text_at(&n.params, "turnId");
      // An item is skipped only when it names another turn; one without a turn id is taken as
      // ours.
      if (turn_of != nullptr && record.turn_id && turn_of->as_text() != *record.turn_id) continue;
      const JsonValue* it = n.params.find("item");
      const JsonValue* type = text_at(it, "type");
      if (type == nullptr || type->as_text() != "imageGeneration") continue;
      auto bytes = codex_turn_image(*it);
      if (bytes) {
        image = std::move(*bytes);
        break;
      }
      // A failed item does not end the turn, as a later one may hold the image. The first failure
      // is kept for the final message.
      if (!kept_failure) kept_failure = std::move(bytes).error();
      if (!record.limit) record.limit = codex_usage_limit_error(it->find("failure"), nullptr);
    } else if (n.method == "turn/completed") {
      if (record.other_turn(n.params)) continue;
      // Set before returning, so that the destructor does not interrupt a turn that has already
      // ended.
      record.completed = true;
      // Stands for a missing turn object, so the code below reads one reference in both cases.
      static const JsonValue kNull;
      const JsonValue* ended = n.params.find("turn");
      const JsonValue& turn_object = ended ? *ended : kNull;
      if (!record.limit) {
        const JsonValue* error = turn_object.find("error");
        if (auto limit = codex_usage_limit_error(nullptr, error)) record.limit = CodexUsageLimit{};
      }
      // The failure of the image item is preferred to the turn's own account, being closer to the
      // cause.
      co_return fail_turn(kept_failure ? *kept_failure : codex_turn_failure(turn_object));
    } else if (n.method == "thread/tokenUsage/updated") {
      record.take_usage(n.params);
    }
  }

  // The image is all the call needs, so the rest of the turn is stopped rather than waited for.
  if (record.thread_id && record.turn_id) send_codex_message(*session, codex_interrupt_turn(*record.thread_id, *record.turn_id));
  // Counted from now. This wait only gathers late usage: running out of time or losing the notices
  // ends it without failing the call, since the image is already held.
  const Steady::time_point collect_deadline = Steady::now() + runtime.limits.collect;
  while (true) {
    auto notice = co_await before(record.notices->receive(), collect_deadline);
    if (!notice || !*notice) break;
    CodexNotice& n = **notice;
    if (n.method == "turn/completed" && !record.other_turn(n.params)) break;
    if (n.method == "thread/tokenUsage/updated") record.take_usage(n.params);
  }
  record.completed = true;

  runtime::ProviderAnswer answer = runtime::new_provider_answer(JsonValue(), std::nullopt);
  // Sniffed from the bytes and copied into a string before they are moved into the answer. An
  // unknown type becomes application/octet-stream, which check_answer then refuses as not PNG.
  const std::string media_type(sniff_picture_type(*image).value_or("application/octet-stream"));
  runtime::answer_add_file(answer, "image", media_type, std::move(*image));
  runtime::answer_set_usage(answer, record.usage);
  co_return answer;
}

// Shared by the call itself and by route_refusal, so both judge a route alike: the capability, the
// provider and the contract's adapter behavior must all match.
std::optional<std::string> codex_route_refusal(const runtime::CallInput& call) {
  const bool known = call.capability == "image.generate" || call.capability == "image.edit";
  if (!known || call.route.provider != "codex" ||
      !contract_accepts_adapter_behavior(call.route.contract, "zu-codex-image-v1", JsonValue("2")))
    return route_mismatch_error(call, call.capability);
  return std::nullopt;
}

// Runs each check before any Codex work, so a bad request never acquires a session. The runtime is
// taken by value to live as long as the coroutine, while the call is a reference and must outlive
// it.
asio::awaitable<runtime::ExchangeResult> codex_image_call(std::shared_ptr<CodexRuntime> runtime, const runtime::CallInput& call) {
  if (auto refusal = codex_route_refusal(call)) co_return std::unexpected(refused(std::move(*refusal)));
  if (auto checked = check_capability_request(call.capability, call.request); !checked)
    co_return std::unexpected(refused(std::move(checked).error()));
  auto request = check_codex_request(call.request);
  if (!request) co_return std::unexpected(refused(std::move(request).error()));
  std::vector<CodexInputPicture> pictures;
  // The name, such as "references[0]", is carried along for error messages.
  for (const auto& [name, value] : request->inputs) {
    auto picture = codex_input_picture(call, value, name);
    if (!picture) co_return std::unexpected(refused(std::move(picture).error()));
    pictures.push_back(std::move(*picture));
  }
  co_return co_await run_codex_image_turn(*runtime, call, *request, pictures);
}

}  // namespace

// Turns the request into a prompt, a background and a list of named inputs, or gives the first
// reason to refuse it. Mask and exact size are refused, not ignored, so the caller does not get a
// picture that silently differs from the request.
std::expected<CodexImageRequest, std::string> check_codex_request(const JsonValue& request) {
  CodexImageRequest out;
  const JsonValue* prompt = request.find("prompt");
  // Trimming serves only the emptiness test; the prompt is passed on with its own spaces.
  if (prompt == nullptr || !prompt->is_text() || core::trim_unicode_space(prompt->as_text()).empty())
    return std::unexpected(std::string("an image call needs its prompt as text"));
  out.prompt = prompt->as_text();
  // An absent size, null and "auto" all pass.
  if (const JsonValue* size = request.find("size"); size != nullptr && !size->is_null() && !(size->is_text() && size->as_text() == "auto"))
    return std::unexpected(std::string("Codex image generation takes no exact size: use size auto, and zu/image.resize@1 after it"));
  out.background = "auto";
  if (const JsonValue* b = request.find("background"); b != nullptr && !b->is_null()) {
    if (!b->is_text() || (b->as_text() != "auto" && b->as_text() != "opaque" && b->as_text() != "transparent"))
      return std::unexpected(std::string("background must be auto, opaque or transparent"));
    out.background = b->as_text();
  }
  if (const JsonValue* mask = request.find("mask"); mask != nullptr && !mask->is_null())
    return std::unexpected(std::string("Codex image edits take no mask"));
  // The image comes first and the references follow in list order, which is also their order in
  // the prompt.
  if (const JsonValue* image = request.find("image"); image != nullptr && !image->is_null()) out.inputs.emplace_back("image", *image);
  if (const JsonValue* references = request.find("references"); references != nullptr && references->is_list()) {
    const auto& list = references->as_list();
    for (std::size_t i = 0; i < list.size(); ++i) {
      // Stops one past the limit, enough to prove the excess: an image with seven references stops
      // at six inputs and is refused below.
      if (out.inputs.size() > kMaxInputs) break;
      out.inputs.emplace_back("references[" + std::to_string(i) + "]", list[i]);
    }
  }
  if (out.inputs.size() > kMaxInputs) return std::unexpected("Codex takes at most " + std::to_string(kMaxInputs) + " input pictures");
  return out;
}

std::expected<CodexInputPicture, std::string> codex_input_picture(const runtime::CallInput& call, const JsonValue& input,
                                                                  std::string_view name) {
  auto file = request_file_bytes(call, &input, name);
  if (!file) return std::unexpected(std::move(file).error());
  const std::string no_bytes = std::string(name) + " has no bytes to send";
  struct stat st {};
  // Only a regular file with content passes; a missing file, a folder and an empty file get the
  // same message.
  if (::stat((*file)->path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return std::unexpected(no_bytes);
  // Judged by the file's recorded type, without reading its bytes; the type also picks the
  // extension for the placed copy.
  const std::string& type = (*file)->kind;
  std::string extension;
  if (type == "image/png") extension = "png";
  else if (type == "image/jpeg") extension = "jpg";
  else if (type == "image/webp") extension = "webp";
  else return std::unexpected(std::string(name) + " is " + type + "; Codex takes PNG, JPEG or WebP");
  return CodexInputPicture{(*file)->path, std::move(extension)};
}

std::string codex_prompt(const CodexImageRequest& request, const std::vector<std::filesystem::path>& pictures) {
  std::string text =
      "Call the image_gen.imagegen tool exactly once. Pass the text between the <prompt> tags as its prompt, exactly as "
      "written. Set transparent_background to ";
  // The tool gets a yes or no here, so "auto" and "opaque" both give false.
  text += request.background == "transparent" ? "true" : "false";
  text += ".";
  // Without pictures the sentence is left out altogether. Paths stand in backticks, in the order
  // of the inputs.
  if (!pictures.empty()) {
    text += " Set referenced_image_paths to these input images, in this order: ";
    for (std::size_t i = 0; i < pictures.size(); ++i) {
      if (i > 0) text += ", ";
      text += '`';
      text += pictures[i].string();
      text += '`';
    }
    text += ".";
  }
  text +=
      " Do not run commands, read or edit files, use any other tool or ask questions. When the image is made, reply with "
      "one short sentence.";
  text += "\n\n<prompt>\n";
  text += request.prompt;
  text += "\n</prompt>";
  return text;
}

std::expected<void, std::string> codex_usage_limit_latch(CodexRuntime& runtime, std::int64_t now) {
  std::lock_guard lock(runtime.latch_m);
  switch (runtime.latch.state) {
    case UsageLimitLatch::State::Clear: return {};
    case UsageLimitLatch::State::ReachedUntil:
      // The reset time itself is already free: with a reset at 1000, a call at 999 is refused, and
      // one at 1000 clears the latch and goes on.
      if (now < runtime.latch.until)
        return std::unexpected("the Codex usage limit is reached; it resets at unix time " + std::to_string(runtime.latch.until) +
                               ", and no Codex call starts before then");
      runtime.latch = UsageLimitLatch{};
      return {};
    case UsageLimitLatch::State::ReachedForRun:
      return std::unexpected(std::string("the Codex usage limit is reached, and no Codex call starts again in this run"));
  }
  return {};
}

std::string codex_turn_failure(const JsonValue& turn) {
  const JsonValue* error = turn.find("error");
  const JsonValue* info = error ? error->find("codexErrorInfo") : nullptr;
  std::optional<std::string> variant;
  // The error info is either a plain string or an object whose first key names the variant; both
  // end up in the same comparison.
  if (info != nullptr && info->is_text()) variant = info->as_text();
  else if (info != nullptr && info->is_object() && !info->as_object().empty()) variant = info->as_object().begin()->first;
  if (variant) {
    if (*variant == "unauthorized") return "Codex is not signed in: run codex login and sign in with ChatGPT";
    if (*variant == "usageLimitExceeded") return "the Codex usage limit is reached";
    return "Codex's turn failed (" + is_short_identifier(*variant) + ")";
  }
  // Reached when the error names no variant. After it come the cases without an error: a status
  // other than "completed", then a turn that ended normally but brought no image.
  if (error != nullptr && !error->is_null()) return "Codex's turn failed";
  const JsonValue* status = turn.find("status");
  if (status != nullptr && status->is_text() && status->as_text() != "completed")
    return "Codex's turn ended " + is_short_identifier(status->as_text()) + " without an image";
  return "Codex answered without an image";
}

asio::awaitable<runtime::ExchangeResult> CodexImageAdapter::call(const runtime::CallInput& call) {
  return codex_image_call(runtime_, call);
}

std::optional<std::string> CodexImageAdapter::route_refusal(const runtime::CallInput& call) const {
  return codex_route_refusal(call);
}

runtime::AnswerCheck CodexImageAdapter::check_answer(const runtime::CallInput& call, const runtime::ProviderAnswer& answer) const {
  // The size is left unchecked because check_codex_request lets no exact size through; the picture
  // itself and its background are still checked.
  return check_image_answer(call, answer, {.size = ImageAnswerTerms::Size::Unchecked});
}

void register_codex_adapter(ProviderRegistry& registry, CodexSetting setting, CodexLimits limits, UnixClock clock,
                            core::ChildGroupRegistry* children) {
  // One runtime and one adapter serve both capabilities, so a usage limit met while editing also
  // holds back generating. The registry gets the runtime as a closer too.
  auto runtime = std::make_shared<CodexRuntime>(std::move(setting), limits, std::move(clock), children);
  std::shared_ptr<runtime::CallAdapter> adapter = std::make_shared<CodexImageAdapter>(runtime);
  register_adapter(registry, "image.generate", "codex", runtime::RegistryEntry{adapter});
  register_adapter(registry, "image.edit", "codex", runtime::RegistryEntry{adapter});
  registry.add_closer(runtime);
}

void register_codex(ProviderRegistry& registry, const ProviderSetup& setup) { register_codex_adapter(registry, setup.codex); }

}  // namespace zu::providers
