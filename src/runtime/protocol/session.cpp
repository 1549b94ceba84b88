/*
 * Builds the initialize and cancel params, reads the initialize answer and words the refusal of a
 * peer with another protocol. parse_protocol_id decides by exact comparison with kNodeProtocol;
 * the version number is parsed only afterwards, in peer_is_newer, to choose which side the message
 * tells to upgrade.
 */
#include "runtime/protocol/session.hpp"

#include <charconv>

#include <fmt/format.h>

namespace zu::runtime {

using namespace core;

namespace {

// The array form is read by position, so language, version, sdk_version must keep this order; the
// same holds for the two members of kInitializeResult.
constexpr auto kHostInfo = record<HostInfo>(
    "struct HostInfo", RecordForm::ObjectOrArray, UnknownMembers::Refuse,
    member<&HostInfo::language>("language", TextCodec{}), member<&HostInfo::version>("version", TextCodec{}),
    member<&HostInfo::sdk_version>("sdk_version", TextCodec{}));

// Gives kHostInfo the codec interface by which kInitializeResult nests it. It has check and take
// but no way to write, as host info is only read here.
struct HostInfoCodec {
  using value_type = HostInfo;
  CheckResult check(const JsonValue& v) const { return kHostInfo.check(v); }
  HostInfo take(JsonValue& v) const { return kHostInfo.take(v); }
};

constexpr auto kEngineInfo = record<EngineInfo>(
    "struct EngineInfo", RecordForm::ObjectOnly, UnknownMembers::Refuse, member<&EngineInfo::name>("name", TextCodec{}),
    member<&EngineInfo::version>("version", TextCodec{}));

constexpr auto kInitializeParams = record<InitializeParams>(
    "struct InitializeParams", RecordForm::ObjectOnly, UnknownMembers::Refuse,
    member<&InitializeParams::protocol>("protocol", TextCodec{}), member<&InitializeParams::engine>("engine", kEngineInfo),
    member<&InitializeParams::project_root>("project_root", TextCodec{}),
    member<&InitializeParams::sources>("sources", SeqOf<TextCodec>{}));

constexpr auto kInitializeResult = record<InitializeResult>(
    "struct InitializeResult", RecordForm::ObjectOrArray, UnknownMembers::Refuse,
    member<&InitializeResult::protocol>("protocol", TextCodec{}),
    member<&InitializeResult::host>("host", HostInfoCodec{}));

// Whether the peer names a protocol version above the engine's: "zu-node-protocol-v" and an unsigned
// 64-bit decimal (at most one leading "+") greater than 1.
bool peer_is_newer(std::string_view protocol) {
  constexpr std::string_view prefix = "zu-node-protocol-v";
  if (!protocol.starts_with(prefix)) return false;
  std::string_view digits = protocol.substr(prefix.size());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // The empty test must come first, since front() on an empty view is undefined. With one plus
  // already removed, "v+2" goes on with "2", while "v++2" and "v-2" stop here.
  if (digits.empty() || digits.front() == '+' || digits.front() == '-') return false;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // Parsing has to use up the whole text: "2" gives true, "1" gives false, "2x" stops before the x
  // and gives false, and a number beyond 64 bits sets ec and gives false as well.
  return ec == std::errc() && end == digits.data() + digits.size() && n > 1;
}

}  // namespace

JsonValue initialize_params_to_value(const InitializeParams& params) { return kInitializeParams.put(params); }

ReadResult<InitializeResult> initialize_result_from_value(JsonValue value) {
  return read_with(kInitializeResult, std::move(value));
}

JsonValue cancel_params_to_value(std::int64_t id) {
  JsonObject out;
  out.emplace("id", JsonValue(id));
  return JsonValue(std::move(out));
}

std::optional<std::string> parse_protocol_id(std::optional<std::string_view> sdk_version,
                                             std::string_view protocol) {
  // The comparison is on the text, not the number: a peer that writes "zu-node-protocol-v+1" is
  // refused although its number is 1, and as 1 is not above 1 the message asks for the peer's side
  // to be upgraded.
  if (protocol == kNodeProtocol) return std::nullopt;
  return protocol_mismatch_text(sdk_version, protocol);
}

std::string protocol_mismatch_text(std::optional<std::string_view> sdk_version, std::string_view protocol) {
  // An empty version is treated like an absent one, which keeps a stray blank out of the sentence.
  std::string peer = sdk_version && !sdk_version->empty() ? fmt::format("velto {}", *sdk_version) : "velto";
  return fmt::format("the project's {} speaks {} and {} {} speaks {}: upgrade {}", peer, protocol, kEngineName,
                     kEngineVersion, kNodeProtocol, peer_is_newer(protocol) ? "zezuv-ud" : "velto");
}

// Without a protocol text from the peer there is nothing for peer_is_newer to judge, so the advice
// is fixed to upgrading the peer's side, and the peer's own error message is quoted as the detail.
std::string unnamed_protocol_mismatch(std::string_view error_message) {
  return fmt::format("the project's velto does not speak {}, which {} {} speaks: {}; upgrade velto", kNodeProtocol,
                     kEngineName, kEngineVersion, error_message);
}

}  // namespace zu::runtime
