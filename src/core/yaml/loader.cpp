#include "core/yaml/loader.hpp"

#include <yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/json/utf8.hpp"
#include "core/text/text.hpp"
#include "core/util/regular_file.hpp"
#include "core/yaml/scalars.hpp"

namespace zu::core {

namespace {

// A scalar inside this many open collections loads; one more is refused.
constexpr std::size_t kMaxOpenCollections = 512;
constexpr std::string_view kBom = "\xEF\xBB\xBF";

class Parser {
 public:
  explicit Parser(std::string_view text) {
    ok_ = yaml_parser_initialize(&p_) != 0;
    if (!ok_) return;
    // libyaml asserts on a null input even when it is empty.
    const char* data = text.data() ? text.data() : "";
    yaml_parser_set_input_string(&p_, reinterpret_cast<const unsigned char*>(data), text.size());
    yaml_parser_set_encoding(&p_, YAML_UTF8_ENCODING);
  }
  ~Parser() {
    if (ok_) yaml_parser_delete(&p_);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  bool ok() const { return ok_; }
  yaml_parser_t* get() { return &p_; }
  const yaml_parser_t& state() const { return p_; }

 private:
  yaml_parser_t p_;
  bool ok_ = false;
};

// libyaml clears a token or event before filling it, so deleting one it refused to fill is safe.
struct Token {
  yaml_token_t t{};
  Token() = default;
  ~Token() { yaml_token_delete(&t); }
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;
};
struct Event {
  yaml_event_t e{};
  Event() = default;
  ~Event() { yaml_event_delete(&e); }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
};

TextPosition mark_position(const yaml_mark_t& m) {
  return {static_cast<std::uint32_t>(m.line + 1), static_cast<std::uint32_t>(m.column + 1)};
}

bool mark_before(const yaml_mark_t& a, const yaml_mark_t& b) {
  return a.line != b.line ? a.line < b.line : a.column < b.column;
}

std::string parser_message(const yaml_parser_t& p) {
  if (p.error == YAML_MEMORY_ERROR) return "out of memory";
  std::string message;
  if (p.context) {
    message = p.context;
    message += ": ";
  }
  message += p.problem ? p.problem : "the text is not YAML";
  return message;
}

// libyaml marks count characters; this maps them back to byte offsets, cheaply while they only grow.
class CharOffsets {
 public:
  CharOffsets(std::string_view text, bool ascii) : text_(text), ascii_(ascii) {}
  std::size_t byte_of(std::size_t char_index) {
    if (ascii_) return std::min(char_index, text_.size());
    if (char_index < chars_) chars_ = bytes_ = 0;
    while (chars_ < char_index && bytes_ < text_.size()) {
      auto lead = static_cast<unsigned char>(text_[bytes_]);
      bytes_ += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
      ++chars_;
    }
    return std::min(bytes_, text_.size());
  }

 private:
  std::string_view text_;
  bool ascii_;
  std::size_t chars_ = 0;
  std::size_t bytes_ = 0;
};

struct CharScan {
  bool valid = true;
  bool ascii = true;
  bool question_indicator = false;  // a "?" before a blank or a line end, which may open a complex key
  bool question_text = false;       // a "?" before anything else, which may start a text in a flow
  bool flow = false;                // a "[" or a "{"
  std::size_t first_line_break = std::string_view::npos;
  std::size_t first_unprintable = std::string_view::npos;
  char32_t line_break = 0;
  char32_t unprintable = 0;
};

// One pass for the encoding, line-break and printable checks; each finding is kept at its first place.
CharScan scan_characters(std::string_view text) {
  CharScan s;
  const std::size_t n = text.size();
  std::size_t i = 0;
  auto note_unprintable = [&](std::size_t at, char32_t c) {
    if (s.first_unprintable == std::string_view::npos) {
      s.first_unprintable = at;
      s.unprintable = c;
    }
  };
  while (i < n) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) note_unprintable(i, c);
      if (c == '?') {
        if (i + 1 == n || text[i + 1] == ' ' || text[i + 1] == '\t' || text[i + 1] == '\n' ||
            text[i + 1] == '\r')
          s.question_indicator = true;
        else
          s.question_text = true;
      } else if (c == '[' || c == '{') {
        s.flow = true;
      }
      ++i;
      continue;
    }
    s.ascii = false;
    Utf8Step step = decode_utf8(text, i);
    if (!step.valid) {
      s.valid = false;
      return s;
    }
    char32_t v = step.value;
    if (v == 0x85 || v == 0x2028 || v == 0x2029) {
      if (s.first_line_break == std::string_view::npos) {
        s.first_line_break = i;
        s.line_break = v;
      }
    } else if (v < 0xA0 || v == 0xFFFE || v == 0xFFFF) {
      note_unprintable(i, v);
    }
    i += step.length;
  }
  return s;
}

bool blank_or_line_end(std::string_view text, std::size_t i) {
  return i >= text.size() || text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r';
}

bool flow_indicator(char c) { return c == ',' || c == '[' || c == ']' || c == '{' || c == '}'; }

// Whether the tokenizer, meeting `c` at the start of a token, reads a plain scalar from it.
bool starts_plain_scalar(std::string_view text, std::size_t i) {
  char c = text[i];
  if (c == '-') return !blank_or_line_end(text, i + 1);
  return !blank_or_line_end(text, i) && !flow_indicator(c) &&
         std::string_view("?:#&*!|>'\"%@`").find(c) == std::string_view::npos;
}

// libyaml reads "?" as a key indicator anywhere in a flow collection, so "[?x]" would hold a key "x";
// YAML reads it so only before a blank. Such a "?" is swapped for a letter, which the tokenizer takes as
// the first of a plain scalar, and put back in the scalar that starts there.
constexpr char kQuestionStandIn = 'x';

// Keeps the count of open flow collections across a token. A text nested past the limit is refused, and
// libyaml pays for every open flow collection at each token, so a scan stops there: reading on through a
// hundred thousand brackets would cost minutes.
bool past_nesting_limit(yaml_token_type_t type, std::size_t& flow_depth) {
  switch (type) {
    case YAML_FLOW_SEQUENCE_START_TOKEN:
    case YAML_FLOW_MAPPING_START_TOKEN: ++flow_depth; break;
    case YAML_FLOW_SEQUENCE_END_TOKEN:
    case YAML_FLOW_MAPPING_END_TOKEN:
      if (flow_depth > 0) --flow_depth;
      break;
    default: break;
  }
  return flow_depth > kMaxOpenCollections;
}

// Where a missing block key is read again as an explicit one, so the parse goes on past it.
constexpr int kMaxMissingKeyRetries = 16;
// A flow "?" before a quote, an anchor or the like changes how the rest is tokenized, so the search for
// the next one starts again; this many times at most, so a text is read a bounded number of times.
constexpr int kMaxFlowQuestionRescans = 16;

struct Frame {
  JsonValue value;
  std::size_t pending;  // index of the member whose value has not come yet, or kNoKey
  bool map;
};
constexpr std::size_t kNoKey = static_cast<std::size_t>(-1);

class Loader {
 public:
  Loader(std::string_view body, std::string_view source, bool ascii)
      : body_(body), source_(source), ascii_(ascii), offsets_(body, ascii) {}

  // The token pass's refusals come before all others. It is run after the event pass, and only when that
  // pass failed or the token pass could refuse something the events do not show (a directive, or a
  // complex key, which needs a "?" before a blank); its outcome is the same as if it had run first.
  std::expected<JsonValue, YamlError> run(bool question_indicator, bool flow_question) {
    if (flow_question) read_flow_questions_as_text();
    auto loaded = event_pass();
    // The token pass reads the text as written: a stand-in "?" there would be a complex key.
    for (std::size_t b : missing_keys_) owned_[b] = ':';
    if (loaded && !question_indicator && !directives_) return loaded;
    auto content = token_pass(too_deep_at_);
    if (!content) return std::unexpected(std::move(content).error());
    if (!*content) return JsonValue(JsonObject{});
    return loaded;
  }

 private:
  YamlError error(std::string_view code, std::string message, std::optional<TextPosition> at) const {
    YamlError e{std::string(source_), std::move(message), code, 0, 0};
    if (at) {
      e.line = at->line;
      e.column = at->column;
    }
    return e;
  }
  YamlError error(std::string_view code, std::string message, const yaml_mark_t& at) const {
    return error(code, std::move(message), mark_position(at));
  }

  std::optional<TextPosition> problem_position(const yaml_parser_t& p) const {
    if (p.error == YAML_READER_ERROR || p.error == YAML_MEMORY_ERROR) return std::nullopt;
    return mark_position(p.problem_mark);
  }

  std::string directive_name(const yaml_mark_t& at) {
    std::string_view rest = body_.substr(offsets_.byte_of(at.index));
    std::size_t end = rest.find_first_of(" \t\r\n");
    std::string_view name = rest.substr(0, end);
    if (name.empty() || name[0] != '%') return "%";
    return std::string(name);
  }

  // Whether the text holds anything but comments and document ends; refuses directives, explicit
  // complex keys and whatever the tokenizer refuses. With `end`, only the tokens before that character
  // are looked at.
  std::expected<bool, YamlError> token_pass(std::optional<std::size_t> end) {
    Parser parser(body_);
    if (!parser.ok()) return std::unexpected(error("invalid_yaml", "out of memory", std::nullopt));
    bool content = false;
    std::size_t flow_depth = 0;
    for (;;) {
      Token token;
      if (!yaml_parser_scan(parser.get(), &token.t)) {
        const auto& p = parser.state();
        return std::unexpected(error("invalid_yaml", parser_message(p), problem_position(p)));
      }
      const yaml_mark_t& at = token.t.start_mark;
      if (end && at.index >= *end) return true;
      // Past the limit the text is refused wherever it crossed it, so nothing beyond is looked at; the
      // event pass may have stopped earlier, at a refusal of its own.
      if (past_nesting_limit(token.t.type, flow_depth)) return true;
      switch (token.t.type) {
        case YAML_STREAM_START_TOKEN:
        case YAML_DOCUMENT_END_TOKEN: break;
        case YAML_STREAM_END_TOKEN: return content;
        case YAML_VERSION_DIRECTIVE_TOKEN:
        case YAML_TAG_DIRECTIVE_TOKEN:
          return std::unexpected(
              error("directive", "directives (" + directive_name(at) + ") are not supported", at));
        case YAML_KEY_TOKEN: {
          std::size_t b = offsets_.byte_of(at.index);
          if (b < body_.size() && body_[b] == '?' && blank_or_line_end(body_, b + 1))
            return std::unexpected(error("complex_key", "complex keys (? ) are not supported", at));
          content = true;
          break;
        }
        default: content = true;
      }
    }
  }

  // Where to show a refused anchor or tag: the earlier of the node's first anchor and first tag tokens.
  TextPosition anchor_or_tag_position(bool anchor, bool tag, const yaml_mark_t& fallback) {
    Parser parser(body_);
    std::optional<yaml_mark_t> first_anchor, first_tag;
    while (parser.ok()) {
      Token token;
      if (!yaml_parser_scan(parser.get(), &token.t) || token.t.type == YAML_STREAM_END_TOKEN) break;
      if (token.t.type == YAML_ANCHOR_TOKEN && !first_anchor) first_anchor = token.t.start_mark;
      if (token.t.type == YAML_TAG_TOKEN && !first_tag) first_tag = token.t.start_mark;
      // Only what the node carries is looked for: scanning on costs the open flow collections per token.
      if ((first_anchor || !anchor) && (first_tag || !tag)) break;
    }
    std::optional<yaml_mark_t> best;
    if (anchor && first_anchor) best = first_anchor;
    if (tag && first_tag && (!best || mark_before(*first_tag, *best))) best = first_tag;
    return mark_position(best ? *best : fallback);
  }

  // A second document is shown at its content: its "---", or the first thing after the "..." that closed
  // the first one.
  TextPosition second_document_position(const yaml_mark_t& at) {
    if (at.column == 0 && body_.substr(offsets_.byte_of(at.index)).starts_with("---"))
      return mark_position(at);
    if (last_document_end_) {
      std::size_t i = offsets_.byte_of(last_document_end_->index);
      if (body_.substr(i).starts_with("...")) {
        for (i += 3; i < body_.size();) {
          char c = body_[i];
          if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            ++i;
          } else if (c == '#') {
            while (i < body_.size() && body_[i] != '\n' && body_[i] != '\r') ++i;
          } else {
            return line_position(body_, i);
          }
        }
      }
    }
    return mark_position(at);
  }

  // A missing key is the build's refusal, and the events after it may still hold an earlier-pass one
  // (a second document, an alias); libyaml stops at it, so it is read again as an explicit key's "?",
  // which gives the same tokens from there on, and the events go on.
  std::expected<JsonValue, YamlError> event_pass() {
    for (int retry = 0;; ++retry) {
      missing_key_.reset();
      stack_.clear();
      root_.reset();
      last_document_end_.reset();
      directives_ = false;
      auto outcome = event_run();
      if (!missing_key_) return outcome;
      if (retry == kMaxMissingKeyRetries) return std::unexpected(std::move(*held_));
      own_text();
      owned_[*missing_key_] = '?';
      missing_keys_.push_back(*missing_key_);
    }
  }

  std::expected<JsonValue, YamlError> event_run() {
    Parser parser(body_);
    if (!parser.ok()) return std::unexpected(error("invalid_yaml", "out of memory", std::nullopt));
    bool document_started = false;
    bool last_was_document_end = false;
    std::size_t open_collections = 0;
    for (;;) {
      Event event;
      if (!yaml_parser_parse(parser.get(), &event.e))
        return parse_failure(parser.state(), last_was_document_end);
      const yaml_event_t& e = event.e;
      last_was_document_end = e.type == YAML_DOCUMENT_END_EVENT;
      switch (e.type) {
        case YAML_STREAM_START_EVENT: break;
        case YAML_STREAM_END_EVENT: return finish();
        case YAML_DOCUMENT_START_EVENT:
          if (document_started)
            return std::unexpected(
                error("multiple_documents", "a second document", second_document_position(e.start_mark)));
          document_started = true;
          if (e.data.document_start.version_directive ||
              e.data.document_start.tag_directives.start != e.data.document_start.tag_directives.end)
            directives_ = true;
          break;
        case YAML_DOCUMENT_END_EVENT: last_document_end_ = e.start_mark; break;
        case YAML_ALIAS_EVENT:
          return std::unexpected(error("alias", "aliases are not supported", e.start_mark));
        case YAML_SCALAR_EVENT:
          if (auto refused = refuse_anchor_or_tag(e.data.scalar.anchor, e.data.scalar.tag, e.start_mark))
            return std::unexpected(std::move(*refused));
          if (!held_) scalar(e);
          if (too_deep_at_) return std::unexpected(*held_);
          break;
        case YAML_SEQUENCE_START_EVENT:
          if (auto refused =
                  refuse_anchor_or_tag(e.data.sequence_start.anchor, e.data.sequence_start.tag, e.start_mark))
            return std::unexpected(std::move(*refused));
          if (held_past_nesting_limit(open_collections, e.start_mark)) return std::unexpected(*held_);
          if (!held_) open(false, e.start_mark);
          if (too_deep_at_) return std::unexpected(*held_);
          break;
        case YAML_MAPPING_START_EVENT:
          if (auto refused =
                  refuse_anchor_or_tag(e.data.mapping_start.anchor, e.data.mapping_start.tag, e.start_mark))
            return std::unexpected(std::move(*refused));
          if (held_past_nesting_limit(open_collections, e.start_mark)) return std::unexpected(*held_);
          if (!held_) open(true, e.start_mark);
          if (too_deep_at_) return std::unexpected(*held_);
          break;
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
          --open_collections;
          if (!held_) close();
          break;
        default: break;
      }
    }
  }

  // With a refusal held, the events are read on only for the parser's own; where the nesting crosses
  // the limit they end, as they would without one, and the held refusal, being earlier, stands.
  bool held_past_nesting_limit(std::size_t& open_collections, const yaml_mark_t& at) {
    if (++open_collections <= kMaxOpenCollections || !held_) return false;
    too_deep_at_ = at.index;
    return true;
  }

  std::optional<YamlError> refuse_anchor_or_tag(const yaml_char_t* anchor, const yaml_char_t* tag,
                                                const yaml_mark_t& at) {
    if (!anchor && !tag) return std::nullopt;
    TextPosition where = anchor_or_tag_position(anchor != nullptr, tag != nullptr, at);
    if (anchor) return error("anchor", "anchors are not supported", where);
    return error("tag", "tags are not supported", where);
  }

  std::expected<JsonValue, YamlError> parse_failure(const yaml_parser_t& p, bool after_document_end) {
    std::string_view problem = p.problem ? p.problem : "";
    if (p.error == YAML_PARSER_ERROR && after_document_end &&
        problem == "did not find expected <document start>")
      return std::unexpected(
          error("multiple_documents", "a second document", second_document_position(p.problem_mark)));
    // libyaml refuses a value indicator with no key before it instead of giving an empty key.
    if (p.error == YAML_PARSER_ERROR &&
        (problem == "did not find expected key" || problem == "did not find expected node content")) {
      std::size_t b = offsets_.byte_of(p.problem_mark.index);
      if (b < body_.size() && body_[b] == ':') {
        if (!held_) hold(empty_key_error(p.problem_mark));
        missing_key_ = b;
        return std::unexpected(*held_);
      }
    }
    // A refusal at a swapped ":" is of the stand-in, not of the text; the missing key is what is wrong.
    if (held_ && !missing_keys_.empty() && p.error == YAML_PARSER_ERROR &&
        std::ranges::find(missing_keys_, offsets_.byte_of(p.problem_mark.index)) != missing_keys_.end())
      return std::unexpected(std::move(*held_));
    return std::unexpected(error("invalid_yaml", parser_message(p), problem_position(p)));
  }

  YamlError empty_key_error(const yaml_mark_t& at) const {
    return error("empty_key", "a key cannot be empty; write \"\" for the empty string", at);
  }

  std::expected<JsonValue, YamlError> finish() {
    if (held_) return std::unexpected(std::move(*held_));
    if (root_) return std::move(*root_);
    return JsonValue(JsonObject{});
  }

  void hold(YamlError e) {
    held_ = std::move(e);
    stack_.clear();
    root_.reset();
  }

  bool expecting_key() const {
    return !stack_.empty() && stack_.back().map && stack_.back().pending == kNoKey;
  }

  // The refusal ends the passes where it stands: the tokenizer pays for every open flow collection at
  // each token, so reading on through a text of a hundred thousand brackets would cost minutes. The
  // refusals of the text before it still come first.
  bool too_deep(const yaml_mark_t& at) {
    if (stack_.size() <= kMaxOpenCollections) return false;
    hold(error("invalid_yaml",
               fmt::format("nested too deeply: a value inside more than {} collections", kMaxOpenCollections),
               at));
    too_deep_at_ = at.index;
    return true;
  }

  void open(bool map, const yaml_mark_t& at) {
    if (expecting_key()) return hold(error("collection_key", "a key must be a string, not a collection", at));
    if (too_deep(at)) return;
    if (map)
      stack_.push_back(Frame{JsonValue(JsonObject{}), kNoKey, true});
    else
      stack_.push_back(Frame{JsonValue(JsonList{}), kNoKey, false});
  }

  void close() {
    JsonValue done = std::move(stack_.back().value);
    stack_.pop_back();
    add(std::move(done));
  }

  void add(JsonValue v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return;
    }
    Frame& top = stack_.back();
    if (top.map) {
      top.value.as_object().nth(top.pending).value() = std::move(v);
      top.pending = kNoKey;
    } else {
      top.value.as_list().push_back(std::move(v));
    }
  }

  void scalar(const yaml_event_t& e) {
    std::string_view text(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
    bool plain = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
    const yaml_mark_t& at = e.start_mark;
    std::string restored;
    if (plain && !text.empty() && !flow_questions_.empty() && flow_question_at(offsets_.byte_of(at.index))) {
      restored.assign(text);
      restored[0] = '?';
      text = restored;
    }
    if (expecting_key()) {
      if (plain && text == "<<") return hold(error("merge_key", "merge keys are not supported", at));
      if (plain && text.empty()) return hold(empty_key_error(at));
      Frame& top = stack_.back();
      JsonObject& object = top.value.as_object();
      if (!object.try_emplace(std::string(text)).second)
        return hold(error("duplicate_key", "duplicate key " + quote(text), at));
      top.pending = object.size() - 1;
      return;
    }
    if (too_deep(at)) return;
    if (!plain) return add(JsonValue(text));
    if (text.empty() && stack_.empty()) return add(JsonValue(JsonObject{}));
    auto value = resolve_plain_scalar(text);
    if (!value) return hold(error(value.error().code, std::move(value.error().message), at));
    add(std::move(*value));
  }

  // The text is edited in place (one ASCII character for another), so positions stay as they were.
  void own_text() {
    if (!owned_.empty() || body_.empty()) return;
    owned_.assign(body_);
    body_ = owned_;
    offsets_ = CharOffsets(body_, ascii_);
  }

  void read_flow_questions_as_text() {
    for (int rescan = 0; rescan <= kMaxFlowQuestionRescans; ++rescan) {
      std::vector<std::size_t> found;
      bool again = false;
      {
        Parser parser(body_);
        std::size_t depth = 0;
        while (parser.ok() && !again) {
          Token token;
          if (!yaml_parser_scan(parser.get(), &token.t) || token.t.type == YAML_STREAM_END_TOKEN) break;
          if (past_nesting_limit(token.t.type, depth)) break;
          switch (token.t.type) {
            case YAML_KEY_TOKEN: {
              if (depth == 0) break;
              std::size_t b = offsets_.byte_of(token.t.start_mark.index);
              if (b >= body_.size() || body_[b] != '?' || blank_or_line_end(body_, b + 1) ||
                  flow_indicator(body_[b + 1]))
                break;
              found.push_back(b);
              // libyaml read what follows as a token of its own (a quote, an anchor, a comment), so
              // the rest is tokenized again from the edited text.
              again = !starts_plain_scalar(body_, b + 1);
              break;
            }
            default: break;
          }
        }
      }
      if (found.empty()) break;
      own_text();
      for (std::size_t b : found) owned_[b] = kQuestionStandIn;
      flow_questions_.insert(flow_questions_.end(), found.begin(), found.end());
      if (!again) break;
    }
    std::ranges::sort(flow_questions_);
  }

  bool flow_question_at(std::size_t b) const { return std::ranges::binary_search(flow_questions_, b); }

  std::string_view body_;
  std::string_view source_;
  bool ascii_;
  std::string owned_;
  std::vector<std::size_t> flow_questions_;  // sorted byte offsets of the swapped "?"s
  std::vector<std::size_t> missing_keys_;    // where a ":" was swapped for "?" to parse past a missing key
  std::optional<std::size_t> missing_key_;   // a missing key the last event run stopped at
  CharOffsets offsets_;
  std::vector<Frame> stack_;
  std::optional<JsonValue> root_;
  std::optional<YamlError> held_;  // the first refusal of the build, reported unless the parser refuses later
  std::optional<yaml_mark_t> last_document_end_;
  bool directives_ = false;
  std::optional<std::size_t> too_deep_at_;  // the character where the nesting refusal stands
};

}  // namespace

std::expected<JsonValue, YamlError> load_yaml(std::string_view text, std::string_view source) {
  auto fail_at = [&](std::string_view code, std::string message, std::optional<TextPosition> at) {
    YamlError e{std::string(source), std::move(message), code, 0, 0};
    if (at) {
      e.line = at->line;
      e.column = at->column;
    }
    return std::unexpected(std::move(e));
  };
  CharScan chars = scan_characters(text);
  if (!chars.valid) return fail_at("invalid_utf8", "is not UTF-8", std::nullopt);
  std::string_view body = text;
  std::size_t skipped = 0;
  if (body.starts_with(kBom)) {
    body.remove_prefix(kBom.size());
    skipped = kBom.size();
    if (body.starts_with(kBom))
      return fail_at("byte_order_mark", "a second byte-order mark", TextPosition{1, 1});
  }
  if (chars.first_line_break != std::string_view::npos)
    return fail_at("line_break",
                   fmt::format("U+{:04X} is refused anywhere in a stream (YAML 1.1 reads it as a line break, "
                               "YAML 1.2 as content)",
                               static_cast<std::uint32_t>(chars.line_break)),
                   line_position(body, chars.first_line_break - skipped));
  if (chars.first_unprintable != std::string_view::npos)
    return fail_at(
        "invalid_yaml",
        fmt::format("U+{:04X} is not a printable character, which a YAML stream holds only escaped in "
                    "double quotes",
                    static_cast<std::uint32_t>(chars.unprintable)),
        line_position(body, chars.first_unprintable - skipped));
  return Loader(body, source, chars.ascii).run(chars.question_indicator, chars.question_text && chars.flow);
}

std::string yaml_error_text(const YamlError& error) {
  if (error.line == 0) return quote_if_needed(error.source) + ": " + error.message;
  return fmt::format("{}:{}:{}: {}", quote_if_needed(error.source), error.line, error.column, error.message);
}

Result<JsonValue> read_yaml_file(const std::filesystem::path& path, std::string_view display) {
  auto bytes = read_regular_file(path, kMaxDocumentBytes);
  if (!bytes) return fail(ErrorClass::Io, fmt::format("{}: {}", quote_if_needed(display), bytes.error()));
  auto loaded = load_yaml(*bytes, display);
  if (!loaded) return fail(ErrorClass::Document, yaml_error_text(loaded.error()));
  return std::move(*loaded);
}

TextPosition line_position(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::uint32_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n' || (text[i] == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n'))) {
      ++line;
      line_start = i + 1;
    }
  }
  std::uint32_t column = 1;
  for (std::size_t i = line_start; i < offset; ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++column;
  return {line, column};
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') {
      lines.push_back(text.substr(start, i - start));
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  lines.push_back(text.substr(start));
  return lines;
}

std::optional<std::string_view> rest_of_line(std::string_view text, std::size_t line, std::size_t column) {
  if (line == 0) return std::nullopt;
  auto lines = split_lines(text);
  if (line > lines.size()) return std::nullopt;
  std::string_view l = lines[line - 1];
  std::size_t i = 0;
  for (std::size_t c = 1; c < column; ++c) {
    if (i >= l.size()) return std::string_view();
    i += utf8_sequence_length(l, i);
  }
  return l.substr(std::min(i, l.size()));
}

}  // namespace zu::core
