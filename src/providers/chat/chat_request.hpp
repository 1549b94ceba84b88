#pragma once
// The chat-completions members of the two text capabilities, built from a call's request and files:
// the messages, response format and token limit of a structured call, and the transcript, tools and
// tool choice of an agent turn. Synchronous; files are read only through the call's file table, and
// every failure is one message text.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.hpp"
#include "providers/chat/context_picture.hpp"
#include "providers/chat/tool_calls.hpp"
#include "runtime/calls/call_input.hpp"

namespace zu::providers {

inline constexpr std::uint64_t kDefaultStructuredMaxTokens = 16000;
inline constexpr std::uint64_t kMaxTokensLimit = 9007199254740991ULL;  // 2^53 - 1

struct StructuredRequest {
  core::JsonList messages;
  core::JsonValue response_format;
  std::uint64_t max_tokens = kDefaultStructuredMaxTokens;
};

struct AgentTurnRequest {
  std::optional<std::uint64_t> max_tokens;
  core::JsonList messages;
  core::JsonList tools;
  std::string tool_choice;  // "auto" or "required"
};

// Turns one picture reference of a transcript into the picture to send. The three sources run in
// this order over one transcript: the shape first, then every reference, then the reads.
class PictureSource {
 public:
  virtual ~PictureSource() = default;
  // An empty picture where the source reads nothing.
  virtual std::expected<ResolvedPicture, std::string> resolve(const runtime::CallInput& call,
                                                              const core::JsonValue& reference,
                                                              const std::string& label) const = 0;
};

// Checks nothing.
class PlaceholderPictures final : public PictureSource {
 public:
  std::expected<ResolvedPicture, std::string> resolve(const runtime::CallInput&, const core::JsonValue&,
                                                      const std::string&) const override;
};

// The reference names a file of the call recorded as a picture; nothing is read.
class CheckedPictures final : public PictureSource {
 public:
  std::expected<ResolvedPicture, std::string> resolve(const runtime::CallInput& call, const core::JsonValue& reference,
                                                      const std::string& label) const override;
};

// The file's bytes as they are, under its recorded media type.
class InlinePictures final : public PictureSource {
 public:
  std::expected<ResolvedPicture, std::string> resolve(const runtime::CallInput& call, const core::JsonValue& reference,
                                                      const std::string& label) const override;
};

// {type: "image_url", image_url: {url, detail when given}}.
core::JsonValue picture_part(std::string url, const std::optional<std::string>& image_detail);

// "#rgb", "#rrggbb" or "#rrggbbaa" in either case; nothing for any other text.
std::optional<Colour> parse_colour(std::string_view text);
// None for absent or null; a whole number from 1 to 2^53 - 1, else the refusal.
std::expected<std::optional<std::uint64_t>, std::string> read_max_tokens(const core::JsonValue* value);

// `structured.generate`. With `pictures_unchanged` context pictures go as they are; otherwise each is
// flattened onto the matte, fitted within 1600 pixels and sent as PNG.
std::expected<StructuredRequest, std::string> build_chat_request(const runtime::CallInput& call, bool pictures_unchanged,
                                                                 const std::optional<std::string>& image_detail);

// `agent.turn`. Agent pictures always go as they are.
std::expected<AgentTurnRequest, std::string> build_agent_turn_request(const runtime::CallInput& call,
                                                                      const std::optional<std::string>& image_detail);

}  // namespace zu::providers
