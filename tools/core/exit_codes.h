#ifndef QUOR_TOOLS_CORE_EXIT_CODES_H_
#define QUOR_TOOLS_CORE_EXIT_CODES_H_

namespace quor_tool {

// Exit codes of the download: complete, incomplete but with data, bad input or nothing done.
inline constexpr int kExitComplete = 0;
inline constexpr int kExitIncomplete = 1;
inline constexpr int kExitNothing = 2;

}  // namespace quor_tool

#endif  // QUOR_TOOLS_CORE_EXIT_CODES_H_
