#pragma once
// `jobs`: the long provider jobs the project's content store remembers, one line each, and forgetting
// one by its call key once the user has checked it at the provider.

#include <filesystem>

#include "cli/cli/args.hpp"
#include "cli/cli/dispatch.hpp"
#include "runtime/store/content_store.hpp"
#include "runtime/store/records/job_record.hpp"

namespace zu::cli {

VerbResult jobs_verb(JobsArgs args);

}  // namespace zu::cli
