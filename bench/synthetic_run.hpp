#pragma once
// Pieces of the finished runs the viewer benches write by hand: one event line of invocation "inv-1" on
// a plan of digest "bbb…", one planned image step, and a file written whole.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace zu::bench {

inline const std::string kPlanDigest(64, 'b');

inline std::string event_line(std::string_view name, std::uint64_t offset, std::string_view members) {
  std::string line = R"({"kind":"zu-run-events-v1","event":")" + std::string(name) +
                     R"(","invocation_id":"inv-1","plan":")" + kPlanDigest + R"(","offset_ms":)" +
                     std::to_string(offset);
  if (!members.empty()) line += "," + std::string(members);
  return line + "}\n";
}

// One planned image step of a plan's `instances`, as the planner writes it, at `path` with prompt
// "picture <n>".
inline std::string image_instance(const std::string& path, std::int64_t n) {
  return R"({"bindings":[],"id":")" + path + R"(","identity":null,"interface_bindings":[],"judged_by":[],)"
         R"("judges":null,"key":null,"needs":[],"path":")" + path + R"(","phase":1,)"
         R"("price":{"high_usd":0.01,"low_usd":0.01},"reads":[],"routes":{},"state":"planned","step":")" + path +
         R"(","take":[1],"type":"zu/image.generate@1.1","uses":"zu/image.generate@1","view":false,)"
         R"("waiting_on":[],"with":{"background":"auto","prompt":"picture )" + std::to_string(n) +
         R"(","vars":{}}})";
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace zu::bench
