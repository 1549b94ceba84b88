// Every kind of record the program keeps on disk or hands a peer, read and written again by its one
// declaration: the text must come back byte for byte, so a member the writer adds, drops, moves or
// writes in another number form than the reader takes shows here.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "core/json/json.hpp"
#include "core/project/takes_file.hpp"
#include "runtime/control/control_records.hpp"
#include "runtime/protocol/agent.hpp"
#include "runtime/protocol/file_ref.hpp"
#include "runtime/protocol/mark.hpp"
#include "runtime/store/records/call_record.hpp"
#include "runtime/store/records/job_record.hpp"
#include "runtime/store/records/result_record.hpp"
#include "viewer/records/catalog_record.hpp"
#include "viewer/service/service_state.hpp"

namespace zu {
namespace {

using core::JsonValue;
using RoundTrip = std::function<std::optional<std::string>(std::string_view)>;

// Text that does not parse becomes a null value, so a broken case shows up as a failed read or a
// mismatch rather than as a crash.
JsonValue parsed(std::string_view text) { return core::parse_json(text).value_or(JsonValue()); }

// A record read from its text and written again, as the program writes that kind.
template <typename Read, typename Write>
RoundTrip compact(Read read, Write write) {
  // Captures by copy, because the returned function outlives the read and write parameters.
  return [=](std::string_view text) -> std::optional<std::string> {
    auto value = read(parsed(text));
    if (!value) return std::nullopt;
    auto written = write(*value);
    // Writers come in two shapes: one returns the value itself, the other a wrapper that is empty
    // when writing fails. The choice is made at compile time, so only the branch that suits the
    // writer is built.
    if constexpr (std::is_same_v<decltype(written), JsonValue>) {
      return core::compact_json(written);
    } else {
      if (!written) return std::nullopt;
      return core::compact_json(*written);
    }
  };
}

// For kinds written in canonical form. Their case texts list members in sorted order at each
// level, whereas a compact case such as the file reference keeps the order of its declaration.
template <typename Read, typename Write>
RoundTrip canonical(Read read, Write write) {
  // The writer's result goes straight to canonical_json, so writers used here have no way to
  // report failure; only a failed read gives nullopt.
  return [=](std::string_view text) -> std::optional<std::string> {
    auto value = read(parsed(text));
    if (!value) return std::nullopt;
    return core::canonical_json(write(*value));
  };
}

// For kinds whose reader takes the raw text and whose writer gives finished text, so spacing and a
// closing newline are under test too.
template <typename Read, typename Write>
RoundTrip bytes(Read read, Write write) {
  return [=](std::string_view text) -> std::optional<std::string> {
    auto value = read(text);
    if (!value) return std::nullopt;
    // A writer returning a plain string cannot fail; any other result is tested before it is
    // opened.
    if constexpr (std::is_same_v<decltype(write(*value)), std::string>) {
      return write(*value);
    } else {
      auto written = write(*value);
      if (!written) return std::nullopt;
      return *written;
    }
  };
}

// A takes file is read from its file.
std::optional<std::string> takes_round_trip(std::string_view text) {
  // The process id keeps test processes running at the same time from sharing one file.
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("zu-round-trip-" + std::to_string(::getpid()) + ".takes.yaml");
  // The stream is a temporary, destroyed at the end of this statement, which flushes and closes
  // the file before read_takes opens it.
  std::ofstream(path) << text;
  // The second argument is the name the file goes by, not where it lies; the same name is given to
  // write_takes and appears in the expected first line.
  auto takes = core::read_takes(path, "t.takes.yaml");
  // Removed before the result is looked at, so a failed read leaves nothing behind.
  std::filesystem::remove(path);
  if (!takes) return std::nullopt;
  auto written = core::write_takes("t.takes.yaml", *takes);
  if (!written) return std::nullopt;
  return *written;
}

// Two different fills, so that swapped fields show: in the call record the key is made of a's and
// the route's fingerprint of b's.
const std::string kA(64, 'a');
const std::string kB(64, 'b');

TEST(RecordRoundTrip, EveryKindReadsAndWritesBackByteForByte) {
  struct Kind {
    std::string_view name;
    std::string text;
    RoundTrip round;
  };
  // The closing brace is left off on purpose, so each text that uses this must close the object
  // itself, as the `}}` after it does in the call record.
  const std::string file_entry = R"({"digest":")" + kA + R"(","kind":"image/png","name":"a.png","size":3)";
  // Each text is both input and expected output, so it must be spelled exactly as the writer
  // spells it. The two control replies end in a newline, and a null code is written out rather
  // than dropped. Whole numbers stay whole: the 1 in the mark's box must not come back as 1.0. In
  // the takes file the # within draw['a#b'] follows no space, so YAML does not take it for the
  // start of a comment.
  const Kind kinds[] = {
      {"control owner",
       R"({"version":1,"folder_digest":"f","canonical_folder":"/runs/r1","plan":"p","invocation_id":"i",)"
       R"("owner_nonce":"n","socket":"/tmp/s","token":"t"})",
       bytes(runtime::read_owner_record, runtime::write_owner_record)},
      {"control request",
       R"({"version":1,"operation":"cancel","folder_digest":"f","plan":"p","invocation_id":"i","owner_nonce":"n",)"
       R"("token":"t","source":"cli"})",
       bytes(runtime::read_request_record, runtime::write_request_record)},
      {"control reply without a code",
       R"({"version":1,"folder_digest":"f","plan":"p","invocation_id":"i","owner_nonce":"n","outcome":"accepted",)"
       R"("request_status":"pending","phase":"running","code":null})"
       "\n",
       bytes(runtime::read_reply_record, runtime::write_reply_record)},
      {"control reply with a code",
       R"({"version":255,"folder_digest":"f","plan":"p","invocation_id":"i","owner_nonce":"n","outcome":"refused",)"
       R"("request_status":"none","phase":"none","code":"unauthorized"})"
       "\n",
       bytes(runtime::read_reply_record, runtime::write_reply_record)},
      {"control receipt",
       R"({"version":1,"folder_digest":"f","plan":"p","invocation_id":"i","owner_nonce":"n","terminal_digest":"d",)"
       R"("request_status":"done"})",
       bytes(runtime::read_receipt_record, runtime::write_receipt_record)},
      {"result record",
       R"({"cost_usd":1.5,"facts":{"width":64},"identity":")" + kA +
           R"(","kind":"zu-result-record-v1","outputs":{"a":{"file":{"digest":")" + kA +
           R"(","key":"k","kind":"image/png","name":"a.png","size":3}},)"
           R"("b":{"list":[{"none":true},{"file":)" + file_entry + R"(}}]},"c":{"collection":[["x",{"none":true}]]}},)"
           R"("read":{"image/0":")" + kB + R"("},"type":"zu/image.resize@1"})",
       canonical(runtime::read_result_record, runtime::write_result_record)},
      {"call record",
       R"({"capability":"image.generate","cost_usd":0.04,"data":{"revised":"a cat"},"files":{"image":)" + file_entry +
           R"(}},"key":")" + kA + R"(","kind":"zu-call-record-v1","request":{"prompt":"a cat"},)"
           R"("route":{"fingerprint":")" + kB + R"(","id":"gpt-image-1@openai"},"take":[1,2],"usage":{"tokens":3}})",
       canonical(runtime::read_call_record, runtime::write_call_record)},
      {"job record",
       R"({"capability":"video.generate","handle":null,"key":")" + kA +
           R"(","kind":"zu-job-record-v1","note":"sending","request":{"prompt":"waves"},)"
           R"("route":{"fingerprint":")" + kB + R"(","id":"kling@fal"},"state":"submitting","take":[1]})",
       canonical(runtime::read_job_record, runtime::write_job_record)},
      {"file reference",
       R"({"digest":")" + kA + R"(","kind":"image/png","size":3,"name":"a.png","key":"k","path":"/s/a","facts":{"w":4}})",
       compact(runtime::file_ref_from_value, runtime::file_ref_to_value)},
      {"file value", R"({"file":")" + kA + R"("})",
       compact(runtime::file_value_from_value, runtime::file_value_to_value)},
      {"mark",
       R"({"shape":"box","box":[0.1,0.2,0.5,1],"closed":true,"label":"l","color":"red","tag":"t","z":[1]})",
       compact(runtime::mark_from_value, runtime::mark_to_value)},
      {"mark of points", R"({"shape":"points","at":[0.25,0.75],"points":[[0,0.5],[1,1]]})",
       compact(runtime::mark_from_value, runtime::mark_to_value)},
      {"catalog run",
       R"({"kind":"run","id":"r","root":"/runs/r","identity":"i","title":"t","metadata":{"created_at":"c",)"
       R"("workflow":{"id":"w","source":"s"},"name":"n"}})",
       bytes(viewer::decode_catalog_record,
             [](const viewer::Record& r) { return core::compact_json(viewer::catalog_record_value(r)); })},
      {"catalog plan", R"({"kind":"plan","id":"p","graph":{"b":1,"a":[2.5,null]},"title":"t","created_at":"c"})",
       bytes(viewer::decode_catalog_record,
             [](const viewer::Record& r) { return core::compact_json(viewer::catalog_record_value(r)); })},
      {"takes file",
       "# t.takes.yaml: written by `zezuv-ud reroll` and `zezuv-ud pick`; commit it\n"
       "draw['a#b']:\n  result: " + kA + "\n  take: 2\nlogo:\n  take: 1\n",
       takes_round_trip},
      {"service settings", R"({"port":8123})",
       compact(viewer::remembered_port, [](std::uint16_t port) { return viewer::service_settings_value(port); })},
  };
  // Nullopt stands for a failed read or, with writers that can fail, a failed write. That ends the
  // test at once, since there is nothing to compare; a mere difference in bytes lets the remaining
  // kinds run.
  for (const Kind& kind : kinds) {
    std::optional<std::string> written = kind.round(kind.text);
    ASSERT_TRUE(written) << kind.name << " does not read: " << kind.text;
    EXPECT_EQ(*written, kind.text) << kind.name;
  }
}

}  // namespace
}  // namespace zu
