/*
 * Supplies the fixtures that a call needs before any runtime exists. Routes made here are put in a
 * map by capability, step_context() binds them to a step together with their digests, and
 * TestRegistry finds an adapter by the capability and provider that such a route names. Errors in
 * the setup abort or throw instead of using test assertions, so a plain process can include this
 * too.
 */
#pragma once
// What the call layer's tests and their helper process share without a test framework: a scratch
// folder, amounts and JSON in one line, a registry of adapters, the routes of the tests and a step
// that declares and binds them.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/json/json.hpp"
#include "core/money/money.hpp"
#include "core/routes/route.hpp"
#include "runtime/calls/adapter_registry.hpp"
#include "runtime/calls/call_context.hpp"

namespace zu::testing {

namespace fs = std::filesystem;

// A scratch folder, removed with everything in it (read-only stored files included) afterwards.
class ScratchFolder {
 public:
  ScratchFolder() {
    // mkdtemp overwrites the X characters in place, so it needs a writable string, and `pattern`
    // holds the real name afterwards.
    std::string pattern = (fs::temp_directory_path() / "zu-calls-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ec;
    // Removing an entry needs write permission on its folder, not on the file, so only folders are
    // changed. Each is opened up before the iterator steps into it. Links are passed over because
    // setting permissions would follow them out of the scratch folder. The error codes keep the
    // destructor from throwing on file system errors.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, ec);
    fs::remove_all(path_, ec);
  }
  // A copy would remove the same folder a second time, possibly while the other was still using
  // it.
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& p) const { return path_ / p; }

 private:
  fs::path path_;
};

// Creates missing parent folders first and replaces the content of an existing file.
inline void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The cast truncates toward zero, so half a unit is added away from zero to round to the nearest
// micro-dollar: usd(-0.05) becomes -50000.5 and then -50000.
inline core::Usd usd(double dollars) {
  return core::Usd{static_cast<std::int64_t>(dollars * 1'000'000 + (dollars < 0 ? -0.5 : 0.5))};
}

// Meant for literals known to parse, since value() throws on malformed text.
inline core::JsonValue json(std::string_view text) { return core::parse_json(text).value(); }

class TestRegistry final : public runtime::AdapterRegistry {
 public:
  // Adding the same capability and provider again replaces the earlier entry.
  void add(std::string capability, std::string provider, runtime::RegistryEntry entry) {
    entries_[{std::move(capability), std::move(provider)}] = std::move(entry);
  }
  // Returns null for an unknown pair. The pointer stays valid when other entries are added,
  // because a map does not move its nodes.
  const runtime::RegistryEntry* get(std::string_view capability, std::string_view provider) const override {
    auto it = entries_.find({std::string(capability), std::string(provider)});
    return it == entries_.end() ? nullptr : &it->second;
  }
  // Empty unless a test fills the public field.
  std::vector<std::string> own_plan_providers() const override { return own_plan; }
  const core::Redactor& redactor() const override { return redactor_; }
  boost::asio::awaitable<bool> close() const override { co_return true; }

  std::vector<std::string> own_plan;
  core::Redactor redactor_;

 private:
  std::map<std::pair<std::string, std::string>, runtime::RegistryEntry> entries_;
};

// A route priced per call at `high`, paced as given.
inline std::shared_ptr<const core::Route> make_route(std::string capability, std::string model, std::string provider,
                                                     core::Usd high, std::optional<std::uint32_t> concurrency = {},
                                                     std::optional<std::uint32_t> rpm = {}) {
  // Built as a mutable route and returned as const, so steps sharing it cannot change its price
  // under one another.
  auto route = std::make_shared<core::Route>();
  route->capability = std::move(capability);
  route->model = std::move(model);
  route->provider = std::move(provider);
  route->price.low = core::Usd{0};
  route->price.high = high;
  route->concurrency = concurrency;
  route->requests_per_minute = rpm;
  return route;
}

using Routes = std::map<std::string, std::shared_ptr<const core::Route>>;

// image.generate on pic@prov for $0.10 a call, video.generate on clip@prov for $1.00.
inline Routes standard_routes() {
  Routes routes;
  routes["image.generate"] = make_route("image.generate", "pic", "prov", usd(0.10));
  routes["video.generate"] = make_route("video.generate", "clip", "prov", usd(1.00));
  return routes;
}

// One id serves as id, path and step name. The context is returned mutable so that a test can add
// budgets or concurrency limits before making a call.
inline std::shared_ptr<runtime::StepCallContext> step_context(std::string id, const std::vector<std::string>& capabilities,
                                                             const Routes& routes, std::uint32_t calls = 8) {
  auto context = std::make_shared<runtime::StepCallContext>();
  context->id = id;
  context->path = id;
  context->step = id;
  context->type_name = "zu/test@1";
  context->take = {1};
  for (const auto& cap : capabilities) {
    // The declaration is made even when no route is found, which gives a step that may ask for the
    // capability but has nothing bound to it.
    context->declared_calls.insert({cap, calls});
    if (auto r = routes.find(cap); r != routes.end() && r->second)
      context->routes.insert({cap, runtime::StepRoute{r->second, core::route_digest(*r->second)}});
  }
  return context;
}

}  // namespace zu::testing
