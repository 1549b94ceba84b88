#pragma once
// `jobs`: the long provider jobs the project's content store remembers, one line each, and forgetting
// one by its call key once the user has checked it at the provider.

#include "cli/cli/args.hpp"
#include "cli/cli/dispatch.hpp"
#include "runtime/store/records/job_record.hpp"

namespace zu::cli {

// "<key>  <state>  <capability> on <route>, take <n.n>[  <note words>]"
std::string job_line(const runtime::JobRecord& record);

VerbResult jobs_verb(JobsArgs args);

}  // namespace zu::cli
