#pragma once
// Reading routes/v1 documents into route tables. Every refusal names the member at fault by its dotted
// path; the readers of a file or document put its label or name in front.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error/error_record.hpp"
#include "core/json/json.hpp"
#include "core/routes/route_table.hpp"

namespace zu::core {

// Dollars at `path`; a negative number is read by its magnitude and negated, so that the range check
// refuses it. Refusals are "<path>: <reason>".
std::expected<Usd, std::string> read_signed_usd(const JsonValue& value, std::string_view path);
// One entry of `routes`, at `path` ("routes.3").
std::expected<Route, std::string> read_route_entry(const JsonValue& entry, std::string_view path);
// The `routes` list of a document that has passed (or skipped) the schema; a route declared twice for
// one capability is refused.
std::expected<RouteTable, std::string> read_route_table(const JsonValue& document);
// A loaded document: the schema check (its error unchanged), then the reader ("<name>: ...", class Routes).
Result<RouteTable> route_table_from_document(const JsonValue& document, std::string_view name);
// A file: read, header and schema check (their errors unchanged), then the reader ("<label>: ...",
// class Routes).
Result<RouteTable> read_route_table_file(const std::filesystem::path& path, std::string_view label);

}  // namespace zu::core
