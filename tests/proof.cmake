# Proof under faults, hostile input and other programs: the relay, its tests, the fault cases,
# the interop matrix. Included from tests/CMakeLists.txt.
add_subdirectory(tools)

ksz_test_folder(relay)
if(TARGET test_relay)
  target_compile_definitions(test_relay PRIVATE KSZ_RELAY="$<TARGET_FILE:ksz_relay>")
  add_dependencies(test_relay ksz_relay)
endif()

# Hostile input: libFuzzer targets with -DKSZ_FUZZ=ON (clang; see tests/fuzz/run.sh). In every
# other build each target is replayed over its committed corpus as an ordinary test.
option(KSZ_FUZZ "Build the libFuzzer targets (needs clang and -fsanitize=fuzzer-no-link)" OFF)
set(ksz_fuzz_targets zm_frame zm_receive ym_receive file_info batch_list telnet)
if(KSZ_FUZZ)
  # Another compiler's extra warnings are not what this build is for: keep them visible, not fatal.
  foreach(lib platform_host platform_machine platform_dos kernel serial checks zmodem ymodem driver)
    get_target_property(kind ksz_${lib} TYPE)
    if(kind STREQUAL "STATIC_LIBRARY")
      target_compile_options(ksz_${lib} PRIVATE -Wno-error)
    endif()
  endforeach()
endif()
# What every target is built with: the line feeder and the receive directory's traps.
set(ksz_fuzz_common fuzz/fuzz_line.cpp fuzz/fuzz_traps.cpp)
foreach(t ${ksz_fuzz_targets})
  if(KSZ_FUZZ)
    add_executable(fuzz_${t} fuzz/fuzz_${t}.cpp ${ksz_fuzz_common})
    target_link_options(fuzz_${t} PRIVATE -fsanitize=fuzzer)
    set(ksz_fuzz_exe fuzz_${t})
  else()
    add_executable(replay_${t} fuzz/fuzz_${t}.cpp ${ksz_fuzz_common} fuzz/replay_main.cpp)
    add_test(NAME fuzz_replay_${t}
             COMMAND replay_${t} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${t})
    set_tests_properties(fuzz_replay_${t} PROPERTIES TIMEOUT 120 LABELS proof)
    set(ksz_fuzz_exe replay_${t})
  endif()
  target_include_directories(${ksz_fuzz_exe} PRIVATE ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}
                             ${CMAKE_CURRENT_SOURCE_DIR}/fuzz)
  target_link_libraries(${ksz_fuzz_exe} PRIVATE ksz_driver)
endforeach()
if(KSZ_FUZZ)
  list(TRANSFORM ksz_fuzz_targets PREPEND fuzz_ OUTPUT_VARIABLE ksz_fuzz_exes)
  add_custom_target(fuzz_all DEPENDS ${ksz_fuzz_exes})
endif()

# Fault cases and the interop matrix: whole transfers between processes, driven by Python scripts
# (standard library only) with lrzsz as the other program.
find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND AND NOT KSZ_FUZZ)
  set(ksz_proof_args --build-dir ${PROJECT_BINARY_DIR})
  execute_process(COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/faults/faults.py --list
                  OUTPUT_VARIABLE ksz_fault_cases OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(REPLACE "\n" ";" ksz_fault_cases "${ksz_fault_cases}")
  # Cases that show defects still open in the system (the proof report lists them): they run by
  # hand (tests/faults/faults.py CASE, tests/interop/matrix.py --links pty) and are switched on
  # here by taking them off this list once fixed. ctest shows them as not run, disabled.
  set(ksz_proof_open_defects)

  # ctest starts the costliest tests first (until a run has measured them). The fault cases
  # mostly wait in real time, the line and stall cases for minutes: started first, they end
  # together with the quick suites instead of after them. The line, stall, pause and give-up
  # cases are labelled slow: ctest -LE slow leaves them out.
  foreach(c ${ksz_fault_cases})
    add_test(NAME fault_${c}
             COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/faults/faults.py
                     ${ksz_proof_args} ${c})
    set(labels proof)
    if(c MATCHES "^(line|stall)_")
      set(cost 200)
      list(APPEND labels slow)
    elseif(c MATCHES "^(pause|giveup)_")
      set(cost 80)
      list(APPEND labels slow)
    else()
      set(cost 30)
    endif()
    set_tests_properties(fault_${c} PROPERTIES TIMEOUT 600 LABELS "${labels}" SKIP_RETURN_CODE 77
                                               COST ${cost})
  endforeach()
  # The sanitized build runs the same matrix with a smaller big file.
  if(KSZ_SANITIZE)
    set(ksz_matrix_big 8)
  else()
    set(ksz_matrix_big 64)
  endif()
  foreach(link socket pty)
    add_test(NAME interop_matrix_${link}
             COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/interop/matrix.py
                     ${ksz_proof_args} --big-mib ${ksz_matrix_big} --links ${link})
    set_tests_properties(interop_matrix_${link} PROPERTIES TIMEOUT 1800 LABELS proof COST 30)
  endforeach()
  foreach(t ${ksz_proof_open_defects})
    if(TEST ${t})
      set_tests_properties(${t} PROPERTIES DISABLED TRUE)
    endif()
  endforeach()
endif()
