#pragma once
// The messages that open and close a session with a peer of the node protocol (initialize, shutdown,
// exit, $/cancel), and the version agreement: the engine goes on only with a peer that speaks exactly
// zu-node-protocol-v1.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.hpp"
#include "core/record/codec.hpp"

namespace zu::runtime {

inline constexpr std::string_view kNodeProtocol = "zu-node-protocol-v1";
inline constexpr std::string_view kEngineName = "zezuv-ud";
inline constexpr std::string_view kEngineVersion = "0.5.0";

struct EngineInfo {
  std::string name{kEngineName};
  std::string version{kEngineVersion};
};

struct InitializeParams {
  std::string protocol{kNodeProtocol};
  EngineInfo engine;
  std::string project_root;
  std::vector<std::string> sources;  // written even when empty
};

struct HostInfo {
  std::string language;
  std::string version;
  std::string sdk_version;
  friend bool operator==(const HostInfo&, const HostInfo&) = default;
};

struct InitializeResult {
  std::string protocol;
  HostInfo host;
  friend bool operator==(const InitializeResult&, const InitializeResult&) = default;
};

core::JsonValue initialize_params_to_value(const InitializeParams& params);
// Both records in object form (every member once, each a text) or positional form (exactly 2 and 3).
core::ReadResult<InitializeResult> initialize_result_from_value(core::JsonValue value);
// The params of the $/cancel notification for one of the engine's requests: {"id": <id>}.
core::JsonValue cancel_params_to_value(std::int64_t id);

// The version agreement on the peer's protocol text: none when it is exactly zu-node-protocol-v1, else
// "the project's velto[ <sdk>] speaks <protocol> and zezuv-ud 0.5.0 speaks zu-node-protocol-v1: upgrade
// <zezuv-ud when the peer is newer, else velto>". An empty or absent sdk version names velto alone.
std::optional<std::string> parse_protocol_id(std::optional<std::string_view> sdk_version,
                                             std::string_view protocol);
// The mismatch message alone, also for a protocol_mismatch refusal whose host_protocol names the
// engine's own protocol.
std::string protocol_mismatch_text(std::optional<std::string_view> sdk_version, std::string_view protocol);
// The start's text for a protocol_mismatch refusal that names no host protocol.
std::string unnamed_protocol_mismatch(std::string_view error_message);

}  // namespace zu::runtime
