#pragma once
// The paid capabilities as constant records: the request members each accepts (in order, with their
// kinds and whether they are required), the output ports an answer carries, and whether its
// providers serve it as a long job. The check every adapter runs on a request before it builds
// anything for its provider reads them. The features a route of each may offer are the carried
// vocabulary's (`core/builtins/features.json`), not kept here.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "core/json/json.hpp"

namespace zu::providers {

// The kinds of the members of a capability request, the words that name them in messages, and the
// test of a JSON value against one.
enum class MemberKind : std::uint8_t {
  Text = 0,
  Number = 1,
  WholeNumber = 2,  // finite, no fractional part, judged as a 64-bit float
  Bool = 3,
  Object = 4,
  List = 5,
  File = 6,              // a file marker
  FileList = 7,          // a list of file markers (an empty list too)
  FilesByName = 8,       // an object of file markers (an empty object too)
  JsonFileOrObject = 9,  // any object; a file marker is one
};

// "text", "a number", "a whole number", "true or false", "an object", "a list", "a file",
// "a list of files", "files by name", "a JSON file or object".
std::string_view member_kind_words(MemberKind kind);

bool member_kind_matches(MemberKind kind, const core::JsonValue& value);

struct CapabilityMember {
  std::string_view name;
  MemberKind kind;
  bool required;
};

struct CapabilityOutput {
  std::string_view port;
  std::string_view media_type;  // "model" for a mesh: glTF or FBX, settled by the bytes
};

struct CapabilityKind {
  std::string_view name;
  std::span<const CapabilityMember> members;
  std::span<const CapabilityOutput> outputs;
  bool long_job;  // exactly the capabilities every provider serves with a job adapter
};

// The records, in table order.
std::span<const CapabilityKind> capability_kinds();

// The record of a capability name, compared exactly; null for any other name.
const CapabilityKind* capability_descriptor(std::string_view name);

// Refuses, with the first problem only: an unknown capability ("<capability> is not a capability ZU
// ships"), a request that is no object ("a request for <capability> is a JSON object"), a member the
// capability does not take ("<capability> takes no member <member>", in the request's order), then,
// in table order, a value of the wrong kind ("<member> is <kind words>") or a required member absent
// or null ("<capability> needs <member>"). The request is not changed.
std::expected<void, std::string> check_capability_request(std::string_view capability, const core::JsonValue& request);

}  // namespace zu::providers
