// The export verb over a fake exporter: the paths it hands over and what it prints for each outcome.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "cli/verbs/export/export_verb.hpp"
#include "scratch_dir.hpp"

namespace zu::cli {
namespace {

namespace fs = std::filesystem;

// Drives export_verb with a fake exporter and checks three things: the paths and flags handed
// over, the text on each stream, and the exit code. capture swaps the process's standard streams
// for files while the verb runs and returns both texts with the result in a Printed. The fixture
// gives each test its own working directory, since relative run and output paths are resolved
// against it.
struct Printed {
  VerbResult result;
  std::string out;
  std::string err;
};

// Runs the call with standard output and error sent to files.
Printed capture(const std::function<VerbResult()>& call) {
  testing::ScratchDir dir{"zu-capture"};
  const int out = ::open((dir / "out").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  const int err = ::open((dir / "err").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  // Copies of the real streams, needed to put them back after the call.
  const int saved_out = ::dup(1), saved_err = ::dup(2);
  ::dup2(out, 1);
  ::dup2(err, 2);
  // Output must reach descriptors 1 and 2 before the call returns; text still held in a buffer
  // would go to the restored streams.
  VerbResult result = call();
  ::dup2(saved_out, 1);
  ::dup2(saved_err, 2);
  for (int fd : {out, err, saved_out, saved_err}) ::close(fd);
  // Both files are read here, before dir is destroyed on return.
  return {std::move(result), testing::slurp(dir / "out"), testing::slurp(dir / "err")};
}

struct FakeExporter final : RunExporter {
  std::expected<core::JsonValue, core::JsonValue> answer;
  // Mutable because export_run is const but has to record its arguments.
  mutable std::vector<std::string> calls;
  std::expected<core::JsonValue, core::JsonValue> export_run(const fs::path& run, const fs::path& destination,
                                                             std::string_view output, bool values,
                                                             bool diagnostics) const override {
    // One string per call, as run|destination|output|flags, where "v-" means values without
    // diagnostics.
    calls.push_back(run.string() + "|" + destination.string() + "|" + std::string(output) + "|" +
                    (values ? "v" : "-") + (diagnostics ? "d" : "-"));
    return answer;
  }
};

core::JsonValue parse(std::string_view text) { return *core::parse_json(text); }

const std::string kDigest(64, 'c');

// omitted is spliced in as raw JSON, so it must be a complete array. The byte count is above the
// 32-bit limit of 4294967295, so a narrowing anywhere would show in the printed number.
core::JsonValue result_doc(std::string_view omitted) {
  return parse(R"({"kind":"zu-run-export-result-v1","manifest_sha256":")" + kDigest +
               R"(","output":"../out dir","files":3,"bytes":18000000000,"omitted_artifacts":)" + std::string(omitted) + "}");
}

class ExportVerb : public ::testing::Test {
 protected:
  testing::ScratchDir dir{"zu-export"};
  // Initialized when the fixture is constructed, before SetUp changes the directory.
  fs::path saved = fs::current_path();
  void SetUp() override {
    fs::create_directories(dir / "work");
    fs::current_path(dir / "work");
  }
  // Runs before dir is destroyed, so the process has left the scratch folder by then.
  void TearDown() override { fs::current_path(saved); }
};

TEST_F(ExportVerb, PathsJoinTheWorkingDirectoryAndOutStaysAsTyped) {
  FakeExporter fake;
  fake.answer = result_doc("[]");
  // The three flags are values, diagnostics and JSON output, in that order.
  ExportArgs args{"runs/r1", "../out dir", true, false, false};
  auto printed = capture([&] { return export_verb(args, fake); });
  ASSERT_TRUE(printed.result);
  EXPECT_EQ(*printed.result, 0);
  const std::string work = (dir / "work").string();
  ASSERT_EQ(fake.calls.size(), 1u);
  // The destination is joined but not normalized, so "../" stays in it; the third field is the
  // argument exactly as typed.
  EXPECT_EQ(fake.calls[0], work + "/runs/r1|" + work + "/../out dir|../out dir|v-");
  EXPECT_EQ(printed.out, "Exported 3 files (18000000000 bytes) to ../out dir\nManifest: " + kDigest + "\n");
  EXPECT_EQ(printed.err, "");

  // Absolute paths pass through without the working directory in front.
  args = ExportArgs{(dir / "abs run").string(), "/tmp/abs out", false, true, false};
  capture([&] { return export_verb(args, fake); });
  EXPECT_EQ(fake.calls[1], (dir / "abs run").string() + "|/tmp/abs out|/tmp/abs out|-d");
}

TEST_F(ExportVerb, OmittedArtifactsAddALineAndJsonPrintsTheDocument) {
  FakeExporter fake;
  fake.answer = result_doc(R"([{"digest":")" + kDigest + R"(","reason":"policy_excluded"},{"digest":")" + kDigest +
                           R"(","reason":"unplaced_input"}])");
  auto printed = capture([&] { return export_verb(ExportArgs{"r", "o", false, false, false}, fake); });
  EXPECT_EQ(printed.out, "Exported 3 files (18000000000 bytes) to ../out dir\nManifest: " + kDigest +
                             "\nOmitted 2 recorded artifacts; see manifest.json\n");
  printed = capture([&] { return export_verb(ExportArgs{"r", "o", false, false, true}, fake); });
  EXPECT_EQ(*printed.result, 0);
  auto parsed = core::parse_json(printed.out);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, fake.answer.value());
  EXPECT_EQ((*parsed).find("bytes")->kind(), core::JsonKind::Number);
  // The count must come back as plain digits, with no exponent or fraction.
  EXPECT_EQ(core::compact_json(*(*parsed).find("bytes")), "18000000000");
}

TEST_F(ExportVerb, RefusalsGoToStandardErrorOrAsJsonAndExitTwo) {
  FakeExporter fake;
  const auto refusal = parse(R"({"kind":"zu-run-export-error-v1","code":"busy","message":"The run is active."})");
  // The refusal goes to standard error as "code: message" in text mode, but whole to standard
  // output in JSON mode. The exit code is 2 either way.
  fake.answer = std::unexpected(refusal);
  auto printed = capture([&] { return export_verb(ExportArgs{"r", "o", false, false, false}, fake); });
  ASSERT_TRUE(printed.result);
  EXPECT_EQ(*printed.result, 2);
  EXPECT_EQ(printed.out, "");
  EXPECT_EQ(printed.err, "zezuv-ud: busy: The run is active.\n");
  printed = capture([&] { return export_verb(ExportArgs{"r", "o", false, false, true}, fake); });
  EXPECT_EQ(*printed.result, 2);
  EXPECT_EQ(printed.err, "");
  EXPECT_EQ(*core::parse_json(printed.out), refusal);
}

}  // namespace
}  // namespace zu::cli
