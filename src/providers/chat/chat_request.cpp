/*
 * Builds the two kinds of chat request from a call's inputs. build_chat_request makes one prompt
 * with its context files and a strict JSON schema for the answer; build_agent_turn_request replays
 * a transcript with tools. Both read the token limit through read_max_tokens and shape messages
 * with the same small builders, and the first problem found ends the build with its text. A
 * PictureSource decides how far a transcript picture is followed, which lets transcript_messages
 * run over the same transcript as a check before it runs to build.
 */
#include "providers/chat/chat_request.hpp"

#include <cmath>

#include "core/json/utf8.hpp"
#include "core/text/unicode_space.hpp"
#include "providers/chat/schema.hpp"
#include "providers/checks/structured_output.hpp"
#include "providers/wire/data_url.hpp"
#include "providers/wire/request_files.hpp"

namespace zu::providers {

namespace {

using core::JsonList;
using core::JsonObject;
using core::JsonValue;

bool is_blank(std::string_view text) { return core::trim_unicode_space(text).empty(); }

// The pointer leads into `object` and lasts no longer than it. A value that is not an object
// counts as having no members.
const JsonValue* member_of(const JsonValue& object, std::string_view name) {
  return object.is_object() ? object.find(name) : nullptr;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The schema's title as a response format name: ASCII letters and digits kept, every other
// character "_", at most 64 characters; "answer" without a title.
std::string response_name(const JsonValue& schema) {
  const JsonValue* title = member_of(schema, "title");
  if (title == nullptr || !title->is_text() || title->as_text().empty()) return "answer";
  const std::string& text = title->as_text();
  std::string name;
  std::size_t characters = 0;
  // `characters` counts what goes into the name while `i` moves through bytes, so the limit of 64
  // applies to characters of the title.
  for (std::size_t i = 0; i < text.size() && characters < 64; ++characters) {
    const char c = text[i];
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    name.push_back(keep ? c : '_');
    // A character of several bytes is stepped over whole and leaves one underscore: "Prix été"
    // becomes "Prix__t_".
    i += static_cast<unsigned char>(c) < 0x80 ? 1 : core::decode_utf8(text, i).length;
  }
  return name;
}

JsonValue image_part(ResolvedPicture picture, const std::string& detail) {
  // The checking sources return a picture with neither bytes nor type, which gets an empty URL
  // here. Such parts serve only to be counted and thrown away with the checking pass.
  std::string url = picture.bytes.empty() && picture.media_type.empty() ? std::string()
                                                                          : data_url(picture.media_type, picture.bytes);
  // An empty detail stands for none, the counterpart of value_or in message_pictures, so no empty
  // "detail" member is sent.
  return picture_part(std::move(url), detail.empty() ? std::nullopt : std::optional<std::string>(detail));
}

// The content of a transcript message as text: absent or null is empty.
std::expected<std::string, std::string> message_text(const JsonValue& message, std::string_view role) {
  const JsonValue* content = message.find("content");
  if (content == nullptr || content->is_null()) return std::string();
  if (content->is_text()) return content->as_text();
  return std::unexpected("an agent transcript's " + std::string(role) + " message content is text");
}

JsonValue text_part(std::string text) {
  JsonObject part;
  part.insert({"type", "text"});
  part.insert({"text", std::move(text)});
  return part;
}

// Without pictures the content is a plain string. With them it becomes a list of parts, the text
// first and the pictures after it in their given order.
JsonValue user_message(std::string text, JsonList pictures) {
  JsonObject message;
  message.insert({"role", "user"});
  if (pictures.empty()) {
    message.insert({"content", std::move(text)});
  } else {
    JsonList content;
    content.reserve(pictures.size() + 1);
    content.push_back(text_part(std::move(text)));
    for (JsonValue& p : pictures) content.push_back(std::move(p));
    message.insert({"content", std::move(content)});
  }
  return message;
}

JsonValue system_message(const std::string& text) {
  JsonObject message;
  message.insert({"role", "system"});
  message.insert({"content", text});
  return message;
}

// Wording for the error about an unknown role: a missing role reads "null", and one that is not
// text is shown as its JSON.
std::string role_text(const JsonValue* role) {
  if (role == nullptr) return "null";
  if (role->is_text()) return role->as_text();
  return core::compact_json(*role);
}

}  // namespace

// Succeeds without looking at the reference, so a pass with this source tests only the shape of
// the transcript.
std::expected<ResolvedPicture, std::string> PlaceholderPictures::resolve(const runtime::CallInput&, const JsonValue&,
                                                                         const std::string&) const {
  return ResolvedPicture{};
}

// Looks the file up and tests its kind without calling read_request_file. The bytes are left out
// of the result because the pass that uses this source is discarded.
std::expected<ResolvedPicture, std::string> CheckedPictures::resolve(const runtime::CallInput& call,
                                                                     const JsonValue& reference,
                                                                     const std::string& label) const {
  auto file = request_file_bytes(call, &reference, "an agent picture");
  if (!file) return std::unexpected(std::move(file).error());
  if (!(*file)->kind.starts_with("image/")) return std::unexpected(label + " is " + (*file)->kind + ", not a picture");
  return ResolvedPicture{};
}

// The only source here that reads the file. It does not repeat the "image/" test:
// build_agent_turn_request runs CheckedPictures over the same transcript first, and another user
// of this class would have to do the same.
std::expected<ResolvedPicture, std::string> InlinePictures::resolve(const runtime::CallInput& call,
                                                                    const JsonValue& reference,
                                                                    const std::string&) const {
  auto file = request_file_bytes(call, &reference, "an agent picture");
  if (!file) return std::unexpected(std::move(file).error());
  auto bytes = read_request_file(**file, "an agent picture");
  if (!bytes) return std::unexpected(std::move(bytes).error());
  return ResolvedPicture{std::move(*bytes), (*file)->kind};
}

// Builds the part for both request kinds. The detail sits inside `image_url` beside the URL, and
// is omitted when absent.
JsonValue picture_part(std::string url, const std::optional<std::string>& image_detail) {
  JsonObject image_url;
  image_url.insert({"url", std::move(url)});
  if (image_detail) image_url.insert({"detail", *image_detail});
  JsonObject part;
  part.insert({"type", "image_url"});
  part.insert({"image_url", std::move(image_url)});
  return part;
}

namespace {
// The user message that carries the pictures tool messages returned.
JsonValue tool_pictures_message(JsonList parts) {
  // The text tells the model where the pictures come from, since they no longer stand in the tool
  // messages that returned them.
  return user_message("Pictures the tools returned.", std::move(parts));
}
}  // namespace

// Accepts #RGB, #RRGGBB and #RRGGBBAA in either letter case. Four digits, the short form with
// alpha, are refused, as is a text without the "#".
std::optional<Colour> parse_colour(std::string_view text) {
  if (text.empty() || text[0] != '#') return std::nullopt;
  std::string_view digits = text.substr(1);
  if (digits.size() != 3 && digits.size() != 6 && digits.size() != 8) return std::nullopt;
  // All digits are checked first, so the conversions below never meet the -1 of hex_digit.
  for (char c : digits)
    if (hex_digit(c) < 0) return std::nullopt;
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(hex_digit(digits[i]) * 16 + hex_digit(digits[i + 1])); };
  if (digits.size() == 3) {
    // Multiplying by 17 doubles the digit: "8" becomes 0x88, or 136, and "f" becomes 255.
    auto nibble = [&](std::size_t i) { return static_cast<std::uint8_t>(hex_digit(digits[i]) * 17); };
    return Colour{nibble(0), nibble(1), nibble(2), 255};
  }
  // Each call takes the index of a pair's first digit. Without a fourth pair the colour is opaque.
  return Colour{byte(0), byte(2), byte(4), digits.size() == 8 ? byte(6) : std::uint8_t{255}};
}

// Success with an empty optional means no limit was given, and each caller decides what follows
// from that. The three number kinds are checked apart, so that each comparison is made in the
// value's own type before any cast.
std::expected<std::optional<std::uint64_t>, std::string> read_max_tokens(const JsonValue* value) {
  const std::string at_least = "max_tokens must be at least 1";
  const std::string whole = "max_tokens must be a whole number no larger than 9007199254740991";
  if (value == nullptr || value->is_null()) return std::optional<std::uint64_t>();
  if (value->is_u64()) {
    const std::uint64_t n = value->as_u64();
    if (n < 1) return std::unexpected(at_least);
    if (n > kMaxTokensLimit) return std::unexpected(whole);
    return std::optional<std::uint64_t>(n);
  }
  if (value->is_i64()) {
    const std::int64_t n = value->as_i64();
    if (n < 1) return std::unexpected(at_least);
    // The cast cannot wrap, because values below 1 have already been refused.
    if (static_cast<std::uint64_t>(n) > kMaxTokensLimit) return std::unexpected(whole);
    return std::optional<std::uint64_t>(static_cast<std::uint64_t>(n));
  }
  if (value->is_f64()) {
    const double d = value->as_f64();
    // Written as a negated test so that NaN, for which each comparison is false, is refused too.
    if (!(d >= 1.0)) return std::unexpected(at_least);
    // 4096.0 is accepted as 4096, while 1.5 is refused. Checking the range here also keeps the
    // cast below within what the integer type can hold.
    if (std::floor(d) != d || d > static_cast<double>(kMaxTokensLimit)) return std::unexpected(whole);
    return std::optional<std::uint64_t>(static_cast<std::uint64_t>(d));
  }
  // What is not a number ends here, so the text "100" is refused and not converted.
  return std::unexpected(at_least);
}

namespace {
// The picture parts of one transcript message (its `images`), labelled by the message's index.
std::expected<JsonList, std::string> message_pictures(const runtime::CallInput& call, const JsonValue& message,
                                                      std::size_t index, const std::optional<std::string>& image_detail,
                                                      const PictureSource& source) {
  const JsonValue* images = message.find("images");
  if (images == nullptr || images->is_null()) return JsonList();
  if (!images->is_list()) return std::unexpected(std::string("an agent message's images are a list of files"));
  // All entries are checked before the first is resolved, so a malformed list does not cost a
  // lookup or a read.
  for (const JsonValue& image : images->as_list())
    if (!is_file_marker(image)) return std::unexpected(std::string("an agent message's images are a list of files"));
  // Binds the call to the source, since message_picture_parts passes on only a reference and a
  // label.
  PictureResolver resolve = [&](const JsonValue& reference, const std::string& label) {
    return source.resolve(call, reference, label);
  };
  return message_picture_parts(images->as_list(), index, resolve, image_detail.value_or(std::string()), image_part);
}

// The chat messages of a transcript after the system text.
std::expected<JsonList, std::string> transcript_messages(const runtime::CallInput& call, const std::string& system,
                                                         const JsonList& transcript,
                                                         const std::optional<std::string>& image_detail,
                                                         const PictureSource& source) {
  JsonList messages;
  // One extra place for the system message. Messages made for tool pictures may go beyond this,
  // and the list then simply grows.
  messages.reserve(transcript.size() + 1);
  if (!system.empty()) messages.push_back(system_message(system));
  // Pictures from a run of tool messages wait here. Chat APIs expect the answers to one assistant
  // turn's tool calls to follow it without another message between them, so the pictures are sent
  // after the run. An assistant turn, tools A and B with a picture each and a user message come
  // out as assistant, A, B, one message with both pictures, user.
  JsonList pending;
  for (std::size_t i = 0; i < transcript.size(); ++i) {
    const JsonValue& element = transcript[i];
    if (!element.is_object()) return std::unexpected(std::string("an agent transcript's messages are objects"));
    const JsonValue* role = element.find("role");
    const bool is_tool = role != nullptr && role->is_text() && role->as_text() == "tool";
    // The first message that is not a tool's ends the run, so the pictures go in before it.
    if (!is_tool && !pending.empty()) {
      messages.push_back(tool_pictures_message(std::move(pending)));
      // A moved-from list has no promised content, so it is replaced before the next run collects
      // into it.
      pending = JsonList();
    }
    // A role that is missing or not text gives an empty name, matches no branch and ends in the
    // error at the bottom.
    const std::string_view name = role != nullptr && role->is_text() ? std::string_view(role->as_text()) : std::string_view();
    if (role != nullptr && role->is_text() && name == "user") {
      auto text = message_text(element, "user");
      if (!text) return std::unexpected(std::move(text).error());
      auto pictures = message_pictures(call, element, i, image_detail, source);
      if (!pictures) return std::unexpected(std::move(pictures).error());
      messages.push_back(user_message(std::move(*text), std::move(*pictures)));
    } else if (role != nullptr && role->is_text() && name == "assistant") {
      auto text = message_text(element, "assistant");
      if (!text) return std::unexpected(std::move(text).error());
      // Stays empty when `tool_calls` is absent or null, and the member is then left out of the
      // message instead of sent as an empty list.
      JsonList calls;
      if (const JsonValue* tool_calls = element.find("tool_calls"); tool_calls != nullptr && !tool_calls->is_null()) {
        if (!tool_calls->is_list()) return std::unexpected(std::string("an assistant message's tool_calls are a list"));
        auto converted = tool_calls_to_chat(tool_calls->as_list());
        if (!converted) return std::unexpected(std::move(converted).error());
        calls = std::move(*converted);
      }
      JsonObject message;
      message.insert({"role", "assistant"});
      // An assistant turn without text is sent with null content, not an empty string, as is usual
      // for a turn that only calls tools.
      message.insert({"content", text->empty() ? JsonValue() : JsonValue(std::move(*text))});
      if (!calls.empty()) message.insert({"tool_calls", std::move(calls)});
      messages.push_back(std::move(message));
    } else if (is_tool) {
      const JsonValue* id = element.find("tool_call_id");
      // The id ties the result to the call it answers, so a message without one is refused here.
      if (id == nullptr || !id->is_text() || id->as_text().empty())
        return std::unexpected(std::string("a tool message without a tool_call_id cannot be sent"));
      auto text = message_text(element, "tool");
      if (!text) return std::unexpected(std::move(text).error());
      auto pictures = message_pictures(call, element, i, image_detail, source);
      if (!pictures) return std::unexpected(std::move(pictures).error());
      JsonObject message;
      message.insert({"role", "tool"});
      message.insert({"tool_call_id", id->as_text()});
      message.insert({"content", std::move(*text)});
      messages.push_back(std::move(message));
      // Added only after the tool message itself, and in transcript order, so pictures from
      // several tools keep their sequence.
      for (JsonValue& p : *pictures) pending.push_back(std::move(p));
    } else {
      // This also refuses a "system" role inside the transcript: the system text comes in by its
      // own parameter.
      return std::unexpected("an agent transcript has no '" + role_text(role) + "' messages");
    }
  }
  // A transcript that ends with tool messages has no later message to trigger the flush in the
  // loop.
  if (!pending.empty()) messages.push_back(tool_pictures_message(std::move(pending)));
  return messages;
}
}  // namespace

// Checks the prompt, matte, token limit and schema before it opens a context file, so a mistake in
// those costs no context reads. The context then adds to `text` and `pictures`, which is why the
// user message is put together only after that loop.
std::expected<StructuredRequest, std::string> build_chat_request(const runtime::CallInput& call, bool pictures_unchanged,
                                                                 const std::optional<std::string>& image_detail) {
  const JsonValue* prompt = call.member("prompt");
  if (prompt == nullptr || !prompt->is_text() || is_blank(prompt->as_text()))
    return std::unexpected(std::string("a structured call needs its prompt as text"));
  std::string text = prompt->as_text();

  std::optional<std::string> system;
  // A system value that is blank or not text is ignored, whereas a bad prompt is an error.
  if (const JsonValue* s = call.member("system"); s != nullptr && s->is_text() && !is_blank(s->as_text()))
    system = s->as_text();

  // Opaque white unless the call names another colour. A matte that is not text is ignored; a text
  // that parse_colour does not accept is refused.
  Colour matte{255, 255, 255, 255};
  if (const JsonValue* m = call.member("matte"); m != nullptr && m->is_text()) {
    auto colour = parse_colour(m->as_text());
    if (!colour) return std::unexpected("matte " + m->as_text() + " is not a colour");
    matte = *colour;
  }

  auto limit = read_max_tokens(call.member("max_tokens"));
  if (!limit) return std::unexpected(std::move(limit).error());

  // The schema as the caller wrote it, given inline or read from a file. Without one it stays null
  // and still goes through the steps below.
  JsonValue given;
  if (const JsonValue* schema = call.member("schema"); schema != nullptr) {
    if (is_file_marker(*schema)) {
      auto read = read_structured_schema_file(call, *schema);
      if (!read) return std::unexpected(std::move(read).error());
      given = std::move(*read);
    } else {
      given = *schema;
    }
  }
  // The provider is told the expanded, strict form; answers are still judged by the schema as written,
  // so that is the one that must compile.
  auto expanded = expand_local_refs(given);
  if (!expanded) return std::unexpected(std::move(expanded).error());
  if (auto compiled = check_structured_schema(given); !compiled) return std::unexpected(std::move(compiled).error());
  JsonValue prepared = strict_output_schema(*expanded);

  JsonList pictures;
  if (const JsonValue* context = call.member("context"); context != nullptr && context->is_list()) {
    const JsonList& entries = context->as_list();
    // Counted from 1 because the number goes into the labels that the model and the error messages
    // show.
    for (std::size_t n = 1; n <= entries.size(); ++n) {
      const std::string label = "context " + std::to_string(n);
      auto file = request_file_bytes(call, &entries[n - 1], label);
      if (!file) return std::unexpected(std::move(file).error());
      auto bytes = read_request_file(**file, label);
      if (!bytes) return std::unexpected(std::move(bytes).error());
      const std::string& type = (*file)->kind;
      if (type.starts_with("image/")) {
        std::string url;
        // Either the file's own bytes go out under its own type, or the picture is prepared with
        // the matte and sent as PNG, whatever it was before.
        if (pictures_unchanged) {
          url = data_url(type, *bytes);
        } else {
          auto png = prepare_context_picture(*bytes, matte);
          if (!png) return std::unexpected(label + " is not a decodable " + type);
          url = data_url("image/png", *png);
        }
        pictures.push_back(picture_part(std::move(url), image_detail));
      } else {
        // A file that is not a picture is written into the prompt, so it must be UTF-8. It follows
        // a heading such as "--- context 2 ---". The number counts pictures too: a text after one
        // picture is still context 2.
        if (!core::is_utf8(*bytes)) return std::unexpected(label + " is not UTF-8 text");
        text.append("\n\n--- ").append(label).append(" ---\n").append(*bytes);
      }
    }
  }

  StructuredRequest request;
  if (system) request.messages.push_back(system_message(*system));
  request.messages.push_back(user_message(std::move(text), std::move(pictures)));

  JsonObject format;
  // Name and description are taken from the schema as given, while the `schema` member carries the
  // strict form made from it.
  format.insert({"name", response_name(given)});
  format.insert({"strict", true});
  format.insert({"schema", std::move(prepared)});
  if (const JsonValue* d = member_of(given, "description"); d != nullptr && d->is_text() && !d->as_text().empty())
    format.insert({"description", d->as_text()});
  JsonObject response_format;
  response_format.insert({"type", "json_schema"});
  response_format.insert({"json_schema", std::move(format)});
  request.response_format = std::move(response_format);
  // An answer in this form always gets a limit: the caller's, or the default when none was given.
  request.max_tokens = limit->value_or(kDefaultStructuredMaxTokens);
  return request;
}

// Settles the tools, limit and tool choice first, then goes through the transcript three times:
// twice to check it and once to build the messages that are kept.
std::expected<AgentTurnRequest, std::string> build_agent_turn_request(const runtime::CallInput& call,
                                                                      const std::optional<std::string>& image_detail) {
  AgentTurnRequest request;
  if (const JsonValue* tools = call.member("tools"); tools != nullptr && tools->is_list()) {
    auto converted = to_chat_tools(tools->as_list());
    if (!converted) return std::unexpected(std::move(converted).error());
    request.tools = std::move(*converted);
  }
  auto limit = read_max_tokens(call.member("max_tokens"));
  if (!limit) return std::unexpected(std::move(limit).error());
  // Kept optional, with no default filled in, unlike in build_chat_request.
  request.max_tokens = *limit;
  const JsonValue* choice = call.member("tool_choice");
  // Only the exact text "auto" leaves the choice to the model. An absent or different value, even
  // "none", becomes "required".
  request.tool_choice = choice != nullptr && choice->is_text() && choice->as_text() == "auto" ? "auto" : "required";
  const JsonValue* system_value = call.member("system");
  const std::string system = system_value != nullptr && system_value->is_text() ? system_value->as_text() : std::string();
  // Gives `transcript` a list to refer to when the call has none. It is static and constant, so
  // nothing is copied and the reference stays valid.
  static const JsonList kNone;
  const JsonValue* transcript_value = call.member("messages");
  // `messages` that are missing or not a list count as an empty transcript, so the request may
  // hold the system message alone, or nothing.
  const JsonList& transcript =
      transcript_value != nullptr && transcript_value->is_list() ? transcript_value->as_list() : kNone;
  // The shape first, then every reference, and only then the reads: a bad transcript costs no file read.
  const PlaceholderPictures placeholder;
  const CheckedPictures checked;
  const InlinePictures inline_pictures;
  // The order matters: shape errors anywhere in the transcript are reported before any reference
  // is looked up, and InlinePictures relies on the kinds tested by the second pass.
  for (const PictureSource* source : {static_cast<const PictureSource*>(&placeholder),
                                      static_cast<const PictureSource*>(&checked)}) {
    // The messages built here are dropped; only the error counts.
    auto pass = transcript_messages(call, system, transcript, image_detail, *source);
    if (!pass) return std::unexpected(std::move(pass).error());
  }
  auto messages = transcript_messages(call, system, transcript, image_detail, inline_pictures);
  if (!messages) return std::unexpected(std::move(messages).error());
  request.messages = std::move(*messages);
  return request;
}

}  // namespace zu::providers
