// The chat builders: the members of a structured call (prompt, matte, token limit, schema, context
// texts and pictures, response format) and of an agent turn (tools, tool choice, transcript with its
// pictures and the order in which files are checked and read).

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "call_folder.hpp"
#include "core/facts/facts.hpp"
#include "providers/chat/chat_request.hpp"
#include "providers/wire/data_url.hpp"

namespace zu::providers {
namespace {

using core::JsonValue;
using test::CallFolder;

// Builds requests from calls set up in a CallFolder and compares the messages, tools, response
// format and limits, or the exact error, with what is expected. The readers for the token limit
// and the colour come first, then the two builders. A call is JSON text that names its files by
// id, and files it should find are added to the folder before it is built. The last test pins the
// order of work in an agent turn: the transcript is checked for shape and file kind before a file
// is opened, which OpenCounter observes.
JsonValue request_json(std::string_view text) { return core::parse_json(text).value(); }
std::string compact(const JsonValue& v) { return core::compact_json(v); }

constexpr std::string_view kSchema = R"({"type":"object","properties":{"a":{"type":"string"}}})";

// The argument is pasted in as raw JSON, so it must be a comma-separated run of members without
// braces; the joining comma is written only when something follows it.
std::string structured(std::string_view members) {
  return std::string("{\"prompt\":\"draw\",\"schema\":") + std::string(kSchema) + (members.empty() ? "" : ",") +
         std::string(members) + "}";
}

// The minimum is judged before wholeness, so 0.5 is told to be at least 1 while 2.5 is told to be
// whole. Text such as "7" gets the minimum message too and is not converted. The value 5.0 counts
// as whole, and null means no limit.
TEST(ReadMaxTokens, WholeNumbersFromOneToTwoToTheFiftyThreeLessOne) {
  struct Case {
    const char* value;
    std::optional<std::uint64_t> tokens;
    const char* error;
  } cases[] = {
      {"5", 5, nullptr},
      {"5.0", 5, nullptr},
      {"9007199254740991", 9007199254740991ULL, nullptr},
      {"null", std::nullopt, nullptr},
      {"0", std::nullopt, "max_tokens must be at least 1"},
      {"-3", std::nullopt, "max_tokens must be at least 1"},
      {"0.5", std::nullopt, "max_tokens must be at least 1"},
      {"\"7\"", std::nullopt, "max_tokens must be at least 1"},
      {"2.5", std::nullopt, "max_tokens must be a whole number no larger than 9007199254740991"},
      {"9007199254740992", std::nullopt, "max_tokens must be a whole number no larger than 9007199254740991"},
      {"1e300", std::nullopt, "max_tokens must be a whole number no larger than 9007199254740991"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    JsonValue value = request_json(c.value);
    auto got = read_max_tokens(&value);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.tokens);
    }
  }
  // A null pointer stands for an absent member and reads like a JSON null: no limit and no error.
  EXPECT_EQ(read_max_tokens(nullptr).value(), std::nullopt);
}

// Three digits are doubled one by one, so #0f0 is 00 ff 00. Alpha is 255 unless eight digits give
// it, as 80 gives 128. The refused texts have 0, 4 or 5 digits, no #, a letter outside hex, or a
// trailing space.
TEST(ParseColour, ThreeSixOrEightHexDigits) {
  EXPECT_EQ(parse_colour("#0f0"), (Colour{0, 255, 0, 255}));
  EXPECT_EQ(parse_colour("#00FF0080"), (Colour{0, 255, 0, 128}));
  EXPECT_EQ(parse_colour("#a1B2c3"), (Colour{0xa1, 0xb2, 0xc3, 255}));
  for (const char* bad : {"#", "#1234", "#12345", "red", "0f0", "#00ff0g", "#0f0 "}) EXPECT_EQ(parse_colour(bad), std::nullopt) << bad;
}

TEST(BuildChatRequest, PromptSystemAndTokenLimit) {
  CallFolder folder;
  // Position 11 is where draw starts in {"prompt":"draw", so its four letters give way to two
  // spaces around an escaped no-break space, which must also count as blank. The offsets depend on
  // the exact text that structured writes.
  auto blank = build_chat_request(folder.call("structured.generate", structured("").replace(11, 4, " \\u00a0 ")), false, {});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), "a structured call needs its prompt as text");

  // Blankness is only a test: the prompt goes out with its outer spaces. Without max_tokens the
  // limit is 16000.
  auto built = build_chat_request(
      folder.call("structured.generate", R"({"prompt":"  draw  ","system":"be brief","schema":{}})"), false, {});
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(built->max_tokens, 16000u);
  EXPECT_EQ(compact(JsonValue(built->messages)),
            R"([{"role":"system","content":"be brief"},{"role":"user","content":"  draw  "}])");

  // A system text of spaces is dropped, leaving the user message alone; an agent turn keeps such a
  // text.
  auto blank_system = build_chat_request(folder.call("structured.generate", structured(R"("system":"  ")")), false, {});
  ASSERT_TRUE(blank_system);
  EXPECT_EQ(blank_system->messages.size(), 1u);

  auto five = build_chat_request(folder.call("structured.generate", structured(R"("max_tokens":5.0)")), false, {});
  ASSERT_TRUE(five);
  EXPECT_EQ(five->max_tokens, 5u);
  auto zero = build_chat_request(folder.call("structured.generate", structured(R"("max_tokens":0)")), false, {});
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error(), "max_tokens must be at least 1");

  // The colour is checked even though these calls carry no picture it could apply to. #12345 fails
  // for its five digits, red for its missing #.
  for (const char* matte : {"#12345", "red"}) {
    auto bad = build_chat_request(folder.call("structured.generate", structured(std::string("\"matte\":\"") + matte + "\"")),
                                  false, {});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), std::string("matte ") + matte + " is not a colour");
  }
}

// The name comes from the schema's title, with unsuitable characters turned into underscores. The
// í in día takes two bytes in UTF-8 yet gives one underscore, so the replacement does not go byte
// by byte. An empty, numeric or absent title falls back to answer.
TEST(BuildChatRequest, ResponseFormatNameDescriptionAndStrictSchema) {
  CallFolder folder;
  struct Case {
    const char* title;
    const char* name;
  } cases[] = {
      {R"("Scene Plan/Final")", "Scene_Plan_Final"},
      {R"("")", "answer"},
      {"3", "answer"},
      {R"("día 1")", "d_a_1"},
      {nullptr, "answer"},
  };
  for (const Case& c : cases) {
    std::string schema = c.title ? std::string(R"({"title":)") + c.title + "}" : "{}";
    auto built = build_chat_request(folder.call("structured.generate", R"({"prompt":"p","schema":)" + schema + "}"), false, {});
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(built->response_format.find("json_schema")->find("name")->as_text(), c.name);
  }
  // A title that is too long is cut to 64 characters, not refused.
  std::string seventy(70, 'x');
  auto long_title = build_chat_request(
      folder.call("structured.generate", R"({"prompt":"p","schema":{"title":")" + seventy + "\"}}"), false, {});
  ASSERT_TRUE(long_title);
  EXPECT_EQ(long_title->response_format.find("json_schema")->find("name")->as_text(), std::string(64, 'x'));

  // Here $defs/S is inlined and $defs dropped, and minLength and minimum are removed. Required
  // grows from a to b and a, in the order of properties. The description stays inside the schema
  // and is also copied beside it.
  auto built = build_chat_request(
      folder.call("structured.generate",
                  R"({"prompt":"p","schema":{"description":"the plan","$defs":{"S":{"type":"string","minLength":2}},"type":"object","properties":{"b":{"$ref":"#/$defs/S"},"a":{"type":"integer","minimum":1}},"required":["a"]}})"),
      false, std::nullopt);
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(compact(built->response_format),
            R"({"type":"json_schema","json_schema":{"name":"answer","strict":true,"schema":{"description":"the plan","type":"object","properties":{"b":{"type":"string"},"a":{"type":"integer"}},"required":["b","a"],"additionalProperties":false},"description":"the plan"}})");

  auto bad_ref = build_chat_request(
      folder.call("structured.generate", R"({"prompt":"p","schema":{"$defs":{},"properties":{"a":{"$ref":"#/$defs/X"}}}})"),
      false, {});
  ASSERT_FALSE(bad_ref);
  EXPECT_EQ(bad_ref.error(), "unknown local schema reference: #/$defs/X");
  // This is well-formed JSON, but thing is no JSON Schema type, so the refusal comes from a check
  // of the schema itself and not from the parser.
  auto not_schema = build_chat_request(folder.call("structured.generate", R"({"prompt":"p","schema":{"type":"thing"}})"), false, {});
  ASSERT_FALSE(not_schema);
  EXPECT_EQ(not_schema.error(), "a structured call's schema is not a JSON Schema (draft 2020-12)");
}

// A schema of the form {"file":id} is replaced by the parsed content of that file, and the title
// is then read from it. The list in s2 parses as well, so its refusal shows that the content must
// also be an object.
TEST(BuildChatRequest, SchemaFromAFileOfTheCall) {
  CallFolder folder;
  folder.add("s1", "json", R"({"title":"Plan","type":"object"})");
  folder.add("s2", "json", "[1]");
  auto built = build_chat_request(folder.call("structured.generate", R"({"prompt":"p","schema":{"file":"s1"}})"), false, {});
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(built->response_format.find("json_schema")->find("name")->as_text(), "Plan");
  auto list = build_chat_request(folder.call("structured.generate", R"({"prompt":"p","schema":{"file":"s2"}})"), false, {});
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), "a structured call's schema is a JSON object");
}

TEST(BuildChatRequest, ContextTextsJoinThePromptAndPicturesBecomeParts) {
  CallFolder folder;
  folder.add("t1", "text/plain", "notes here");
  // One row of two RGBA pixels: an opaque red one and a blue one with alpha 0. The blue must give
  // way to the matte, which makes the flattening visible in the pixels.
  const std::string picture = test::png_of(2, 1, 4, {255, 0, 0, 255, 0, 0, 255, 0});
  folder.add("p1", "image/png", picture);
  // Context is numbered from 1 by its place in the list. The text file joins the prompt's own text
  // part and the picture follows as a second part, so content becomes a list instead of plain
  // text.
  auto built = build_chat_request(
      folder.call("structured.generate", structured(R"("context":[{"file":"t1"},{"file":"p1"}],"matte":"#0f0")")), false,
      std::string("high"));
  ASSERT_TRUE(built) << built.error();
  const JsonValue& content = *built->messages.back().find("content");
  ASSERT_TRUE(content.is_list());
  ASSERT_EQ(content.as_list().size(), 2u);
  EXPECT_EQ(content.as_list()[0].find("text")->as_text(), "draw\n\n--- context 1 ---\nnotes here");
  const JsonValue& url = *content.as_list()[1].find("image_url");
  EXPECT_EQ(url.find("detail")->as_text(), "high");
  // The URL is taken apart again so that pixels can be compared; comparing PNG bytes would tie the
  // test to the encoder's choices.
  auto parsed = parse_data_url(url.find("url")->as_text());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->media_type, "image/png");
  auto png = decode_base64_strict(parsed->payload);
  ASSERT_TRUE(png);
  // Flattened onto green: the transparent pixel is the matte, and no alpha is left.
  auto facts = core::png_bytes_decoded_facts(*png);
  ASSERT_TRUE(facts);
  EXPECT_FALSE(facts->has_alpha);
  auto decoded = core::decode_picture(*png);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->pixels, (std::vector<std::uint8_t>{255, 0, 0, 0, 255, 0}));

  // Sent as they are when the route says so.
  auto unchanged = build_chat_request(folder.call("structured.generate", structured(R"("context":[{"file":"p1"}])")), true, {});
  ASSERT_TRUE(unchanged);
  const JsonValue& part = unchanged->messages.back().find("content")->as_list()[1];
  // With the flag set the payload is the original file byte for byte, alpha included. With no
  // detail given, the member is left out rather than sent as null.
  EXPECT_EQ(part.find("image_url")->find("url")->as_text(), data_url("image/png", picture));
  EXPECT_EQ(part.find("image_url")->find("detail"), nullptr);
}

TEST(BuildChatRequest, ContextFailures) {
  CallFolder folder;
  // The single byte e9 is é in Latin-1, but in UTF-8 it opens a three-byte sequence that does not
  // follow.
  folder.add("latin", "text/plain", "caf\xe9");
  folder.add("junk", "image/png", "not a png at all");
  // The id gone is added through add_missing, while nobody is not added at all; both end in the
  // same message.
  folder.add_missing("gone", "text/plain");
  struct Case {
    const char* context;
    const char* error;
  } cases[] = {
      {R"([{"file":"latin"}])", "context 1 is not UTF-8 text"},
      {R"([{"file":"latin"},{"file":"junk"}])", "context 1 is not UTF-8 text"},
      {R"([{"file":"junk"}])", "context 1 is not a decodable image/png"},
      {R"([{"file":"gone"}])", "context 1 has no bytes to send"},
      {R"([{"file":"nobody"}])", "context 1 has no bytes to send"},
  };
  // With two bad files the first in the list decides the error: latin is reported and junk is not
  // mentioned.
  for (const Case& c : cases) {
    auto built = build_chat_request(folder.call("structured.generate", structured(std::string("\"context\":") + c.context)),
                                    false, {});
    ASSERT_FALSE(built) << c.context;
    EXPECT_EQ(built.error(), c.error);
  }
}

TEST(BuildAgentTurnRequest, ToolsToolChoiceSystemAndLimit) {
  CallFolder folder;
  // A system text of one space is sent as it is here, unlike in a structured call. AUTO becomes
  // required while auto below stays auto, so the comparison heeds case. The tool's parameters get
  // the strict rewrite, which drops pattern and makes q required.
  auto built = build_agent_turn_request(
      folder.call("agent.turn",
                  R"({"system":" ","tool_choice":"AUTO","max_tokens":7,"tools":[{"name":"look","description":"Look.","parameters":{"type":"object","properties":{"q":{"type":"string","pattern":"x"}}}}]})"),
      std::nullopt);
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(built->tool_choice, "required");
  EXPECT_EQ(built->max_tokens, 7u);
  EXPECT_EQ(compact(JsonValue(built->messages)), R"([{"role":"system","content":" "}])");
  EXPECT_EQ(compact(JsonValue(built->tools)),
            R"([{"type":"function","function":{"name":"look","description":"Look.","parameters":{"type":"object","properties":{"q":{"type":"string"}},"required":["q"],"additionalProperties":false},"strict":true}}])");

  // No messages are made up, and the limit stays unset instead of falling back to 16000.
  auto empty = build_agent_turn_request(folder.call("agent.turn", R"({"tool_choice":"auto"})"), std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->messages.empty());
  EXPECT_EQ(empty->tool_choice, "auto");
  EXPECT_EQ(empty->max_tokens, std::nullopt);

  // This tool lacks a description and parameters as well; the name is checked first and decides
  // the message.
  auto bad_tool = build_agent_turn_request(folder.call("agent.turn", R"({"tools":[{"name":"Look"}]})"), std::nullopt);
  ASSERT_FALSE(bad_tool);
  EXPECT_EQ(bad_tool.error(), R"(tool name "Look" must be lower_snake_case, at most 64 characters)");
}

TEST(BuildAgentTurnRequest, TranscriptMessagesInOrder) {
  CallFolder folder;
  // These bytes are no real pictures: an agent turn passes them on under the stated media type
  // without decoding them.
  folder.add("a", "image/png", "AAA");
  folder.add("b", "image/jpeg", "BBB");
  // Pictures of tool messages are held back until the run of tool messages ends, then sent in one
  // user message. Here c1 brings a and c2 brings b, so both follow c2 and come before the next
  // user message. The picture of c3 goes out at the end of the transcript, where no later message
  // closes the run.
  auto built = build_agent_turn_request(
      folder.call("agent.turn", R"({"messages":[
        {"role":"user","content":"hi","images":[{"file":"a"}]},
        {"role":"assistant","content":"","tool_calls":[{"id":"c1","name":"look","arguments":{"q":1}}]},
        {"role":"assistant","content":null},
        {"role":"tool","tool_call_id":"c1","content":"x","images":[{"file":"a"}]},
        {"role":"tool","tool_call_id":"c2","images":[{"file":"b"}]},
        {"role":"user"},
        {"role":"tool","tool_call_id":"c3","images":[{"file":"b"}]}]})"),
      std::string("low"));
  ASSERT_TRUE(built) << built.error();
  const std::string a = data_url("image/png", "AAA"), b = data_url("image/jpeg", "BBB");
  auto part = [](const std::string& url) {
    return R"({"type":"image_url","image_url":{"url":")" + url + R"(","detail":"low"}})";
  };
  // Empty or missing content depends on the role: null for the assistant, empty text for user and
  // tool. The call's arguments change from an object to JSON text.
  EXPECT_EQ(compact(JsonValue(built->messages)),
            std::string("[") + R"({"role":"user","content":[{"type":"text","text":"hi"},)" + part(a) + "]}," +
                R"({"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"look","arguments":"{\"q\":1}"}}]},)" +
                R"({"role":"assistant","content":null},)" + R"({"role":"tool","tool_call_id":"c1","content":"x"},)" +
                R"({"role":"tool","tool_call_id":"c2","content":""},)" +
                R"({"role":"user","content":[{"type":"text","text":"Pictures the tools returned."},)" + part(a) + "," +
                part(b) + "]}," + R"({"role":"user","content":""},)" +
                R"({"role":"tool","tool_call_id":"c3","content":""},)" +
                R"({"role":"user","content":[{"type":"text","text":"Pictures the tools returned."},)" + part(b) + "]}]");
}

TEST(BuildAgentTurnRequest, TranscriptRefusals) {
  CallFolder folder;
  folder.add("pdf", "application/pdf", "%PDF");
  // The role is quoted as it was found: a missing one prints as null and the number 7 as 7. The
  // extra member x makes an images entry a bad shape before the kind of pdf matters. Messages and
  // images are counted from 0, unlike context, so the third message is messages[2].
  struct Case {
    const char* messages;
    const char* error;
  } cases[] = {
      {R"([3])", "an agent transcript's messages are objects"},
      {R"([{"role":"system","content":"x"}])", "an agent transcript has no 'system' messages"},
      {R"([{"content":"x"}])", "an agent transcript has no 'null' messages"},
      {R"([{"role":7}])", "an agent transcript has no '7' messages"},
      {R"([{"role":"user","content":3}])", "an agent transcript's user message content is text"},
      {R"([{"role":"tool","content":"x"}])", "a tool message without a tool_call_id cannot be sent"},
      {R"([{"role":"tool","tool_call_id":"","content":"x"}])", "a tool message without a tool_call_id cannot be sent"},
      {R"([{"role":"assistant","tool_calls":{}}])", "an assistant message's tool_calls are a list"},
      {R"([{"role":"assistant","tool_calls":[{"name":"x"}]}])", "a tool call without an id cannot be sent"},
      {R"([{"role":"user","images":[{"file":"pdf","x":1}]}])", "an agent message's images are a list of files"},
      {R"([{"role":"user","images":{"file":"pdf"}}])", "an agent message's images are a list of files"},
      {R"([{"role":"user"},{"role":"user"},{"role":"user","images":[{"file":"pdf"}]}])",
       "messages[2].images[0] is application/pdf, not a picture"},
      {R"([{"role":"user","images":[{"file":"nobody"}]}])", "an agent picture has no bytes to send"},
  };
  for (const Case& c : cases) {
    auto built = build_agent_turn_request(folder.call("agent.turn", std::string(R"({"messages":)") + c.messages + "}"),
                                          std::nullopt);
    ASSERT_FALSE(built) << c.messages;
    EXPECT_EQ(built.error(), c.error);
  }
}

// Opens of files in the folder, seen through inotify.
class OpenCounter {
 public:
  // IN_NONBLOCK lets count stop once the queue is empty; a blocking read would hang there. Opens
  // made before the watch is in place are not seen.
  explicit OpenCounter(const std::filesystem::path& dir) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    inotify_add_watch(fd_, dir.c_str(), IN_OPEN);
  }
  ~OpenCounter() { ::close(fd_); }
  // Drains the queue and returns the opens since the last call, so a call can also serve as a
  // reset.
  int count() {
    int n = 0;
    // Events are read in place through a cast pointer, so the buffer needs the alignment of
    // inotify_event.
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      ssize_t got = ::read(fd_, buffer, sizeof buffer);
      if (got <= 0) return n;
      // Events vary in length: a fixed header is followed by len bytes of padded file name. With a
      // 16-byte header and a len of 16, the next event starts 32 bytes on.
      for (char* p = buffer; p < buffer + got; p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len) ++n;
    }
  }

 private:
  int fd_;
};

TEST(BuildAgentTurnRequest, ChecksEveryReferenceBeforeReadingAnyFile) {
  CallFolder folder;
  folder.add("a", "image/png", "AAA");
  folder.add("pdf", "application/pdf", "%PDF");
  // Created after the first two files are added, since writing them opens them too.
  OpenCounter opens(folder.dir());
  // A bad shape after good pictures: nothing read.
  auto shape = build_agent_turn_request(
      folder.call("agent.turn", R"({"messages":[{"role":"user","images":[{"file":"a"}]},{"role":"robot"}]})"), std::nullopt);
  // The bad role sits in the second message, so a builder that read pictures while walking the
  // list would already have opened a.
  ASSERT_FALSE(shape);
  EXPECT_EQ(opens.count(), 0);
  // A PDF after a good picture: refused before the picture is read.
  auto kind = build_agent_turn_request(
      folder.call("agent.turn",
                  R"({"messages":[{"role":"user","images":[{"file":"a"}]},{"role":"user","images":[{"file":"pdf"}]}]})"),
      std::nullopt);
  ASSERT_FALSE(kind);
  EXPECT_EQ(kind.error(), "messages[1].images[0] is application/pdf, not a picture");
  EXPECT_EQ(opens.count(), 0);
  // A good transcript reads each picture once.
  folder.add("b", "image/png", "BBB");
  // Adding b opened it under the watch; this call throws that event away so that only the
  // builder's opens are counted below.
  opens.count();
  auto good = build_agent_turn_request(
      folder.call("agent.turn", R"({"messages":[{"role":"user","images":[{"file":"a"},{"file":"b"}]}]})"), std::nullopt);
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(opens.count(), 2);
}

}  // namespace
}  // namespace zu::providers
