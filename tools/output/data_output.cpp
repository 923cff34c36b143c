/*
 * Bytes put into stream() collect in a fixed buffer, and drain() writes them to the descriptor
 * when the buffer fills or the stream is flushed. drain() keeps the first error in the buffer
 * object, where finish() reads it after a last flush. exit_code_after_output() calls finish(), so
 * it belongs after the last output.
 */
#include "tools/output/data_output.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/core/exit_codes.h"

namespace quor_tool {
namespace {

constexpr std::size_t kBufferSize = 64 * 1024;

}  // namespace

DataOutput::Buffer::Buffer(int fd, std::function<void()> on_failure)
    : fd_(fd), on_failure_(std::move(on_failure)), buffer_(kBufferSize) {
  setp(buffer_.data(), buffer_.data() + buffer_.size());
}

bool DataOutput::Buffer::drain() {
  const char* p = pbase();
  std::size_t left = static_cast<std::size_t>(pptr() - pbase());
  // Resetting before the error check discards the pending bytes after a failure too; p and left
  // still describe them for the loop below.
  setp(buffer_.data(), buffer_.data() + buffer_.size());
  if (error_ != 0) return false;
  while (left > 0) {
    ssize_t n = write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of 0 bytes sets no errno, so it counts as EIO instead of looping without progress.
      error_ = n < 0 ? errno : EIO;
      if (on_failure_) on_failure_();
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

DataOutput::Buffer::int_type DataOutput::Buffer::overflow(int_type c) {
  if (!drain()) return traits_type::eof();
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  *pptr() = traits_type::to_char_type(c);
  pbump(1);
  return c;
}

int DataOutput::Buffer::sync() {
  return drain() ? 0 : -1;
}

DataOutput::DataOutput(int fd, std::function<void()> on_failure)
    : buffer_(fd, std::move(on_failure)), stream_(&buffer_) {}

int DataOutput::finish() {
  stream_.flush();
  return buffer_.error();
}

int exit_code_after_output(DataOutput& out, int code, std::ostream& err) {
  int error = out.finish();
  if (error == 0) return code;
  if (error != EPIPE)
    err << "error: cannot write standard output: " << std::strerror(error) << "\n";
  return kExitNothing;
}

}  // namespace quor_tool
