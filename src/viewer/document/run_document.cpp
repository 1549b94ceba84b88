/*
 * Turns a run document into JSON in two ways: the serialize functions build a JsonValue tree, and
 * the write functions append the same members as compact text straight to a caller's string. Both
 * follow one member order and one rule for missing data, so a member added, moved or made optional
 * on one side has to change on the other too. Missing data takes two forms: some absent optionals
 * are written as null, others leave the member out. The text side runs on ObjectWriter, whose
 * nested writers share one string and so must finish innermost first.
 */
#include "viewer/document/run_document.hpp"

#include <cmath>

namespace zu::viewer {

namespace {

using core::JsonList;
using core::JsonObject;
using core::JsonValue;

// Keeps the member, with null for an absent text; members that are to vanish instead are guarded
// by an `if` at the call.
JsonValue text_or_null(const std::optional<std::string>& text) { return text ? JsonValue(*text) : JsonValue(); }
JsonValue u64_or_null(const std::optional<std::uint64_t>& n) { return n ? JsonValue(*n) : JsonValue(); }
JsonValue texts(const std::vector<std::string>& items) {
  JsonList out;
  out.reserve(items.size());
  for (const auto& item : items) out.emplace_back(item);
  return out;
}
// JSON has no form for NaN or infinity, so such an amount becomes null just as an absent one does.
// An amount of 0 is present and finite, so the first test does not take it for missing.
JsonValue money(const std::optional<double>& usd) {
  if (!usd || !std::isfinite(*usd)) return JsonValue();
  auto number = core::number_from_f64(*usd);
  return number ? std::move(*number) : JsonValue();
}

// Writes members in order as compact text, one at a time, so nothing is copied into a second tree.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  // Closes the object when the writer leaves its scope, so the text is whole only after that; a
  // writer given no key leaves `{}`.
  ~ObjectWriter() { out_.push_back('}'); }
  // Returns the string right after the colon: the caller must append exactly one value before
  // asking for the next key. With keys `id` and `path` the output grows by `"id":`, the value,
  // then `,"path":`.
  std::string& key(std::string_view name) {
    if (!first_) out_.push_back(',');
    first_ = false;
    core::write_canonical_string(out_, name);
    out_.push_back(':');
    return out_;
  }
  // key(name) is evaluated as an argument, before write_compact runs, so the key always stands
  // ahead of its value.
  void value(std::string_view name, const JsonValue& v) { core::write_compact(key(name), v); }
  void text(std::string_view name, std::string_view t) { core::write_canonical_string(key(name), t); }
  void boolean(std::string_view name, bool b) { key(name).append(b ? "true" : "false"); }
  // Takes the object itself, since value() would first need a JsonValue built from it.
  void object(std::string_view name, const JsonObject& o) {
    std::string& out = key(name);
    out.push_back('{');
    bool first = true;
    for (const auto& [k, v] : o) {
      if (!first) out.push_back(',');
      first = false;
      core::write_canonical_string(out, k);
      out.push_back(':');
      core::write_compact(out, v);
    }
    out.push_back('}');
  }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace

// `uses`, `cache`, `error` and `duration_ms` are always present, null when not set; members behind
// an `if` exist only when filled. write_view_node has to match this member for member.
JsonValue serialize_view_node(const ViewNode& n) {
  JsonObject o;
  o.emplace("id", n.id);
  o.emplace("path", n.path);
  if (n.step) o.emplace("step", *n.step);
  if (n.take) {
    JsonList take;
    for (std::uint64_t t : *n.take) take.emplace_back(t);
    o.emplace("take", std::move(take));
  }
  // Tests whether the optional is filled, not what it holds: a key of JSON null is written as
  // null, and only an absent key drops the member.
  if (n.key) o.emplace("key", *n.key);
  o.emplace("title", n.title);
  o.emplace("uses", text_or_null(n.uses));
  o.emplace("state", n.state);
  o.emplace("reads", texts(n.reads));
  if (n.ports) o.emplace("ports", *n.ports);
  if (n.bindings) o.emplace("bindings", *n.bindings);
  if (n.interface_bindings) o.emplace("interface_bindings", *n.interface_bindings);
  if (n.needs) o.emplace("needs", texts(*n.needs));
  if (n.judges) o.emplace("judges", *n.judges);
  o.emplace("with", n.with);
  o.emplace("outputs", n.outputs);
  o.emplace("cache", text_or_null(n.cache));
  o.emplace("error", text_or_null(n.error));
  o.emplace("duration_ms", u64_or_null(n.duration_ms));
  if (n.started_at) o.emplace("started_at", *n.started_at);
  if (n.waiting_for) o.emplace("waiting_for", *n.waiting_for);
  if (n.waiting_since) o.emplace("waiting_since", *n.waiting_since);
  if (n.waited_ms) o.emplace("waited_ms", *n.waited_ms);
  o.emplace("interrupted", n.interrupted);
  return o;
}

namespace {
JsonValue serialize_view_artifact(const ViewArtifact& a) {
  JsonObject o;
  o.emplace("digest", a.digest);
  o.emplace("kind", a.kind);
  o.emplace("name", a.name);
  o.emplace("size", a.size);
  o.emplace("available", a.available);
  o.emplace("url", text_or_null(a.url));
  return o;
}
}  // namespace

// `nodes`, `artifacts` and `warnings` are always present, as empty arrays when there is nothing to
// list, while `elapsed_ms`, `recorded_at`, `scopes` and `pending` are left out when absent.
JsonValue serialize_run_document(const RunDocument& d) {
  JsonObject o;
  o.emplace("kind", kViewerRunKind);
  o.emplace("workflow", d.workflow);
  o.emplace("run_name", d.run_name);
  o.emplace("state", d.state);
  o.emplace("stand_in", d.stand_in);
  o.emplace("charged_usd", money(d.charged_usd));
  if (d.elapsed_ms) o.emplace("elapsed_ms", *d.elapsed_ms);
  if (d.recorded_at) o.emplace("recorded_at", *d.recorded_at);
  o.emplace("estimate", d.estimate);
  o.emplace("inputs", d.inputs);
  o.emplace("outputs", d.outputs);
  JsonList nodes;
  nodes.reserve(d.nodes.size());
  for (const auto& n : d.nodes) nodes.push_back(serialize_view_node(n));
  o.emplace("nodes", std::move(nodes));
  if (d.scopes) o.emplace("scopes", *d.scopes);
  if (d.pending) o.emplace("pending", *d.pending);
  JsonList artifacts;
  artifacts.reserve(d.artifacts.size());
  for (const auto& a : d.artifacts) artifacts.push_back(serialize_view_artifact(a));
  o.emplace("artifacts", std::move(artifacts));
  o.emplace("warnings", texts(d.warnings));
  return o;
}

namespace {

// The comma goes before each item but the first, so no items give `[]` and two give `["a","b"]`.
void write_texts(std::string& out, const std::vector<std::string>& items) {
  out.push_back('[');
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    core::write_canonical_string(out, items[i]);
  }
  out.push_back(']');
}

void write_optional_text(std::string& out, const std::optional<std::string>& t) {
  if (t) core::write_canonical_string(out, *t);
  else out.append("null");
}

void write_optional_u64(std::string& out, const std::optional<std::uint64_t>& n) {
  if (n) out.append(std::to_string(*n));
  else out.append("null");
}


// The same forms as compact text appended to `out`.
void write_view_node(std::string& out, const ViewNode& n) {
  // The writer closes the object on return, so the caller can go on at once with a comma or a
  // bracket.
  ObjectWriter w(out);
  w.text("id", n.id);
  w.text("path", n.path);
  if (n.step) w.text("step", *n.step);
  // An empty list is still a list and gives `[]`; only an absent one drops the member.
  if (n.take) {
    std::string& o = w.key("take");
    o.push_back('[');
    for (std::size_t i = 0; i < n.take->size(); ++i) {
      if (i) o.push_back(',');
      o.append(std::to_string((*n.take)[i]));
    }
    o.push_back(']');
  }
  if (n.key) w.value("key", *n.key);
  w.text("title", n.title);
  write_optional_text(w.key("uses"), n.uses);
  w.text("state", n.state);
  write_texts(w.key("reads"), n.reads);
  if (n.ports) w.value("ports", *n.ports);
  if (n.bindings) w.value("bindings", *n.bindings);
  if (n.interface_bindings) w.value("interface_bindings", *n.interface_bindings);
  if (n.needs) write_texts(w.key("needs"), *n.needs);
  if (n.judges) w.value("judges", *n.judges);
  w.object("with", n.with);
  w.object("outputs", n.outputs);
  write_optional_text(w.key("cache"), n.cache);
  write_optional_text(w.key("error"), n.error);
  write_optional_u64(w.key("duration_ms"), n.duration_ms);
  if (n.started_at) w.text("started_at", *n.started_at);
  if (n.waiting_for) w.text("waiting_for", *n.waiting_for);
  if (n.waiting_since) w.text("waiting_since", *n.waiting_since);
  // Within this test the helper's null branch cannot be reached; it only writes the digits.
  if (n.waited_ms) write_optional_u64(w.key("waited_ms"), n.waited_ms);
  w.boolean("interrupted", n.interrupted);
}

void write_view_artifact(std::string& out, const ViewArtifact& a) {
  ObjectWriter w(out);
  w.text("digest", a.digest);
  w.text("kind", a.kind);
  w.text("name", a.name);
  w.key("size").append(std::to_string(a.size));
  w.boolean("available", a.available);
  write_optional_text(w.key("url"), a.url);
}
}  // namespace

void write_run_document(std::string& out, const RunDocument& d) {
  ObjectWriter w(out);
  w.text("kind", kViewerRunKind);
  w.value("workflow", d.workflow);
  w.text("run_name", d.run_name);
  w.text("state", d.state);
  w.boolean("stand_in", d.stand_in);
  w.value("charged_usd", money(d.charged_usd));
  if (d.elapsed_ms) write_optional_u64(w.key("elapsed_ms"), d.elapsed_ms);
  if (d.recorded_at) w.text("recorded_at", *d.recorded_at);
  w.value("estimate", d.estimate);
  w.object("inputs", d.inputs);
  w.object("outputs", d.outputs);
  {
    // `o` is the string `w` itself writes to, now ending in `"nodes":`. The array must be closed
    // before `w` is asked for another key, or that key would land inside it.
    std::string& o = w.key("nodes");
    o.push_back('[');
    for (std::size_t i = 0; i < d.nodes.size(); ++i) {
      if (i) o.push_back(',');
      write_view_node(o, d.nodes[i]);
    }
    o.push_back(']');
  }
  if (d.scopes) w.value("scopes", *d.scopes);
  if (d.pending) w.value("pending", *d.pending);
  {
    std::string& o = w.key("artifacts");
    o.push_back('[');
    for (std::size_t i = 0; i < d.artifacts.size(); ++i) {
      if (i) o.push_back(',');
      write_view_artifact(o, d.artifacts[i]);
    }
    o.push_back(']');
  }
  write_texts(w.key("warnings"), d.warnings);
}

}  // namespace zu::viewer
