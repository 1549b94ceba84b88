// Secrets and the redaction rules, and the one-line excerpts cut by characters.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/json/utf8.hpp"
#include "core/redact/collapse.hpp"
#include "core/redact/redactor.hpp"

namespace zu::core {
namespace {

std::vector<SharedText> texts(std::initializer_list<const char*> values) {
  std::vector<SharedText> out;
  for (const char* v : values) out.push_back(share_text(v));
  return out;
}

std::vector<std::string> values(const Redactor& r) {
  std::vector<std::string> out;
  for (const SharedText& s : r.secrets()) out.push_back(*s);
  return out;
}

TEST(Redactor, SecretsAreLongestFirstStableAndNeverEmpty) {
  Redactor r = new_redactor(texts({"ab", "", "wxyz", "cd"}));
  EXPECT_EQ(values(r), (std::vector<std::string>{"wxyz", "ab", "cd"}));
  Redactor more = redactor_with_extra_secret(r, share_text("12345"));
  EXPECT_EQ(values(more), (std::vector<std::string>{"12345", "wxyz", "ab", "cd"}));
  // The old values are shared, not copied.
  EXPECT_EQ(more.secrets()[1].get(), r.secrets()[0].get());
  EXPECT_EQ(values(redactor_with_extra_secret(r, share_text(""))).size(), 3u);
}

TEST(Redactor, ALongerSecretIsReplacedWholeBeforeOneItContains) {
  Redactor r = new_redactor(texts({"KEYPART", "xxKEYPARTyy"}));
  EXPECT_EQ(redact_text(r, "a xxKEYPARTyy b KEYPART c"), "a [redacted] b [redacted] c");
  // Left to right, without overlaps.
  EXPECT_EQ(redact_text(new_redactor(texts({"aba"})), "ababa aba"), "[redacted]ba [redacted]");
}

TEST(Redactor, AKeyInAQueryLosesTheKeyAndTheRestOfTheQuery) {
  Redactor r = new_redactor(texts({"K3yValue77"}));
  EXPECT_EQ(redact_text(r, "GET https://api.example.com/v1/x?key=K3yValue77&sig=abc failed"),
            "GET https://api.example.com/v1/x?[redacted] failed");
}

struct RuleCase {
  const char* name;
  std::string text;
  std::string redacted;
};

void PrintTo(const RuleCase& c, std::ostream* out) { *out << c.name; }

class Rules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(Rules, Apply) { EXPECT_EQ(redact_text(Redactor{}, GetParam().text), GetParam().redacted); }

const std::string k79(79, 'A');
const std::string k80(80, 'A');

INSTANTIATE_TEST_SUITE_P(
    Redaction, Rules,
    ::testing::Values(
        RuleCase{"data_url", "see data:image/png;base64,iVBORw0KGgoAAAANSUhEUg== here",
                 "see data:image/png;base64,[redacted] here"},
        RuleCase{"data_url_caps_params", "DATA:image/webp;name=x.webp;BASE64,AAAA/+_-=",
                 "data:image/webp;base64,[redacted]"},
        RuleCase{"b64_field", R"({"b64_json": "iVBORw0KGgo", "n": 1})", R"({"b64_json": "[redacted]", "n": 1})"},
        RuleCase{"audio_field_single", "audio_data='SUQz'", "audio_data='[redacted]'"},
        RuleCase{"authorization_header", "Authorization: Bearer abc.def-123", "Authorization: [redacted]"},
        RuleCase{"authorization_json", R"({"authorization": "Bearer abc123", "x": 2})",
                 R"({"authorization": "[redacted]", "x": 2})"},
        RuleCase{"proxy_authorization", "proxy-authorization=Basic dXNlcjpwYXNz,next",
                 "proxy-authorization=[redacted],next"},
        // Unicode white space counts where the rules say white space.
        RuleCase{"authorization_unicode_space", "Authorization:\u00A0Bearer\u2003tok123",
                 "Authorization:\u00A0[redacted]"},
        RuleCase{"api_key_header", "x-api-key: 0123abcd", "x-api-key: [redacted]"},
        RuleCase{"xi_api_key_header", R"('XI-API-KEY': 'abc', y)", R"('XI-API-KEY': '[redacted]', y)"},
        RuleCase{"key_field", R"({"client_secret": "s3cr3t", "api_key":"k"})",
                 R"({"client_secret": "[redacted]", "api_key":"[redacted]"})"},
        RuleCase{"password_field", "password = 'hunter2'", "password = '[redacted]'"},
        RuleCase{"openai_key", "bad key sk-proj-abc123XYZ_def given", "bad key [redacted] given"},
        RuleCase{"openrouter_key", "(sk-or-v1-0123456789abcdef)", "([redacted])"},
        RuleCase{"short_or_glued_key_kept", "sk-abc1234 task-abcdefghij", "sk-abc1234 task-abcdefghij"},
        RuleCase{"openai_key_case_sensitive", "SK-abcdefghijkl", "SK-abcdefghijkl"},
        RuleCase{"user_info", "fetch https://user:pa55@example.com/path ok",
                 "fetch https://[redacted]@example.com/path ok"},
        RuleCase{"query", "at HTTP://files.example.com/a/b.png?X-Amz-Signature=abc&e=1 expired",
                 "at HTTP://files.example.com/a/b.png?[redacted] expired"},
        RuleCase{"base64_79_kept", "x " + k79 + " y", "x " + k79 + " y"},
        RuleCase{"base64_80", "x " + k80 + "== y", "x [redacted base64] y"},
        // Case is ignored the Unicode way: the Kelvin sign is a "k", the long s an "s".
        RuleCase{"kelvin_sign_key", "{\"api_\u212Aey\": \"v4lue\"}", "{\"api_\u212Aey\": \"[redacted]\"}"},
        RuleCase{"long_s_secret", "my_\u017Fecret='v4lue'", "my_\u017Fecret='[redacted]'"},
        RuleCase{"nothing", "plain words, 42 of them", "plain words, 42 of them"}),
    [](const ::testing::TestParamInfo<RuleCase>& info) { return std::string(info.param.name); });

TEST(Redactor, IllFormedUtf8BecomesReplacementCharacters) {
  // One U+FFFD per maximal ill-formed part: a cut three-byte sequence is one, a stray byte another.
  std::string out = redact_text(Redactor{}, "a\xE2\x82z\xFF");
  EXPECT_EQ(out, "a\xEF\xBF\xBDz\xEF\xBF\xBD");
  // A secret beside the ill-formed bytes is still found.
  EXPECT_EQ(redact_text(new_redactor(texts({"TOKEN1234"})), "\xC3TOKEN1234\xC3"),
            "\xEF\xBF\xBD[redacted]\xEF\xBF\xBD");
}

TEST(Redactor, RulesAreSharedAcrossThreads) {
  Redactor r = new_redactor(texts({"SECRETVALUE"}));
  std::vector<std::thread> threads;
  std::vector<std::string> outs(4);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] { outs[t] = redact_text(r, "k=SECRETVALUE Authorization: Bearer x"); });
  for (auto& t : threads) t.join();
  for (const auto& o : outs) EXPECT_EQ(o, "k=[redacted] Authorization: [redacted]");
}

TEST(Collapse, CutsByCharactersWithAnEllipsis) {
  const std::string e = "\xE2\x80\xA6";
  EXPECT_EQ(collapse_and_truncate(std::string(500, 'a'), 500), std::string(500, 'a'));
  EXPECT_EQ(collapse_and_truncate(std::string(501, 'a'), 500), std::string(499, 'a') + e);
  // Multi-byte characters count once each.
  std::string accents;
  for (int i = 0; i < 6; ++i) accents += "\xC3\xA9";
  EXPECT_EQ(collapse_and_truncate(accents, 6), accents);
  EXPECT_EQ(collapse_and_truncate(accents, 5), "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9" + e);
  EXPECT_EQ(collapse_and_truncate("abc", 0), e);
  EXPECT_EQ(collapse_and_truncate("", 0), "");
  EXPECT_EQ(collapse_and_truncate("ab cd", 3), "ab" + e);
}

TEST(Collapse, WhiteSpaceBecomesSingleBlanks) {
  EXPECT_EQ(collapse_and_truncate("  first\tline\r\n\n second\u2028third\u00A0 end \n", 100),
            "first line second third end");
  EXPECT_EQ(collapse_and_truncate(" \t\n ", 10), "");
}

// Outside text cannot steer a terminal: ESC, NUL, DEL and the C1 controls are shown as U+FFFD.
TEST(Collapse, ControlCharactersThatAreNotWhiteSpaceBecomeReplacements) {
  const std::string r = "\xEF\xBF\xBD";
  EXPECT_EQ(collapse_and_truncate("a\x1b[31mred\x7f" + std::string(1, '\0') + "z\xC2\x9B", 100),
            "a" + r + "[31mred" + r + r + "z" + r);
  EXPECT_EQ(collapse_and_truncate("\x1b\x1b\x1b", 2), r + "\xE2\x80\xA6") << "one character each";
}

TEST(Collapse, NoCutSplitsACharacterOfIllFormedText) {
  std::string out = collapse_and_truncate("ab\xF0\x9F\x98" "cd", 4);
  EXPECT_TRUE(is_utf8(out));
  EXPECT_EQ(out, "ab\xEF\xBF\xBD\xE2\x80\xA6");
  EXPECT_EQ(first_characters("\xC3\xA9\xC3\xA9" "x", 2), "\xC3\xA9\xC3\xA9");
  EXPECT_EQ(first_characters("ab", 5), "ab");
}

TEST(RedactedDetail, RedactsTheWholeTextBeforeTheCut) {
  Redactor r = new_redactor(texts({"SECRET-VALUE-0123456789"}));
  auto words = [](std::size_t n) {
    std::string out;
    while (out.size() < n) out += "word ";
    out.resize(n);
    return out;
  };
  // The secret straddles the 500th character, so a cut before redaction would leave part of it.
  std::string text = words(490) + "SECRET-VALUE-0123456789";
  EXPECT_EQ(redacted_detail(r, text), words(490) + "[redacted]");
  std::string long_text = words(495) + "SECRET-VALUE-0123456789";
  EXPECT_EQ(redacted_detail(r, long_text), words(495) + "[red\xE2\x80\xA6");
}

}  // namespace
}  // namespace zu::core
