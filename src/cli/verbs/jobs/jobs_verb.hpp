#pragma once
// `jobs`: the long provider jobs the project's content store remembers, one line each, and forgetting
// one by its call key once the user has checked it at the provider.

#include <filesystem>

#include "cli/cli/args.hpp"
#include "cli/cli/dispatch.hpp"
#include "runtime/store/content_store.hpp"
#include "runtime/store/records/job_record.hpp"

namespace zu::cli {

// "<key>  <state>  <capability> on <route>, take <n.n>[  <note words>]"
std::string job_line(const runtime::JobRecord& record);
// "<key>  unreadable  <the record's path>: <why>", the path shown from `here`.
std::string unreadable_job_line(std::string_view key, const runtime::StoreError& fault,
                                const runtime::Store& store, const std::filesystem::path& here);

VerbResult jobs_verb(JobsArgs args);

}  // namespace zu::cli
