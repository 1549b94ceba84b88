#pragma once
// What every exchange of a paid call hands its adapter: the call key, the capability, the route with
// its contract and fingerprint, the request object, the input files by digest (where the store keeps
// them) and the take. The call layer builds it once per call and counts each exchange in `attempt`.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tsl/ordered_map.h>

#include "core/json/json.hpp"
#include "core/routes/route.hpp"

namespace zu::runtime {

// A local file of the call, under the digest its request's file markers name it by.
struct CallFile {
  std::string digest;
  std::string kind;  // the media kind the store describes it with
  std::uint64_t size = 0;
  std::filesystem::path path;
};

using CallFiles = tsl::ordered_map<std::string, CallFile, core::JsonKeyHash, core::JsonKeyEqual,
                                   std::allocator<std::pair<std::string, CallFile>>,
                                   std::vector<std::pair<std::string, CallFile>>>;

struct CallInput {
  std::string key;  // the call key
  std::string capability;
  core::Route route;
  std::string route_fingerprint;  // the digest of the route's contract description
  core::JsonValue request;        // the request object
  CallFiles files;                // in the order the request names them
  std::vector<std::uint32_t> take;
  std::uint32_t attempt = 1;  // which exchange of the call this is, from 1
  // The run invocation that holds for this attempt, which an adapter that keys its sends names in the
  // key; empty where no run holds (planning).
  std::string sender;
  // This attempt sends again what an earlier invocation sent and never settled: so that the provider
  // recognises it, it goes under that invocation, that attempt's number and that key's renewal count.
  struct FirstSend {
    std::string sender;
    std::uint32_t attempt = 1;
    std::uint32_t renewal = 0;
    friend bool operator==(const FirstSend&, const FirstSend&) = default;
  };
  std::optional<FirstSend> first_send;

  // A member of the request; null when absent (or when the request is not an object).
  const core::JsonValue* member(std::string_view name) const { return request.find(name); }
  // The file under a digest; null when the call carries none.
  const CallFile* file(std::string_view digest) const {
    auto it = files.find(digest);
    return it == files.end() ? nullptr : &it->second;
  }
};

// A call of a capability on a route that carries nothing else: what an adapter's route check reads.
inline CallInput route_call(std::string_view capability, const core::Route& route) {
  CallInput call;
  call.capability = std::string(capability);
  call.route = route;
  return call;
}

// The call's route id, "<model>@<provider>".
inline std::string route_id_text(const CallInput& call) { return core::format_route(call.route); }

}  // namespace zu::runtime
