/*
 * Compiles JSON Schema documents into a graph of nodes and checks values against it. Compiler
 * first scans a document, recording each subschema with its base URI and anchors, then builds a
 * Node for each and resolves references, which may pull further documents from the registry; a
 * last step refuses endless reference loops. Evaluator walks the finished graph beside a value,
 * either for a bare yes or no or collecting errors. The graph is full of raw pointers into storage
 * owned by JsonSchema::Impl, which is not changed after compiling.
 */
#include "core/jsonschema/json_schema.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/jsonschema/ecma_regex.hpp"
#include "core/jsonschema/formats.hpp"
#include "core/jsonschema/uri.hpp"

namespace zu::core {

void SchemaRegistry::add(std::string_view uri, JsonValue document) {
  // The fragment is dropped here and in find(), so a document is found with or without one. Adding
  // the same URI again replaces the entry; schemas compiled earlier keep the old document through
  // their own shared pointer.
  auto key = uri::split_fragment(uri).first;
  documents_[std::string(key)] = std::make_shared<const JsonValue>(std::move(document));
}

std::shared_ptr<const JsonValue> SchemaRegistry::find(std::string_view uri) const {
  auto it = documents_.find(std::string(uri::split_fragment(uri).first));
  return it == documents_.end() ? nullptr : it->second;
}

namespace {

constexpr std::string_view kDraft202012 = "https://json-schema.org/draft/2020-12/schema";

// Bits for the keyword groups that a metaschema can turn on. Compiler::fill looks at them to
// decide which keywords of a subschema take effect.
enum Vocab : std::uint8_t {
  kApplicator = 1,
  kUnevaluated = 2,
  kValidation = 4,
  kContent = 8,
  kFormatAssertion = 16,
};
// Format assertion is left out, so format is not enforced by default unless SchemaOptions asks for
// it.
constexpr std::uint8_t kDefaultVocab = kApplicator | kUnevaluated | kValidation | kContent;

// One bit per type name, so a list of names fits in Node::types. Integer and number are separate
// bits; check_type lets number accept integers.
enum TypeBit : std::uint8_t {
  kNull = 1,
  kBoolean = 2,
  kInteger = 4,
  kNumber = 8,
  kString = 16,
  kArray = 32,
  kObject = 64,
};

struct Node;

// One schema resource, meaning a document root or a subschema with its own $id. The scan fills
// dynamic_anchor_json; the node map follows at the end of compile_pending, when the nodes exist.
// The evaluator's dynamic scope is a list of these.
struct Resource {
  std::string uri;
  std::unordered_map<std::string, const JsonValue*> dynamic_anchor_json;
  std::unordered_map<std::string, const Node*> dynamic_anchors;
};

// One compiled subschema. Its pointers lead into the schema documents or into the deques of
// JsonSchema::Impl, and a null pointer or empty optional means that the keyword is absent or its
// vocabulary is off. Child schemas are pointers too, so references can make the graph loop.
struct Node {
  const JsonValue* json = nullptr;
  bool is_bool = false;
  bool bool_value = true;
  const Resource* resource = nullptr;
  const std::string* doc_uri = nullptr;
  JsonPath location;
  // Tells the evaluator to collect annotations for this node even when its caller did not ask for
  // them.
  bool has_unevaluated = false;

  // Set by resolve_ref after the node itself has been filled in; until then a reference waits in
  // the compiler's pending list.
  const Node* ref = nullptr;
  const Node* dynamic_ref = nullptr;
  std::string dynamic_anchor;  // set when the target is found through the dynamic scope

  // Zero means that the type is not restricted.
  std::uint8_t types = 0;
  // Tells an absent const, which is a null pointer, from a const whose value is JSON null, which
  // is a valid pointer.
  const JsonValue* const_value = nullptr;
  const JsonValue* enum_values = nullptr;
  const JsonValue* minimum = nullptr;
  const JsonValue* maximum = nullptr;
  const JsonValue* exclusive_minimum = nullptr;
  const JsonValue* exclusive_maximum = nullptr;
  const JsonValue* multiple_of = nullptr;
  std::optional<std::uint64_t> min_length, max_length, min_items, max_items, min_contains, max_contains,
      min_properties, max_properties;
  const EcmaRegex* pattern = nullptr;
  const std::string* format = nullptr;
  bool format_assert = false;
  bool unique_items = false;

  std::vector<const Node*> prefix_items;
  const Node* items = nullptr;
  const Node* contains = nullptr;
  // The keys view strings in the schema document, which Impl::documents keeps alive.
  std::unordered_map<std::string_view, const Node*> properties;
  std::vector<std::pair<const EcmaRegex*, const Node*>> pattern_properties;
  const Node* additional_properties = nullptr;
  const Node* property_names = nullptr;
  std::vector<const std::string*> required;
  std::vector<std::pair<const std::string*, std::vector<const std::string*>>> dependent_required;
  std::vector<std::pair<const std::string*, const Node*>> dependent_schemas;
  const Node* if_ = nullptr;
  const Node* then_ = nullptr;
  const Node* else_ = nullptr;
  const Node* not_ = nullptr;
  std::vector<const Node*> all_of, any_of, one_of;
  const Node* unevaluated_items = nullptr;
  const Node* unevaluated_properties = nullptr;

  const std::string* content_encoding = nullptr;
  const std::string* content_media_type = nullptr;
  const Node* content_schema = nullptr;
  bool content_assert = false;
};

std::string_view type_name_of(const JsonValue& v);

}  // namespace

// Owns what the nodes point at. Deques are used because adding at the end leaves the addresses of
// existing elements intact; with vectors, growth would break the Node, Resource, EcmaRegex and URI
// pointers handed out before. The documents are held by shared pointers for the same reason.
struct JsonSchema::Impl {
  SchemaOptions options;
  std::vector<std::shared_ptr<const JsonValue>> documents;
  std::deque<Node> nodes;
  std::deque<Resource> resources;
  std::deque<EcmaRegex> regexes;
  std::deque<std::string> uris;
  const Node* root = nullptr;
};

namespace {

// ---------------------------------------------------------------------------------------------
// Numbers and equality

bool is_integral(const JsonValue& v) {
  if (v.is_integer()) return true;
  if (!v.is_f64()) return false;
  double d = v.as_f64();
  return std::isfinite(d) && std::floor(d) == d;
}

// Exact comparison of an integer with a float.
int compare_u64_double(std::uint64_t u, double d) {
  if (d < 0) return 1;
  if (d >= 18446744073709551616.0) return -1;
  double t = std::floor(d);
  auto ti = static_cast<std::uint64_t>(t);
  if (u < ti) return -1;
  if (u > ti) return 1;
  return t == d ? 0 : -1;
}

int compare_i64_double(std::int64_t i, double d) {
  if (d < -9223372036854775808.0) return 1;
  if (d >= 9223372036854775808.0) return -1;
  double t = std::floor(d);
  auto ti = static_cast<std::int64_t>(t);
  if (i < ti) return -1;
  if (i > ti) return 1;
  return t == d ? 0 : -1;
}

// Compares by value across the three number forms and returns -1, 0 or 1. A float on the left
// swaps the arguments and flips the sign, so the mixed cases below need to handle a float on the
// right alone.
int compare_numbers(const JsonValue& a, const JsonValue& b) {
  if (a.is_f64() && b.is_f64()) return a.as_f64() < b.as_f64() ? -1 : (a.as_f64() > b.as_f64() ? 1 : 0);
  if (a.is_f64()) return -compare_numbers(b, a);
  if (b.is_f64())
    return a.is_u64() ? compare_u64_double(a.as_u64(), b.as_f64())
                      : compare_i64_double(a.as_i64(), b.as_f64());
  if (a.is_u64() && b.is_u64()) return a.as_u64() < b.as_u64() ? -1 : (a.as_u64() > b.as_u64() ? 1 : 0);
  if (a.is_i64() && b.is_i64()) return a.as_i64() < b.as_i64() ? -1 : (a.as_i64() > b.as_i64() ? 1 : 0);
  return a.is_i64() ? -1 : 1;  // a negative signed value against an unsigned one
}

// Integers with an unsigned divisor are tested exactly. Other pairs use the quotient with a small
// tolerance, since 0.3 / 0.1 comes out as 2.9999999999999996 and should still count as 3.
// Compiling has made sure that the divisor is greater than 0.
bool is_multiple_of(const JsonValue& v, const JsonValue& m) {
  if (v.is_integer() && m.is_u64() && m.as_u64() != 0) {
    // Takes the size of a negative value without overflow: -6 gives -(-5) + 1 = 6, and the
    // smallest 64-bit value, whose direct negation would overflow, works the same way.
    std::uint64_t mag = v.is_u64() ? v.as_u64() : static_cast<std::uint64_t>(-(v.as_i64() + 1)) + 1;
    return mag % m.as_u64() == 0;
  }
  double x = v.number_as_double(), d = m.number_as_double();
  double q = x / d;
  if (!std::isfinite(q)) return false;
  // From 2^53 on doubles have no fraction left, so the distance to the nearest integer says
  // nothing more.
  if (std::fabs(q) >= 9007199254740992.0) return std::floor(q) == q;
  return std::fabs(q - std::round(q)) < 1e-9;
}

// Must give equal hashes for values that json_schema_equal calls equal, because find_duplicate
// compares only within one hash. The reverse need not hold.
std::size_t json_hash(const JsonValue& v) {
  switch (v.kind()) {
    case JsonKind::Null: return 0x9e37;
    case JsonKind::Bool: return v.as_bool() ? 0x51 : 0x52;
    // Numbers hash as doubles so that 1 and 1.0 agree. Adding 0.0 turns -0.0 into 0.0. Large
    // integers that round to one double merely share a hash.
    case JsonKind::Number: return std::hash<double>{}(v.number_as_double() + 0.0);
    case JsonKind::Text: return std::hash<std::string_view>{}(v.as_text());
    case JsonKind::List: {
      std::size_t h = 0x1234;
      for (const auto& x : v.as_list()) h = h * 31 + json_hash(x);
      return h;
    }
    case JsonKind::Object: {
      std::size_t h = 0x4321;
      // Members are summed, so their order has no effect, as in json_schema_equal.
      for (const auto& [k, x] : v.as_object())
        h += std::hash<std::string_view>{}(k) ^ (json_hash(x) * 0x9e3779b97f4a7c15ULL);
      return h;
    }
  }
  return 0;
}

// Counts the bytes that do not have the form 10xxxxxx, which is one per UTF-8 character; a
// two-byte letter such as C3 A9 counts once. Lengths in JSON Schema are in characters, not bytes.
std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string number_text(const JsonValue& v) {
  if (v.is_u64()) return std::to_string(v.as_u64());
  if (v.is_i64()) return std::to_string(v.as_i64());
  return format_number(v.as_f64());
}

std::string_view type_name_of(const JsonValue& v) {
  switch (v.kind()) {
    case JsonKind::Null: return "null";
    case JsonKind::Bool: return "boolean";
    case JsonKind::Number: return is_integral(v) ? "integer" : "number";
    case JsonKind::Text: return "string";
    case JsonKind::List: return "array";
    case JsonKind::Object: return "object";
  }
  return "null";
}

std::string plural(std::uint64_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

// Gives the JSON form with quotes and escapes, so that odd characters in names and patterns stay
// readable in messages.
std::string quoted(std::string_view s) {
  std::string out;
  write_canonical_string(out, s);
  return out;
}

std::string names_text(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += quoted(n);
  }
  return out;
}

// Decodes padded base64 in the standard alphabet. It returns false for a bad length, character or
// padding, and out may then hold part of the result.
bool decode_base64(std::string_view in, std::string& out) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (in.size() % 4 != 0) return false;
  out.clear();
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '=') {
      // Padding may start only at one of the last two places, and in the first of them another =
      // must follow.
      if (i + 2 < in.size() || (i + 1 < in.size() && in[i + 1] != '=')) return false;
      break;
    }
    int v = value(in[i]);
    if (v < 0) return false;
    // Six bits come in per character and eight go out once they are there. For TWE= the values 19,
    // 22 and 4 give 77 and 97, which is "Ma", and the two bits left over are dropped. High bits
    // that fall off acc have been written out already.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Compiling

struct SchemaInfo {
  // What a subschema inherits from its surroundings while it is scanned: the base for relative
  // references, the resource, its place in the document and the active keyword groups. Children
  // start from a copy, and $id changes the copy from there down.
  std::string base;
  Resource* resource = nullptr;
  JsonPath location;
  const std::string* doc_uri = nullptr;
  std::uint8_t vocab = kDefaultVocab;
};

// Builds the place shown in compile errors, for example doc.json#/properties/a/type. Without a
// document URI the pointer stands alone, and the root of such a document is shown as (schema).
std::string location_text(const SchemaInfo& info, std::string_view keyword = {}) {
  JsonPath p = info.location;
  if (!keyword.empty()) p.push_back(PathSegment::member(keyword));
  std::string ptr = json_pointer(p);
  std::string prefix = info.doc_uri && !info.doc_uri->empty() ? *info.doc_uri + "#" : std::string();
  if (ptr.empty() && prefix.empty()) return "(schema)";
  return prefix + ptr;
}

// Builds the graph inside an Impl. Call load_document for the main document, then compile_pending,
// then node_of; error holds the first failure and is set whenever one of the first two returns
// false.
class Compiler {
 public:
  Compiler(JsonSchema::Impl& impl, const SchemaRegistry* registry) : impl_(impl), registry_(registry) {}

  std::optional<JsonError> error;

  // Takes in the main document or one that a reference asks for. The shared pointer is stored
  // first because the scan keeps raw pointers into the document, and the vocabulary is settled
  // before the scan because it is copied into the subschemas.
  bool load_document(std::shared_ptr<const JsonValue> doc, const std::string& uri) {
    impl_.documents.push_back(doc);
    const std::string* doc_uri = &impl_.uris.emplace_back(uri);
    std::uint8_t vocab = 0;
    if (!vocabulary_of(*doc, vocab)) return false;
    SchemaInfo info{uri, nullptr, {}, doc_uri, vocab};
    if (!scan(*doc, info, 0)) return false;
    // The retrieval URI names the document even when its `$id` says otherwise.
    if (!ids_.contains(uri)) ids_[uri] = doc.get();
    return true;
  }

  bool compile_pending() {
    // The two lists feed each other: building a node may add references, and resolving a reference
    // may load a document whose subschemas join scan_order_. The loop ends when both are used up
    // or an error is set.
    while (!error && (next_compile_ < scan_order_.size() || !pending_refs_.empty())) {
      while (next_compile_ < scan_order_.size() && !error) ensure_node(scan_order_[next_compile_++]);
      while (!pending_refs_.empty() && !error) {
        // Moved out and popped before use, because resolve_ref can build nodes that push onto the
        // same vector.
        auto p = std::move(pending_refs_.back());
        pending_refs_.pop_back();
        resolve_ref(p);
      }
    }
    if (error) return false;
    // Has to wait until the loop is done, as only then does each scanned subschema have a node
    // that at() can find.
    for (auto& r : impl_.resources)
      for (auto& [name, json] : r.dynamic_anchor_json) r.dynamic_anchors[name] = compiled_.at(json);
    return check_cycles();
  }

  const Node* node_of(const JsonValue* json) const { return compiled_.at(json); }

 private:
  // A reference found while filling a node, to be resolved later. The info pointer stays valid
  // because an unordered_map does not move its elements when it grows, and the node lives in a
  // deque.
  struct PendingRef {
    Node* node;
    std::string target;
    bool dynamic;
    SchemaInfo* info;
  };

  // Keeps the first error and ignores later ones. It returns false so that callers can report and
  // leave in one statement.
  bool fail(std::string_view code, std::string message) {
    if (!error) error = JsonError{code, std::move(message)};
    return false;
  }
  bool bad(const SchemaInfo& info, std::string_view keyword, std::string_view what) {
    return fail("schema_invalid", fmt::format("{}: {}", location_text(info, keyword), what));
  }

  // Works out which keyword groups apply from the metaschema named by $schema. Without $schema,
  // with the 2020-12 one, or with a metaschema that cannot be found or lists no vocabularies, the
  // default set applies. The result is written afresh, so an embedded resource does not inherit
  // the groups of its surroundings.
  bool vocabulary_of(const JsonValue& root, std::uint8_t& vocab) {
    vocab = kDefaultVocab;
    const JsonValue* s = root.find("$schema");
    if (!s || !s->is_text() || s->as_text() == kDraft202012) return true;
    std::string meta_uri(uri::split_fragment(s->as_text()).first);
    const JsonValue* meta = nullptr;
    // Keeps a registry document alive while meta points into it.
    std::shared_ptr<const JsonValue> held;
    if (auto it = ids_.find(meta_uri); it != ids_.end())
      meta = it->second;
    else if (registry_ && (held = registry_->find(meta_uri)))
      meta = held.get();
    if (!meta) return true;
    const JsonValue* vocabulary = meta->find("$vocabulary");
    if (!vocabulary || !vocabulary->is_object()) return true;
    static constexpr std::pair<std::string_view, std::uint8_t> known[] = {
        {"https://json-schema.org/draft/2020-12/vocab/core", 0},
        {"https://json-schema.org/draft/2020-12/vocab/applicator", kApplicator},
        {"https://json-schema.org/draft/2020-12/vocab/unevaluated", kUnevaluated},
        {"https://json-schema.org/draft/2020-12/vocab/validation", kValidation},
        {"https://json-schema.org/draft/2020-12/vocab/content", kContent},
        {"https://json-schema.org/draft/2020-12/vocab/meta-data", 0},
        {"https://json-schema.org/draft/2020-12/vocab/format-annotation", 0},
        {"https://json-schema.org/draft/2020-12/vocab/format-assertion", kFormatAssertion},
    };
    // From here on, only listed vocabularies count. A listed one is turned on whether its flag is
    // true or false; the flag matters for unknown names, where true is an error and false is
    // passed over.
    vocab = 0;
    for (const auto& [name, required] : vocabulary->as_object()) {
      bool found = false;
      for (const auto& [k, bit] : known)
        if (k == name) {
          vocab |= bit;
          found = true;
        }
      if (!found && required.is_bool() && required.as_bool())
        return fail("schema_invalid",
                    fmt::format("the vocabulary {} is required but not known", quoted(name)));
    }
    return true;
  }

  // Records every subschema reachable through the keywords that hold schemas, with its base URI,
  // and registers identifiers and anchors.
  bool scan(const JsonValue& json, const SchemaInfo& parent, std::size_t depth) {
    // Bounds the recursion here, and with it that of ensure_node and fill, which follow the same
    // nesting.
    if (depth > impl_.options.max_depth)
      return fail("schema_too_deep",
                  fmt::format("the schema nests deeper than {} levels", impl_.options.max_depth));
    if (!json.is_object() && !json.is_bool())
      return bad(parent, {}, "expected a schema (an object or a boolean)");
    // A subschema may be reached again through a reference; the record from the first visit
    // stands.
    if (infos_.contains(&json)) return true;
    SchemaInfo info = parent;
    if (json.is_object()) {
      if (const JsonValue* id = json.find("$id")) {
        if (!id->is_text()) return bad(info, "$id", "expected a string");
        auto [abs, fragment] = uri::split_fragment(id->as_text());
        if (!fragment.empty()) return bad(info, "$id", "an identifier may not hold a fragment");
        // An $id is resolved against the base of the enclosing schema, so nested relative
        // identifiers build on each other.
        info.base = uri::resolve(parent.base, abs);
        if (depth > 0 && !vocabulary_of(json, info.vocab)) return false;
      }
      if (depth == 0 || json.find("$id")) {
        Resource& r = impl_.resources.emplace_back();
        r.uri = info.base;
        info.resource = &r;
        ids_[info.base] = &json;
      }
      if (const JsonValue* a = json.find("$anchor")) {
        if (!a->is_text() || !is_anchor_name(a->as_text()))
          return bad(info, "$anchor", "expected an anchor name");
        // Anchors are keyed by base URI and name together, so two resources may use the same name.
        // resolve_target builds the same key.
        anchors_[info.base + "#" + a->as_text()] = &json;
      }
      if (const JsonValue* a = json.find("$dynamicAnchor")) {
        if (!a->is_text() || !is_anchor_name(a->as_text()))
          return bad(info, "$dynamicAnchor", "expected an anchor name");
        // A dynamic anchor also works as a plain one for $ref; the entry in the resource is what
        // the dynamic lookup uses.
        anchors_[info.base + "#" + a->as_text()] = &json;
        info.resource->dynamic_anchor_json[a->as_text()] = &json;
      }
    }
    auto [it, inserted] = infos_.emplace(&json, info);
    (void)inserted;
    scan_order_.push_back(&json);
    if (!json.is_object()) return true;
    // This reference survives the recursive calls below although they add to infos_, because
    // growth of an unordered_map does not move its elements.
    SchemaInfo& here = it->second;
    for (const auto& [key, value] : json.as_object()) {
      auto child = [&](const JsonValue& sub, std::initializer_list<PathSegment> segs) {
        SchemaInfo ci = here;
        for (const auto& s : segs) ci.location.push_back(s);
        return scan(sub, ci, depth + 1);
      };
      // The keywords are followed whatever the vocabulary says, so subschemas under a group that
      // is off can still be targets of references and are checked. Other keywords are left alone;
      // their content may be plain data that merely looks like a schema.
      if (key == "items" || key == "contains" || key == "additionalProperties" || key == "propertyNames" ||
          key == "if" || key == "then" || key == "else" || key == "not" || key == "unevaluatedItems" ||
          key == "unevaluatedProperties" || key == "contentSchema") {
        if (!child(value, {PathSegment::member(key)})) return false;
      } else if (key == "prefixItems" || key == "allOf" || key == "anyOf" || key == "oneOf") {
        // fill calls as_list and as_object on these keywords without testing again, so the shape
        // checks here must stay ahead of it.
        if (!value.is_list() || value.as_list().empty())
          return bad(here, key, "expected a non-empty array of schemas");
        for (std::size_t i = 0; i < value.as_list().size(); ++i)
          if (!child(value.as_list()[i], {PathSegment::member(key), PathSegment::item(i)})) return false;
      } else if (key == "$defs" || key == "properties" || key == "patternProperties" ||
                 key == "dependentSchemas") {
        if (!value.is_object()) return bad(here, key, "expected an object of schemas");
        for (const auto& [name, sub] : value.as_object())
          if (!child(sub, {PathSegment::member(key), PathSegment::member(name)})) return false;
      }
    }
    return true;
  }

  // Names begin with a letter or underscore, which also keeps them apart from JSON Pointers, whose
  // first character is a slash.
  static bool is_anchor_name(std::string_view s) {
    if (s.empty()) return false;
    auto ok_first = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    if (!ok_first(s[0])) return false;
    for (char c : s.substr(1))
      if (!ok_first(c) && !(c >= '0' && c <= '9') && c != '-' && c != '.') return false;
    return true;
  }

  // Returns the compiled pattern, sharing one object between all places that use the same text. On
  // failure the error is set and null comes back, so callers can simply skip the entry.
  const EcmaRegex* regex(const SchemaInfo& info, std::string_view keyword, std::string_view pattern) {
    auto it = regex_cache_.find(std::string(pattern));
    if (it != regex_cache_.end()) return it->second;
    auto compiled = EcmaRegex::compile(pattern, impl_.options.pattern_match_limit);
    if (!compiled) {
      bad(info, keyword,
          fmt::format("the pattern {} does not compile: {}", quoted(pattern), compiled.error()));
      return nullptr;
    }
    const EcmaRegex* r = &impl_.regexes.emplace_back(std::move(*compiled));
    regex_cache_.emplace(std::string(pattern), r);
    return r;
  }

  // Accepts 2.0 as well as 2. An absent keyword and a wrong one both give nullopt; only the second
  // also sets error.
  std::optional<std::uint64_t> count(const SchemaInfo& info, const JsonValue& obj, std::string_view keyword) {
    const JsonValue* v = obj.find(keyword);
    if (!v) return std::nullopt;
    if (v->is_u64()) return v->as_u64();
    if (v->is_f64() && is_integral(*v) && v->as_f64() >= 0) return static_cast<std::uint64_t>(v->as_f64());
    bad(info, keyword, "expected a non-negative integer");
    return std::nullopt;
  }

  // Null stands for both an absent and a wrong keyword; error tells them apart. text() below
  // follows the same rule.
  const JsonValue* number(const SchemaInfo& info, const JsonValue& obj, std::string_view keyword) {
    const JsonValue* v = obj.find(keyword);
    if (v && !v->is_number()) {
      bad(info, keyword, "expected a number");
      return nullptr;
    }
    return v;
  }

  const std::string* text(const SchemaInfo& info, const JsonValue& obj, std::string_view keyword) {
    const JsonValue* v = obj.find(keyword);
    if (v && !v->is_text()) {
      bad(info, keyword, "expected a string");
      return nullptr;
    }
    return v ? &v->as_text() : nullptr;
  }

  bool string_list(const SchemaInfo& info, std::string_view keyword, const JsonValue& v,
                   std::vector<const std::string*>& out) {
    if (!v.is_list()) return bad(info, keyword, "expected an array of strings");
    for (const auto& x : v.as_list()) {
      if (!x.is_text()) return bad(info, keyword, "expected an array of strings");
      // A name that appears twice is refused, as required and dependentRequired want unique
      // entries.
      for (const auto* seen : out)
        if (*seen == x.as_text())
          return bad(info, keyword, fmt::format("{} is listed twice", quoted(x.as_text())));
      out.push_back(&x.as_text());
    }
    return true;
  }

  // Returns the node of a scanned subschema and builds it on first request, so one schema value
  // has one node however many references lead to it. The subschema must be in infos_ already, or
  // at() throws.
  Node* ensure_node(const JsonValue* json) {
    if (auto it = compiled_.find(json); it != compiled_.end()) return it->second;
    SchemaInfo& info = infos_.at(json);
    // The reference holds while fill adds the nodes of children, as a deque does not move its
    // elements on emplace_back.
    Node& n = impl_.nodes.emplace_back();
    compiled_[json] = &n;
    n.json = json;
    n.location = info.location;
    n.doc_uri = info.doc_uri;
    n.resource = info.resource;
    if (json->is_bool()) {
      n.is_bool = true;
      n.bool_value = json->as_bool();
      return &n;
    }
    fill(n, info);
    return &n;
  }

  Node* sub(const JsonValue& json) { return ensure_node(&json); }

  // Reads the keywords of one object schema into its node. Errors do not end the function: bad()
  // records the first, the rest is read, and compile_pending stops at its next check, so a
  // half-filled node is not used for validation. References are merely queued, so recursion here
  // follows the nesting of the document and cannot loop.
  void fill(Node& n, SchemaInfo& info) {
    const JsonValue& s = *n.json;
    const std::uint8_t vocab = info.vocab;
    if (const std::string* r = text(info, s, "$ref"))
      pending_refs_.push_back({&n, uri::resolve(info.base, *r), false, &info});
    if (const std::string* r = text(info, s, "$dynamicRef"))
      pending_refs_.push_back({&n, uri::resolve(info.base, *r), true, &info});
    if (const JsonValue* v = s.find("$schema"); v && !v->is_text()) bad(info, "$schema", "expected a string");

    if (vocab & kValidation) {
      if (const JsonValue* t = s.find("type")) {
        // Zero marks a name that is no JSON type; add turns it into an error.
        auto bit = [](std::string_view name) -> std::uint8_t {
          if (name == "null") return kNull;
          if (name == "boolean") return kBoolean;
          if (name == "integer") return kInteger;
          if (name == "number") return kNumber;
          if (name == "string") return kString;
          if (name == "array") return kArray;
          if (name == "object") return kObject;
          return 0;
        };
        auto add = [&](const JsonValue& x) {
          std::uint8_t b = x.is_text() ? bit(x.as_text()) : 0;
          if (!b)
            return bad(info, "type",
                       x.is_text() ? fmt::format("{} names no JSON type", quoted(x.as_text()))
                                   : std::string("expected a type name or an array of them"));
          if (n.types & b) return bad(info, "type", "a type is named twice");
          n.types |= b;
          return true;
        };
        if (t->is_list()) {
          if (t->as_list().empty()) bad(info, "type", "expected at least one type name");
          for (const auto& x : t->as_list())
            if (!add(x)) break;
        } else {
          add(*t);
        }
      }
      n.const_value = s.find("const");
      if (const JsonValue* e = s.find("enum")) {
        if (!e->is_list()) bad(info, "enum", "expected an array");
        n.enum_values = e;
      }
      n.minimum = number(info, s, "minimum");
      n.maximum = number(info, s, "maximum");
      n.exclusive_minimum = number(info, s, "exclusiveMinimum");
      n.exclusive_maximum = number(info, s, "exclusiveMaximum");
      n.multiple_of = number(info, s, "multipleOf");
      // Ensures that is_multiple_of does not divide by zero.
      if (n.multiple_of && !(compare_numbers(*n.multiple_of, JsonValue(0)) > 0))
        bad(info, "multipleOf", "expected a number greater than 0");
      n.min_length = count(info, s, "minLength");
      n.max_length = count(info, s, "maxLength");
      n.min_items = count(info, s, "minItems");
      n.max_items = count(info, s, "maxItems");
      n.min_contains = count(info, s, "minContains");
      n.max_contains = count(info, s, "maxContains");
      n.min_properties = count(info, s, "minProperties");
      n.max_properties = count(info, s, "maxProperties");
      if (const std::string* p = text(info, s, "pattern")) n.pattern = regex(info, "pattern", *p);
      if (const JsonValue* u = s.find("uniqueItems")) {
        if (!u->is_bool())
          bad(info, "uniqueItems", "expected a boolean");
        else
          n.unique_items = u->as_bool();
      }
      if (const JsonValue* r = s.find("required")) string_list(info, "required", *r, n.required);
      if (const JsonValue* d = s.find("dependentRequired")) {
        if (!d->is_object()) {
          bad(info, "dependentRequired", "expected an object of string arrays");
        } else {
          for (const auto& [name, list] : d->as_object()) {
            auto& entry = n.dependent_required.emplace_back(&name, std::vector<const std::string*>{});
            if (!string_list(info, "dependentRequired", list, entry.second)) break;
          }
        }
      }
    }
    n.format = text(info, s, "format");
    // Either the option or the format-assertion vocabulary makes format binding; otherwise the
    // name is stored but not checked.
    n.format_assert = n.format && (impl_.options.assert_formats || (vocab & kFormatAssertion));
    if (vocab & kContent) {
      n.content_encoding = text(info, s, "contentEncoding");
      n.content_media_type = text(info, s, "contentMediaType");
      if (const JsonValue* c = s.find("contentSchema")) n.content_schema = sub(*c);
      // Content keywords count as annotations unless the option asks for checks.
      n.content_assert = impl_.options.assert_content;
    }
    if (vocab & kApplicator) {
      auto list = [&](std::string_view key, std::vector<const Node*>& out) {
        // The scan has already made sure that these are non-empty arrays of schemas.
        if (const JsonValue* v = s.find(key))
          for (const auto& x : v->as_list()) out.push_back(sub(x));
      };
      list("prefixItems", n.prefix_items);
      list("allOf", n.all_of);
      list("anyOf", n.any_of);
      list("oneOf", n.one_of);
      auto one = [&](std::string_view key) -> const Node* {
        const JsonValue* v = s.find(key);
        return v ? sub(*v) : nullptr;
      };
      n.items = one("items");
      n.contains = one("contains");
      n.additional_properties = one("additionalProperties");
      n.property_names = one("propertyNames");
      n.if_ = one("if");
      n.then_ = one("then");
      n.else_ = one("else");
      n.not_ = one("not");
      if (const JsonValue* p = s.find("properties"))
        for (const auto& [name, x] : p->as_object()) n.properties.emplace(name, sub(x));
      if (const JsonValue* p = s.find("patternProperties"))
        for (const auto& [name, x] : p->as_object())
          if (const EcmaRegex* r = regex(info, "patternProperties", name))
            n.pattern_properties.emplace_back(r, sub(x));
      if (const JsonValue* p = s.find("dependentSchemas"))
        for (const auto& [name, x] : p->as_object()) n.dependent_schemas.emplace_back(&name, sub(x));
    }
    if (vocab & kUnevaluated) {
      if (const JsonValue* v = s.find("unevaluatedItems")) n.unevaluated_items = sub(*v);
      if (const JsonValue* v = s.find("unevaluatedProperties")) n.unevaluated_properties = sub(*v);
      // Computed here so that eval can see with one test whether annotations are needed.
      n.has_unevaluated = n.unevaluated_items || n.unevaluated_properties;
    }
    // Subschemas under $defs are compiled (and so checked) even when nothing refers to them.
    if (const JsonValue* d = s.find("$defs"))
      for (const auto& [name, x] : d->as_object()) sub(x);
  }

  // Finds the schema value that an absolute reference names, loading its document if needed. The
  // part before the # picks the resource, and the fragment then is empty, an anchor name or a JSON
  // Pointer. Null means that error has been set.
  const JsonValue* resolve_target(const std::string& target, const SchemaInfo& from) {
    auto [abs_view, fragment_raw] = uri::split_fragment(target);
    std::string abs(abs_view);
    auto it = ids_.find(abs);
    if (it == ids_.end() && registry_) {
      if (auto doc = registry_->find(abs)) {
        if (!load_document(doc, abs)) return nullptr;
        // Looked up again because loading adds to ids_, which can invalidate the iterator.
        it = ids_.find(abs);
      }
    }
    if (it == ids_.end()) {
      fail("schema_unresolved",
           fmt::format("{}: the reference {} does not resolve", location_text(from, "$ref"), quoted(target)));
      return nullptr;
    }
    const JsonValue* root = it->second;
    std::string fragment;
    // Percent escapes are undone before the pointer is split and before ~0 and ~1 are read, in the
    // order in which the two encodings were put on top of each other.
    if (!uri::percent_decode(fragment_raw, fragment)) {
      fail("schema_unresolved", fmt::format("the reference {} is not a valid URI", quoted(target)));
      return nullptr;
    }
    if (fragment.empty()) return root;
    if (fragment[0] != '/') {
      auto a = anchors_.find(abs + "#" + fragment);
      if (a == anchors_.end()) {
        fail("schema_unresolved",
             fmt::format("{}: the anchor {} is not defined", location_text(from, "$ref"), quoted(target)));
        return nullptr;
      }
      return a->second;
    }
    // A JSON Pointer from the resource; a target that no keyword reached is scanned now.
    SchemaInfo info = infos_.at(root);
    const JsonValue* cur = root;
    std::size_t pos = 1;
    // Takes one pointer segment per turn. A fragment of just a slash gives one empty segment,
    // which names the member with the empty key.
    while (true) {
      auto slash = fragment.find('/', pos);
      std::string seg = fragment.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
      std::string token;
      for (std::size_t i = 0; i < seg.size(); ++i) {
        if (seg[i] == '~' && i + 1 < seg.size() && (seg[i + 1] == '0' || seg[i + 1] == '1')) {
          // Both escapes are read in a single pass, so ~01 becomes ~1 and is not turned into a
          // slash by a second step.
          token.push_back(seg[i + 1] == '0' ? '~' : '/');
          ++i;
        } else {
          token.push_back(seg[i]);
        }
      }
      const JsonValue* next = nullptr;
      if (cur->is_object()) {
        next = cur->find(token);
        info.location.push_back(PathSegment::member(token));
      } else if (cur->is_list()) {
        std::size_t idx = 0;
        // An empty token, one with a non-digit or one of ten or more characters clears ok, and
        // then idx is not used to reach an item.
        bool ok = !token.empty() && token.size() < 10;
        for (char c : token) {
          ok = ok && c >= '0' && c <= '9';
          idx = idx * 10 + static_cast<std::size_t>(c - '0');
        }
        if (ok && idx < cur->as_list().size()) next = &cur->as_list()[idx];
        info.location.push_back(PathSegment::item(idx));
      }
      if (!next) {
        fail("schema_unresolved", fmt::format("{}: the reference {} points at nothing",
                                              location_text(from, "$ref"), quoted(target)));
        return nullptr;
      }
      cur = next;
      // On the way through a known subschema its own record takes over, so that a nested $id on
      // the path supplies the base and resource for what lies below.
      if (auto known = infos_.find(cur); known != infos_.end()) info = known->second;
      if (slash == std::string::npos) break;
      pos = slash + 1;
    }
    if (!infos_.contains(cur) && !scan(*cur, info, 0)) return nullptr;
    return cur;
  }

  void resolve_ref(const PendingRef& p) {
    const JsonValue* target = resolve_target(p.target, *p.info);
    if (!target) return;
    Node* t = ensure_node(target);
    if (!p.dynamic) {
      p.node->ref = t;
      return;
    }
    // The target found by URI is kept even for a dynamic anchor, since dynamic_target falls back
    // to it.
    p.node->dynamic_ref = t;
    auto fragment = uri::split_fragment(p.target).second;
    // The name is set only if the fragment is a plain name and the target itself declares it as
    // $dynamicAnchor. In other cases, such as a JSON Pointer or a plain $anchor, $dynamicRef acts
    // just like $ref.
    const JsonValue* anchor = target->find("$dynamicAnchor");
    if (!fragment.empty() && fragment[0] != '/' && anchor && anchor->is_text() &&
        anchor->as_text() == fragment)
      p.node->dynamic_anchor = std::string(fragment);
  }

  // A reference loop through subschemas that apply to the same value never ends.
  bool check_cycles() {
    std::unordered_map<const Node*, std::uint8_t> state;  // 1 on the path, 2 done
    std::vector<std::pair<const Node*, std::size_t>> stack;
    // Lists the subschemas that look at the same value as n. Properties, items and the like are
    // missing on purpose: they move on to a part of the value, so a tree schema whose children
    // refer to the root is fine, while a root that is just a $ref to itself is not.
    auto edges = [](const Node* n) {
      std::vector<const Node*> out;
      auto add = [&](const Node* x) {
        if (x) out.push_back(x);
      };
      add(n->ref);
      // Follows the fallback target alone. A loop that forms only through the dynamic scope is
      // ended by the depth limit in Evaluator::eval.
      add(n->dynamic_ref);
      for (const Node* x : n->all_of) add(x);
      for (const Node* x : n->any_of) add(x);
      for (const Node* x : n->one_of) add(x);
      add(n->not_);
      add(n->if_);
      add(n->then_);
      add(n->else_);
      for (const auto& [name, x] : n->dependent_schemas) add(x);
      return out;
    };
    for (const Node& start : impl_.nodes) {
      if (state[&start]) continue;
      // A depth-first walk with its own stack instead of recursion. Each entry holds a node and
      // the edges still to be followed; a node is marked 2 once its edges are used up, so it is
      // not walked again from another start.
      std::vector<std::pair<const Node*, std::vector<const Node*>>> path;
      path.emplace_back(&start, edges(&start));
      state[&start] = 1;
      while (!path.empty()) {
        auto& [node, next] = path.back();
        if (next.empty()) {
          state[node] = 2;
          path.pop_back();
          continue;
        }
        // Taken out before the emplace_back below, which may move the entries of path and leave
        // the bindings node and next dangling.
        const Node* x = next.back();
        next.pop_back();
        auto& st = state[x];
        // The node is still on the current path, so following the edge would come back to it with
        // the same value.
        if (st == 1) {
          SchemaInfo where{{}, nullptr, x->location, x->doc_uri, 0};
          return fail("schema_cycle",
                      fmt::format("{}: the schema refers back to itself without consuming any of "
                                  "the value",
                                  location_text(where)));
        }
        if (st == 0) {
          st = 1;
          path.emplace_back(x, edges(x));
        }
      }
    }
    return true;
  }

  JsonSchema::Impl& impl_;
  const SchemaRegistry* registry_;
  // Context of each scanned subschema, keyed by address. PendingRef and the scan hold pointers and
  // references to its values, so it must stay a container that does not move them.
  std::unordered_map<const JsonValue*, SchemaInfo> infos_;
  // Scanned subschemas in the order found; next_compile_ marks the first that compile_pending has
  // not yet taken.
  std::vector<const JsonValue*> scan_order_;
  std::size_t next_compile_ = 0;
  // Resources by absolute URI without fragment, including the URI under which a document was
  // loaded.
  std::unordered_map<std::string, const JsonValue*> ids_;
  std::unordered_map<std::string, const JsonValue*> anchors_;
  // Also serves as the record of which subschemas already have a node.
  std::unordered_map<const JsonValue*, Node*> compiled_;
  std::unordered_map<std::string, const EcmaRegex*> regex_cache_;
  std::vector<PendingRef> pending_refs_;
};

// ---------------------------------------------------------------------------------------------
// Validating

struct Annotations {
  // Records which items and properties of one array or object some schema has already dealt with,
  // so that the unevaluated keywords know what is left. prefix counts leading items, contained
  // lists indexes matched by contains, and the two flags mean that nothing remains. The property
  // names view keys of the value being checked.
  bool all_items = false;
  std::size_t prefix = 0;
  std::vector<std::size_t> contained;
  bool all_props = false;
  std::unordered_set<std::string_view> props;

  // Unites what two schemas covered of the same value. An index may then be listed twice in
  // contained, which does no harm, since the reader only marks positions.
  void merge(const Annotations& o) {
    all_items = all_items || o.all_items;
    prefix = std::max(prefix, o.prefix);
    contained.insert(contained.end(), o.contained.begin(), o.contained.end());
    all_props = all_props || o.all_props;
    props.insert(o.props.begin(), o.props.end());
  }
};

using Errors = std::vector<SchemaError>;

// One step in the value being checked: a member if name is set, otherwise an item index. It merely
// points at the key, so walking the value copies no strings; full path segments are made when an
// error is emitted.
struct Seg {
  const std::string* name;
  std::size_t index;
};

// Checks one value against the compiled graph. The dynamic scope, the path and the depth are state
// of a running evaluation, so validate and is_valid create a fresh object for each pass and the
// shared Impl is only read.
class Evaluator {
 public:
  explicit Evaluator(const JsonSchema::Impl& impl) : impl_(impl) {}

  // Tells whether v matches n. With errs null the answer comes at the first failure; with errs set
  // the checks go on and add their errors. ann, if given, receives the annotations of a successful
  // match and is left untouched by a failed one.
  bool eval(const Node* n, const JsonValue& v, Annotations* ann, Errors* errs) {
    if (n->is_bool) {
      if (!n->bool_value && errs)
        emit(errs, n, SchemaErrorKind::FalseSchema, {}, "no value is allowed here", v);
      return n->bool_value;
    }
    // Counts nested calls, whether they come from references or from the depth of the value, and
    // so bounds the recursion. Reaching the limit counts as a failure.
    if (depth_ >= impl_.options.max_depth) {
      if (errs)
        emit(errs, n, SchemaErrorKind::DepthLimit, "$ref",
             fmt::format("the schema nests deeper than {} levels here", impl_.options.max_depth), v);
      return false;
    }
    ++depth_;
    // The scope grows only on entering another resource, since repeated entries would not change
    // what dynamic_target finds.
    bool pushed = scope_.empty() || scope_.back() != n->resource;
    if (pushed) scope_.push_back(n->resource);
    // Annotations go to a local set first, so that those of a failing schema can be dropped.
    // Scalars need none. A node with unevaluated keywords gets a set even if the caller wants
    // nothing, and those checks rely on it being there.
    Annotations local;
    bool structured = v.is_object() || v.is_list();
    Annotations* a = structured && (ann || n->has_unevaluated) ? &local : nullptr;
    bool ok = run(n, v, a, errs);
    if (pushed) scope_.pop_back();
    --depth_;
    if (ok && ann && a) ann->merge(local);
    return ok;
  }

 private:
  // Appends one error with the current path and the node's own place in its document, not the
  // chain of references that led there. Callers that add names, nested errors or alternatives do
  // so through errs->back() right after this call.
  void emit(Errors* errs, const Node* n, SchemaErrorKind kind, std::string_view keyword, std::string message,
            const JsonValue& v) {
    SchemaError& e = errs->emplace_back();
    e.kind = kind;
    for (const Seg& s : path_)
      e.instance_path.push_back(s.name ? PathSegment::member(*s.name) : PathSegment::item(s.index));
    e.instance_location = json_pointer(e.instance_path);
    e.schema_path = n->location;
    // The depth error is about the schema as a whole, so its keyword is not made part of the path.
    if (!keyword.empty() && kind != SchemaErrorKind::DepthLimit)
      e.schema_path.push_back(PathSegment::member(keyword));
    e.schema_location = json_pointer(e.schema_path);
    if (n->doc_uri) e.schema_resource = *n->doc_uri;
    e.keyword = std::string(keyword);
    e.message = std::move(message);
    e.value = v;
    if (!keyword.empty() && n->json)
      if (const JsonValue* kv = n->json->find(keyword)) e.keyword_value = *kv;
  }

  // Keeps path_ balanced on the early returns as well.
  struct PathGuard {
    std::vector<Seg>& path;
    PathGuard(std::vector<Seg>& p, Seg s) : path(p) { path.push_back(s); }
    ~PathGuard() { path.pop_back(); }
  };

  // Applies the keywords of one node in a fixed order. Checks that can add annotations come first,
  // and the unevaluated ones come last because they read what the others left in a.
  bool run(const Node* n, const JsonValue& v, Annotations* a, Errors* errs) {
    bool ok = true;
    // Records a failed keyword; false means stop (a yes-or-no evaluation needs no more).
    auto failed = [&]() {
      ok = false;
      return errs != nullptr;
    };
// Wraps a check: on failure it notes the result and returns at once if no errors are wanted. The
// check must have emitted its own error by then. It expands to a bare if, so an else must not
// follow a use of it.
#define ZU_KEYWORD(check) \
  if (!(check) && !failed()) return false

    if (n->ref) ZU_KEYWORD(eval(n->ref, v, a, errs));
    if (n->dynamic_ref) ZU_KEYWORD(eval(dynamic_target(n), v, a, errs));

    if (n->types) ZU_KEYWORD(check_type(n, v, errs));
    if (n->enum_values) {
      bool found = false;
      // Comparison is by JSON value, so 1.0 matches an enum entry of 1.
      for (const auto& x : n->enum_values->as_list())
        if (json_schema_equal(x, v)) {
          found = true;
          break;
        }
      if (!found && errs)
        emit(errs, n, SchemaErrorKind::Enum, "enum",
             fmt::format("must be one of {}", literal_excerpt(canonical_json(*n->enum_values))), v);
      ZU_KEYWORD(found);
    }
    if (n->const_value) {
      bool same = json_schema_equal(*n->const_value, v);
      if (!same && errs)
        emit(errs, n, SchemaErrorKind::Const, "const",
             fmt::format("must be {}", literal_excerpt(canonical_json(*n->const_value))), v);
      ZU_KEYWORD(same);
    }
    if (v.is_number()) ZU_KEYWORD(check_number(n, v, errs));
    if (v.is_text()) ZU_KEYWORD(check_string(n, v, errs));
    if (v.is_list()) ZU_KEYWORD(check_array(n, v, a, errs));
    if (v.is_object()) ZU_KEYWORD(check_object(n, v, a, errs));

    for (const Node* x : n->all_of) ZU_KEYWORD(eval(x, v, a, errs));
    if (!n->any_of.empty()) ZU_KEYWORD(check_any_of(n, v, a, errs));
    if (!n->one_of.empty()) ZU_KEYWORD(check_one_of(n, v, a, errs));
    if (n->not_) {
      // Runs without errors or annotations: a failure inside is the wanted outcome, and a match
      // makes this node fail, so there is nothing to keep.
      bool matched = eval(n->not_, v, nullptr, nullptr);
      if (matched && errs)
        emit(errs, n, SchemaErrorKind::Not, "not", "must not match the schema under not", v);
      ZU_KEYWORD(!matched);
    }
    if (n->if_) {
      // A failing condition is no error, hence the null. Its annotations are kept when it holds,
      // as eval merges them on success alone.
      bool cond = eval(n->if_, v, a, nullptr);
      if (cond && n->then_) ZU_KEYWORD(eval(n->then_, v, a, errs));
      if (!cond && n->else_) ZU_KEYWORD(eval(n->else_, v, a, errs));
    }
    if (v.is_object())
      for (const auto& [name, x] : n->dependent_schemas)
        if (v.find(*name)) ZU_KEYWORD(eval(x, v, a, errs));

    if (v.is_list() && n->unevaluated_items) ZU_KEYWORD(check_unevaluated_items(n, v, a, errs));
    if (v.is_object() && n->unevaluated_properties) ZU_KEYWORD(check_unevaluated_properties(n, v, a, errs));
#undef ZU_KEYWORD
    return ok;
  }

  // Picks the target of $dynamicRef at run time. The scope is searched from the outermost resource
  // inward and the first one that declares the anchor wins, which lets an outer schema replace a
  // part of the one it extends. If no resource in scope has it, the target found at compile time
  // is used.
  const Node* dynamic_target(const Node* n) {
    if (n->dynamic_anchor.empty()) return n->dynamic_ref;
    for (const Resource* r : scope_) {
      auto it = r->dynamic_anchors.find(n->dynamic_anchor);
      if (it != r->dynamic_anchors.end()) return it->second;
    }
    return n->dynamic_ref;
  }

  bool check_type(const Node* n, const JsonValue& v, Errors* errs) {
    std::uint8_t t = n->types;
    bool ok = false;
    switch (v.kind()) {
      case JsonKind::Null: ok = t & kNull; break;
      case JsonKind::Bool: ok = t & kBoolean; break;
      // number accepts any number, integer those without a fraction, so 2.0 passes for integer and
      // 2.5 does not.
      case JsonKind::Number: ok = (t & kNumber) || ((t & kInteger) && is_integral(v)); break;
      case JsonKind::Text: ok = t & kString; break;
      case JsonKind::List: ok = t & kArray; break;
      case JsonKind::Object: ok = t & kObject; break;
    }
    if (!ok && errs) {
      std::string names;
      // Read from the source again to keep the order in which the schema lists the names, as in
      // "expected string or null, found integer". A node with type bits has this keyword, so the
      // lookup finds it.
      const JsonValue& tv = *n->json->find("type");
      auto add = [&](const JsonValue& x) {
        if (!names.empty()) names += " or ";
        names += x.as_text();
      };
      if (tv.is_list())
        for (const auto& x : tv.as_list()) add(x);
      else
        add(tv);
      emit(errs, n, SchemaErrorKind::Type, "type",
           fmt::format("expected {}, found {}", names, type_name_of(v)), v);
    }
    return ok;
  }

  bool check_number(const Node* n, const JsonValue& v, Errors* errs) {
    bool ok = true;
    // Returns true to go on and false to stop. pass is computed before the call, so each caller
    // tests its limit for null before comparing.
    auto limit = [&](const JsonValue* lim, bool pass, SchemaErrorKind kind, std::string_view keyword,
                     std::string_view words) {
      if (!lim || pass) return true;
      ok = false;
      if (errs) emit(errs, n, kind, keyword, fmt::format("must be {} {}", words, number_text(*lim)), v);
      return errs != nullptr;
    };
    if (!limit(n->minimum, !n->minimum || compare_numbers(v, *n->minimum) >= 0, SchemaErrorKind::Minimum,
               "minimum", "at least"))
      return false;
    if (!limit(n->maximum, !n->maximum || compare_numbers(v, *n->maximum) <= 0, SchemaErrorKind::Maximum,
               "maximum", "at most"))
      return false;
    if (!limit(n->exclusive_minimum, !n->exclusive_minimum || compare_numbers(v, *n->exclusive_minimum) > 0,
               SchemaErrorKind::ExclusiveMinimum, "exclusiveMinimum", "greater than"))
      return false;
    if (!limit(n->exclusive_maximum, !n->exclusive_maximum || compare_numbers(v, *n->exclusive_maximum) < 0,
               SchemaErrorKind::ExclusiveMaximum, "exclusiveMaximum", "less than"))
      return false;
    if (!limit(n->multiple_of, !n->multiple_of || is_multiple_of(v, *n->multiple_of),
               SchemaErrorKind::MultipleOf, "multipleOf", "a multiple of"))
      return false;
    return ok;
  }

  bool check_string(const Node* n, const JsonValue& v, Errors* errs) {
    const std::string& s = v.as_text();
    bool ok = true;
    // The result says whether to go on, not whether the check passed; ok carries that.
    auto fail = [&](SchemaErrorKind kind, std::string_view keyword, std::string message) {
      ok = false;
      if (errs) emit(errs, n, kind, keyword, std::move(message), v);
      return errs != nullptr;
    };
    if (n->min_length || n->max_length) {
      std::size_t len = code_points(s);
      if (n->min_length && len < *n->min_length &&
          !fail(SchemaErrorKind::MinLength, "minLength",
                fmt::format("must be at least {} long", plural(*n->min_length, "character", "characters"))))
        return false;
      if (n->max_length && len > *n->max_length &&
          !fail(SchemaErrorKind::MaxLength, "maxLength",
                fmt::format("must be at most {} long", plural(*n->max_length, "character", "characters"))))
        return false;
    }
    if (n->pattern) {
      switch (n->pattern->search(s)) {
        case RegexOutcome::Match: break;
        case RegexOutcome::NoMatch:
          if (!fail(SchemaErrorKind::Pattern, "pattern",
                    fmt::format("does not match the pattern {}", quoted(n->pattern->source()))))
            return false;
          break;
        // A search that was cut short has no answer, so the value is refused, but under a kind of
        // its own so that it can be told from a mismatch.
        case RegexOutcome::Limit:
          if (!fail(SchemaErrorKind::PatternLimit, "pattern",
                    fmt::format("the pattern {} could not run to its end", quoted(n->pattern->source()))))
            return false;
          break;
      }
    }
    if (n->format_assert && !check_format(*n->format, s) &&
        !fail(SchemaErrorKind::Format, "format", fmt::format("is not a valid {}", *n->format)))
      return false;
    // The steps build on each other: decode, parse, then check the parsed value. A failure in one
    // of the first two ends the function, because the next has nothing to work on. Encodings other
    // than base64 and media types other than application/json are not checked.
    if (n->content_assert && (n->content_encoding || n->content_media_type)) {
      std::string decoded;
      std::string_view content = s;
      if (n->content_encoding && *n->content_encoding == "base64") {
        if (!decode_base64(s, decoded))
          return fail(SchemaErrorKind::ContentEncoding, "contentEncoding", "is not valid base64") && ok;
        // Views the buffer declared above, which lives until the end of this block.
        content = decoded;
      }
      if (n->content_media_type && *n->content_media_type == "application/json") {
        auto parsed = parse_json(content);
        if (!parsed)
          return fail(SchemaErrorKind::ContentMediaType, "contentMediaType", "does not hold valid JSON") &&
                 ok;
        if (n->content_schema) {
          Errors nested;
          std::vector<Seg> saved;
          // The decoded content is a document of its own, so its errors get paths from its own
          // root. The path is put back before emit, which needs the place of the outer string.
          saved.swap(path_);
          bool good = eval(n->content_schema, *parsed, nullptr, errs ? &nested : nullptr);
          saved.swap(path_);
          if (!good) {
            ok = false;
            if (errs) {
              emit(errs, n, SchemaErrorKind::ContentSchema, "contentSchema",
                   "holds content that does not match the content schema", v);
              errs->back().nested = std::move(nested);
            }
          }
        }
      }
    }
    return ok;
  }

  bool check_array(const Node* n, const JsonValue& v, Annotations* a, Errors* errs) {
    const JsonList& list = v.as_list();
    bool ok = true;
    auto fail = [&](SchemaErrorKind kind, std::string_view keyword, std::string message) {
      ok = false;
      if (errs) emit(errs, n, kind, keyword, std::move(message), v);
      return errs != nullptr;
    };
    if (n->min_items && list.size() < *n->min_items &&
        !fail(SchemaErrorKind::MinItems, "minItems",
              fmt::format("must have at least {}", plural(*n->min_items, "item", "items"))))
      return false;
    if (n->max_items && list.size() > *n->max_items &&
        !fail(SchemaErrorKind::MaxItems, "maxItems",
              fmt::format("must have at most {}", plural(*n->max_items, "item", "items"))))
      return false;
    if (n->unique_items) {
      if (auto dup = find_duplicate(list);
          dup && !fail(SchemaErrorKind::UniqueItems, "uniqueItems",
                       fmt::format("items {} and {} are equal", dup->first, dup->second)))
        return false;
    }
    std::size_t prefix = std::min(n->prefix_items.size(), list.size());
    for (std::size_t i = 0; i < prefix; ++i) {
      PathGuard g(path_, {nullptr, i});
      // The comma expression sets ok to false and then yields errs, so the function returns early
      // only when no errors are collected. The same form is used in the checks below.
      if (!eval(n->prefix_items[i], list[i], nullptr, errs) && !(ok = false, errs)) return false;
    }
    // Set even if an item failed; eval drops the annotations of a node that does not match.
    if (a) a->prefix = std::max(a->prefix, prefix);
    if (n->items) {
      // items covers what comes after the prefixItems of the schema, not after the shorter of the
      // two lengths.
      std::size_t start = n->prefix_items.size();
      // items set to false gives one error for the whole array instead of one for each surplus
      // item.
      if (n->items->is_bool && !n->items->bool_value) {
        if (list.size() > start && !fail(SchemaErrorKind::Items, "items",
                                         fmt::format("must have at most {}", plural(start, "item", "items"))))
          return false;
      } else {
        for (std::size_t i = start; i < list.size(); ++i) {
          PathGuard g(path_, {nullptr, i});
          if (!eval(n->items, list[i], nullptr, errs) && !(ok = false, errs)) return false;
        }
      }
      if (a) a->all_items = true;
    }
    if (n->contains) {
      // Each item is tried without collecting errors, since a mismatch is normal here. The loop
      // does not stop at the first match, because the count and the indexes are needed below.
      std::uint64_t matches = 0;
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (eval(n->contains, list[i], nullptr, nullptr)) {
          ++matches;
          if (a) a->contained.push_back(i);
        }
      }
      // Without minContains one match is needed. With minContains at 0 an array with no match
      // passes.
      std::uint64_t least = n->min_contains.value_or(1);
      if (matches < least) {
        bool plain = !n->min_contains;
        if (!fail(plain ? SchemaErrorKind::Contains : SchemaErrorKind::MinContains,
                  plain ? "contains" : "minContains",
                  plain ? std::string("must contain an item that matches the contains schema")
                        : fmt::format("must contain at least {} that match the contains schema",
                                      plural(least, "item", "items"))))
          return false;
      }
      if (n->max_contains && matches > *n->max_contains &&
          !fail(SchemaErrorKind::MaxContains, "maxContains",
                fmt::format("must contain at most {} that match the contains schema",
                            plural(*n->max_contains, "item", "items"))))
        return false;
    }
    return ok;
  }

  // Finds two equal items and returns their indexes, the lower one first. Up to 16 items are
  // compared pair by pair, at most 120 comparisons; longer lists are grouped by hash so that the
  // work does not grow with the square of the length.
  static std::optional<std::pair<std::size_t, std::size_t>> find_duplicate(const JsonList& list) {
    if (list.size() <= 16) {
      for (std::size_t i = 0; i < list.size(); ++i)
        for (std::size_t j = i + 1; j < list.size(); ++j)
          if (json_schema_equal(list[i], list[j])) return std::pair{i, j};
      return std::nullopt;
    }
    std::unordered_multimap<std::size_t, std::size_t> seen;
    std::optional<std::pair<std::size_t, std::size_t>> best;
    for (std::size_t j = 0; j < list.size(); ++j) {
      std::size_t h = json_hash(list[j]);
      auto [b, e] = seen.equal_range(h);
      // An equal hash is only a hint, so the values are compared before they are reported.
      for (auto it = b; it != e; ++it)
        if (json_schema_equal(list[it->second], list[j]) && (!best || it->second < best->first))
          best = {it->second, j};
      if (best) return best;
      seen.emplace(h, j);
    }
    return std::nullopt;
  }

  bool check_object(const Node* n, const JsonValue& v, Annotations* a, Errors* errs) {
    const JsonObject& obj = v.as_object();
    bool ok = true;
    auto fail = [&](SchemaErrorKind kind, std::string_view keyword, std::string message) {
      ok = false;
      if (errs) emit(errs, n, kind, keyword, std::move(message), v);
      return errs != nullptr;
    };
    if (n->min_properties && obj.size() < *n->min_properties &&
        !fail(SchemaErrorKind::MinProperties, "minProperties",
              fmt::format("must have at least {}", plural(*n->min_properties, "property", "properties"))))
      return false;
    if (n->max_properties && obj.size() > *n->max_properties &&
        !fail(SchemaErrorKind::MaxProperties, "maxProperties",
              fmt::format("must have at most {}", plural(*n->max_properties, "property", "properties"))))
      return false;
    for (const std::string* name : n->required) {
      if (obj.find(*name) != obj.end()) continue;
      if (!fail(SchemaErrorKind::Required, "required",
                fmt::format("the property {} is missing", quoted(*name))))
        return false;
      // Reached only if fail returned true, which means that errs is set and its last entry is the
      // one just added.
      errs->back().names.push_back(*name);
    }
    for (const auto& [name, needed] : n->dependent_required) {
      // The rule applies only when the property that triggers it is present.
      if (obj.find(*name) == obj.end()) continue;
      for (const std::string* other : needed) {
        if (obj.find(*other) != obj.end()) continue;
        if (!fail(SchemaErrorKind::DependentRequired, "dependentRequired",
                  fmt::format("the property {} needs the property {}", quoted(*name), quoted(*other))))
          return false;
        errs->back().names.push_back(*other);
      }
    }
    // Skips the walk over the members if no keyword here looks at them.
    bool applies = !n->properties.empty() || !n->pattern_properties.empty() || n->additional_properties;
    if (applies) {
      std::vector<std::string> extra;
      // Names refused by additionalProperties: false are gathered into a single error after the
      // loop.
      bool forbid_extra = n->additional_properties && n->additional_properties->is_bool &&
                          !n->additional_properties->bool_value;
      for (const auto& [key, value] : obj) {
        bool matched = false;
        PathGuard g(path_, {&key, 0});
        if (auto it = n->properties.find(key); it != n->properties.end()) {
          matched = true;
          if (!eval(it->second, value, nullptr, errs) && !(ok = false, errs)) return false;
        }
        // Patterns are tried even if the name was found in properties: both keywords apply to it,
        // and each matching pattern adds its own check. additionalProperties is left for names
        // that neither one matched.
        for (const auto& [re, x] : n->pattern_properties) {
          RegexOutcome r = re->search(key);
          if (r == RegexOutcome::Limit) {
            ok = false;
            if (!errs) return false;
            // The error concerns the object, not the member, so the key is taken off the path for
            // a moment. It must be put back, because the guard pops one entry when it goes out of
            // scope.
            path_.pop_back();
            emit(errs, n, SchemaErrorKind::PatternLimit, "patternProperties",
                 fmt::format("the pattern {} could not run to its end on the property {}",
                             quoted(re->source()), quoted(key)),
                 v);
            path_.push_back({&key, 0});
            continue;
          }
          if (r == RegexOutcome::NoMatch) continue;
          matched = true;
          if (!eval(x, value, nullptr, errs) && !(ok = false, errs)) return false;
        }
        if (matched || !n->additional_properties) {
          // Names are recorded one by one here; a schema under additionalProperties covers the
          // rest and sets all_props after the loop.
          if (matched && a) a->props.insert(key);
          continue;
        }
        if (forbid_extra) {
          ok = false;
          if (!errs) return false;
          extra.push_back(key);
        } else if (!eval(n->additional_properties, value, nullptr, errs) && !(ok = false, errs)) {
          return false;
        }
      }
      if (n->additional_properties && a) a->all_props = true;
      // Names are gathered only when errors are wanted, so errs is set here.
      if (!extra.empty()) {
        emit(errs, n, SchemaErrorKind::AdditionalProperties, "additionalProperties",
             fmt::format("{} {} not allowed", extra.size() == 1 ? "the property" : "the properties",
                         names_text(extra) + (extra.size() == 1 ? " is" : " are")),
             v);
        errs->back().names = std::move(extra);
      }
    }
    if (n->property_names) {
      for (const auto& [key, value] : obj) {
        // The name is checked as a JSON string of its own, with an empty path, since it has no
        // location inside the value. The message quotes the first nested error; the full list goes
        // into nested.
        JsonValue name(key);
        Errors nested;
        std::vector<Seg> saved;
        saved.swap(path_);
        bool good = eval(n->property_names, name, nullptr, errs ? &nested : nullptr);
        saved.swap(path_);
        if (good) continue;
        ok = false;
        if (!errs) return false;
        std::string why = nested.empty() ? std::string() : ": " + nested.front().message;
        emit(errs, n, SchemaErrorKind::PropertyNames, "propertyNames",
             fmt::format("the property name {} is not allowed{}", quoted(key), why), v);
        errs->back().names.push_back(key);
        errs->back().nested = std::move(nested);
      }
    }
    return ok;
  }

  // Tries the alternatives without errors first, and runs them again to gather errors only if none
  // matched. That keeps the common case cheap.
  bool check_any_of(const Node* n, const JsonValue& v, Annotations* a, Errors* errs) {
    bool any = false;
    for (const Node* x : n->any_of) {
      if (eval(x, v, a, nullptr)) {
        any = true;
        // When annotations are collected, the remaining alternatives must run too, because each
        // one that matches may cover further properties or items.
        if (!a) break;
      }
    }
    if (any) return true;
    if (errs) {
      std::vector<Errors> alternatives;
      for (const Node* x : n->any_of) eval(x, v, nullptr, &alternatives.emplace_back());
      emit(errs, n, SchemaErrorKind::AnyOf, "anyOf", "matches none of the alternatives under anyOf", v);
      errs->back().alternatives = std::move(alternatives);
    }
    return false;
  }

  bool check_one_of(const Node* n, const JsonValue& v, Annotations* a, Errors* errs) {
    std::vector<std::size_t> matched;
    // Holds the annotations of the first match apart, because they count only if no second
    // alternative matches.
    Annotations first;
    for (std::size_t i = 0; i < n->one_of.size(); ++i) {
      Annotations tmp;
      if (eval(n->one_of[i], v, a ? &tmp : nullptr, nullptr)) {
        matched.push_back(i);
        if (matched.size() == 1) first = std::move(tmp);
        // Two matches settle the answer; the loop goes on only to list them in the error.
        if (matched.size() > 1 && !errs) return false;
      }
    }
    if (matched.size() == 1) {
      if (a) a->merge(first);
      return true;
    }
    if (!errs) return false;
    if (matched.empty()) {
      // One list of errors per alternative, in schema order, so that position i belongs to
      // alternative i.
      std::vector<Errors> alternatives;
      for (const Node* x : n->one_of) eval(x, v, nullptr, &alternatives.emplace_back());
      emit(errs, n, SchemaErrorKind::OneOfNone, "oneOf", "matches none of the alternatives under oneOf", v);
      errs->back().alternatives = std::move(alternatives);
    } else {
      std::string which;
      for (std::size_t i : matched) which += (which.empty() ? "" : ", ") + std::to_string(i);
      emit(errs, n, SchemaErrorKind::OneOfMany, "oneOf",
           fmt::format("matches more than one alternative under oneOf ({})", which), v);
      errs->back().matched = std::move(matched);
    }
    return false;
  }

  bool check_unevaluated_items(const Node* n, const JsonValue& v, Annotations* a, Errors* errs) {
    const JsonList& list = v.as_list();
    // a is this node's own set and is not null, since eval creates one for arrays when
    // has_unevaluated is set. It holds what this schema and its in-place subschemas covered.
    if (a->all_items) return true;
    std::vector<bool> seen(list.size(), false);
    for (std::size_t i : a->contained)
      if (i < seen.size()) seen[i] = true;
    bool ok = true;
    std::size_t refused = 0;
    bool forbid = n->unevaluated_items->is_bool && !n->unevaluated_items->bool_value;
    // Starts behind the leading items and skips those that contains matched. With four items, a
    // prefix of 1 and a match at index 2, items 1 and 3 are checked.
    for (std::size_t i = a->prefix; i < list.size(); ++i) {
      if (seen[i]) continue;
      if (forbid) {
        ok = false;
        if (!errs) return false;
        ++refused;
        continue;
      }
      PathGuard g(path_, {nullptr, i});
      if (!eval(n->unevaluated_items, list[i], nullptr, errs) && !(ok = false, errs)) return false;
    }
    if (refused)
      emit(errs, n, SchemaErrorKind::UnevaluatedItems, "unevaluatedItems",
           fmt::format("has {} that no schema allows", plural(refused, "item", "items")), v);
    // The items are now covered, so an unevaluatedItems in an enclosing schema finds none left
    // over.
    a->all_items = true;
    return ok;
  }

  // The counterpart for objects, with the same need for a: a member is left over if no keyword of
  // this schema or of its in-place subschemas recorded its name.
  bool check_unevaluated_properties(const Node* n, const JsonValue& v, Annotations* a, Errors* errs) {
    if (a->all_props) return true;
    bool ok = true;
    std::vector<std::string> extra;
    bool forbid = n->unevaluated_properties->is_bool && !n->unevaluated_properties->bool_value;
    for (const auto& [key, value] : v.as_object()) {
      if (a->props.contains(key)) continue;
      if (forbid) {
        ok = false;
        if (!errs) return false;
        extra.push_back(key);
        continue;
      }
      PathGuard g(path_, {&key, 0});
      if (!eval(n->unevaluated_properties, value, nullptr, errs) && !(ok = false, errs)) return false;
    }
    if (!extra.empty()) {
      emit(errs, n, SchemaErrorKind::UnevaluatedProperties, "unevaluatedProperties",
           fmt::format("{} {} not allowed", extra.size() == 1 ? "the property" : "the properties",
                       names_text(extra) + (extra.size() == 1 ? " is" : " are")),
           v);
      errs->back().names = std::move(extra);
    }
    a->all_props = true;
    return ok;
  }

  const JsonSchema::Impl& impl_;
  // Resources entered so far, outermost first.
  std::vector<const Resource*> scope_;
  // Place in the value being checked, kept in step by PathGuard and swapped out for content and
  // property names.
  std::vector<Seg> path_;
  std::uint32_t depth_ = 0;
};

}  // namespace

// Equality as JSON Schema defines it: numbers by value, so 1 equals 1.0; arrays in order; objects
// whatever the order of their members.
bool json_schema_equal(const JsonValue& a, const JsonValue& b) {
  if (a.is_number() && b.is_number()) return compare_numbers(a, b) == 0;
  if (a.kind() != b.kind()) return false;
  if (a.is_list()) {
    const auto &x = a.as_list(), &y = b.as_list();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i)
      if (!json_schema_equal(x[i], y[i])) return false;
    return true;
  }
  if (a.is_object()) {
    const auto &x = a.as_object(), &y = b.as_object();
    // With equal sizes it is enough to look up each member of x in y; no extra member can hide in
    // y.
    if (x.size() != y.size()) return false;
    for (const auto& [k, v] : x) {
      auto it = y.find(k);
      if (it == y.end() || !json_schema_equal(v, it->second)) return false;
    }
    return true;
  }
  return a == b;
}

std::expected<JsonSchema, JsonError> JsonSchema::compile(const JsonValue& schema,
                                                         const SchemaOptions& options,
                                                         const SchemaRegistry* registry) {
  auto impl = std::make_shared<Impl>();
  impl->options = options;
  // The nodes point into this object, not into the caller's schema, which may go away after the
  // call.
  auto doc = std::make_shared<const JsonValue>(schema);
  Compiler c(*impl, registry);
  std::string base;
  // The document's own $id, if it has one, becomes the name under which it is loaded. An $id of
  // the wrong type is left for the scan to report.
  if (const JsonValue* id = schema.find("$id"); id && id->is_text())
    base = uri::resolve("", uri::split_fragment(id->as_text()).first);
  // Both steps set c.error before returning false, so it can be read here.
  if (!c.load_document(doc, base) || !c.compile_pending()) return std::unexpected(*c.error);
  // The compiler and its maps end with this function; the nodes point only into Impl, so nothing
  // they need is lost.
  impl->root = c.node_of(doc.get());
  JsonSchema s;
  s.impl_ = std::move(impl);
  return s;
}

std::vector<SchemaError> JsonSchema::validate(const JsonValue& value) const {
  {
    // Most of the work for collecting errors is saved for valid values: the first pass answers yes
    // or no, and only a failure leads to a second, full pass with a new evaluator.
    Evaluator quick(*impl_);
    if (quick.eval(impl_->root, value, nullptr, nullptr)) return {};
  }
  Errors errs;
  Evaluator full(*impl_);
  full.eval(impl_->root, value, nullptr, &errs);
  return errs;
}

bool JsonSchema::is_valid(const JsonValue& value) const {
  Evaluator quick(*impl_);
  return quick.eval(impl_->root, value, nullptr, nullptr);
}

// ---------------------------------------------------------------------------------------------

void append_pointer_segment(std::string& out, std::string_view segment) {
  out.push_back('/');
  // Works character by character, so the ~ of an escape just written is not escaped again: a/b~c
  // becomes /a~1b~0c.
  for (char c : segment) {
    if (c == '~')
      out += "~0";
    else if (c == '/')
      out += "~1";
    else
      out.push_back(c);
  }
}

// Orders paths segment by segment. Indexes compare as numbers, so item 2 comes before item 10; an
// index comes before a name; and a path comes before the longer ones that begin with it.
bool json_path_less(const JsonPath& a, const JsonPath& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const PathSegment& x = a[i];
    const PathSegment& y = b[i];
    if (x.is_index != y.is_index) return x.is_index;
    if (x.is_index) {
      if (x.index != y.index) return x.index < y.index;
    } else if (x.name != y.name) {
      return x.name < y.name;
    }
  }
  return a.size() < b.size();
}

// The empty path gives the empty string, which in JSON Pointer means the whole document.
std::string json_pointer(const JsonPath& path) {
  std::string out;
  for (const auto& s : path) {
    if (s.is_index)
      out.append("/").append(std::to_string(s.index));
    else
      append_pointer_segment(out, s.name);
  }
  return out;
}

std::string_view schema_error_kind_name(SchemaErrorKind kind) {
  // There is no default branch, so compilers that check switches over enums can point out a kind
  // that was added without a name here.
  switch (kind) {
    case SchemaErrorKind::FalseSchema: return "false_schema";
    case SchemaErrorKind::Type: return "type";
    case SchemaErrorKind::Const: return "const";
    case SchemaErrorKind::Enum: return "enum";
    case SchemaErrorKind::MultipleOf: return "multiple_of";
    case SchemaErrorKind::Maximum: return "maximum";
    case SchemaErrorKind::ExclusiveMaximum: return "exclusive_maximum";
    case SchemaErrorKind::Minimum: return "minimum";
    case SchemaErrorKind::ExclusiveMinimum: return "exclusive_minimum";
    case SchemaErrorKind::MaxLength: return "max_length";
    case SchemaErrorKind::MinLength: return "min_length";
    case SchemaErrorKind::Pattern: return "pattern";
    case SchemaErrorKind::PatternLimit: return "pattern_limit";
    case SchemaErrorKind::Format: return "format";
    case SchemaErrorKind::ContentEncoding: return "content_encoding";
    case SchemaErrorKind::ContentMediaType: return "content_media_type";
    case SchemaErrorKind::ContentSchema: return "content_schema";
    case SchemaErrorKind::Items: return "items";
    case SchemaErrorKind::MaxItems: return "max_items";
    case SchemaErrorKind::MinItems: return "min_items";
    case SchemaErrorKind::UniqueItems: return "unique_items";
    case SchemaErrorKind::Contains: return "contains";
    case SchemaErrorKind::MinContains: return "min_contains";
    case SchemaErrorKind::MaxContains: return "max_contains";
    case SchemaErrorKind::MaxProperties: return "max_properties";
    case SchemaErrorKind::MinProperties: return "min_properties";
    case SchemaErrorKind::Required: return "required";
    case SchemaErrorKind::DependentRequired: return "dependent_required";
    case SchemaErrorKind::AdditionalProperties: return "additional_properties";
    case SchemaErrorKind::UnevaluatedProperties: return "unevaluated_properties";
    case SchemaErrorKind::UnevaluatedItems: return "unevaluated_items";
    case SchemaErrorKind::PropertyNames: return "property_names";
    case SchemaErrorKind::AnyOf: return "any_of";
    case SchemaErrorKind::OneOfNone: return "one_of_none";
    case SchemaErrorKind::OneOfMany: return "one_of_many";
    case SchemaErrorKind::Not: return "not";
    case SchemaErrorKind::DepthLimit: return "depth_limit";
  }
  return "unknown";
}

}  // namespace zu::core
