/*
 * Lists the job records in a project's cache, one line each, or removes the one record whose
 * digest was given. Both paths find the cache through the project file of the working directory
 * and register the project as its user before they open the store. In the listing a record that
 * cannot be read gets a line of its own, so it does not hide the others.
 */
#include "cli/verbs/cache/jobs_verb.hpp"

#include <fmt/format.h>

#include "cli/print/print.hpp"
#include "cli/verbs/verb_support.hpp"
#include "core/project/project_file.hpp"
#include "runtime/store/cache_lock.hpp"
#include "runtime/store/content_store.hpp"

namespace zu::cli {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// "<key>  <state>  <capability> on <route>, take <n.n>[  <note words>]"
std::string job_line(const runtime::JobRecord& record) {
  // The numbers joined by dots: 2, 0, 1 gives "2.0.1", and an empty take gives empty text.
  std::string take;
  for (std::size_t i = 0; i < record.take.size(); ++i) {
    if (i > 0) take.push_back('.');
    take += std::to_string(record.take[i]);
  }
  std::string line = fmt::format("{}  {}  {} on {}, take {}", record.key, runtime::job_state_text(record.state),
                                 record.capability, record.route.id, take);
  if (record.note) {
    std::string words;
    const std::string& note = *record.note;
    // Each stretch of blanks, line feeds included, becomes one space, so a job stays on one line.
    // A note of blanks only adds nothing.
    for (std::size_t i = 0; i < note.size();) {
      while (i < note.size() && is_blank(note[i])) ++i;
      const std::size_t start = i;
      while (i < note.size() && !is_blank(note[i])) ++i;
      if (i > start) {
        if (!words.empty()) words.push_back(' ');
        words.append(note, start, i - start);
      }
    }
    if (!words.empty()) line += "  " + words;
  }
  return line;
}

// "<key>  unreadable  <the record's path>: <why>", the path shown from `here`.
std::string unreadable_job_line(std::string_view key, const runtime::StoreError& fault,
                                const runtime::Store& store, const std::filesystem::path& here) {
  const std::string file = runtime::record_path(runtime::RecordKind::Job, key).value_or(std::string(key));
  return fmt::format("{}  unreadable  {}: {}", key, display_path(store.root() / file, here), fault.detail);
}

}  // namespace

VerbResult jobs_verb(JobsArgs args) {
  // Tested before any file is read, so text that is not a digest does not reach the store as a
  // record key.
  if (args.forget && !core::is_digest(*args.forget)) {
    return core::fail(core::ErrorClass::Command, "not a digest: " + *args.forget);
  }
  ZU_TRY(here, working_directory());
  ZU_TRY(project, core::read_project_file(here));
  const std::filesystem::path cache = core::project_cache_dir(project);
  runtime::cache_lock_table().set_cache_user(project.root, cache);
  const runtime::Store store(cache);
  if (!args.forget) {
    auto records = runtime::list_job_records(store);
    if (!records) return std::unexpected(records.error().record());
    std::string out;
    for (const runtime::ListedJob& listed : *records) {
      out += listed.record ? job_line(*listed.record)
                           : unreadable_job_line(listed.key, listed.record.error(), store, here);
      out.push_back('\n');
    }
    // The whole list goes out under one lock; a cache without jobs prints nothing and still
    // returns 0.
    write_stdout(out);
    return 0;
  }
  const std::string& key = *args.forget;
  // A record that cannot be read is forgotten all the same: this verb is the way to clear it.
  auto record = runtime::read_job_record_file(store, key);
  // Only a successful read that found no record stops here. A read error goes on to the removal,
  // just as a found record does.
  if (record && !*record) return core::fail(core::ErrorClass::Command, "the cache holds no job " + key);
  if (auto removed = runtime::remove_record(store, key); !removed) return std::unexpected(removed.error().record());
  print_line(fmt::format("forgot job {}; its call is submitted again on the next run", key));
  return 0;
}

}  // namespace zu::cli
