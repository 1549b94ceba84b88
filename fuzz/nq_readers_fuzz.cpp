// The gateway's readers on any answer: the classification of a status with its headers and body, the
// billing headers and document, the job states, the submission answer and the result address. Every
// text stays within 500 characters and never carries the planted key; a job text never quotes an
// address.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json/json.hpp"
#include "providers/nq/nq_billing.hpp"
#include "providers/nq/nq_errors.hpp"
#include "providers/nq/nq_job_states.hpp"
#include "providers/nq/nq_video.hpp"
#include "providers/registry/provider_setup.hpp"

namespace {

constexpr std::string_view kPlanted = "nq-fuzz-planted-key-000111";

std::size_t characters(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

void check(std::string_view text, bool job_text = false) {
  if (characters(text) > 500) std::abort();
  if (text.find(kPlanted) != std::string_view::npos) std::abort();
  if (job_text && text.find("://") != std::string_view::npos) std::abort();
}

const zu::providers::NqClient& client() {
  static const zu::providers::NqClient c = [] {
    zu::providers::KeyTable keys;
    keys.set(0, {zu::core::share_text(std::string(kPlanted)), zu::providers::KeySource::Environment});
    return zu::providers::nq_client_new(zu::providers::offline_provider_setup(std::move(keys)));
  }();
  return c;
}

}  // namespace

// Input: two bytes of status, header lines "name: value" up to a blank line, then the body.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zu::providers;
  if (size < 2) return 0;
  HttpResponse response;
  response.status = static_cast<std::uint16_t>((data[0] << 8 | data[1]) % 700);
  std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::size_t blank = rest.find("\n\n");
  std::string_view head = blank == std::string_view::npos ? std::string_view() : rest.substr(0, blank);
  response.body = std::string(blank == std::string_view::npos ? rest : rest.substr(blank + 2));
  while (!head.empty()) {
    const std::size_t end = head.find('\n');
    std::string_view line = head.substr(0, end);
    head = end == std::string_view::npos ? std::string_view() : head.substr(end + 1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 1)));
  }

  for (std::string_view label : {"NQ image generation", "NQ video job"}) {
    auto error = nq_classify_failure(client(), label, SendOutcome(response));
    if (error) check(error->message());
    check(nq_failure_message(label, response, client()));
  }
  (void)nq_header_billing(response);
  (void)nq_billing_request_id(response);
  auto submitted = nq_submission_job_id(response.body, kNqVideoKind);
  if (!submitted) check(submitted.error(), true);

  auto parsed = zu::core::parse_json(response.body);
  if (parsed && parsed->is_object()) {
    const zu::core::JsonObject& answer = parsed->as_object();
    (void)nq_body_billing(answer, "req_1");
    NqJobState state = nq_job_status(answer, "NQ video job");
    if (auto* f = std::get_if<NqJobFailed>(&state)) check(f->message, true);
    if (auto* u = std::get_if<NqJobUnfinished>(&state)) check(u->message, true);
    auto url = nq_job_result_url(answer, kNqVideoKind);
    if (!url) check(url.error(), true);
    (void)nq_job_charge(answer);
  }
  return 0;
}
