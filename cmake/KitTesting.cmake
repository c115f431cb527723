# Helpers shared by every module's CMakeLists.txt.
#
# kit_add_gtest(NAME name LABELS unit|peer|gui|slow... SOURCES ... LIBS ...)
#   One GoogleTest binary; each test case becomes a CTest test carrying the labels.
# kit_add_fuzzer(NAME name SOURCES ... LIBS ...)
#   A libFuzzer target, built only with KIT_FUZZ; registered as a short CTest run labelled "fuzz".

include(GoogleTest)

function(kit_add_gtest)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "LABELS;SOURCES;LIBS" ${ARGN})
  if(NOT KIT_TESTS OR KIT_FUZZ)
    return()
  endif()
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/test-bin)
  gtest_discover_tests(${T_NAME}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
               # one value per property: a ';' list does not survive test discovery
               ENVIRONMENT "KIT_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
               ENVIRONMENT_MODIFICATION "KIT_BIN_DIR=set:${CMAKE_BINARY_DIR}/bin")
endfunction()

function(kit_add_fuzzer)
  cmake_parse_arguments(F "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT KIT_FUZZ)
    return()
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${F_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz-bin)
  add_test(NAME ${F_NAME} COMMAND ${F_NAME} -max_total_time=20 -rss_limit_mb=2048)
  set_tests_properties(${F_NAME} PROPERTIES LABELS fuzz TIMEOUT 120)
endfunction()
