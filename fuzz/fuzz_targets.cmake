# The fuzz harnesses. Each <name>_fuzzer.cpp defines LLVMFuzzerTestOneInput and has its seed
# corpus in corpus/<name>/.
set(QUOR_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})
set(QUOR_FUZZ_TARGETS online_frames online_exchange log_line download_answer answer_bytes
    host_text)

# Replay runners: each harness with a plain main over its corpus, registered with CTest. They build
# with any compiler and link the library as the tests do.
find_package(Threads REQUIRED)

function(quor_add_fuzz_replays)
  foreach(name IN LISTS QUOR_FUZZ_TARGETS)
    add_executable(fuzz_${name}_replay ${QUOR_FUZZ_DIR}/${name}_fuzzer.cpp
                                       ${QUOR_FUZZ_DIR}/replay_main.cpp)
    target_include_directories(fuzz_${name}_replay PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(fuzz_${name}_replay PRIVATE quor_inverter_driver_internal Threads::Threads)
    quor_set_warnings(fuzz_${name}_replay)
    add_test(NAME fuzz_replay.${name}
             COMMAND fuzz_${name}_replay ${QUOR_FUZZ_DIR}/corpus/${name})
    set_tests_properties(fuzz_replay.${name} PROPERTIES TIMEOUT 120 LABELS fuzz)
  endforeach()
endfunction()
