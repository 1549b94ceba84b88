#pragma once
// The EBML layer of Matroska files: element headers, walks over the children of a range (Clusters of
// unknown size included), and the values of string, unsigned and float elements.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/facts/facts.hpp"
#include "core/facts/source.hpp"

namespace zu::core {

inline constexpr std::uint32_t kEbmlId = 0x1A45DFA3;
inline constexpr std::uint32_t kSegmentId = 0x18538067;
inline constexpr std::uint32_t kSeekHeadId = 0x114D9B74;
inline constexpr std::uint32_t kInfoId = 0x1549A966;
inline constexpr std::uint32_t kTracksId = 0x1654AE6B;
inline constexpr std::uint32_t kClusterId = 0x1F43B675;
inline constexpr std::uint32_t kCuesId = 0x1C53BB6B;
inline constexpr std::uint32_t kChaptersId = 0x1043A770;
inline constexpr std::uint32_t kTagsId = 0x1254C367;
inline constexpr std::uint32_t kAttachmentsId = 0x1941A469;

struct ElementHeader {
  bool size_known = false;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  std::uint64_t data_start = 0;
  std::uint32_t id = 0;
};

struct EbmlElement {
  std::uint64_t data_start = 0;
  std::uint64_t end = 0;
  std::uint32_t id = 0;
};

struct ElementWalk {
  std::uint64_t pos = 0;
  std::uint64_t end = 0;
  bool allow_unknown_cluster = false;
  bool done = false;
};

// Errors below are Format reasons (unwrapped) or the source's I/O errors.
FactsResult<ElementHeader> read_element_header(FactsSource& source, std::uint64_t at, std::uint64_t limit);
FactsResult<std::optional<EbmlElement>> next_element(ElementWalk& walk, FactsSource& source);
FactsResult<std::uint64_t> element_end(const ElementHeader& header, std::uint64_t limit,
                                       std::string_view limit_name);
// At most 64 bytes, trailing zero bytes dropped.
FactsResult<std::string> read_ebml_string(FactsSource& source, const EbmlElement& element);
FactsResult<std::uint64_t> read_ebml_uint(FactsSource& source, const EbmlElement& element);
FactsResult<double> read_ebml_float(FactsSource& source, const EbmlElement& element);

struct Vint {
  std::uint64_t value = 0;
  std::uint64_t length = 0;
};
enum class VintFailure : std::uint8_t { CutShort, NotValid };
// A variable-length integer, or why it cannot be read (an I/O error of the source among them).
std::expected<Vint, std::variant<VintFailure, FactsIoError>> read_vint(FactsSource& source, std::uint64_t at,
                                                                       std::uint64_t limit);

}  // namespace zu::core
