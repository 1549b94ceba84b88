/*
 * Gives a file mapping a single owner: a successful map of a non-empty file creates it, a move
 * hands it on and leaves the source empty, and unmap gives it back from the destructor or before
 * an assignment overwrites it.
 */
#include "runtime/calls/spooled_file.hpp"

#include <sys/mman.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "core/error/error_record.hpp"

namespace zu::runtime {

std::expected<BytesView, std::string> BytesView::map(const SpooledFile& file) {
  // An empty file has nothing to map (mmap refuses a length of zero).
  if (file.size() == 0) return BytesView(std::string_view(), false);
  // The mapping outlives the descriptor, so the view stays readable after the file object is gone.
  void* at = ::mmap(nullptr, static_cast<std::size_t>(file.size()), PROT_READ, MAP_PRIVATE, file.fd(), 0);
  if (at == MAP_FAILED)
    return std::unexpected(core::io_error_text(std::error_code(errno, std::system_category())));
  return BytesView(std::string_view(static_cast<const char*>(at), static_cast<std::size_t>(file.size())),
                   true);
}

BytesView::BytesView(BytesView&& other) noexcept
    : bytes_(std::exchange(other.bytes_, {})), mapped_(std::exchange(other.mapped_, false)) {}

BytesView& BytesView::operator=(BytesView&& other) noexcept {
  // Without this test a self-move would unmap the very bytes it is about to take.
  if (this != &other) {
    unmap();
    bytes_ = std::exchange(other.bytes_, {});
    mapped_ = std::exchange(other.mapped_, false);
  }
  return *this;
}

BytesView::~BytesView() { unmap(); }

void BytesView::unmap() noexcept {
  // Borrowed and empty views have mapped_ false, so memory the view does not own is never
  // unmapped.
  if (mapped_) ::munmap(const_cast<char*>(bytes_.data()), bytes_.size());
  mapped_ = false;
  bytes_ = {};
}

}  // namespace zu::runtime
