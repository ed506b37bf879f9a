# One static library per subsystem folder, built from every .cpp in it.
# A folder without sources yet is an interface library, so dependents link either way.
function(ksz_module name)
  cmake_parse_arguments(ARG "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(ex ${ARG_EXCLUDE})
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()
  if(srcs)
    add_library(ksz_${name} STATIC ${srcs})
    target_include_directories(ksz_${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(ksz_${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(ksz_${name} INTERFACE)
    target_include_directories(ksz_${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(ksz_${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# One test binary per folder under tests/, from every .cpp in it.
function(ksz_test_folder name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.cpp)
  if(srcs)
    add_executable(test_${name} ${srcs})
    target_link_libraries(test_${name} PRIVATE ${ARG_DEPS} GTest::gtest_main GTest::gmock)
    target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    target_compile_definitions(test_${name} PRIVATE
      KSZ_BINARY="$<TARGET_FILE:ksz>" KSZ_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      KSZ_BUILD_DIR="${PROJECT_BINARY_DIR}")
    add_dependencies(test_${name} ksz)
    gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
endfunction()
