#pragma once
// Paid-call records for tests of adapters and checks: a call input from a capability, a request text,
// a route and files, and an answer from (port, media type, bytes) triples.

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "core/json/json.hpp"
#include "runtime/calls/call_input.hpp"
#include "runtime/calls/provider_answer.hpp"

namespace zu::testing {

struct TestFile {
  std::string digest;
  std::filesystem::path path;
  std::string kind = "file";  // the media type the store recorded
};

inline runtime::CallInput call_input(std::string_view capability, std::string_view request = "{}",
                                     std::string_view model = "m", std::string_view provider = "p",
                                     std::initializer_list<TestFile> files = {}) {
  runtime::CallInput call;
  call.capability = std::string(capability);
  call.route.capability = call.capability;
  call.route.model = std::string(model);
  call.route.provider = std::string(provider);
  call.request = core::parse_json(request).value();
  for (const TestFile& f : files) call.files.emplace(f.digest, runtime::CallFile{f.digest, f.kind, 0, f.path});
  return call;
}

using TestOutput = std::tuple<std::string_view, std::string_view, std::string_view>;  // port, media type, bytes

inline runtime::ProviderAnswer answer_of(std::initializer_list<TestOutput> outputs, core::JsonValue data = {}) {
  runtime::ProviderAnswer answer = runtime::new_provider_answer(std::move(data), std::nullopt);
  for (const auto& [port, type, bytes] : outputs) runtime::answer_add_file(answer, port, type, std::string(bytes));
  return answer;
}

}  // namespace zu::testing
