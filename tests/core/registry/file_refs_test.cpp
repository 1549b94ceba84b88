// File references of step arguments and group inputs: kinds, names, refusals and one read per file.

#include <gtest/gtest.h>

#include "core/registry/node_registry.hpp"
#include "support.hpp"

namespace zu::core {
namespace {

using testing::StudioProject;

class FileRefsTest : public ::testing::Test, protected StudioProject {
 protected:
  NodeRegistry registry = NodeRegistry(root, {}, {}, {});
};

TEST_F(FileRefsTest, KindsAndNamesByHowTheFileIsNamed) {
  auto project = registry.project_file_ref("./assets/logo.png");
  ASSERT_TRUE(project) << project.error();
  EXPECT_EQ(project->kind, "image/png");
  EXPECT_EQ(project->name, "assets/logo.png");
  EXPECT_EQ(project->digest, sha256_hex("PNG"));
  EXPECT_EQ(project->size, 3u);
  EXPECT_EQ(project->path, (root / "assets/logo.png").string());
  EXPECT_FALSE(project->key);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(project->content));

  auto input = registry.input_file_ref("./assets/logo.png", "image");
  ASSERT_TRUE(input) << input.error();
  EXPECT_EQ(input->name, "logo.png");
  EXPECT_EQ(input->kind, "image/png");

  EXPECT_EQ(registry.project_file_ref("assets/data.bin")->kind, "file");
  EXPECT_EQ(registry.input_file_ref("assets/data.bin", "image")->kind, "image");
  // Read first as an input, the file keeps its project name and kind when a step names it.
  EXPECT_EQ(registry.project_file_ref("assets/data.bin")->name, "assets/data.bin");
  EXPECT_EQ(registry.project_file_ref("assets/data.bin")->kind, "file");
}

TEST_F(FileRefsTest, EachRefusalInItsOwnWords) {
  tree.write("x.txt", "above\n");
  struct Case {
    std::string_view text;
    std::string_view project;
    std::string_view input;
  };
  const Case cases[] = {
      {"/etc/hosts", "an absolute path is not a project file; write it as ./<path> inside the project",
       "/etc/hosts is an absolute path; name an input file relative to the project"},
      {"../x.txt", "../x.txt is outside the project", "../x.txt is outside the project"},
      {"./none.png", "no such file", "no input file ./none.png"},
      {"./assets", "not a file", "no input file ./assets"},
  };
  for (const auto& c : cases) {
    auto p = registry.project_file_ref(c.text);
    ASSERT_FALSE(p) << c.text;
    EXPECT_EQ(p.error(), c.project);
    auto i = registry.input_file_ref(c.text, "file");
    ASSERT_FALSE(i) << c.text;
    EXPECT_EQ(i.error(), c.input);
  }
}

TEST_F(FileRefsTest, OneReadPerFileUnderEveryWritingOfItsPath) {
  auto first = registry.project_file_ref("./assets/logo.png");
  ASSERT_TRUE(first);
  tree.write("studio/assets/logo.png", "changed");
  auto again = registry.input_file_ref("./assets/../assets/logo.png", "image");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->digest, first->digest);  // the first read stands for the whole plan
  EXPECT_EQ(again->size, 3u);
  EXPECT_EQ(registry.project_file_ref("assets//logo.png")->digest, first->digest);
  NodeRegistry fresh(root, {}, {}, {});
  EXPECT_EQ(fresh.project_file_ref("assets/logo.png")->digest, sha256_hex("changed"));
}

}  // namespace
}  // namespace zu::core
