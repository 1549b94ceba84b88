// The `.env` parser and reader: values, quoting and comments, line breaks, and the fixed messages that
// never hold a value.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "providers/keys/dotenv.hpp"
#include "providers/keys/provider_table.hpp"
#include "unprivileged.hpp"

namespace zu::providers {
namespace {

// Binds the parser to kProviderVariables, so a table row needs only its text.
// AnyListOfAllowedNames calls parse_dotenv directly, because it brings its own list of names.
std::expected<DotenvEntries, std::string> parse(std::string_view text) {
  return parse_dotenv(text, kProviderVariables);
}

struct ValueCase {
  const char* name;
  std::string text;
  DotenvEntries entries;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the row's name when a
// case fails, instead of dumping the struct. It has to stay in the namespace of ValueCase for that
// lookup to work.
void PrintTo(const ValueCase& c, std::ostream* out) { *out << c.name; }

class DotenvValues : public ::testing::TestWithParam<ValueCase> {};

// The assertion comes before `*r` because dereferencing an expected that holds an error is
// undefined. On failure the parser's own message is printed.
TEST_P(DotenvValues, Parse) {
  auto r = parse(GetParam().text);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, GetParam().entries);
}

// A `#` opens a comment only when a blank follows some value text: `abc # note` gives `abc`, while
// `abc#note` and the `#abc` after leading blanks stay whole. A quoted value runs to the last quote
// of the line, so `'a'b"c'` keeps its inner quotes. The `breaks` literal is split after `\x1E`
// because a hex escape takes in every hex digit that follows, and the `E` of the next name is one.
INSTANTIATE_TEST_SUITE_P(
    Dotenv, DotenvValues,
    ::testing::Values(
        ValueCase{"comment_after_blank", "OPENAI_API_KEY=abc # note", {{"OPENAI_API_KEY", "abc"}}},
        ValueCase{"hash_inside_value", "OPENAI_API_KEY=abc#note", {{"OPENAI_API_KEY", "abc#note"}}},
        ValueCase{"hash_right_after_separator", "OPENAI_API_KEY=   #abc", {{"OPENAI_API_KEY", "#abc"}}},
        ValueCase{"single_quotes_keep_inner_quotes", "FAL_KEY='a'b\"c'", {{"FAL_KEY", "a'b\"c"}}},
        ValueCase{"single_quotes_literal", "FAL_KEY='a\\n # b'", {{"FAL_KEY", "a\\n # b"}}},
        ValueCase{"double_quotes_decode", R"(FAL_KEY="a\"b\u00e9")", {{"FAL_KEY", "a\"b\xC3\xA9"}}},
        ValueCase{"export_and_blanks", "  export   TRIPO_API_KEY =  v1 ", {{"TRIPO_API_KEY", "v1"}}},
        ValueCase{"unicode_blanks", "\u00A0NQ_API_KEY\u2003=\u3000v\u00A0", {{"NQ_API_KEY", "v"}}},
        ValueCase{"others_ignored",
                  "# comment\n\nOTHER=1\nOPENAI_API_KEY_OLD=2\nhello world\nopenai_api_key=3\n   # indented\n",
                  {}},
        // A name that runs on into a letter beyond ASCII is another name, not a broken assignment.
        ValueCase{"unicode_word_after_name", "OPENAI_API_KEY\xC3\xA9 abc", {}},
        ValueCase{"breaks", "FAL_KEY=a\u2028OPENAI_API_KEY=b\rNQ_API_KEY=c\x0BTRIPO_API_KEY=d\x1E"
                            "ELEVENLABS_API_KEY=e\u0085OPENROUTER_API_KEY=f\r\n",
                  {{"FAL_KEY", "a"},
                   {"OPENAI_API_KEY", "b"},
                   {"NQ_API_KEY", "c"},
                   {"TRIPO_API_KEY", "d"},
                   {"ELEVENLABS_API_KEY", "e"},
                   {"OPENROUTER_API_KEY", "f"}}},
        ValueCase{"base_url", "NQ_BASE_URL=http://127.0.0.1:8080/v1", {{"NQ_BASE_URL", "http://127.0.0.1:8080/v1"}}},
        ValueCase{"empty_text", "", {}}),
    [](const ::testing::TestParamInfo<ValueCase>& info) { return std::string(info.param.name); });

// `error` is the whole message and is compared exactly, so a change of wording in the parser has
// to be made here too.
struct ErrorCase {
  const char* name;
  std::string text;
  std::string error;
};
void PrintTo(const ErrorCase& c, std::ostream* out) { *out << c.name; }

class DotenvErrors : public ::testing::TestWithParam<ErrorCase> {};

// Rows plant the mixed-case marker `SeCrEt` as the value, a spelling that no message or variable
// name contains. Finding it in the error would therefore mean that the value leaked.
TEST_P(DotenvErrors, Refuse) {
  auto r = parse(GetParam().text);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), GetParam().error);
  // The planted value never reaches the message.
  EXPECT_EQ(r.error().find("SeCrEt"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Dotenv, DotenvErrors,
    ::testing::Values(
        ErrorCase{"quoted_then_comment", "FAL_KEY=\"SeCrEt\" # note",
                  ".env contains malformed quoted value for FAL_KEY on line 1"},
        ErrorCase{"unclosed_single", "\nFAL_KEY='SeCrEt", ".env contains malformed quoted value for FAL_KEY on line 2"},
        ErrorCase{"lone_single_quote", "FAL_KEY='", ".env contains malformed quoted value for FAL_KEY on line 1"},
        ErrorCase{"quote_inside_unquoted", "FAL_KEY=SeC'rEt", ".env contains malformed quoted value for FAL_KEY on line 1"},
        ErrorCase{"double_quoted_not_text", "FAL_KEY=\"SeCrEt", ".env contains malformed quoted value for FAL_KEY on line 1"},
        ErrorCase{"empty_quotes", "FAL_KEY=''", ".env contains an empty value for FAL_KEY"},
        ErrorCase{"empty_double_quotes", "FAL_KEY=\"\"", ".env contains an empty value for FAL_KEY"},
        ErrorCase{"nothing_after_separator", "FAL_KEY=   ", ".env contains an empty value for FAL_KEY"},
        ErrorCase{"escaped_tab", R"(FAL_KEY="SeCrEt\tx")", ".env contains an unsafe value for FAL_KEY"},
        ErrorCase{"escaped_nul", R"(FAL_KEY="SeCrEt\u0000")", ".env contains an unsafe value for FAL_KEY"},
        ErrorCase{"raw_control", "FAL_KEY=SeCrEt\x01x", ".env contains an unsafe value for FAL_KEY"},
        ErrorCase{"delete_character", "FAL_KEY='SeCrEt\x7F'", ".env contains an unsafe value for FAL_KEY"},
        ErrorCase{"no_separator_line_3", "# a\n\nOPENAI_API_KEY SeCrEt",
                  ".env contains malformed assignment for OPENAI_API_KEY on line 3"},
        ErrorCase{"export_without_value", "export NQ_BASE_URL", ".env contains malformed assignment for NQ_BASE_URL on line 1"},
        // Empty lines between breaks count, a CR LF is one break and U+2028 is another.
        ErrorCase{"line_numbers", "\u2028\r\n\rFAL_KEY SeCrEt", ".env contains malformed assignment for FAL_KEY on line 4"},
        ErrorCase{"final_break_adds_no_line", "FAL_KEY=a\n\nNQ_API_KEY x\n",
                  ".env contains malformed assignment for NQ_API_KEY on line 3"},
        ErrorCase{"duplicate", "FAL_KEY=SeCrEt\nFAL_KEY=SeCrEt2", ".env contains duplicate key: FAL_KEY"},
        ErrorCase{"duplicate_before_value", "FAL_KEY=SeCrEt\nFAL_KEY=", ".env contains duplicate key: FAL_KEY"},
        ErrorCase{"not_utf8", "FAL_KEY=SeCrEt\xFF", ".env must be valid UTF-8"}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

// The allowed names are a parameter, not a fixed set. With this list, OPENAI_API_KEY is skipped
// like any other unknown name.
TEST(ParseDotenv, AnyListOfAllowedNames) {
  const std::string_view names[] = {"A.B", "C_D"};
  EXPECT_EQ(parse_dotenv("C_D=1\nOPENAI_API_KEY=2", names).value(), (DotenvEntries{{"C_D", "1"}}));
  EXPECT_EQ(parse_dotenv("\nC_D 1", names).error(), ".env contains malformed assignment for C_D on line 2");
  // Names are taken literally in the pattern: "A.B" is no pattern that matches "AxB".
  EXPECT_EQ(parse_dotenv("A.B 1", names).error(), ".env contains malformed assignment for A.B on line 1");
  // An unlisted name is passed over even when its line has no separator. If the dot acted as a
  // wildcard, this line would be reported as a malformed assignment.
  EXPECT_TRUE(parse_dotenv("AxB 1", names).has_value());
}

// A folder of its own under the system's temporary folder, removed at the end.
class TempDir {
 public:
  // mkdtemp writes the final name over the X characters, so it needs a writable array rather than
  // a string literal. path_ takes its own copy before the array goes out of scope.
  TempDir() {
    char name[] = "/tmp/zu-dotenv-XXXXXX";
    path_ = ::mkdtemp(name);
  }
  // A test may have changed the folder's mode, so the owner's rights come back before the removal.
  // The error_code overloads keep a file system failure from throwing out of the destructor.
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }
  // Binary mode keeps the bytes exactly as given. The temporary stream is destroyed at the end of
  // its statement, so the file is flushed and closed before the caller gets the path.
  std::filesystem::path write(const std::string& name, std::string_view text) const {
    std::ofstream(path_ / name, std::ios::binary) << text;
    return path_ / name;
  }

 private:
  std::filesystem::path path_;
};

std::expected<DotenvEntries, std::string> read(const std::filesystem::path& path) {
  return read_dotenv(path, kProviderVariables);
}

// Two different lookups count as absent: a name that does not exist in a folder, and a path that
// goes through a plain file as if it were a folder. Both give a successful, empty result rather
// than an error.
TEST(ReadDotenv, MissingFileOrFolderIsNoEntries) {
  TempDir dir;
  auto missing = read(dir.path() / ".env");
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->empty());
  std::filesystem::path file = dir.write("plain", "x");
  auto under_file = read(file / ".env");
  ASSERT_TRUE(under_file.has_value());
  EXPECT_TRUE(under_file->empty());
}

TEST(ReadDotenv, ReadsARegularFile) {
  TempDir dir;
  auto r = read(dir.write(".env", "OPENAI_API_KEY=abc\n"));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, (DotenvEntries{{"OPENAI_API_KEY", "abc"}}));
}

// The link's target is a valid, readable file, so the refusal comes from the link itself and not
// from what it points to.
TEST(ReadDotenv, LinksFoldersAndFifosAreNotRegularFiles) {
  TempDir dir;
  std::filesystem::path target = dir.write("real.env", "OPENAI_API_KEY=abc\n");
  std::filesystem::create_symlink(target, dir.path() / "link.env");
  EXPECT_EQ(read(dir.path() / "link.env").error(), ".env must be a regular file");
  std::filesystem::create_directory(dir.path() / "folder.env");
  EXPECT_EQ(read(dir.path() / "folder.env").error(), ".env must be a regular file");
  // Nothing ever opens the fifo for writing, so a plain blocking open for reading would wait here
  // without end. The time bound below also catches a reader that gives up only after a long wait.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo.env").c_str(), 0600), 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(read(dir.path() / "fifo.env").error(), ".env must be a regular file");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(ReadDotenv, UnreadableAndNotUtf8) {
  TempDir dir;
  // The byte 0xC0 never occurs in valid UTF-8; a decoder that accepted this overlong pair would
  // read it as NUL.
  EXPECT_EQ(read(dir.write("bad.env", "OPENAI_API_KEY=\xC0\x80")).error(), ".env must be valid UTF-8");
  std::filesystem::path locked = dir.write("locked.env", "OPENAI_API_KEY=abc\n");
  std::filesystem::permissions(locked, std::filesystem::perms::none);
  // `closed/.env` is never created. Without the right to search the folder the reader cannot learn
  // that, so it must report a failure and not the empty result of a missing file.
  std::filesystem::path closed = dir.path() / "closed";
  std::filesystem::create_directory(closed);
  std::filesystem::permissions(closed, std::filesystem::perms::none);
  // mkdtemp creates the folder for its owner only. Opening it to other users makes sure that the
  // errors come from `locked` and `closed`, not from their parent.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  // Root is not held back by permission bits, so the reads run through as_unprivileged. Both
  // outcomes are joined into one string, with `read` standing for a success, and compared together
  // afterwards.
  std::string seen = zu::testing::as_unprivileged([&] {
    auto file = read(locked);
    auto in_closed = read(closed / ".env");
    return (file ? "read" : file.error()) + "|" + (in_closed ? "read" : in_closed.error());
  });
  EXPECT_EQ(seen, ".env could not be read|.env could not be read");
}

}  // namespace
}  // namespace zu::providers
