// Arbitrary bytes through the four control record readers. What a reader accepts must write back to a
// text that reads again to the same record.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "runtime/control/control_records.hpp"

namespace {

using namespace zu::runtime;

template <class T, class Read, class Write>
void round_trip(std::string_view bytes, Read read, Write write) {
  auto first = read(bytes);
  if (!first) {
    if (first.error().message.empty()) std::abort();  // a refusal says why
    return;
  }
  auto again = read(write(*first));
  if (!again || !(*again == *first)) {
    std::fprintf(stderr, "a record did not read back\n");
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  round_trip<Owner>(bytes, read_owner_record, [](const Owner& o) { return write_owner_record(o).value(); });
  round_trip<Request>(bytes, read_request_record, write_request_record);
  round_trip<Reply>(bytes, read_reply_record, write_reply_record);
  round_trip<Receipt>(bytes, read_receipt_record, write_receipt_record);
  return 0;
}
