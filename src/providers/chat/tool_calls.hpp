#pragma once
// Agent tools and tool calls between the program's form and the chat-completions wire form, and the
// pictures of a transcript message as image parts. The first failing item stops a conversion.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "core/json/json.hpp"

namespace zu::providers {

// {"type":"function","function":{name, description, parameters (strict), strict:true}} per tool.
std::expected<core::JsonList, std::string> to_chat_tools(const core::JsonList& tools);
// An answer's tool_calls to {id, name, arguments (an object)}.
std::expected<core::JsonList, std::string> tool_calls_from_chat(const core::JsonList& calls);
// A transcript's tool calls to {id, type:"function", function:{name, arguments (JSON text)}}.
std::expected<core::JsonList, std::string> tool_calls_to_chat(const core::JsonList& calls);

// A picture resolved by the chat request builder.
struct ResolvedPicture {
  std::string bytes;
  std::string media_type;
};
// Takes a picture reference and its label "messages[m].images[i]"; the error names the label.
using PictureResolver = std::function<std::expected<ResolvedPicture, std::string>(const core::JsonValue&, const std::string&)>;
// Builds the chat request's image content part from a picture and the detail setting.
using ImagePartBuilder = std::function<core::JsonValue(ResolvedPicture, const std::string& detail)>;

std::expected<core::JsonList, std::string> message_picture_parts(const core::JsonList& pictures, std::size_t message_position,
                                                                const PictureResolver& resolve, const std::string& detail,
                                                                const ImagePartBuilder& build);

}  // namespace zu::providers
