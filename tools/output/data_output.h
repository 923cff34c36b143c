#ifndef QUOR_TOOLS_OUTPUT_DATA_OUTPUT_H_
#define QUOR_TOOLS_OUTPUT_DATA_OUTPUT_H_

// Standard output for data: a buffered stream over a file descriptor that notices a failed write
// (a full disk, a closed pipe). The first failure calls on_failure, for example to stop a command
// that would otherwise poll on for ever, and every later write is dropped. SIGPIPE must be
// ignored for a closed pipe to show up as EPIPE instead of ending the process.

#include <functional>
#include <ostream>
#include <streambuf>
#include <vector>

namespace quor_tool {

class DataOutput {
 public:
  DataOutput(int fd, std::function<void()> on_failure);
  DataOutput(const DataOutput&) = delete;
  DataOutput& operator=(const DataOutput&) = delete;

  std::ostream& stream() { return stream_; }
  // Flushes; 0 when every write so far succeeded, otherwise the errno of the first failure.
  int finish();

 private:
  class Buffer : public std::streambuf {
   public:
    Buffer(int fd, std::function<void()> on_failure);
    int error() const { return error_; }

   protected:
    int_type overflow(int_type c) override;
    int sync() override;

   private:
    bool drain();

    int fd_;
    std::function<void()> on_failure_;
    std::vector<char> buffer_;
    int error_ = 0;
  };

  Buffer buffer_;
  std::ostream stream_;
};

// The exit code after a command: `code` when standard output took everything, otherwise 2 with a
// message on err (none for a closed pipe: the reader has all it wanted).
int exit_code_after_output(DataOutput& out, int code, std::ostream& err);

}  // namespace quor_tool

#endif  // QUOR_TOOLS_OUTPUT_DATA_OUTPUT_H_
