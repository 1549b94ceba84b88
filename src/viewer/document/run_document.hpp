#pragma once
// The viewer's model of one recorded run ("zu-viewer-run-v1"): the plan's intent, the replayed log,
// one node per step instance, the recorded files and the warnings met while reading, plus the
// internal members the layout, the artifact routes and the export read. Plain data; its JSON form
// keeps a fixed member order.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/json.hpp"

namespace zu::viewer {

// A call wait that has begun and not been admitted.
struct OpenWait {
  std::optional<std::string> route;
  std::optional<std::string> began;       // RFC 3339, as `started_at`
  std::optional<std::string> invocation;  // the dating of the call_waiting that opened it
  std::uint64_t offset = 0;
};

// An admitted wait of the node's current start: an interval of one invocation's offsets.
struct AdmittedWait {
  std::string invocation;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

struct ViewNode {
  std::string id;
  std::string path;
  std::optional<std::string> step;
  std::optional<std::vector<std::uint64_t>> take;
  std::optional<core::JsonValue> key;  // absent, null or a text
  std::string title;
  std::optional<std::string> uses;
  std::string state = "pending";
  std::vector<std::string> reads;
  std::optional<core::JsonValue> ports;
  std::optional<core::JsonValue> bindings;
  std::optional<core::JsonValue> interface_bindings;
  std::optional<std::vector<std::string>> needs;
  std::optional<core::JsonValue> judges;
  core::JsonObject with;
  core::JsonObject outputs;
  std::optional<std::string> cache;
  std::optional<std::string> error;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::string> started_at;
  std::optional<std::string> waiting_for;
  std::optional<std::string> waiting_since;
  std::optional<std::uint64_t> waited_ms;
  bool interrupted = false;

  // Working members, never written: open waits by call key in arrival order (none is a key of its
  // own), and the admitted waits of the current start.
  std::vector<std::pair<std::optional<std::string>, OpenWait>> open_waits;
  std::vector<AdmittedWait> admitted_waits;
};

struct ViewArtifact {
  std::string digest;
  std::string kind;
  std::string name;
  std::uint64_t size = 0;
  bool available = false;
  std::optional<std::string> url;
};

// A recorded file with the places inside the run folder where the run put a copy.
struct ArtifactEntry {
  ViewArtifact artifact;
  std::vector<std::string> paths;
};

struct RunDocument {
  core::JsonValue workflow = core::JsonObject{};
  std::string run_name = "Run";
  std::string state = "planned";
  bool stand_in = false;
  std::optional<double> charged_usd;
  std::optional<std::uint64_t> elapsed_ms;
  std::optional<std::string> recorded_at;
  core::JsonValue estimate;
  core::JsonObject inputs;
  core::JsonObject outputs;
  std::vector<ViewNode> nodes;
  std::optional<core::JsonValue> scopes;
  std::optional<core::JsonValue> pending;
  std::vector<ViewArtifact> artifacts;
  std::vector<std::string> warnings;

  // Internal members, never written as JSON.
  std::optional<core::JsonList> recorded_instances;
  std::optional<core::JsonValue> recorded_scopes;
  std::map<std::string, core::JsonValue, std::less<>> recorded_instances_by_id;
  std::map<std::string, core::JsonValue, std::less<>> recorded_pending_by_path;
  std::set<std::string, std::less<>> event_node_ids;
  std::map<std::string, ArtifactEntry, std::less<>> artifact_index;
};

inline constexpr std::string_view kViewerRunKind = "zu-viewer-run-v1";
inline constexpr std::string_view kArtifactUrlPrefix = "/api/artifacts/";

core::JsonValue serialize_view_node(const ViewNode& node);
core::JsonValue serialize_run_document(const RunDocument& document);
void write_run_document(std::string& out, const RunDocument& document);

// The carried JSON Schema of the document, `urn:zezuv-ud:schema:zu-viewer-run-v1`.
std::string_view viewer_run_schema_text();

}  // namespace zu::viewer
