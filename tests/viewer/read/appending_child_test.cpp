// A real writer in another process appends to the log while eight threads read the folder.

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "core/util/spawn.hpp"
#include "viewer/read/open_run.hpp"
#include "run_builder.hpp"

namespace zu::viewer {
namespace {

namespace fs = std::filesystem;
using testing::event;
using testing::file_marker;
using testing::plan_with;
using testing::RunBuilder;

// Appends the lines of `source` to `log`, each in two writes with a pause between lines, so readers
// meet both whole prefixes and torn tails.
constexpr const char* kAppender = R"PY(
import os, sys, time
source, log = sys.argv[1], sys.argv[2]
with open(source, "rb") as f:
    lines = f.read().splitlines(keepends=True)
fd = os.open(log, os.O_WRONLY | os.O_APPEND)
for line in lines:
    half = len(line) // 2
    os.write(fd, line[:half])
    time.sleep(0.0005)
    os.write(fd, line[half:])
    time.sleep(0.0005)
os.close(fd)
)PY";

using Entry = std::tuple<std::string, std::uintmax_t, ino_t, std::int64_t>;

// Lists path, size, inode and modification time for the folder and everything below it, so two
// lists are equal when nothing was added, removed, replaced or rewritten. The log's modification
// time is always taken as 0, and its size too unless with_log_size is set.
std::vector<Entry> folder_state(const fs::path& folder, bool with_log_size) {
  std::vector<Entry> out;
  auto add = [&](const fs::path& path) {
    struct stat st;
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    bool log = path.filename() == "events.jsonl";
    // The log grows under the writer; only its identity must stay.
    out.emplace_back(path.string(), log && !with_log_size ? 0 : static_cast<std::uintmax_t>(st.st_size), st.st_ino,
                     log ? 0 : st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec);
  };
  // The iterator does not yield the folder itself, so it is added by hand.
  add(folder);
  for (const auto& entry : fs::recursive_directory_iterator(folder)) add(entry.path());
  // Directory iteration has no fixed order, so the lists are sorted before they can be compared.
  std::sort(out.begin(), out.end());
  return out;
}

// Turns a document into its written form, so that whole documents can be kept in a set and looked
// up by text.
std::string document_text(const RunDocument& document) {
  std::string out;
  write_run_document(out, document);
  return out;
}

TEST(OpenRunFolder, EveryReadWhileAChildAppendsIsTheDocumentOfAPrefix) {
  constexpr int kLines = 120;
  RunBuilder run;
  run.plan(plan_with(R"([{"id":"draw","path":"draw","with":{}}])"));
  run.write("files/draw/image.png", "picture");
  std::string head = core::canonical_json(event("run_started", R"({"started_at":"2025-01-02T03:04:05.000Z"})")) + "\n" +
                     core::canonical_json(event("node_started", R"({"id":"draw","path":"draw","with":{}})", "inv-1", 1)) +
                     "\n";
  // Holds 120 lines, one per event: number 60 finishes the step with the image, the others report
  // a problem. Their last argument runs from 2 to 121, following the 1 used in the head.
  std::vector<std::string> lines;
  for (int i = 0; i < kLines; ++i) {
    if (i == kLines / 2) {
      core::JsonObject outputs;
      outputs.emplace("image", file_marker("picture", "image/png", "pic.png"));
      core::JsonObject finished;
      finished.emplace("id", "draw");
      finished.emplace("outputs", std::move(outputs));
      lines.push_back(core::canonical_json(event("node_finished", core::compact_json(core::JsonValue(finished)), "inv-1",
                                                 static_cast<std::uint64_t>(i + 2))) +
                      "\n");
    } else {
      lines.push_back(core::canonical_json(event("problem", R"({"message":"slow"})", "inv-1",
                                                 static_cast<std::uint64_t>(i + 2))) +
                      "\n");
    }
  }

  // The documents a reader may see: each whole prefix, and each prefix with the next line torn.
  std::set<std::string> allowed;
  std::string full;
  std::string prefix = head;
  // Reads each state of the log while nothing writes to it: 121 whole prefixes (0 to 120 lines
  // after the head) and 120 torn ones. The last round stops before the tearing, as there is no
  // next line to cut.
  for (int k = 0; k <= kLines; ++k) {
    run.write("events.jsonl", prefix);
    auto whole = open_run_folder(run.folder());
    ASSERT_TRUE(whole) << whole.error().message;
    allowed.insert(document_text(*whole));
    if (k == kLines) {
      full = document_text(*whole);
      break;
    }
    // Must cut where the child cuts, at half the line's length rounded down; any other cut would
    // describe a state the child does not produce.
    run.write("events.jsonl", prefix + lines[k].substr(0, lines[k].size() / 2));
    auto torn = open_run_folder(run.folder());
    ASSERT_TRUE(torn) << torn.error().message;
    allowed.insert(document_text(*torn));
    prefix += lines[k];
  }
  std::string all_lines;
  for (const auto& l : lines) all_lines += l;
  {
    // The block closes the stream, so the bytes are in the file before the child opens it. The
    // file lies outside the run folder and so stays out of the folder's state.
    std::ofstream source(run.scratch() / "lines.jsonl", std::ios::binary);
    source << all_lines;
  }
  // The loop above left the full log in place, so it goes back to the head before the state is
  // taken and the readers start.
  run.write("events.jsonl", head);
  auto before = folder_state(run.folder(), false);

  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::atomic<int> strangers{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 8; ++r)
    readers.emplace_back([&] {
      while (!done.load()) {
        // The readers share the set of allowed texts without a lock, which holds because it is no
        // longer changed once they run. A failed read counts as a stranger just like an unexpected
        // document.
        auto doc = open_run_folder(run.folder());
        ++reads;
        if (!doc || !allowed.contains(document_text(*doc))) ++strangers;
      }
    });
  core::SpawnRequest request;
  request.argv = {"python3", "-c", kAppender, (run.scratch() / "lines.jsonl").string(),
                  (run.folder() / "events.jsonl").string()};
  auto child = core::spawn_process(request);
  ASSERT_TRUE(child) << child.error().message;
  auto exit = core::wait_child(child->pid);
  // Set after the child has ended, so the readers keep reading through all of its appends.
  done = true;
  for (auto& t : readers) t.join();
  ASSERT_TRUE(exit && exit->success());

  EXPECT_EQ(strangers.load(), 0) << "of " << reads.load() << " reads";
  // With eight readers, nine or more reads mean that at least one of them read twice.
  EXPECT_GT(reads.load(), 8);
  auto after = folder_state(run.folder(), false);
  EXPECT_EQ(after, before);
  // Equal sizes show that the child wrote both halves of each line, so the strangers were counted
  // over the whole log.
  EXPECT_EQ(fs::file_size(run.folder() / "events.jsonl"), head.size() + all_lines.size());
  EXPECT_FALSE(fs::exists(run.folder() / "run.lock"));
  // With the writer gone, the result must be the one document of all 120 lines, not merely some
  // allowed prefix.
  auto last = open_run_folder(run.folder());
  ASSERT_TRUE(last);
  EXPECT_EQ(document_text(*last), full) << "the final read is not the whole log's";
}

}  // namespace
}  // namespace zu::viewer
