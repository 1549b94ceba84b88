#include "viewer/lib/api_answers.hpp"

#include <string>

namespace zu::viewer {

namespace {

// 409 for "run_changed" and "invalid_cursor"; 400 for "invalid_limit", "invalid_request" and
// "unsupported_version"; 422 for every other code.
unsigned observation_error_status(std::string_view code) {
  if (code == "run_changed" || code == "invalid_cursor") return 409;
  if (code == "invalid_limit" || code == "invalid_request" || code == "unsupported_version") return 400;
  return 422;
}

}  // namespace

Answer observation_error_answer(std::string_view code, std::string_view message) {
  Answer a = json_no_store(observation_error_to_value({std::string(code), std::string(message)}));
  a.status = observation_error_status(code);
  return a;
}

Answer forward_observation_error(const ObservationError& error) {
  // The document's members are texts by construction; an empty code stands for a missing one.
  std::string_view code = error.code.empty() ? std::string_view("unavailable") : std::string_view(error.code);
  std::string_view message =
      error.message.empty() ? std::string_view("The selected run cannot be read.") : std::string_view(error.message);
  return observation_error_answer(code, message);
}

void prefix_artifact_urls(RunDocument& document, std::string_view route_base) {
  if (route_base.empty()) return;
  for (auto& artifact : document.artifacts)
    if (artifact.url) artifact.url->insert(0, route_base);
}

}  // namespace zu::viewer
