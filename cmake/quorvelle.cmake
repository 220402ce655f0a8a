# Helpers shared by every module's CMakeLists.txt.
#
#   quorvelle_test(model_tests SOURCES a_test.cpp DEPS quorvelle_lib)
#       a GoogleTest program registered with CTest, one CTest entry per test case;
#       add SERIAL for tests that must not share the machine with others. Every such
#       program links quorvelle_test_support (tests/support: TestFolder, connect_to).

#
# A test's time limit under CTest is a bound for a hang, never a measure of speed (speed is
# measured in bench/): each TIMEOUT given here is what the test needs at rest with room to
# spare, and CTest gets it multiplied by QUORVELLE_TEST_TIME_SCALE, so that it holds on a
# machine that many times slower (a loaded, shared one running the suite in parallel),
# and again by three in an instrumented build.
#
#   quorvelle_test_timeout(docs_examples 300)
#       the same scaled limit for a test added with add_test.

set(QUORVELLE_TEST_TIME_SCALE 10 CACHE STRING
    "How many times slower than an idle machine the test time limits allow the machine to be")

function(quorvelle_scaled_seconds out seconds)
    math(EXPR scaled "${seconds} * ${QUORVELLE_TEST_TIME_SCALE}")
    if(QUORVELLE_SANITIZE)
        math(EXPR scaled "${scaled} * 3")
    endif()
    set(${out} ${scaled} PARENT_SCOPE)
endfunction()

function(quorvelle_test_timeout test seconds)
    quorvelle_scaled_seconds(scaled ${seconds})
    set_tests_properties(${test} PROPERTIES TIMEOUT ${scaled})
endfunction()

function(quorvelle_test name)
    cmake_parse_arguments(ARG "SERIAL" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} quorvelle_test_support GTest::gtest GTest::gmock GTest::gtest_main)
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
    if(QUORVELLE_SANITIZE)
        # What the leak checker must know of the software GPU driver (see the file).
        target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/instrumented.cpp)
        target_link_libraries(${name} PRIVATE ${CMAKE_DL_LIBS})
    endif()
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 120)
    endif()
    quorvelle_scaled_seconds(timeout ${ARG_TIMEOUT})
    # SERIAL: tests that time real desktops and sound servers run alone, since a
    # loaded machine starves their servers of the time the tests allow them.
    set(serial FALSE)
    if(ARG_SERIAL)
        set(serial TRUE)
    endif()
    gtest_discover_tests(${name}
        WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
        PROPERTIES TIMEOUT ${timeout} RUN_SERIAL ${serial}
                   # One variable per property: the discovery script splits a list value,
                   # which would drop every variable after the first.
                   ENVIRONMENT "QUORVELLE_BUILD_DIR=${PROJECT_BINARY_DIR}"
                   ENVIRONMENT_MODIFICATION "QUORVELLE_SOURCE_DIR=set:${PROJECT_SOURCE_DIR}"
        DISCOVERY_TIMEOUT 60)
endfunction()
