// MCP server switches, configuration keys and the numbered picture files of a Codex turn.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "providers/codex/codex_files.hpp"

namespace zu::providers {
namespace {

namespace fs = std::filesystem;

// Checks three helpers that prepare a Codex run: the text of a configuration key, the overrides
// that turn MCP servers off, and the picture files written into a folder. The key text feeds the
// overrides, since a server name becomes one part of a dotted key and a dot inside it has to be
// quoted. The picture tests work in a temporary folder that its owner object removes, and read the
// files back to compare bytes.
TEST(ConfigKeyText, BareOrQuoted) {
  EXPECT_EQ(config_key_text("my-server_2"), "my-server_2");
  EXPECT_EQ(config_key_text("my.server"), "\"my.server\"");
  EXPECT_EQ(config_key_text("a b"), "\"a b\"");
  EXPECT_EQ(config_key_text(""), "\"\"");
  EXPECT_EQ(config_key_text("q\"\n"), "\"q\\\"\\n\"");
}

TEST(CodexMcpSwitches, TurnsOffWhatIsOn) {
  auto servers = core::parse_json(
      R"([{"name":"files","enabled":true},{"name":"off","enabled":false},{"name":"dot.name"},{"name":"x","enabled":"yes"}])");
  // Just the literal false counts as off. A missing "enabled" and the string "yes" are both taken
  // as on, so those servers get a switch too.
  auto got = codex_mcp_switches(*servers);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (std::vector<std::string>{"mcp_servers.files.enabled=false", "mcp_servers.\"dot.name\".enabled=false",
                                            "mcp_servers.x.enabled=false"}));
  // One entry that cannot be named refuses the whole list, because a server left out would stay on
  // unnoticed.
  for (const char* bad : {R"([{"name":3}])", R"([{"enabled":true}])", R"([7])", R"({"name":"a"})"}) {
    auto r = codex_mcp_switches(*core::parse_json(bad));
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error(), "Codex's MCP servers could not be listed, so they cannot be turned off");
  }
  // A server that is already off needs no switch, so its missing name is no error.
  EXPECT_TRUE(codex_mcp_switches(*core::parse_json(R"([{"enabled":false}])")).value().empty());
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct TempFolder {
  fs::path path;
  TempFolder() {
    std::string t = (fs::temp_directory_path() / "zu-codex-test-XXXXXX").string();
    // mkdtemp fills in the X letters in place, which is why it gets a mutable string rather than a
    // literal.
    path = ::mkdtemp(t.data());
  }
  ~TempFolder() { fs::remove_all(path); }
};

TEST(WriteCodexPictures, NumberedFilesFromBytesAndPaths) {
  TempFolder dir;
  fs::path source = dir.path / "source.webp";
  std::ofstream(source) << "WEBPBYTES";
  fs::path outside = dir.path / "outside.txt";
  std::ofstream(outside) << "keep";
  fs::create_symlink(outside, dir.path / "picture-01.png");  // replaced, not followed
  std::vector<CodexPicture> pictures = {{std::string("PNG1"), "png"}, {source, "webp"}, {std::string("J"), "jpg"}};
  // Three pictures plus seven make ten, enough to show that the number is padded to two digits and
  // that picture-10 follows picture-09.
  for (int i = 0; i < 7; ++i) pictures.push_back({std::string("x"), "png"});
  auto got = write_codex_pictures(pictures, dir.path);
  ASSERT_TRUE(got.has_value()) << got.error();
  ASSERT_EQ(got->size(), 10u);
  EXPECT_EQ((*got)[0], dir.path / "picture-01.png");
  EXPECT_EQ((*got)[1], dir.path / "picture-02.webp");
  EXPECT_EQ((*got)[9], dir.path / "picture-10.png");
  EXPECT_EQ(read((*got)[0]), "PNG1");
  EXPECT_EQ(read((*got)[1]), "WEBPBYTES");
  EXPECT_FALSE(fs::is_symlink((*got)[0]));
  EXPECT_EQ(read(outside), "keep");
}

TEST(WriteCodexPictures, StopsAtTheFirstFailure) {
  TempFolder dir;
  std::vector<CodexPicture> pictures = {{std::string("a"), "png"}, {fs::path(dir.path / "missing.png"), "png"},
                                        {std::string("c"), "png"}};
  auto got = write_codex_pictures(pictures, dir.path);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "no such file");
  // The first picture was written before the second failed and stays on disk; the third is never
  // reached.
  EXPECT_TRUE(fs::exists(dir.path / "picture-01.png"));
  EXPECT_FALSE(fs::exists(dir.path / "picture-03.png"));
  auto nowhere = write_codex_pictures({{std::string("a"), "png"}}, dir.path / "absent");
  ASSERT_FALSE(nowhere.has_value());
  EXPECT_EQ(nowhere.error(), "no such file");
}

}  // namespace
}  // namespace zu::providers
