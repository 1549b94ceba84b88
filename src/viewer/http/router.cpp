/*
 * Chooses a handler by path first and method second, inside a stack of layers. serve enters at the
 * outermost layer, serve_from steps one layer inward each time a layer calls next, and dispatch
 * runs at the centre. dispatch ranks the routes that match, keeps the most specific, decodes its
 * parameters and only then looks at the method. Routes and layers must be added before share,
 * which turns the router into a const object.
 */
#include "viewer/http/router.hpp"

#include <algorithm>

#include "core/json/utf8.hpp"

namespace zu::viewer {

namespace {

// Empty parts are kept: "/a" gives "" and "a", while "/a/" gives "", "a" and "". A trailing slash
// therefore makes a different path, and patterns and request paths line up because both are split
// here.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Answer method_refusal(const std::vector<std::string>& allowed) {
  Answer a = plain_answer(405, "Method Not Allowed");
  std::string allow;
  for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
  a.add_header("allow", std::move(allow));
  return a;
}

}  // namespace

// Decodes once, left to right, and does not look at its output again: "%2541" becomes "%41", not
// "A".
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::optional<std::string_view> RouteParams::get(std::string_view name) const {
  for (const auto& [key, value] : values)
    if (key == name) return std::string_view(value);
  return std::nullopt;
}

// The reference points into routes_ and holds only until another route is added; route uses it at
// once. Patterns are compared as text, so the same path with another parameter name is a separate
// route.
Router::Route& Router::route_for(std::string_view pattern) {
  for (auto& r : routes_)
    if (r.pattern == pattern) return r;
  Route r;
  r.pattern = std::string(pattern);
  for (auto part : split_path(pattern)) {
    // Must be tested before the plain parameter, whose test "{*name}" would pass too, giving a
    // parameter called "*name".
    if (part.size() >= 3 && part.starts_with("{*") && part.ends_with("}"))
      r.segments.push_back({SegmentKind::CatchAll, std::string(part.substr(2, part.size() - 3))});
    else if (part.size() >= 2 && part.starts_with("{") && part.ends_with("}"))
      r.segments.push_back({SegmentKind::Param, std::string(part.substr(1, part.size() - 2))});
    else
      r.segments.push_back({SegmentKind::Literal, std::string(part)});
  }
  routes_.push_back(std::move(r));
  return routes_.back();
}

Router& Router::route(std::string_view method, std::string_view pattern, Handler handler) {
  auto& r = route_for(pattern);
  // Registering the same method and pattern again replaces the earlier handler.
  for (auto& [m, h] : r.methods)
    if (m == method) {
      h = std::move(handler);
      return *this;
    }
  r.methods.emplace_back(std::string(method), std::move(handler));
  return *this;
}

Router& Router::get(std::string_view pattern, Handler handler) { return route("GET", pattern, std::move(handler)); }

Router& Router::fallback(Handler handler, FallbackMethods methods) {
  fallback_ = std::move(handler);
  fallback_methods_ = methods;
  return *this;
}

Router& Router::layer(Layer layer) {
  layers_.push_back(std::move(layer));
  return *this;
}

// The awaitable that the service returns does not hold the router itself, so the service must live
// until the awaitable has finished.
Service Router::share(Router router) {
  auto shared = std::make_shared<const Router>(std::move(router));
  return [shared](Request& request) { return shared->serve(request); };
}

boost::asio::awaitable<Answer> Router::serve(Request& request) const {
  co_return co_await serve_from(layers_.size(), request);
}

boost::asio::awaitable<Answer> Router::serve_from(std::size_t layers, Request& request) const {
  if (layers == 0) co_return co_await dispatch(request);
  // next stays in this coroutine's frame while the layer is awaited, so the layer may use the
  // reference until it finishes but must not keep it. With two layers the order is layers_[1],
  // layers_[0], dispatch.
  Service next = [this, layers](Request& inner) { return serve_from(layers - 1, inner); };
  co_return co_await layers_[layers - 1](request, next);
}

boost::asio::awaitable<Answer> Router::dispatch(Request& request) const {
  auto parts = split_path(request.path());
  const Route* best = nullptr;
  std::vector<int> best_rank;
  RouteParams best_params;
  for (const auto& route : routes_) {
    // One number per segment: 0 for a literal, 1 for a parameter, 2 for a catch-all.
    std::vector<int> rank;
    RouteParams params;
    bool matched = true;
    std::size_t i = 0;
    for (; i < route.segments.size() && matched; ++i) {
      const auto& seg = route.segments[i];
      if (seg.kind == SegmentKind::CatchAll) {
        if (i >= parts.size()) {
          matched = false;
          break;
        }
        std::string rest;
        // Joins the remaining parts again: for "/files/{*rest}", the path "/files/a/b" gives
        // "a/b". "/files/" leaves an empty rest and does not match.
        for (std::size_t k = i; k < parts.size(); ++k) rest += (k == i ? "" : "/") + std::string(parts[k]);
        if (rest.empty()) matched = false;
        else params.values.emplace_back(seg.text, std::move(rest));
        rank.push_back(2);
        // Marks the whole path as used, so the length test after the loop passes; pattern segments
        // behind a catch-all are never looked at.
        i = parts.size();
        break;
      }
      if (i >= parts.size()) {
        matched = false;
        break;
      }
      if (seg.kind == SegmentKind::Literal) {
        // Literals are compared with the raw path, so "/%61" does not match a route "/a".
        matched = parts[i] == seg.text;
        rank.push_back(0);
      } else {
        matched = !parts[i].empty();
        params.values.emplace_back(seg.text, std::string(parts[i]));
        rank.push_back(1);
      }
    }
    // The path must be used up as well: pattern "/a" stops at i = 2 while "/a/b" has 3 parts.
    if (!matched || i != parts.size()) continue;
    // Ranks compare from left to right and the lower one wins. For "/runs/list", the pattern
    // "/runs/list" has 0,0,0 and beats "/runs/{id}" with 0,0,1. On a tie the route added first
    // stays.
    if (!best || rank < best_rank) {
      best = &route;
      best_rank = std::move(rank);
      best_params = std::move(params);
    }
  }

  if (best) {
    // Decoding waits until the path has been split and matched, so "a%2Fb" stays one segment and
    // reaches the handler as "a/b". Bytes that are not UTF-8, such as "%FF", give 400 even if the
    // method would have been refused.
    for (auto& [name, value] : best_params.values) {
      value = percent_decode(value);
      if (!core::is_utf8(value)) co_return plain_answer(400, "Invalid URL: a path segment is not UTF-8 text.");
    }
    const Handler* handler = nullptr;
    const Handler* get = nullptr;
    std::vector<std::string> allowed;
    // Only the winning route's methods count; a less specific route that has the requested method
    // is not tried.
    for (const auto& [m, h] : best->methods) {
      if (m == request.method) handler = &h;
      if (m == "GET") get = &h;
      allowed.push_back(m);
    }
    // A handler registered for HEAD itself takes precedence over the GET one.
    if (get && request.method == "HEAD" && !handler) handler = get;
    if (get && std::find(allowed.begin(), allowed.end(), "HEAD") == allowed.end()) allowed.push_back("HEAD");
    if (!handler) co_return method_refusal(allowed);
    co_return co_await (*handler)(request, best_params);
  }

  if (!fallback_) co_return plain_answer(404, "Not Found");
  // This refusal needs a fallback to be set; without one, every method gets the 404 above.
  if (fallback_methods_ == FallbackMethods::GetAndHead && request.method != "GET" && request.method != "HEAD")
    co_return method_refusal({"GET", "HEAD"});
  co_return co_await fallback_(request, RouteParams{});
}

}  // namespace zu::viewer
