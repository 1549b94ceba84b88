/*
 * Builds run folders on disk and the JSON records that go with them. RunBuilder owns a temporary
 * root with the run folder inside it, fills that folder through its methods and removes the whole
 * root when destroyed. The free functions touch no files; plan_with and event share one plan id,
 * so their results match unless a test changes it.
 */
#include "run_builder.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

namespace zu::viewer::testing {

namespace fs = std::filesystem;

RunBuilder::RunBuilder() {
  // mkdtemp replaces the X characters in place, so pattern holds the real path afterwards.
  std::string pattern = (fs::temp_directory_path() / "zu-viewer-XXXXXX").string();
  char* made = ::mkdtemp(pattern.data());
  EXPECT_NE(made, nullptr);
  root_ = fs::canonical(pattern);
  folder_ = root_ / "run";
  fs::create_directory(folder_);
}

RunBuilder::~RunBuilder() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(root_, ec);
}

void RunBuilder::plan(const core::JsonValue& plan) { write("plan.json", core::compact_json(plan)); }

void RunBuilder::events(const std::vector<core::JsonValue>& events) {
  std::string text;
  // One record per line, each ended by a newline; a second call replaces the earlier log.
  for (const auto& e : events) {
    core::write_canonical(text, e);
    text.push_back('\n');
  }
  write("events.jsonl", text);
}

void RunBuilder::write(std::string_view relative, std::string_view bytes) {
  fs::path path = folder_ / relative;
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The target is not checked, so a link may dangle or lead outside the run folder.
void RunBuilder::link(std::string_view relative, const fs::path& target) {
  fs::path path = folder_ / relative;
  fs::create_directories(path.parent_path());
  fs::create_symlink(target, path);
}

void RunBuilder::fifo(std::string_view relative) {
  fs::path path = folder_ / relative;
  fs::create_directories(path.parent_path());
  // A failed ASSERT leaves only this method; the calling test goes on.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
}

void RunBuilder::folder_at(std::string_view relative) { fs::create_directories(folder_ / relative); }

core::UniqueFd RunBuilder::hold_lock() {
  core::UniqueFd lock(::open((folder_ / "run.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  EXPECT_TRUE(lock);
  // LOCK_NB makes a lock held elsewhere fail the test instead of blocking it. The lock belongs to
  // this open descriptor, so the caller must keep the returned value.
  EXPECT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
  return lock;
}

core::JsonValue json(std::string_view text) {
  auto v = core::parse_json(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : core::JsonValue();
}

// The extra text follows the instances inside the object, so it must begin with a comma.
core::JsonValue plan_with(std::string_view instances, std::string_view extra) {
  std::string text = R"({"kind":"zu-graph-v1","plan":")" + std::string(64, 'p') +
                     R"(","workflow":{"id":"demo","title":"Demo"},"steps":{"draw":{"title":"Draw it"}},"instances":)" +
                     std::string(instances) + std::string(extra) + "}";
  return json(text);
}

core::JsonValue event(std::string_view name, std::string_view members, std::string_view invocation,
                      std::uint64_t offset) {
  core::JsonValue e = json(members);
  auto& o = e.as_object();
  o.emplace("kind", "zu-run-events-v1");
  o.emplace("event", name);
  // An empty invocation leaves the member out altogether.
  if (!invocation.empty()) o.emplace("invocation_id", invocation);
  o.emplace("plan", std::string(64, 'p'));
  o.emplace("offset_ms", offset);
  return e;
}

core::JsonValue file_marker(std::string_view bytes, std::string_view kind, std::string_view name) {
  core::JsonObject file;
  file.emplace("digest", core::sha256_hex(bytes));
  file.emplace("kind", kind);
  file.emplace("name", name);
  file.emplace("size", bytes.size());
  core::JsonObject marker;
  marker.emplace("file", std::move(file));
  return marker;
}

}  // namespace zu::viewer::testing
