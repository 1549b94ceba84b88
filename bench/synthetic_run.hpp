/*
 * Puts together the JSON of a plan and its event log by joining strings, and writes them to a run
 * folder. write_step_run drives the rest: step_path names each step, image_instance describes it
 * in the plan, event_line records its progress, and write_file puts the results on disk. The plan
 * and the log must agree, so both take their step names from step_path and their plan digest from
 * one constant. Nothing is escaped on the way, so names, paths and members passed in must already
 * be valid inside JSON.
 */
#pragma once
// Pieces of the finished runs the viewer benches write by hand: one event line of invocation "inv-1" on
// a plan of digest "bbb…", one planned image step, a file written whole, and a whole finished run of
// image steps in 100 scopes.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.hpp"

namespace zu::bench {

// As long as a SHA-256 digest in hex, but a fixed filler rather than the hash of the plan that is
// written.
inline const std::string kPlanDigest(64, 'b');

// `members` is ready-made JSON without a comma at either end, such as "ok":true; it is added after
// the common fields.
inline std::string event_line(std::string_view name, std::uint64_t offset, std::string_view members) {
  std::string line = R"({"kind":"zu-run-events-v1","event":")" + std::string(name) +
                     R"(","invocation_id":"inv-1","plan":")" + kPlanDigest + R"(","offset_ms":)" +
                     std::to_string(offset);
  // The comma is added only along with members, since a trailing one would make the line invalid
  // JSON.
  if (!members.empty()) line.append(",").append(members);
  return line + "}\n";
}

// One planned image step of a plan's `instances`, as the planner writes it, at `path` with prompt
// "picture <n>".
inline std::string image_instance(const std::string& path, std::int64_t n) {
  // The path also serves as the step's id and step name; `n` shows up only in the prompt.
  return R"({"bindings":[],"id":")" + path + R"(","identity":null,"interface_bindings":[],"judged_by":[],)"
         R"("judges":null,"key":null,"needs":[],"path":")" + path + R"(","phase":1,)"
         R"("price":{"high_usd":0.01,"low_usd":0.01},"reads":[],"routes":{},"state":"planned","step":")" + path +
         R"(","take":[1],"type":"zu/image.generate@1.1","uses":"zu/image.generate@1","view":false,)"
         R"("waiting_on":[],"with":{"background":"auto","prompt":"picture )" + std::to_string(n) +
         R"(","vars":{}}})";
}

// Makes the parent folders first, because opening a file for writing does not create them. An
// existing file is replaced.
inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The remainder picks the scope and the quotient the place within it, so step 205 is "g5.s2" and
// no two steps share a name.
inline std::string step_path(std::int64_t step) {
  return std::string("g").append(std::to_string(step % 100)).append(".s").append(std::to_string(step / 100));
}

// A finished run of `steps` image steps in 100 scopes, in the shape the planner and the driver write;
// with `files`, each step's 4 KiB image is in the folder too.
inline void write_step_run(const std::filesystem::path& folder, std::int64_t steps, bool files) {
  std::string instances;
  // One slot per scope, collecting the quoted paths of its steps while the instances are built.
  // The size must match the 100 in step_path.
  std::vector<std::string> members(100);
  for (std::int64_t s = 0; s < steps; ++s) {
    const std::string path = step_path(s);
    if (s > 0) instances += ",";
    instances += image_instance(path, s);
    auto& m = members[static_cast<std::size_t>(s % 100)];
    // Only entries after the first get a comma: steps 0 and 100 leave "g0.s0","g0.s1" in slot 0.
    m += (m.empty() ? "\"" : ",\"") + path + "\"";
  }
  std::string scopes;
  // All 100 scopes are written even for fewer steps; those without any get an empty node list.
  for (std::size_t g = 0; g < 100; ++g) {
    const std::string group = std::string("g").append(std::to_string(g));
    if (g > 0) scopes += ",";
    scopes += R"({"id":"scope:)" + group + R"(#","input_bindings":[],"kind":"group","nodes":[)" + members[g] +
              R"(],"output_bindings":[],"parent":null,"path":")" + group +
              R"(","pending":[],"ports":{"inputs":{},"outputs":[]},"source":null,"step":")" + group +
              R"(","take":[],"title":")" + group + R"("})";
  }
  write_file(
      folder / "plan.json",
      R"({"estimate":{"ceiling_usd":null,"high_usd":1,"low_usd":0.5},"instances":[)" + instances +
          R"(],"kind":"zu-graph-v1","pending":[],"plan":")" + kPlanDigest + R"(","problems":[],"scopes":[)" +
          scopes +
          R"(],"types":{"zu/image.generate@1":{"identity":"zu/image.generate@1.1","ports":{"inputs":)"
          R"({"references":"image[]?"},"outputs":{"image":"image/png"},"params":{"background":{"default":)"
          R"("auto","enum":["opaque","transparent","auto"]},"prompt":{"type":"string","x-zu-template":true},)"
          R"("size":{"type":"string","x-zu-optional":true},"vars":{"default":{},"type":"object"}}}}},)"
          R"("workflow":{"file":"workflows/bench.yaml","id":"bench","title":"Bench"}})");

  std::string log = event_line("run_started", 0, R"("started_at":"2025-01-02T03:04:05.000Z")");
  // Offsets rise by one per event and each step logs five, so step s starts at 1 + 5s. Two steps
  // use 1 to 10, and run_finished gets 11.
  std::uint64_t at = 1;
  for (std::int64_t s = 0; s < steps; ++s) {
    const std::string path = step_path(s);
    const std::string id = R"("id":")" + path + R"(")";
    std::string bytes(4096, static_cast<char>('a' + s % 26));
    // The fill letter repeats every 26 steps, so steps 0 and 26 would have equal bytes. The step
    // number copied over the first eight bytes gives each image its own digest.
    std::memcpy(bytes.data(), &s, sizeof s);
    // The log below gives the digest and size of these bytes whether or not they are written, so
    // the events read the same either way.
    if (files) write_file(folder / "files" / path / "image.png", bytes);
    log += event_line("node_started", at++,
                      id + R"(,"path":")" + path + R"(","with":{"n":)" + std::to_string(s) + "}");
    // Shared by the next two events, so that both name the same call.
    const std::string call = id + R"(,"call":"c)" + std::to_string(s) + R"(","route":"images")";
    log += event_line("call_waiting", at++, call);
    log += event_line("call_admitted", at++, call);
    // The size written here is a literal and must follow the length of `bytes` if that changes.
    log += event_line("node_finished", at++,
                      id + R"(,"outputs":{"image":{"file":{"digest":")" + core::sha256_hex(bytes) +
                          R"(","kind":"image/png","name":"image.png","size":4096}}})");
    log += event_line("budget_settled", at++, R"("charged_usd":0.01)");
  }
  log += event_line("run_finished", at, R"("ok":true,"charged_usd":0)");
  write_file(folder / "events.jsonl", log);
  write_file(folder / "run.lock", "");
}

}  // namespace zu::bench
