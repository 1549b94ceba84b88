#pragma once
// The path router: exact paths, a path with one "{name}" segment (percent-decoded, UTF-8 only) and a
// "/prefix/{*name}" catch-all, then a fallback that sees the raw path. A route added for GET answers
// HEAD with the same handler; a path that a route takes under another method is refused with 405 here,
// before any handler runs. Layers wrap everything, routes, refusals and fallback alike.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "viewer/http/answer.hpp"
#include "viewer/http/request.hpp"

namespace zu::viewer {

// The values of the pattern's named segments, decoded.
struct RouteParams {
  std::vector<std::pair<std::string, std::string>> values;
  std::optional<std::string_view> get(std::string_view name) const;
};

using Handler = std::function<boost::asio::awaitable<Answer>(Request&, const RouteParams&)>;
// A whole answerer: a router, or the rest of one as a layer sees it.
using Service = std::function<boost::asio::awaitable<Answer>(Request&)>;
// Runs around the rest of the router: it may answer itself or call `next` and change its answer.
using Layer = std::function<boost::asio::awaitable<Answer>(Request&, const Service& next)>;

enum class FallbackMethods : unsigned char { GetAndHead, Any };

class Router {
 public:
  Router& get(std::string_view pattern, Handler handler);
  Router& route(std::string_view method, std::string_view pattern, Handler handler);
  // Without a fallback, a path no route takes is a plain 404.
  Router& fallback(Handler handler, FallbackMethods methods = FallbackMethods::GetAndHead);
  // Each layer added lies outside the ones added before it.
  Router& layer(Layer layer);

  boost::asio::awaitable<Answer> serve(Request& request) const;
  // The router as a service that keeps it alive.
  static Service share(Router router);

 private:
  enum class SegmentKind : unsigned char { Literal, Param, CatchAll };
  struct Segment {
    SegmentKind kind;
    std::string text;  // the literal, or the parameter's name
  };
  struct Route {
    std::string pattern;
    std::vector<Segment> segments;
    std::vector<std::pair<std::string, Handler>> methods;
  };

  Route& route_for(std::string_view pattern);
  boost::asio::awaitable<Answer> serve_from(std::size_t layers, Request& request) const;
  boost::asio::awaitable<Answer> dispatch(Request& request) const;

  std::vector<Route> routes_;
  Handler fallback_;
  FallbackMethods fallback_methods_ = FallbackMethods::GetAndHead;
  std::vector<Layer> layers_;
};

// Decodes "%XX" escapes; an escape that is not two hexadecimal digits stays as written.
std::string percent_decode(std::string_view text);

}  // namespace zu::viewer
