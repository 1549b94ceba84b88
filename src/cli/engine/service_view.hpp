#pragma once
// What a verb says after it registered a run or a plan with the project service: the address, the
// advice to start the service, or why the view is unavailable. It never fails the verb.

#include <filesystem>
#include <string>
#include <variant>

#include "core/error/error_record.hpp"

namespace zu::cli {

// The service is not running.
struct NoService {};
// A process holds the service's lock but nothing answers.
struct ServiceNotAnswering {};
// The address of the registered entry.
struct ServiceAddress {
  std::string url;
  // The service's state folder, where the page the browser is given waits until the service ends.
  std::filesystem::path service_dir = {};
};
using ServiceRegistration = std::variant<core::ErrorRecord, ServiceAddress, NoService, ServiceNotAnswering>;

// With an address: the "view" row on standard output, then the browser when `open`. With no service,
// or one that does not answer: the advice on standard error when `open`, else nothing. An error: "ZU inspection unavailable; the
// command continues: <error>" on standard error.
void report_service_view(const ServiceRegistration& registration, bool open);

}  // namespace zu::cli
