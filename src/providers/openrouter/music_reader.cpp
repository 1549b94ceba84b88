/*
 * Extracts one MP3 from a music answer, which may be a stream of server-sent events or a single
 * JSON document. read_music_answer decides which it is, and both paths fill the same Collector:
 * read_stream one event at a time, the other path once for the whole document. collect looks
 * through the places where audio can sit and gathers base64 text and declared media types, while
 * keep_usage holds on to the usage for the cost. Types are compared and the audio is decoded only
 * after everything has been gathered, so the order of the events is the order of the audio.
 */
#include "providers/openrouter/music_reader.hpp"

#include <unordered_set>
#include <vector>

#include "core/json/utf8.hpp"
#include "core/text/ascii.hpp"
#include "core/text/lossy_utf8.hpp"
#include "core/text/unicode_space.hpp"
#include "providers/openrouter/chat_exchange.hpp"
#include "providers/openrouter/status_error.hpp"
#include "providers/wire/data_url.hpp"
#include "providers/wire/error_body.hpp"
#include "providers/wire/json_response.hpp"
#include "providers/wire/media_type.hpp"

namespace zu::providers {

namespace {

using core::JsonObject;
using core::JsonValue;

constexpr std::string_view kMusicLabel = "OpenRouter music generation";

// RE2's \s.
bool sse_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// What has been gathered so far from one answer. `pieces` holds undecoded base64 text in order of
// arrival, `media_types` holds normalized declarations with repeats, and `usage` is the last usage
// object seen.
struct Collector {
  std::vector<std::string> pieces;
  std::vector<std::string> media_types;
  std::optional<JsonValue> usage;
};

using Step = std::expected<void, std::string>;

// Gives mutable access to a member, which collect_audio_object needs in order to move text out.
// Null means that the holder is no object or lacks the name.
JsonValue* object_member(JsonValue& holder, std::string_view name) {
  if (!holder.is_object()) return nullptr;
  auto it = holder.as_object().find(name);
  return it == holder.as_object().end() ? nullptr : &it.value();
}


// A declaration that cannot be normalized is not skipped: its error goes up through the collectors
// and ends the whole reading.
Step add_media_type(Collector& c, std::string_view declared) {
  auto normalized = music_media_type(declared, [](std::string_view t) { return normalize_media_type(t, "audio"); });
  if (!normalized) return std::unexpected(std::move(normalized).error());
  c.media_types.push_back(std::move(*normalized));
  return {};
}

// The data is either bare base64 or a data URL. From "data:audio/mpeg;base64,AAAA" the type goes
// to add_media_type and "AAAA" becomes the piece; a bare "AAAA" becomes a piece and declares
// nothing.
Step collect_audio_object(Collector& c, JsonValue& audio) {
  if (JsonValue* data = object_member(audio, "data"); data != nullptr && data->is_text() && !data->as_text().empty()) {
    if (auto url = parse_data_url(data->as_text())) {
      if (auto added = add_media_type(c, url->media_type); !added) return added;
      c.pieces.emplace_back(url->payload);
    } else {
      // Moved, not copied: the event is read once.
      c.pieces.push_back(std::move(data->as_text()));
    }
  }
  // All four names are read, not only the first one present, so an object that contradicts itself
  // leaves two types behind and is refused once collection is over.
  for (std::string_view member : {"media_type", "mime_type", "content_type", "format"}) {
    const JsonValue* value = audio.find(member);
    if (value != nullptr && value->is_text() && !value->as_text().empty())
      if (auto added = add_media_type(c, value->as_text()); !added) return added;
  }
  return {};
}

bool is_audio_part(const JsonValue& part) {
  const JsonValue* type = part.find("type");
  if (type == nullptr || !type->is_text()) return false;
  const std::string& t = type->as_text();
  return t == "output_audio" || t == "input_audio" || t == "audio";
}

// A holder without a `content` list adds nothing and is no error, since the audio may sit
// elsewhere in the event.
Step collect_content(Collector& c, JsonValue& holder) {
  if (!holder.is_object()) return {};
  auto content = holder.as_object().find("content");
  if (content == holder.as_object().end() || !content->second.is_list()) return {};
  for (JsonValue& part : content.value().as_list()) {
    if (!part.is_object() || !is_audio_part(part)) continue;
    auto inner = part.as_object().find("audio");
    // The fields may be in an inner `audio` object or directly on the part. An `audio` member that
    // is no object also leads back to the part itself.
    JsonValue& audio = inner != part.as_object().end() && inner->second.is_object() ? inner.value() : part;
    if (auto s = collect_audio_object(c, audio); !s) return s;
  }
  return {};
}

// The places are searched independently, so one event can add pieces from several of them.
// Unexpected shapes are passed over, and only a refused media type stops the search.
Step collect(Collector& c, JsonValue& event) {
  if (JsonValue* choices = object_member(event, "choices"); choices != nullptr && choices->is_list()) {
    for (JsonValue& choice : choices->as_list()) {
      if (!choice.is_object()) continue;
      // Streamed chunks carry their content in `delta` and whole answers in `message`; reading
      // both lets one function serve the two paths.
      for (std::string_view name : {"delta", "message"}) {
        JsonValue* part = object_member(choice, name);
        if (part == nullptr || !part->is_object()) continue;
        if (auto s = collect_content(c, *part); !s) return s;
        if (JsonValue* audio = object_member(*part, "audio"); audio != nullptr && audio->is_object())
          if (auto s = collect_audio_object(c, *audio); !s) return s;
      }
    }
  }
  if (JsonValue* steps = object_member(event, "steps"); steps != nullptr && steps->is_list()) {
    for (JsonValue& step : steps->as_list()) {
      const JsonValue* type = step.is_object() ? step.find("type") : nullptr;
      if (type == nullptr || !type->is_text() || type->as_text() != "model_output") continue;
      if (auto s = collect_content(c, step); !s) return s;
    }
  }
  if (JsonValue* output = object_member(event, "output"); output != nullptr && output->is_list()) {
    for (JsonValue& item : output->as_list())
      if (item.is_object())
        if (auto s = collect_content(c, item); !s) return s;
  }
  if (JsonValue* audio = object_member(event, "output_audio"); audio != nullptr && audio->is_object())
    if (auto s = collect_audio_object(c, *audio); !s) return s;
  return {};
}

// A later usage object replaces an earlier one and is not added to it. An event without one leaves
// the kept value as it is.
void keep_usage(Collector& c, const JsonValue& event) {
  if (const JsonValue* usage = event.find("usage"); usage != nullptr && usage->is_object()) c.usage = *usage;
}

std::optional<core::Usd> cost_of(const Collector& c) { return openrouter_cost(c.usage ? &*c.usage : nullptr); }

Step read_stream(Collector& c, std::string_view body, const TextFilters& filters) {
  std::size_t counted = 0;
  std::size_t start = 0;
  // A line ends at each \r or \n, so "\r\n" produces an extra empty line, which the length test
  // drops. The bound includes body.size(): for a 9-byte body ending in "\n" the last round starts
  // at 9, sees an empty line, and sets start to 10, which ends the loop.
  while (start <= body.size()) {
    std::size_t end = body.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = body.size();
    std::string_view line = body.substr(start, end - start);
    start = end + 1;
    if (line.size() < 5 || !line.starts_with("data:")) continue;
    std::string_view rest = core::trim_unicode_space(line.substr(5));
    // Blank data and the end marker are not counted, so a stream of nothing but [DONE] fails below
    // as having no events.
    if (rest.empty() || rest == "[DONE]") continue;
    auto event = core::parse_json(rest);
    if (!event) return std::unexpected(std::string("OpenRouter music stream contained invalid JSON"));
    if (!event->is_object()) return std::unexpected(std::string("OpenRouter music stream contained a non-object event"));
    // Kept before the error test, so that an event reporting an error can still supply the cost of
    // the failure.
    keep_usage(c, *event);
    const JsonValue* type = event->find("type");
    const JsonValue* error = event->find("error");
    // Either sign is enough: a `type` of "error" or an `error` object. A null `error` does not
    // make an event a failure.
    if ((type != nullptr && type->is_text() && type->as_text() == "error") || (error != nullptr && error->is_object())) {
      auto description = describe_error_body(rest, filters);
      std::string message = "OpenRouter music stream reported an error";
      if (description && !description->empty()) message += ": " + *description;
      return std::unexpected(std::move(message));
    }
    if (auto s = collect(c, *event); !s) return s;
    // Counts events, not audio. A stream with events but no audio passes here and is refused by
    // read_music_answer.
    ++counted;
  }
  if (counted == 0) return std::unexpected(std::string("OpenRouter music stream contained no events"));
  return {};
}

// "(?m)^\s*data:": whether a body holds server-sent-event data lines.
bool has_sse_data_line(std::string_view body) {
  // Walks back from each "data:" over white space. Reaching a newline or the start of the body
  // means that it opens a line, and any other character means that it sits inside one. "\n  data:"
  // matches, while in {"a":"data:x"} the quote before it ends the walk and the search moves on.
  for (std::size_t at = body.find("data:"); at != std::string_view::npos; at = body.find("data:", at + 1)) {
    std::size_t j = at;
    for (;;) {
      if (j == 0) return true;
      const char c = body[j - 1];
      if (!sse_space(c)) break;
      if (c == '\n') return true;
      --j;
    }
  }
  return false;
}

}  // namespace

std::expected<MusicAudio, MusicReadFailure> read_music_answer(const HttpHeaders& headers, std::string_view raw,
                                                             const TextFilters& filters) {
  // Valid UTF-8, the usual case, is read in place; only a damaged body is copied.
  std::string repaired;
  // Views either the raw body or the repaired copy, so `repaired` is declared outside the branch
  // to outlive it.
  std::string_view body = raw;
  if (!core::is_utf8(raw)) {
    repaired = core::lossy_utf8(raw);
    body = repaired;
  }
  Collector c;
  // Takes the collector by reference, so a failure reports the cost of whatever usage has been
  // kept by that moment. The empty-body failure comes before there can be one.
  auto fail = [&](std::string message) { return std::unexpected(MusicReadFailure{std::move(message), cost_of(c)}); };
  if (core::trim_unicode_space(body).empty()) return fail("OpenRouter music generation returned an empty response");

  bool stream = false;
  if (auto type = response_header(headers, "content-type"))
    stream = core::ascii_lower(*type).find("text/event-stream") != std::string::npos;
  // The body is searched when the header does not announce a stream, because event lines sent
  // under another content type would fail as a single JSON document.
  if (!stream) stream = has_sse_data_line(body);

  if (stream) {
    if (auto s = read_stream(c, body, filters); !s) return fail(std::move(s).error());
  } else {
    auto document = parse_json_object_response(body, kMusicLabel);
    if (!document) return fail(std::move(document).error());
    JsonValue event(std::move(*document));
    // Comes before collect, so that a refused media type still reports the cost.
    keep_usage(c, event);
    if (auto s = collect(c, event); !s) return fail(std::move(s).error());
  }

  if (c.pieces.empty()) return fail("OpenRouter music generation returned no audio data");
  std::vector<std::string> distinct;
  std::unordered_set<std::string> seen;
  // Drops repeats but keeps the order of first appearance for the message below. The set takes its
  // own copy, so the string can be moved afterwards.
  for (std::string& type : c.media_types)
    if (seen.insert(type).second) distinct.push_back(std::move(type));
  if (distinct.size() > 1) {
    std::string message = "OpenRouter music generation declared conflicting media types: ";
    for (std::size_t i = 0; i < distinct.size(); ++i) message.append(i ? ", " : "").append(distinct[i]);
    return fail(std::move(message));
  }
  // An answer that declares no type at all passes here; a single declared type has to be MP3.
  if (distinct.size() == 1 && distinct[0] != "audio/mpeg")
    return fail("OpenRouter music generation: requested mp3 but received " + distinct[0]);

  std::optional<std::string> bytes;
  // Pieces are joined before decoding because one may end inside a group of four characters: "AAA"
  // and "A" are valid only together, as "AAAA". A single piece is decoded directly, which avoids a
  // second copy of the audio text.
  if (c.pieces.size() == 1) {
    bytes = decode_base64_strict(c.pieces[0]);
  } else {
    std::size_t total = 0;
    for (const std::string& p : c.pieces) total += p.size();
    std::string joined;
    joined.reserve(total);
    for (const std::string& p : c.pieces) joined += p;
    bytes = decode_base64_strict(joined);
  }
  if (!bytes) return fail("OpenRouter music audio data is not valid base64");
  return MusicAudio{std::move(*bytes), cost_of(c)};
}

}  // namespace zu::providers
