/*
 * Works out the state of a run from its plan and its recorded events, and checks the files it
 * placed against their recorded digests. summarize_run folds the events in order into one Track
 * per step, then turns the tracks into steps with their files. verify_placed_files hashes those
 * files, together with the workflow outputs from recorded_output_files. summary_json and
 * summary_lines present the results and do no reading of their own.
 */
#include "cli/verbs/inspect/inspect_summary.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <tsl/ordered_map.h>

#include "cli/print/print.hpp"
#include "core/money/money.hpp"
#include "runtime/folder/run_files.hpp"

namespace zu::cli {
namespace {

using core::JsonValue;

// A missing key and a value that is not text give the same empty answer, so callers need no type
// test of their own.
std::optional<std::string> text_of(const JsonValue& v, std::string_view key) {
  const JsonValue* m = v.find(key);
  if (m && m->is_text()) return m->as_text();
  return std::nullopt;
}

// What is known of one step while the events are folded. last_event is the latest start, finish,
// failure or skip, and waiting holds the calls not yet admitted, oldest first.
struct Track {
  std::string path;
  std::optional<std::string> plan_state;
  std::optional<std::string> plan_reason;
  std::optional<JsonValue> last_event;
  std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> waiting;  // call key, route
};

// An empty error text counts as none and gives way to the reason.
std::optional<std::string> error_of(const JsonValue& event) {
  if (auto e = text_of(event, "error"); e && !e->empty()) return e;
  return text_of(event, "reason");
}

// file points into the JSON that was walked, so that value has to outlive the entry.
struct FoundFile {
  const JsonValue* file;
  std::optional<std::string> key;
};

// Walks a value depth first and collects its files. A file's own non-empty key wins over the
// inherited one, which comes from the enclosing collection pair: in a collection pair ["a", file],
// a file without a key gets "a". List items inherit nothing, even when the list itself sits in a
// collection.
void walk_files(const JsonValue& value, const std::optional<std::string>& inherited, std::vector<FoundFile>& out) {
  if (!value.is_object()) return;
  if (const JsonValue* file = value.find("file")) {
    // Later code reads digest and kind as text without testing, which holds because a file lacking
    // either is left out here.
    if (!file->is_object() || !text_of(*file, "digest") || !text_of(*file, "kind")) return;
    std::optional<std::string> key = text_of(*file, "key");
    if (!key || key->empty()) key = inherited;
    out.push_back({file, std::move(key)});
    return;
  }
  if (const JsonValue* list = value.find("list")) {
    if (list->is_list())
      for (const auto& item : list->as_list()) walk_files(item, std::nullopt, out);
    return;
  }
  if (const JsonValue* collection = value.find("collection")) {
    if (!collection->is_list()) return;
    for (const auto& pair : collection->as_list()) {
      // A malformed pair is passed over and the rest of the collection is still walked.
      if (!pair.is_list() || pair.as_list().size() != 2) continue;
      const JsonValue& k = pair.as_list()[0];
      walk_files(pair.as_list()[1], k.is_text() ? std::optional<std::string>(k.as_text()) : std::nullopt, out);
    }
  }
}

// The files a value holds, in walk order, and the slots their places are named by.
void collect_file_slots(const JsonValue& value, std::vector<FoundFile>& found, std::vector<runtime::FileSlot>& slots) {
  found.clear();
  walk_files(value, std::nullopt, found);
  slots.clear();
  // Entry i of slots describes entry i of found. The slots view the key strings held in found, so
  // they are built after the walk has finished growing it, and found must stay unchanged while
  // they are in use.
  for (const FoundFile& f : found)
    slots.push_back({f.key ? std::optional<std::string_view>(*f.key) : std::nullopt, f.file->find("kind")->as_text()});
}

}  // namespace

std::vector<InspectFile> finished_step_files(std::string_view step_folder, const JsonValue& outputs) {
  std::vector<InspectFile> files;
  if (!outputs.is_object()) return files;
  std::vector<FoundFile> found;
  std::vector<runtime::FileSlot> slots;
  for (const auto& [name, value] : outputs.as_object()) {
    collect_file_slots(value, found, slots);
    // The slots of one output are placed together, and the places come back in slot order, which
    // is what pairs places[i] with found[i] below.
    std::vector<std::string> places = runtime::step_output_places(step_folder, name, slots);
    for (std::size_t i = 0; i < found.size(); ++i) {
      const JsonValue* size = found[i].file->find("size");
      // A size that is missing or not an unsigned integer is shown as 0; verification goes by the
      // digest, so it is not affected.
      std::uint64_t bytes = size && size->is_u64() ? size->as_u64() : 0;
      files.push_back({std::move(places[i]), found[i].file->find("digest")->as_text(), bytes});
    }
  }
  return files;
}

InspectSummary summarize_run(const JsonValue& plan, const std::vector<JsonValue>& events) {
  InspectSummary summary;
  if (const JsonValue* w = plan.find("workflow")) summary.workflow = text_of(*w, "id").value_or("");
  summary.state = "planned";
  if (const JsonValue* s = plan.find("stand_in"); s && s->is_bool() && s->as_bool()) summary.stand_in = true;

  // Keeps insertion order, so steps are reported in plan order, followed by those that first
  // appear in the events.
  tsl::ordered_map<std::string, Track> tracks;
  if (const JsonValue* instances = plan.find("instances"); instances && instances->is_list()) {
    for (const auto& inst : instances->as_list()) {
      auto id = text_of(inst, "id");
      if (!id) continue;
      auto state = text_of(inst, "state");
      // Instances the plan marks absent get no track, but a later node event with the same id
      // would still add one.
      if (state == "absent") continue;
      Track t;
      t.path = text_of(inst, "path").value_or(*id);
      t.plan_state = std::move(state);
      t.plan_reason = text_of(inst, "reason");
      // insert keeps the entry already there, so the first of two instances with the same id wins.
      tracks.insert({*id, std::move(t)});
    }
  }
  bool seen_start = false;
  runtime::StepFolders folders;
  for (const auto& event : events) {
    // Comes before the tests that skip an event, so the folder fold sees the whole sequence.
    folders.fold(event);
    auto kind = text_of(event, "event");
    if (!kind) continue;
    if (*kind == "run_started") {
      // A run can start more than once. A new start drops the waits of the previous one and makes
      // the run unfinished again, while the step events stay, so steps finished earlier still
      // count.
      for (auto it = tracks.begin(); it != tracks.end(); ++it) it.value().waiting.clear();
      if (const JsonValue* s = event.find("stand_in"); s && s->is_bool() && s->as_bool()) summary.stand_in = true;
      summary.state = "unfinished";
      summary.stopped.reset();
      // Name and creation time come from the first start, so a later start does not change them.
      if (!seen_start) {
        summary.name = text_of(event, "name");
        summary.created_at = text_of(event, "created_at");
        seen_start = true;
      }
    } else if (*kind == "run_finished" || *kind == "run_cancelled") {
      if (*kind == "run_cancelled") {
        summary.state = "cancelled";
      } else {
        const JsonValue* ok = event.find("ok");
        summary.state = ok && ok->is_bool() && ok->as_bool() ? "succeeded" : "failed";
        summary.stopped = text_of(event, "stopped");
      }
      const JsonValue* charged = event.find("charged_usd");
      // An end without an amount clears the one from an earlier end, so an old sum is not shown
      // for a newer result.
      summary.charged_usd = charged ? std::optional<JsonValue>(*charged) : std::nullopt;
    } else if (*kind == "node_retry") {
      if (auto id = text_of(event, "id")) {
        // A retry drops the waits but leaves last_event alone, so a started step is shown as
        // running until a call waits again.
        if (auto it = tracks.find(*id); it != tracks.end()) it.value().waiting.clear();
      }
    } else if (*kind == "node_started" || *kind == "node_finished" || *kind == "node_failed" || *kind == "node_skipped") {
      auto id = text_of(event, "id");
      if (!id) continue;
      auto it = tracks.find(*id);
      if (it == tracks.end()) {
        Track t;
        t.path = text_of(event, "path").value_or(*id);
        // A step the plan did not list is added at the end, with its path from the event or else
        // its id.
        it = tracks.insert({*id, std::move(t)}).first;
      }
      Track& t = it.value();
      if (*kind == "node_started") t.path = text_of(event, "path").value_or(*id);
      t.last_event = event;
      t.waiting.clear();
    } else if (*kind == "call_waiting" || *kind == "call_admitted") {
      auto id = text_of(event, "id");
      if (!id) continue;
      auto it = tracks.find(*id);
      if (it == tracks.end()) continue;
      Track& t = it.value();
      // Waits count only while the step is started, so a late call event cannot turn a finished or
      // failed step back into a waiting one.
      if (!t.last_event || text_of(*t.last_event, "event") != "node_started") continue;
      auto call = text_of(event, "call");
      // Calls are matched by key, and two missing keys are equal. If c1 and c2 wait and c1 is
      // admitted, c2 remains and its route is the one shown.
      auto found = std::find_if(t.waiting.begin(), t.waiting.end(), [&](const auto& w) { return w.first == call; });
      if (*kind == "call_admitted") {
        if (found != t.waiting.end()) t.waiting.erase(found);
      } else if (found == t.waiting.end()) {
        t.waiting.emplace_back(call, text_of(event, "route"));
      }
    }
  }
  // Decides how open steps are read below: once the run has ended, a step without events was
  // skipped and a started one failed.
  const bool ended = summary.state == "failed" || summary.state == "succeeded" || summary.state == "cancelled";
  summary.steps.reserve(tracks.size());
  for (const auto& [id, t] : tracks) {
    InspectStep step;
    step.id = id;
    step.path = t.path;
    const std::optional<std::string> last = t.last_event ? text_of(*t.last_event, "event") : std::nullopt;
    if (!last) {
      // A step with no events that the plan calls done is shown as succeeded, but without files,
      // since those come from a finish event.
      if (t.plan_state == "done") {
        step.state = "succeeded";
      } else if (ended) {
        step.state = "skipped";
        step.error = t.plan_reason;
      } else {
        step.state = "pending";
      }
    } else if (*last == "node_failed" || *last == "node_skipped") {
      step.state = *last == "node_failed" ? "failed" : "skipped";
      step.error = error_of(*t.last_event);
    } else if (*last == "node_started" && ended) {
      // Tested before the waiting and running cases. Without that order, a step that was waiting
      // when the run was cancelled would still be shown as waiting.
      step.state = "failed";
      step.error = "the run ended before this step finished";
    } else if (*last == "node_finished") {
      step.state = "succeeded";
      step.cache = text_of(*t.last_event, "cache");
      // The run names a step's folder by its path and the takes of its id ("draw#2" of path "draw").
      if (const JsonValue* outputs = t.last_event->find("outputs"))
        step.files = finished_step_files(folders.folder_of(t.path, runtime::instance_path_of(id)), *outputs);
    } else if (!t.waiting.empty()) {
      step.state = "waiting";
      step.waiting_for = t.waiting.front().second;
    } else {
      step.state = "running";
    }
    summary.steps.push_back(std::move(step));
  }
  return summary;
}

namespace {

// The file's bytes hashed when it is a regular file that reads whole; none otherwise. Opened without
// blocking, so a FIFO planted in the folder is refused by its type, not waited on.
std::optional<std::string> regular_file_digest(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  struct stat st;
  // The type is asked of the open descriptor and not of the path, so the file that is tested is
  // the one that is read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string bytes;
  // The size is only a hint for the allocation; the loop reads until the end of the file, so a
  // file that grew meanwhile is hashed with what was added.
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return core::sha256_hex(bytes);
}

}  // namespace

namespace {

// Counts the file before reading it, so checked includes missing files. A file that cannot be read
// is reported as missing; one with another digest is also put in differing, with its full path and
// the expected digest.
void verify_one(const std::filesystem::path& folder, std::string_view label, const InspectFile& file, Verification& v) {
  ++v.checked;
  std::filesystem::path path = folder;
  std::string_view rest = file.path;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    // Appending part by part keeps the result below folder for a path with a leading slash: the
    // empty first part adds just a separator, whereas appending "/x" whole would replace folder.
    path /= std::string(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  auto digest = regular_file_digest(path);
  if (!digest) {
    v.problems.push_back(fmt::format("{}: {} is missing", label, file.path));
  } else if (*digest != file.digest) {
    v.problems.push_back(fmt::format("{}: {} differs from its recorded digest", label, file.path));
    v.differing.push_back({std::move(path), file.digest});
  }
}

}  // namespace

Verification verify_placed_files(const std::filesystem::path& folder, const std::vector<InspectStep>& steps) {
  return verify_placed_files(folder, steps, {});
}

Verification verify_placed_files(const std::filesystem::path& folder, const std::vector<InspectStep>& steps,
                                 const std::vector<InspectOutputFile>& outputs) {
  Verification v;
  // Step files come first, then outputs, so the problems have a stable order.
  for (const auto& step : steps)
    for (const auto& file : step.files) verify_one(folder, step.id, file, v);
  for (const auto& output : outputs) verify_one(folder, output.label, output.file, v);
  return v;
}

std::vector<InspectOutputFile> recorded_output_files(const std::vector<JsonValue>& events) {
  const JsonValue* outputs = nullptr;
  for (const auto& event : events)
    if (text_of(event, "event") == "run_finished") outputs = event.find("outputs");
  std::vector<InspectOutputFile> files;
  if (!outputs || !outputs->is_object()) return files;
  std::vector<FoundFile> found;
  std::vector<runtime::FileSlot> slots;
  for (const auto& [name, value] : outputs->as_object()) {
    collect_file_slots(value, found, slots);
    // True when the output is itself a file and not a list or collection of files, a difference
    // the placing needs to know.
    const bool whole = value.is_object() && value.find("file") != nullptr;
    std::vector<std::string> places = runtime::workflow_output_places(name, whole, slots);
    for (std::size_t i = 0; i < found.size() && i < places.size(); ++i) {
      const JsonValue* size = found[i].file->find("size");
      std::uint64_t bytes = size && size->is_u64() ? size->as_u64() : 0;
      files.push_back({"outputs." + name, {std::move(places[i]), found[i].file->find("digest")->as_text(), bytes}});
    }
  }
  return files;
}

JsonValue summary_json(const InspectSummary& summary, const std::string& folder_display,
                       const std::optional<Verification>& verification) {
  core::JsonObject run;
  run.insert({"workflow", JsonValue(summary.workflow)});
  run.insert({"folder", JsonValue(folder_display)});
  run.insert({"state", JsonValue(summary.state)});
  // Written as null when no amount was recorded, unlike name, created_at and stand_in, which are
  // left out when unset.
  run.insert({"charged_usd", summary.charged_usd.value_or(JsonValue(nullptr))});
  run.insert({"steps", JsonValue(inspect_step_objects(summary.steps))});
  if (summary.name) run.insert({"name", JsonValue(*summary.name)});
  if (summary.created_at) run.insert({"created_at", JsonValue(*summary.created_at)});
  if (summary.stand_in) run.insert({"stand_in", JsonValue(true)});
  core::JsonObject doc;
  doc.insert({"run", JsonValue(std::move(run))});
  if (verification) {
    core::JsonObject v;
    // Also true when there was nothing to check, since it says only that no problem was found.
    v.insert({"verified", JsonValue(verification->problems.empty())});
    core::JsonList problems;
    for (const auto& p : verification->problems) problems.emplace_back(p);
    v.insert({"problems", JsonValue(std::move(problems))});
    doc.insert({"verification", JsonValue(std::move(v))});
  }
  return JsonValue(std::move(doc));
}

std::vector<std::string> summary_lines(const InspectSummary& summary, const std::string& folder_title,
                                       const std::optional<Verification>& verification) {
  std::vector<std::string> lines;
  lines.push_back(fmt::format("{}  \u00b7  {}{}", summary.workflow, summary.name.value_or(folder_title),
                              summary.stand_in ? "  \u00b7  stand-in" : ""));
  StateCounts counts;
  // Counts by state word, so a run with one failed and two succeeded steps reads "3 steps: 1
  // failed, 2 succeeded"; a run without steps reads "0 steps: none".
  for (const auto& s : summary.steps) ++counts[s.state];
  const auto texts = state_count_texts(counts);
  lines.push_back(format_label_row("state", fmt::format("{}   {} steps: {}", summary.state, summary.steps.size(),
                                                        texts.empty() ? std::string("none")
                                                                      : fmt::format("{}", fmt::join(texts, ", ")))));
  // Only an amount the run could have recorded, as the runs list reads it: not a negative, a huge or an
  // over-precise number.
  if (summary.charged_usd)
    if (auto amount = core::usd_from_json(*summary.charged_usd))
      lines.push_back(format_label_row("spent", core::format_micros(*amount)));
  for (const auto& s : summary.steps) {
    if (s.state == "failed")
      lines.push_back(format_label_row("failed", fmt::format("{}: {}", s.id, s.error.value_or("no reason recorded"))));
  }
  if (summary.stopped && !summary.stopped->empty()) lines.push_back(format_label_row("stopped", *summary.stopped));
  if (verification) {
    for (const auto& p : verification->problems) lines.push_back(format_label_row("differs", p));
    // The count of verified files appears only if no problem was found; otherwise the differs
    // lines stand in its place.
    if (verification->problems.empty())
      lines.push_back(format_label_row("verified", fmt::format("{} files", verification->checked)));
  }
  return lines;
}

}  // namespace zu::cli
