#pragma once
// The viewer API's answers beyond the plain JSON and error answers: the observation error document with
// the status its code selects, and the route base put in front of a run document's artifact URLs.

#include <string_view>

#include "viewer/document/run_document.hpp"
#include "viewer/http/answer.hpp"
#include "viewer/read/observation.hpp"

namespace zu::viewer {

// The zu-run-observation-error-v1 document as a "no-store" JSON answer with that status.
Answer observation_error_answer(std::string_view code, std::string_view message);
Answer forward_observation_error(const ObservationError& error);
void prefix_artifact_urls(RunDocument& document, std::string_view route_base);

}  // namespace zu::viewer
