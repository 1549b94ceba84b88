/*
 * Checks how a tool requirement leads to a program's path. tool_requirement_name cuts the
 * requirement down to a bare name, tool_override_var derives an environment variable from a name,
 * and find_tool_program takes that variable's path if it is not empty and searches PATH otherwise.
 * Environments are built in memory and programs are small files in a scratch folder, so the tools
 * installed on the machine play no part.
 */
#include "runtime/step_attempt/tool_programs.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "../calls/call_setup.hpp"

namespace zu::runtime {
namespace {

namespace fs = std::filesystem;

TEST(ToolPrograms, RequirementNamesAndOverrideVariables) {
  EXPECT_EQ(tool_requirement_name("blender>=4.2"), "blender");
  EXPECT_EQ(tool_requirement_name("blender >= 4.2"), "blender");
  EXPECT_EQ(tool_requirement_name("  ffmpeg  "), "ffmpeg");
  // With nothing before the operator the name is empty, not an error.
  EXPECT_EQ(tool_requirement_name(">=1"), "");
  EXPECT_EQ(tool_requirement_name("magick~=7"), "magick");
  EXPECT_EQ(tool_override_var("codex"), "VELTO_ZU_TOOL_CODEX");
  EXPECT_EQ(tool_override_var("image-tools"), "VELTO_ZU_TOOL_IMAGE_TOOLS");
  // One letter becomes two here, which upper-casing character by character could not give.
  EXPECT_EQ(tool_override_var("straße"), "VELTO_ZU_TOOL_STRASSE") << "full upper-casing";
}

class FindTool : public ::testing::Test {
 protected:
  zu::testing::ScratchFolder dir;
  // The permissions replace whatever the umask left, so the file has exactly the bits asked for.
  fs::path program(const fs::path& folder, fs::perms perms) {
    fs::path p = dir.path() / folder / "blender";
    zu::testing::write_file(p, "#!/bin/sh\n");
    fs::permissions(p, perms);
    return p;
  }
};

TEST_F(FindTool, PathEntriesNeedAnExecuteBit) {
  program("plain", fs::perms::owner_read);
  // Only the group may execute this file, which shows that one execute bit of any class is enough.
  fs::path runnable = program("bin", fs::perms::owner_read | fs::perms::group_exec);
  fs::create_directories(dir.path() / "folder" / "blender");
  // The runnable program comes last, so the search must first pass over two empty entries, a
  // missing folder, a directory named blender and a file without an execute bit.
  std::string search = "::" + (dir.path() / "missing").string() + ":" + (dir.path() / "folder").string() + ":" +
                       (dir.path() / "plain").string() + ":" + (dir.path() / "bin").string();
  core::MapEnvironment env{{"PATH", search}};
  EXPECT_EQ(find_tool_program("blender", env), runnable);
  core::MapEnvironment none{{"PATH", (dir.path() / "plain").string()}};
  EXPECT_FALSE(find_tool_program("blender", none).has_value());
  core::MapEnvironment unset;
  EXPECT_FALSE(find_tool_program("blender", unset).has_value());
}

TEST_F(FindTool, AnOverrideDecidesAlone) {
  fs::path runnable = program("bin", fs::perms::owner_all);
  fs::path readable = program("plain", fs::perms::owner_read);
  // PATH holds a runnable blender, yet an override that names nothing ends the search.
  core::MapEnvironment missing{{"PATH", (dir.path() / "bin").string()},
                               {"VELTO_ZU_TOOL_BLENDER", (dir.path() / "nothing").string()}};
  EXPECT_FALSE(find_tool_program("blender", missing).has_value());
  // An empty override counts as unset, so PATH decides again.
  core::MapEnvironment empty{{"PATH", (dir.path() / "bin").string()}, {"VELTO_ZU_TOOL_BLENDER", ""}};
  EXPECT_EQ(find_tool_program("blender", empty), runnable);
  core::MapEnvironment unexecutable{{"VELTO_ZU_TOOL_BLENDER", readable.string()}};
  EXPECT_EQ(find_tool_program("blender", unexecutable), readable) << "permissions are not checked for an override";
  core::MapEnvironment folder{{"VELTO_ZU_TOOL_BLENDER", dir.path().string()}};
  EXPECT_FALSE(find_tool_program("blender", folder).has_value());
}

TEST_F(FindTool, RelativeEntriesComeBackAbsolute) {
  // Node hosts run in the project folder, so a path relative to ours would name another file there.
  fs::path runnable = program("bin", fs::perms::owner_all);
  // The current folder belongs to the whole process, so it is put back before the first ASSERT,
  // which could leave the test early.
  fs::path here = fs::current_path();
  fs::current_path(dir.path());
  // No folder named sub is made here, so this entry leads to bin only if ".." is folded in the
  // text of the path.
  core::MapEnvironment search{{"PATH", "./sub/../bin"}};
  auto found = find_tool_program("blender", search);
  core::MapEnvironment override{{"VELTO_ZU_TOOL_BLENDER", "bin/./blender"}};
  auto chosen = find_tool_program("blender", override);
  fs::current_path(here);
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->is_absolute());
  // canonical resolves symbolic links, as the current folder's path may differ from the scratch
  // folder's own spelling.
  EXPECT_EQ(*found, fs::canonical(runnable));
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(*chosen, *found);
}

}  // namespace
}  // namespace zu::runtime
