/*
 * Walks a JSON request depth first and gathers the files it names, each digest once and in the
 * order first met. Walk::visit recurses through lists and objects and hands each file marker to
 * file(), which looks it up in the run's table. The first failure ends the walk, and the path
 * built up along the way tells the user where it lies.
 */
#include "runtime/calls/request_files.hpp"

#include <unordered_set>

#include <fmt/format.h>

namespace zu::runtime {

using core::JsonValue;

namespace {

// The member name of a lone member in the shape of one of the engine's markers other than a file.
const char* reserved_shape(const core::JsonObject& object) {
  // A marker has exactly one member, so `{"failed": "x", "note": 1}` is ordinary data. The value
  // counts too: `{"missing": false}` passes, while `pending` is reserved with any value.
  if (object.size() != 1) return nullptr;
  const auto& [name, value] = *object.begin();
  if (name == "failed" && value.is_text()) return "failed";
  if (name == "collection" && value.is_list()) return "collection";
  if (name == "missing" && value.is_bool() && value.as_bool()) return "missing";
  if (name == "pending") return "pending";
  return nullptr;
}

class Walk {
 public:
  Walk(const RunFileTable& table, std::string label) : table_(table), path_(std::move(label)) {}

  // One path text grows and shrinks with the walk, so the walk costs what the request holds.
  std::optional<RequestFilesFailure> visit(const JsonValue& value) {
    if (value.is_list()) {
      const auto& list = value.as_list();
      for (std::size_t i = 0; i < list.size(); ++i) {
        std::size_t mark = path_.size();
        fmt::format_to(std::back_inserter(path_), "[{}]", i);
        if (auto failed = visit(list[i])) return failed;
        // Cuts the path back for the next sibling: `request[0]` becomes `request` again before
        // `[1]` is added.
        path_.resize(mark);
      }
      return std::nullopt;
    }
    if (!value.is_object()) return std::nullopt;
    const auto& object = value.as_object();
    if (object.size() == 1) {
      const auto& [name, member] = *object.begin();
      // Only a valid digest makes a file marker; `{"file": "notes.txt"}` is walked like any other
      // object.
      if (name == "file" && member.is_text() && core::is_digest(member.as_text())) return file(member.as_text());
      if (const char* shape = reserved_shape(object))
        return RequestFilesFailure{
            RequestFilesFailure::Kind::ReservedShape,
            fmt::format("{}: an object holding only `{}` in this shape is reserved for ZU's own values", path_, shape)};
    }
    for (const auto& [name, member] : object) {
      std::size_t mark = path_.size();
      path_ += '.';
      path_ += name;
      if (auto failed = visit(member)) return failed;
      path_.resize(mark);
    }
    return std::nullopt;
  }

  // Moves the list out, so it is meant to be called once, after visit has succeeded.
  std::vector<core::FileRef> take() { return std::move(found_); }

 private:
  std::optional<RequestFilesFailure> file(const std::string& digest) {
    // A repeated digest is skipped before the lookup, so the result holds one entry per file.
    if (seen_.contains(digest)) return std::nullopt;
    auto known = table_.lookup_run_file(digest);
    if (!known)
      return RequestFilesFailure{
          RequestFilesFailure::Kind::UnknownFile,
          fmt::format("{} names the file {}, which this run was not handed", path_, digest)};
    seen_.insert(digest);
    found_.push_back(std::move(*known));
    return std::nullopt;
  }

  const RunFileTable& table_;
  std::string path_;
  std::unordered_set<std::string> seen_;
  std::vector<core::FileRef> found_;
};

}  // namespace

std::expected<std::vector<core::FileRef>, RequestFilesFailure> collect_request_files(const JsonValue& request,
                                                                                     const RunFileTable& files,
                                                                                     std::string label) {
  Walk walk(files, std::move(label));
  if (auto failed = walk.visit(request)) return std::unexpected(std::move(*failed));
  return walk.take();
}

}  // namespace zu::runtime
