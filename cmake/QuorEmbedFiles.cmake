# Writes a C++ source that holds files as NUL-terminated char arrays, byte for byte, each behind
# a `const char* const` of the given name. Run in script mode:
#
#   cmake -DOUTPUT=<file.cpp> -DHEADER=<header to include> -DNAMESPACE=<namespace>
#         -P QuorEmbedFiles.cmake <name> <file> [<name> <file>...]
#
# The header declares the names (extern const char* const <name>;). A file must not hold a NUL
# byte, since its users read it as a C string.
foreach(var OUTPUT HEADER NAMESPACE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "QuorEmbedFiles.cmake: ${var} is not set")
  endif()
endforeach()

# The arguments after the script's own path come in pairs.
set(pairs)
foreach(i RANGE ${CMAKE_ARGC})
  if(CMAKE_ARGV${i} STREQUAL "-P")
    math(EXPR first "${i} + 2")
    math(EXPR last "${CMAKE_ARGC} - 1")
    if(first LESS_EQUAL last)
      foreach(k RANGE ${first} ${last})
        list(APPEND pairs "${CMAKE_ARGV${k}}")
      endforeach()
    endif()
    break()
  endif()
endforeach()
list(LENGTH pairs count)
math(EXPR odd "${count} % 2")
if(count EQUAL 0 OR odd)
  message(FATAL_ERROR "QuorEmbedFiles.cmake: expected pairs of <name> <file>, got: ${pairs}")
endif()

set(text "// Written by cmake/QuorEmbedFiles.cmake at build time; edit the files named below.\n\n")
string(APPEND text "#include \"${HEADER}\"\n\nnamespace ${NAMESPACE} {\nnamespace {\n")
set(names)
math(EXPR last_pair "${count} - 1")
foreach(i RANGE 0 ${last_pair} 2)
  math(EXPR j "${i} + 1")
  list(GET pairs ${i} name)
  list(GET pairs ${j} file)
  list(APPEND names ${name})
  file(READ "${file}" hex HEX)
  if(hex MATCHES "^(..)*00")
    message(FATAL_ERROR "QuorEmbedFiles.cmake: ${file} holds a NUL byte")
  endif()
  # Sixteen bytes a line, each as a char literal (no narrowing for bytes above 0x7f).
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(REPEAT "'[^']+'," 16 line)
  string(REGEX REPLACE "(${line})" "\\1\n    " bytes "${bytes}")
  string(APPEND text "\n// ${file}\nconst char ${name}Bytes[] = {\n    ${bytes}'\\0'};\n")
endforeach()
string(APPEND text "\n}  // namespace\n\n")
foreach(name IN LISTS names)
  string(APPEND text "const char* const ${name} = ${name}Bytes;\n")
endforeach()
string(APPEND text "\n}  // namespace ${NAMESPACE}\n")

file(WRITE "${OUTPUT}" "${text}")
