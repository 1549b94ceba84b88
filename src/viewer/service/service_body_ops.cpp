/*
 * Builds the set of callables through which the service body touches the real system: state file
 * writes, the probe, printing, the browser and removal of the descriptor. Both writers pass
 * through as_result, which turns the IoResult of a state file write into a core Result of class
 * Io. The lambdas capture nothing, so the project and the values to write arrive with each call.
 */
#include "viewer/service/service_body_ops.hpp"

#include <unistd.h>

#include "viewer/service/service_client.hpp"

namespace zu::viewer {

namespace {

// Unlabelled: the body puts "service descriptor" or "service settings" in front.
core::Result<void> as_result(IoResult<void> written) {
  if (!written) return core::fail(core::ErrorClass::Io, written.error().short_text());
  return {};
}

}  // namespace

ServiceBodyOps service_body_ops(std::function<void(std::string_view url)> open_browser) {
  ServiceBodyOps ops;
  ops.write_descriptor = [](const LocalProject& project, const ServiceDescriptor& descriptor) {
    return as_result(write_service_state_file(project.service_dir / kDescriptorFile, service_descriptor_value(descriptor)));
  };
  ops.write_settings = [](const LocalProject& project, std::uint16_t port) {
    return as_result(write_service_state_file(project.service_dir / kSettingsFile, service_settings_value(port)));
  };
  ops.probe = [](const LocalProject& project) -> core::Result<core::JsonValue> { return probe_service(project); };
  ops.print_state = [](const core::JsonValue& status, bool json, std::string_view secret) {
    return print_service_state(status, json, secret);
  };
  ops.open_browser = std::move(open_browser);
  // The result of unlink is not looked at, so a descriptor that is already gone is no error.
  ops.remove_descriptor = [](const LocalProject& project) {
    ::unlink((project.service_dir / kDescriptorFile).c_str());
  };
  return ops;
}

}  // namespace zu::viewer
