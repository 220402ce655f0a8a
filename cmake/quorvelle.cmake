# Helpers shared by every module's CMakeLists.txt.
#
#   quorvelle_module(model SOURCES a.cpp b.cpp DEPS quorvelle_json fmt::fmt)
#       a static library quorvelle_<name> whose headers are included as "<name>/x.h"
#       (the include root is src/); it joins the core library quorvelle_lib.
#   quorvelle_test(model_tests SOURCES a_test.cpp DEPS quorvelle_model)
#       a GoogleTest program registered with CTest, one CTest entry per test case.

set_property(GLOBAL PROPERTY QUORVELLE_MODULES "")

function(quorvelle_module name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
    set(target quorvelle_${name})
    if(ARG_SOURCES)
        add_library(${target} STATIC ${ARG_SOURCES})
        target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
        target_link_libraries(${target} PUBLIC quorvelle_common ${ARG_DEPS})
    else()
        add_library(${target} INTERFACE)
        target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
        target_link_libraries(${target} INTERFACE ${ARG_DEPS})
    endif()
    set_property(GLOBAL APPEND PROPERTY QUORVELLE_MODULES ${target})
endfunction()

function(quorvelle_finish_core_library)
    get_property(modules GLOBAL PROPERTY QUORVELLE_MODULES)
    add_library(quorvelle_lib INTERFACE)
    target_link_libraries(quorvelle_lib INTERFACE ${modules})
endfunction()

function(quorvelle_test name)
    cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 120)
    endif()
    gtest_discover_tests(${name}
        WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
        PROPERTIES TIMEOUT ${ARG_TIMEOUT}
                   ENVIRONMENT "QUORVELLE_BUILD_DIR=${PROJECT_BINARY_DIR};QUORVELLE_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
        DISCOVERY_TIMEOUT 60)
endfunction()
