#pragma once
// Whether the program can serve a route as its table entry writes it: what planning asks of the
// provider layer, which core does not see, so that a route no adapter serves is a problem of the plan
// rather than a refusal after earlier steps were paid.

#include <optional>
#include <string>

#include "core/routes/route.hpp"

namespace zu::core {

class RouteServing {
 public:
  virtual ~RouteServing() = default;
  // Why no call on the route can be served, or nothing. A provider or a capability the program has no
  // adapter for at all is left alone: a stand-in may answer it.
  virtual std::optional<std::string> refusal(const Route& route) const = 0;
};

}  // namespace zu::core
