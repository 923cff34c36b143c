#include "connection/line_splitter.h"

#include <cstring>

namespace quor_inverter_driver {

LineSplitter::Step LineSplitter::next(std::string_view& piece, std::string_view& line) {
  cut_ = false;
  if (piece.empty()) return Step::kMore;
  const char* const data = piece.data();
  const std::size_t size = piece.size();
  const void* found = std::memchr(data, '\n', size);
  if (found == nullptr) {
    // All content. The limit is checked byte by byte, so an over-long line fails as soon as its
    // byte past the limit arrives, whether or not a terminator follows.
    if (held_ + size > kMaxLineBytes) {
      held_ = 0;
      piece.remove_prefix(size);
      return Step::kTooLong;
    }
    std::memcpy(buffer_.data() + held_, data, size);
    held_ += size;
    piece.remove_prefix(size);
    return Step::kMore;
  }
  const std::size_t lf = static_cast<std::size_t>(static_cast<const char*>(found) - data);
  // The terminator begins at the CR of a CR LF in this piece, else at the LF.
  const bool crlf = lf > 0 && data[lf - 1] == '\r';
  const std::size_t content = crlf ? lf - 1 : lf;
  if (held_ + content > kMaxLineBytes) {
    held_ = 0;
    piece.remove_prefix(size);
    return Step::kTooLong;
  }
  if (held_ + content >= kMaxLineAtEnd) {
    held_ = 0;
    piece.remove_prefix(size);
    return Step::kTooLongAtEnd;
  }
  std::size_t end = lf + 1;
  if (!crlf && end < size && data[end] == '\n') ++end;  // LF LF
  if (held_ == 0) {
    line = std::string_view(data, end);
  } else {
    std::memcpy(buffer_.data() + held_, data, end);
    line = std::string_view(buffer_.data(), held_ + end);
    held_ = 0;
  }
  piece.remove_prefix(end);
  return Step::kLine;
}

LineSplitter::Step LineSplitter::close(std::string_view& line) {
  if (held_ >= kMaxLineBytes) {
    held_ = 0;
    cut_ = false;
    return Step::kTooLongAtClose;
  }
  cut_ = held_ > 0;
  buffer_[held_++] = '\n';
  line = std::string_view(buffer_.data(), held_);
  held_ = 0;
  return Step::kLine;
}

}  // namespace quor_inverter_driver
