# Proof under faults, hostile input and other programs: the relay, its tests, the fault cases,
# the interop matrix. Included from tests/CMakeLists.txt.
add_subdirectory(tools)

ksz_test_folder(relay)
if(TARGET test_relay)
  target_compile_definitions(test_relay PRIVATE KSZ_RELAY="$<TARGET_FILE:ksz_relay>")
  add_dependencies(test_relay ksz_relay)
endif()
