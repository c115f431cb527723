# File-system drivers of the engine: what fsengine/<driver>/CMakeLists.txt calls.
#
# vexl_add_driver(NAME vexl_<driver> [LINK libs...] [TEST_LINK libs...] [LISTED_TESTS])
#   The driver library from src/*.cpp: src/ private, include/ public when the folder has one, linked
#   to the engine core (and to LINK, privately). Beside it, unless LISTED_TESTS:
#     test/*_test.cpp        one unit-test binary <NAME>_test, label unit
#     test/peer/*_test.cpp   one peer-test binary <NAME>_peer_test, label peer
#   and, always, a fuzz target vexl_<x>_fuzz for each test/fuzz/<x>_fuzz.cpp.
#
# vexl_add_driver_test(vexl_<driver> NAME name [LABELS ...] [TIMEOUT s] SOURCES ... [LINK libs...])
#   One more test binary of the driver, set up like the ones above.
#
# Tests and fuzzers see the driver's src/ and link the test kit, which brings the drivers library, so
# that VexlVolume::Mount and VexlFormatVolume reach every driver of the build.

function(vexl_add_driver)
  cmake_parse_arguments(D "LISTED_TESTS" "NAME" "LINK;TEST_LINK" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/src/*.cpp)
  add_library(${D_NAME} STATIC ${sources})
  target_include_directories(${D_NAME} PRIVATE ${dir}/src)
  if(EXISTS ${dir}/include)
    target_include_directories(${D_NAME} PUBLIC ${dir}/include)
  endif()
  target_link_libraries(${D_NAME} PUBLIC vexl_common PRIVATE ${D_LINK})
  set_property(TARGET ${D_NAME} PROPERTY VEXL_TEST_LINK ${D_TEST_LINK})

  if(NOT D_LISTED_TESTS)
    file(GLOB unit_tests CONFIGURE_DEPENDS ${dir}/test/*_test.cpp)
    if(unit_tests)
      vexl_add_driver_test(${D_NAME} NAME ${D_NAME}_test LABELS unit SOURCES ${unit_tests})
    endif()
    file(GLOB peer_tests CONFIGURE_DEPENDS ${dir}/test/peer/*_test.cpp)
    if(peer_tests)
      vexl_add_driver_test(${D_NAME} NAME ${D_NAME}_peer_test LABELS peer SOURCES ${peer_tests})
    endif()
  endif()

  file(GLOB fuzzers CONFIGURE_DEPENDS ${dir}/test/fuzz/*_fuzz.cpp)
  foreach(f IN LISTS fuzzers)
    get_filename_component(stem ${f} NAME_WE)
    kit_add_fuzzer(NAME vexl_${stem} SOURCES ${f} LIBS ${D_NAME} ${D_TEST_LINK} vexl_testkit)
    if(TARGET vexl_${stem})
      target_include_directories(vexl_${stem} PRIVATE ${dir}/src)
    endif()
  endforeach()
endfunction()

function(vexl_add_driver_test driver)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "LABELS;SOURCES;LINK" ${ARGN})
  get_target_property(test_link ${driver} VEXL_TEST_LINK)
  if(NOT test_link)
    set(test_link "")
  endif()
  set(timeout "")
  if(T_TIMEOUT)
    set(timeout TIMEOUT ${T_TIMEOUT})
  endif()
  kit_add_gtest(NAME ${T_NAME} LABELS ${T_LABELS} ${timeout} SOURCES ${T_SOURCES}
                LIBS ${driver} ${test_link} ${T_LINK} vexl_testkit)
  if(TARGET ${T_NAME})
    get_target_property(driver_dir ${driver} SOURCE_DIR)
    target_include_directories(${T_NAME} PRIVATE ${driver_dir}/src)
  endif()
endfunction()
