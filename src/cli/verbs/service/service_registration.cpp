/*
 * Puts runs and plans into the project's catalog and works out the address to show for them. Both
 * register functions open the catalog, write the entry and only then probe the service, so the
 * entry stays recorded when no service answers. Errors come back as one of the ServiceRegistration
 * alternatives.
 */
#include "cli/verbs/service/service_registration.hpp"

#include "cli/verbs/service/service_project.hpp"
#include "viewer/http/owner_gate.hpp"
#include "viewer/service/catalog.hpp"
#include "viewer/service/service_client.hpp"

namespace zu::cli {

namespace {

// The running service's URL without its trailing "/" followed by the entry's path and the page
// secret; none unless the probe says "running" with a textual url, and why.
ServiceRegistration service_entry_url(const viewer::LocalProject& project, std::string_view path) {
  core::JsonValue status = viewer::probe_service(project);
  const core::JsonValue* state = status.find("state");
  const core::JsonValue* url = status.find("url");
  if (!state || !state->is_text() || state->as_text() != "running" || !url || !url->is_text()) {
    // A held lock without an answer is told apart from no service at all, so the caller can word
    // the two differently.
    if (viewer::held_without_answer(project, status)) return ServiceNotAnswering{};
    return NoService{};
  }
  // Trailing slashes are dropped so that a path starting with one does not double it.
  std::string address = url->as_text();
  while (!address.empty() && address.back() == '/') address.pop_back();
  address.append(path);
  auto secret = viewer::service_secret(project);
  if (!secret) return NoService{};
  return ServiceAddress{viewer::owner_url(address, *secret), project.service_dir};
}

}  // namespace

bool project_service_running(const core::Project& project) {
  // Tested first because opening the catalog makes or repairs it on disk, which a mere question
  // about a project without a file must not do.
  if (!project.has_file) return false;
  auto local = open_service_catalog(project);
  // A catalog that cannot be opened counts as not running here; the register functions return that
  // error instead.
  if (!local) return false;
  const core::JsonValue status = viewer::probe_service(*local);
  const core::JsonValue* state = status.find("state");
  return state && state->is_text() && state->as_text() == "running";
}

namespace {

ServiceRegistration registration_of(const viewer::LocalProject& local,
                                    viewer::IoResult<viewer::CatalogEntry> entry, std::string_view label) {
  if (!entry) return labelled_io(label, entry.error());
  return service_entry_url(local, entry->url);
}

}  // namespace

ServiceRegistration register_run_with_service(const core::Project& project, const std::filesystem::path& folder) {
  auto local = open_service_catalog(project);
  if (!local) return std::move(local).error();
  return registration_of(*local, viewer::register_local_run(*local, folder), "service run registration");
}

ServiceRegistration register_plan_with_service(const core::Project& project, const core::JsonValue& plan) {
  auto local = open_service_catalog(project);
  if (!local) return std::move(local).error();
  return registration_of(*local, viewer::register_local_plan(*local, plan), "service plan registration");
}

}  // namespace zu::cli
