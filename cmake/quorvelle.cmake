# Helpers shared by every module's CMakeLists.txt.
#
#   quorvelle_test(model_tests SOURCES a_test.cpp DEPS quorvelle_lib)
#       a GoogleTest program registered with CTest, one CTest entry per test case;
#       add SERIAL for tests that must not share the machine with others. Every such
#       program links quorvelle_test_support (tests/support: TestFolder, connect_to).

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
    # SERIAL: tests that time real desktops and sound servers run alone, since a
    # loaded machine starves their servers of the time the tests allow them.
    set(serial FALSE)
    if(ARG_SERIAL)
        set(serial TRUE)
    endif()
    gtest_discover_tests(${name}
        WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
        PROPERTIES TIMEOUT ${ARG_TIMEOUT} RUN_SERIAL ${serial}
                   # One variable per property: the discovery script splits a list value,
                   # which would drop every variable after the first.
                   ENVIRONMENT "QUORVELLE_BUILD_DIR=${PROJECT_BINARY_DIR}"
                   ENVIRONMENT_MODIFICATION "QUORVELLE_SOURCE_DIR=set:${PROJECT_SOURCE_DIR}"
        DISCOVERY_TIMEOUT 60)
endfunction()
