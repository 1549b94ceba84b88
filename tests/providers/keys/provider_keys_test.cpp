// Loading the provider variables, the key table, base-URL overrides and the provider client.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "providers/keys/provider_client.hpp"
#include "providers/keys/provider_keys.hpp"

namespace zu::providers {
namespace {

class ProjectDir {
 public:
  // The template must be a writable array, since mkdtemp puts the generated name into it.
  ProjectDir() {
    char name[] = "/tmp/zu-keys-XXXXXX";
    path_ = ::mkdtemp(name);
  }
  ~ProjectDir() { std::filesystem::remove_all(path_); }
  // Opening the stream truncates the file, so a second call replaces the first text under the same
  // path. A path returned earlier then leads to the new content.
  std::filesystem::path dotenv(std::string_view text) const {
    std::ofstream(path_ / ".env", std::ios::binary) << text;
    return path_ / ".env";
  }

 private:
  std::filesystem::path path_;
};

// Three cases in one load: the OpenAI value is trimmed and beats the file, the fal value is only
// blanks and gives way to the file, and the Tripo key exists only in the file.
TEST(LoadProviderKeys, EnvironmentWinsAndABlankOneFallsThrough) {
  ProjectDir dir;
  auto path = dir.dotenv("OPENAI_API_KEY=from-file\nFAL_KEY=fal-file\nTRIPO_API_KEY=tripo-file\n");
  core::MapEnvironment env({{"OPENAI_API_KEY", "  from-env  "}, {"FAL_KEY", " \t "}, {"OTHER", "x"}});
  auto keys = load_provider_keys(env, path);
  ASSERT_TRUE(keys.has_value()) << keys.error();
  // The names come back in alphabetical order. That is neither the order of the file nor the order
  // of kProviderVariables, both of which have OPENAI_API_KEY before FAL_KEY.
  EXPECT_EQ(keys->names(), (std::vector<std::string>{"FAL_KEY", "OPENAI_API_KEY", "TRIPO_API_KEY"}));
  EXPECT_EQ(keys->find("OPENAI_API_KEY")->value, "from-env");
  EXPECT_EQ(keys->find("OPENAI_API_KEY")->source, KeySource::Environment);
  EXPECT_EQ(keys->find("FAL_KEY")->value, "fal-file");
  EXPECT_EQ(keys->find("FAL_KEY")->source, KeySource::Dotenv);
  EXPECT_FALSE(keys->contains("OTHER"));
}

// The switch is trimmed and then compared as a whole: ` 1<tab>` turns the file off, while `11`,
// `0` and `yes` leave it on.
TEST(LoadProviderKeys, TheSwitchTurnsDotenvOffOnlyForOne) {
  ProjectDir dir;
  auto path = dir.dotenv("FAL_KEY=fal-file\n");
  struct Case {
    std::optional<std::string> value;
    bool read;
  };
  for (const Case& c : {Case{" 1\t", false}, Case{"1", false}, Case{"0", true}, Case{"yes", true},
                        Case{"11", true}, Case{std::nullopt, true}}) {
    core::MapEnvironment env;
    // The empty optional leaves the variable unset, which is a different case from setting it to
    // some other text.
    if (c.value) env.set("VELTO_ZU_DISABLE_DOTENV", *c.value);
    auto keys = load_provider_keys(env, path);
    ASSERT_TRUE(keys.has_value());
    // The environment never holds FAL_KEY in this loop, so its presence shows that the file was
    // read.
    EXPECT_EQ(keys->contains("FAL_KEY"), c.read) << c.value.value_or("(unset)");
  }
  // Without a path nothing is read, and a broken file cannot fail the load.
  auto broken = dir.dotenv("FAL_KEY\n");
  // FAL_KEY has a usable environment value here, yet the second load still fails, because a file
  // that does not parse ends the load whatever the environment holds.
  core::MapEnvironment env({{"FAL_KEY", "env"}});
  EXPECT_TRUE(load_provider_keys(env, std::nullopt).has_value());
  EXPECT_EQ(load_provider_keys(env, broken).error(), ".env contains malformed assignment for FAL_KEY on line 1");
}

// Precedence between the two sources does not hide an error in the file: `env` would have won, but
// the load returns the parser's message.
TEST(LoadProviderKeys, ADuplicateFailsEvenWithAnEnvironmentValue) {
  ProjectDir dir;
  auto path = dir.dotenv("NQ_API_KEY=a\nNQ_API_KEY=b\n");
  core::MapEnvironment env({{"NQ_API_KEY", "env"}});
  EXPECT_EQ(load_provider_keys(env, path).error(), ".env contains duplicate key: NQ_API_KEY");
}

// Slots 0 and 5 are filled and the rest are empty. NQ_BASE_URL is loaded as a variable but is not
// a key, so it takes no slot and does not show up in values().
TEST(KeyTable, SlotsSourcesAndProviders) {
  core::MapEnvironment env({{"NQ_API_KEY", "nq-key"}, {"ELEVENLABS_API_KEY", "el-key"}, {"NQ_BASE_URL", "x"}});
  auto keys = load_provider_keys(env, std::nullopt);
  ASSERT_TRUE(keys.has_value());
  KeyTable table = build_key_table(*keys);
  EXPECT_EQ(key_source(table, 0), KeySource::Environment);
  EXPECT_EQ(key_source(table, 1), std::nullopt);
  ASSERT_NE(table.find(5), nullptr);
  EXPECT_EQ(*table.find(5)->value, "el-key");
  std::vector<std::string> values;
  // values() skips empty slots and follows slot order, hence the NQ key before the ElevenLabs key.
  for (const auto& v : table.values()) values.push_back(*v);
  EXPECT_EQ(values, (std::vector<std::string>{"nq-key", "el-key"}));

  EXPECT_EQ(key_slot_for_provider("openrouter"), 2);
  EXPECT_EQ(key_slot_for_provider("tripo"), 4);
  EXPECT_EQ(key_slot_for_provider("codex"), std::nullopt);
  // Provider names match exactly, including case, so the display form finds no slot.
  EXPECT_EQ(key_slot_for_provider("OpenAI"), std::nullopt);
  EXPECT_EQ(key_variable_name(3), "FAL_KEY");
  // Slot 6 is one past the last key; the lookup answers with an empty name instead of failing.
  EXPECT_EQ(key_variable_name(6), "");
}

// The rows derive the variables: each key, then the base-URL overrides of the rows that take one.
TEST(ProviderVariables, TheKeysThenTheOverridesInTableOrder) {
  // Six keys come first, then five overrides. Tripo is the provider without one, so positions in
  // the second part do not line up with slots.
  EXPECT_EQ(std::vector<std::string_view>(kProviderVariables.begin(), kProviderVariables.end()),
            (std::vector<std::string_view>{"NQ_API_KEY", "OPENAI_API_KEY", "OPENROUTER_API_KEY", "FAL_KEY",
                                           "TRIPO_API_KEY", "ELEVENLABS_API_KEY", "NQ_BASE_URL", "OPENAI_BASE_URL",
                                           "OPENROUTER_BASE_URL", "FAL_BASE_URL", "ELEVENLABS_BASE_URL"}));
  // An empty name stands both for a provider without an override and, on the next line, for a slot
  // past the end.
  EXPECT_EQ(base_url_variable(provider_slot("tripo")), "");
  EXPECT_EQ(base_url_variable(kKeySlotCount), "");
  EXPECT_EQ(default_base_urls().queue[provider_slot("fal")], "https://queue.fal.run");
  EXPECT_EQ(default_base_urls().queue[provider_slot("nq")], "");
}

// A stand-in for the transport's URL check that records what it was asked.
struct FakeCheck {
  // Holds the display name, a space and the raw value of each call in order, so a test can check
  // both the sequence and that the value arrived unchanged.
  std::vector<std::string> asked;
  // The returned function captures `this`, so the FakeCheck has to outlive any use of it.
  BaseUrlCheck check() {
    return [this](std::string_view display, std::string_view value) -> std::expected<std::string, std::string> {
      asked.push_back(std::string(display) + " " + std::string(value));
      if (value.starts_with("ftp:")) return std::unexpected(std::string(display) + " base_url must be HTTP(S)");
      // Trailing slashes are dropped so that the answer differs from the input, which shows
      // whether the caller keeps the check's result or the raw override.
      std::string out(value);
      while (!out.empty() && out.back() == '/') out.pop_back();
      return out;
    };
  }
};

// Sets the values directly, without load_provider_keys, so neither an environment nor a file takes
// part.
ProviderKeys keys_of(std::initializer_list<std::pair<const char*, const char*>> vars) {
  ProviderKeys keys;
  for (auto [name, value] : vars) keys.set(name, value, KeySource::Environment);
  return keys;
}

// OpenAI is listed first in the input but NQ is asked first, because the overrides are walked in
// slot order. Only two calls are recorded: the defaults of the other providers do not go through
// the check.
TEST(BaseUrls, OverridesAreCheckedInOrder) {
  FakeCheck fake;
  ProviderKeys keys = keys_of({{"OPENAI_BASE_URL", "http://localhost:9000/v1///"}, {"NQ_BASE_URL", "https://nq.test"}});
  auto urls = provider_base_urls(keys, build_key_table(keys), fake.check());
  ASSERT_TRUE(urls.has_value()) << urls.error();
  EXPECT_EQ(urls->base[provider_slot("openai")], "http://localhost:9000/v1");
  EXPECT_EQ(urls->base[provider_slot("nq")], "https://nq.test");
  EXPECT_EQ(urls->base[provider_slot("openrouter")], "https://openrouter.ai/api/v1");
  EXPECT_EQ(urls->queue, default_base_urls().queue);
  EXPECT_EQ(fake.asked, (std::vector<std::string>{"NQ https://nq.test", "OpenAI http://localhost:9000/v1///"}));
}

TEST(BaseUrls, ACredentialFailsBeforeTheCheckAndARefusalIsPrefixed) {
  FakeCheck fake;
  // The URL for fal contains the key of Tripo, so the search has to cover the keys of other
  // providers too. The error names the variable and not the value.
  ProviderKeys keys = keys_of({{"FAL_BASE_URL", "https://fal.test/?k=tripo-secret-1"}, {"TRIPO_API_KEY", "tripo-secret-1"}});
  auto urls = provider_base_urls(keys, build_key_table(keys), fake.check());
  EXPECT_EQ(urls.error(), "FAL_BASE_URL holds a credential");
  EXPECT_TRUE(fake.asked.empty());

  // Both overrides would be refused. OpenRouter has the lower slot, so its error is the one
  // returned, with the variable name put in front of the check's own message.
  ProviderKeys refused = keys_of({{"ELEVENLABS_BASE_URL", "ftp://x"}, {"OPENROUTER_BASE_URL", "ftp://y"}});
  EXPECT_EQ(provider_base_urls(refused, build_key_table(refused), fake.check()).error(),
            "OPENROUTER_BASE_URL: OpenRouter base_url must be HTTP(S)");
}

TEST(ProviderClient, BaseUrlKeyAndRedactor) {
  ProviderKeys keys = keys_of({{"OPENAI_API_KEY", "openai-secret-1"}, {"FAL_KEY", "fal-secret-22"}});
  KeyTable table = build_key_table(keys);
  // Slot 1 is OpenAI. Trailing slashes of the base and leading slashes of the path are both
  // dropped, so the join below has exactly one slash between them.
  ProviderClient openai = provider_client_for_slot(table, nullptr, 1, "https://api.test/v1//");
  EXPECT_EQ(openai.base_url, "https://api.test/v1");
  EXPECT_EQ(join_endpoint(openai, "//images/generations"), "https://api.test/v1/images/generations");
  EXPECT_EQ(require_key(openai).value(), "openai-secret-1");
  // The redactor knows every key, not only the client's own.
  EXPECT_EQ(redacted_detail_for(openai, "echo fal-secret-22 and openai-secret-1\n"),
            "echo [redacted] and [redacted]");

  // A base of nothing but slashes becomes empty, and the join still puts a slash before a path
  // that has none.
  ProviderClient tripo = provider_client_for_slot(table, nullptr, 4, "///");
  EXPECT_EQ(tripo.base_url, "");
  EXPECT_EQ(join_endpoint(tripo, "task"), "/task");
  EXPECT_EQ(require_key(tripo).error(), "TRIPO_API_KEY is not set");
  // The entry is put into the table directly, so a blank key gets as far as require_key. There it
  // counts as not set, just like the empty slot above.
  KeyTable blank;
  blank.set(5, KeyTableEntry{core::share_text(" "), KeySource::Dotenv});
  EXPECT_EQ(require_key(provider_client_for_slot(blank, nullptr, 5, "x")).error(), "ELEVENLABS_API_KEY is not set");
}

}  // namespace
}  // namespace zu::providers
