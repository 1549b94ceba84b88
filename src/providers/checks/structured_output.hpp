#pragma once
// Structured output: the JSON Schema a call gives (inline or as one of its files), checked as a draft
// 2020-12 schema, and the answer's JSON value checked against it with one short, redacted message.

#include <expected>
#include <string>

#include "core/json/json.hpp"
#include "core/jsonschema/json_schema.hpp"
#include "core/redact/redactor.hpp"
#include "runtime/calls/call_input.hpp"
#include "runtime/calls/provider_answer.hpp"

namespace zu::providers {

// The request's `schema`: read from the call's file when it is a file marker, else the object itself;
// "structured.generate needs schema" when it is absent or no object.
std::expected<core::JsonValue, std::string> read_structured_schema(const runtime::CallInput& call);

// The schema in the file a marker names: "schema has no bytes to send", "a structured call's schema is
// not a JSON file", "a structured call's schema is a JSON object".
std::expected<core::JsonValue, std::string> read_structured_schema_file(const runtime::CallInput& call,
                                                                        const core::JsonValue& member);

// The compiled schema (formats are annotations only); "a structured call's schema is not a JSON Schema
// (draft 2020-12)" otherwise.
std::expected<core::JsonSchema, std::string> check_structured_schema(const core::JsonValue& schema);

// The answer's `json` value against the call's schema. Of every violation the one at the first
// instance location is reported, as "<location>: <message>" ("the answer" for the root), redacted and
// cut to 500 characters.
std::expected<void, std::string> read_structured_json(const runtime::CallInput& call, const runtime::ProviderAnswer& answer,
                                                      const core::Redactor& redactor);

}  // namespace zu::providers
