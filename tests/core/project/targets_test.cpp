// Targets and workflow lookup over a small fixture project, with a fake node host for builders.

#include <gtest/gtest.h>

#include "../fake_host.hpp"
#include "../temp_tree.hpp"
#include "core/project/targets.hpp"
#include "support.hpp"

namespace zu::core {
namespace {

namespace fs = std::filesystem;
using testing::FakeHost;
using testing::message_of;
using testing::TempTree;
using testing::Y;

// googletest builds a fresh fixture for each test, so files that one test writes, such as
// p/flows/ve.veve, cannot change what another finds. The project field is a snapshot taken in
// SetUp: lookups use it as it stands, while load_target is given a folder and finds the project
// itself.
class TargetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t.copy_fixture("project/lookup", "");
    root = t / "p";
    // The file lies beside the project folder, so the link made next has a target outside the
    // root. The candidate test still expects the label linked.yml, the link's own place and not
    // where it leads.
    t.write("elsewhere/target.yaml", "zu: workflow/v1\nid: linked\ntitle: L\nsteps: {a: {uses: zu/a@1}}\n");
    t.link("p/linked.yml", t / "elsewhere/target.yaml");  // a link to a workflow file is a candidate
    auto p = read_project_file(root);
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with an unread
    // project.
    ASSERT_TRUE(p) << p.error().message;
    project = *p;
  }
  // Labels do not depend on where the temporary tree lies, so the expected lists can be written as
  // plain text.
  std::vector<std::string> labels(const std::vector<fs::path>& paths) const {
    std::vector<std::string> out;
    for (const auto& path : paths) out.push_back(workflow_file_label(project, path));
    return out;
  }
  TempTree t;
  fs::path root;
  Project project;
  FakeHost host;
};

TEST(DocumentExtension, ExactLowerCaseExtensions) {
  // A trailing slash does not hide the extension, so flows/x.yaml/ passes. In ..yaml the part
  // before the last dot is a lone dot, which is enough of a stem.
  for (std::string_view yes : {"x.yaml", "flows/x.yml", "a.b.json", "..yaml", "flows/x.yaml/"})
    EXPECT_TRUE(is_document_extension(yes)) << yes;
  // A name that is nothing but an extension, such as .yaml, does not count, and in x.yaml/. the
  // last component is the dot.
  for (std::string_view no : {"x.YAML", ".yaml", "flows/.yml", "x", "x.yaml.bak", "make.py", "..", "x.yaml/."})
    EXPECT_FALSE(is_document_extension(no)) << no;
}

TEST_F(TargetsTest, CandidatesInSearchOrderWithoutRepeats) {
  // The root's own files come first by name, then the workflows folder, then ../shared. Files go
  // before subfolders: y.yaml precedes folder.yml/inner.yaml although f sorts before y. folder.yml
  // is a folder despite its name, so it is searched and not listed. broken.yaml is listed too, as
  // being a candidate does not depend on loading.
  EXPECT_EQ(labels(workflow_candidates(project)),
            (std::vector<std::string>{"broken.yaml", "linked.yml", "notes.yaml", "x.yaml", "workflows/y.yaml",
                                      "workflows/folder.yml/inner.yaml", "workflows/sub/z.yml",
                                      "../shared/a/s.yaml"}));
}

TEST_F(TargetsTest, FindByIdOrPath) {
  const std::pair<std::string_view, std::string_view> found[] = {
      {"deep", "workflows/sub/z.yml"},
      {"inner", "workflows/folder.yml/inner.yaml"},
      {"shared-one", "../shared/a/s.yaml"},
      {"linked", "linked.yml"},
  };
  for (const auto& [id, label] : found) {
    auto path = find_workflow(id, project, root);
    ASSERT_TRUE(path) << path.error().message;
    EXPECT_EQ(workflow_file_label(project, *path), label);
  }
  // A target with a document extension is taken as a path, hence the different wording for
  // flows/none.yaml. The bare word flows is looked up as an id even though such a folder exists.
  // The message for dup names its files in candidate order.
  const std::pair<std::string_view, std::string_view> refused[] = {
      {"dup", "workflow id 'dup' is declared twice: x.yaml, workflows/y.yaml"},
      {"nothing", "no workflow with id 'nothing' under p"},
      {"takes-file", "no workflow with id 'takes-file' under p"},  // takes files are never candidates
      {"upper", "no workflow with id 'upper' under p"},
      {"in-flows", "no workflow with id 'in-flows' under p"},  // flows is not a workflows folder
      {"flows/none.yaml", "no workflow file flows/none.yaml"},
      {"flows", "no workflow with id 'flows' under p"},
  };
  for (const auto& [target, message] : refused) {
    auto r = find_workflow(target, project, root);
    EXPECT_EQ(message_of(r), message) << target;
    // The error may be read only when there is one; a wrongly found target has already failed the
    // comparison above.
    if (!r) {
      EXPECT_EQ(r.error().error_class, ErrorClass::Workflow);
    }
  }
  // The id is in a file that does not load: its failure is told, not that nothing matched.
  auto broken = find_workflow("wanted", project, root);
  // The broken file also lay in the folder during the lookups above, where deep was found and
  // nothing got the plain refusal. It is reported here because of the id being asked for.
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message.starts_with("broken.yaml:4:")) << broken.error().message;

  // The path starts from the third argument: workflows/../flows/./x.yaml becomes flows/x.yaml.
  // Path equality compares element by element, so a dot left in the result would fail.
  auto by_path = find_workflow("../flows/./x.yaml", project, root / "workflows");
  ASSERT_TRUE(by_path);
  EXPECT_EQ(*by_path, root / "flows/x.yaml");
}

TEST_F(TargetsTest, Labels) {
  EXPECT_EQ(workflow_file_label(project, root / "flows/a.yaml"), "flows/a.yaml");
  // Below neither the root nor a workflows folder, a file is labelled by its bare name.
  EXPECT_EQ(workflow_file_label(project, t / "elsewhere/b.yaml"), "b.yaml");
  Project absolute = project;
  // The folder ends in a slash, yet the label must hold a single one before a/s.yaml.
  absolute.workflows = {t / "shared/"};
  EXPECT_EQ(workflow_file_label(absolute, t / "shared/a/s.yaml"), (t / "shared").string() + "/a/s.yaml");
  // The file system root has no file name, so the label is empty.
  EXPECT_EQ(workflow_file_label(project, "/"), "");
}

TEST_F(TargetsTest, LoadByIdAndByPath) {
  auto by_id = load_target("deep", root, {}, host);
  ASSERT_TRUE(by_id) << by_id.error().message;
  EXPECT_EQ(by_id->project.root, root);
  EXPECT_EQ(by_id->workflow.label, "workflows/sub/z.yml");
  EXPECT_EQ(by_id->workflow.path, root / "workflows/sub/z.yml");
  EXPECT_EQ(by_id->workflow.document->id, "deep");
  EXPECT_FALSE(by_id->takes_folder);

  // A YAML path searches for its project from the file; a JSON path from the working folder.
  t.write("p/flows/ve.veve", "zu: project/v1\nruns: flow-runs\n");
  auto yaml = load_target("flows/x.yaml", root, {}, host);
  ASSERT_TRUE(yaml) << yaml.error().message;
  // The new project file makes flows a project of its own, nearer than p. The label below still
  // reads flows/x.yaml, not x.yaml as it would from the new root.
  EXPECT_EQ(yaml->project.root, root / "flows");
  EXPECT_EQ(yaml->workflow.label, "flows/x.yaml");
  auto json = load_target("flows/data.json", root, {}, host);
  ASSERT_TRUE(json) << json.error().message;
  EXPECT_EQ(json->project.root, root);
  EXPECT_EQ(json->workflow.document->id, "json-one");
  EXPECT_TRUE(host.projects.empty() && host.builds.empty());  // no host for files

  t.write("p/bad.yaml", "zu: workflow/v1\nid: bad\ntitle: 7\nsteps: {a: {uses: zu/a@1}}\n");
  EXPECT_EQ(message_of(load_target("./bad.yaml", root, {}, host)), "./bad.yaml: title: expected string, found integer");
}

TEST_F(TargetsTest, BuilderTargets) {
  t.write("p/ve.veve", "zu: project/v1\nsources: [studio]\n");
  t.write("p/flows/make.py", "def build(): ...\n");
  host.answer = BuildAnswer{Y("{zu: workflow/v1, id: made, title: Made, steps: {a: {uses: zu/a@1}}}"), "flows/x.yaml"};
  // The target is resolved from the working folder, so this looks for flows/flows/make.py.
  auto built = load_target("flows/make.py:build", root / "flows", {{"width", "3"}}, host);
  ASSERT_FALSE(built) << "flows/make.py is not below the working folder flows";
  EXPECT_EQ(message_of(built), "no builder file flows/make.py");

  built = load_target("flows/make.py:build", root, {{"width", "3"}}, host);
  ASSERT_TRUE(built) << built.error().message;
  ASSERT_EQ(host.projects.size(), 2u);
  EXPECT_EQ(host.projects[1].first, root);
  EXPECT_EQ(host.projects[1].second, std::vector<std::string>{"studio"});
  // One build after two calls: the refused call did not get as far as running the builder.
  ASSERT_EQ(host.builds.size(), 1u);
  EXPECT_EQ(host.builds[0].path, "flows/make.py");
  EXPECT_EQ(host.builds[0].function, "build");
  EXPECT_EQ(host.builds[0].arguments.at("width"), "3");
  EXPECT_EQ(host.builds[0].cwd, root.string());
  EXPECT_EQ(built->workflow.label, "flows/make.py:build");
  EXPECT_EQ(built->workflow.path, root / "flows/make.py");
  EXPECT_EQ(built->workflow.document->id, "made");
  // The anchor flows/x.yaml gives its parent folder. That is also the builder's folder, so this
  // check alone cannot tell the two apart; the anchor x.yaml further down does.
  EXPECT_EQ(built->takes_folder, root / "flows");

  // Anchors that are empty, absolute, outside, or the root itself: the builder's own folder.
  for (std::string anchor : {"", "/etc/x.yaml", "../x.yaml", ".", "flows/.."}) {
    // Only the anchor changes between turns; the document stays the same. The anchor flows/..
    // folds back to the root itself and so falls under the same rule as the single dot.
    host.answer->takes_anchor = anchor;
    auto r = load_target("./flows/make.py:build", root, {}, host);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->takes_folder, root / "flows") << anchor;
  }
  // The parent of x.yaml is the root, which differs from the builder's folder flows.
  host.answer->takes_anchor = "x.yaml";
  EXPECT_EQ(load_target("flows/make.py:build", root, {}, host)->takes_folder, root);

  // The document is read under the builder's label.
  host.answer->document = Y("{zu: workflow/v1, id: made, title: 5, steps: {a: {uses: zu/a@1}}}");
  EXPECT_EQ(message_of(load_target("flows/make.py:build", root, {}, host)),
            "flows/make.py:build: title: expected string, found integer");
}

TEST_F(TargetsTest, BuilderRefusals) {
  // The file exists, so the refusal below is about where it lies and not about a missing file.
  t.write("elsewhere/make.py", "def build(): ...\n");
  t.write("p/make.py", "def build(): ...\n");
  const std::size_t builds = host.builds.size();
  auto outside = load_target("../elsewhere/make.py:build", root, {}, host);
  EXPECT_EQ(message_of(outside), "make.py is outside the project");
  EXPECT_EQ(outside.error().error_class, ErrorClass::Workflow);
  EXPECT_EQ(host.builds.size(), builds);  // refused before the host is asked

  // No failure value comes with this text, which makes it a Host error. The next answer carries
  // one, {type: ValueError}, and the same kind of call then gives a Workflow error.
  host.answer = std::unexpected(HostFailure{"the node host is not running", std::nullopt});
  auto plain = load_target("make.py:build", root, {}, host);
  EXPECT_EQ(message_of(plain), "the node host is not running");
  EXPECT_EQ(plain.error().error_class, ErrorClass::Host);
  host.answer = std::unexpected(HostFailure{"build() raised ValueError: no", Y("{type: ValueError}")});
  auto raised = load_target("make.py:build", root, {}, host);
  EXPECT_EQ(message_of(raised), "build() raised ValueError: no");
  EXPECT_EQ(raised.error().error_class, ErrorClass::Workflow);

  // host.answer still holds the failed build, so getting this text shows that the project is
  // refused before the builder's answer counts.
  host.refuse_project = "the project folder cannot be named: no such file";
  auto closed = load_target("make.py:build", root, {}, host);
  EXPECT_EQ(message_of(closed), "the project folder cannot be named: no such file");
  EXPECT_EQ(closed.error().error_class, ErrorClass::Host);
}

}  // namespace
}  // namespace zu::core
