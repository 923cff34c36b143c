#ifndef QUOR_CONNECTION_LINE_SPLITTER_H_
#define QUOR_CONNECTION_LINE_SPLITTER_H_

// Splits the bytes of one web server answer into lines, fed in pieces as they arrive. Pure: no
// sockets, no reports; the download group feeds it and reports its verdicts.
//
// The line rules: a line ends with LF, or with CR LF when both are in the same piece; an LF that
// directly follows an LF-ended line in the same piece is taken into that line (LF LF: the empty
// line is absorbed). A line may hold up to kMaxLineBytes bytes before its terminator begins and at
// most kMaxLineAtEnd - 1 when the terminator comes (the buffer keeps room for the terminator and a
// NUL). When the server closes, the part held gets an LF of its own and is the last line.

#include <array>
#include <cstddef>
#include <string_view>

namespace quor_inverter_driver {

inline constexpr std::size_t kLineBufferSize = 4096;
inline constexpr std::size_t kMaxLineAtEnd = kLineBufferSize - 2;  // 4094
inline constexpr std::size_t kMaxLineBytes = kLineBufferSize - 1;  // 4095

class LineSplitter {
 public:
  enum class Step {
    kLine,            // `line` holds a complete line, its terminator included
    kMore,            // the piece is used up; a partial line is kept for the next piece
    kTooLong,         // more than kMaxLineBytes bytes without a terminator
    kTooLongAtEnd,    // the terminator came after kMaxLineAtEnd or more bytes
    kTooLongAtClose,  // the server closed after kMaxLineBytes bytes without a terminator
  };

  // Takes bytes from the front of `piece` up to the end of the next line. A line view points into
  // the piece when the whole line is in it, else into the splitter; it is valid until the next
  // call. After a kTooLong verdict the splitter holds nothing; the caller stops reading.
  Step next(std::string_view& piece, std::string_view& line);
  // The server ended its answer: the part held, with an LF added (just "\n" when nothing is held).
  Step close(std::string_view& line);
  // True when the line close() delivered had bytes of its own: the server cut it off.
  bool cut() const { return cut_; }
  std::size_t held() const { return held_; }
  void reset() {
    held_ = 0;
    cut_ = false;
  }

 private:
  std::array<char, kLineBufferSize> buffer_{};
  std::size_t held_ = 0;
  bool cut_ = false;
};

}  // namespace quor_inverter_driver

#endif  // QUOR_CONNECTION_LINE_SPLITTER_H_
