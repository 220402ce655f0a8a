# BLAKE3 (fingerprints and cache keys): the official C implementation that Debian's
# librust-blake3-dev ships as sources, built here with its SIMD variants; the dispatcher
# picks the widest one the CPU supports at run time.
set(QUORVELLE_BLAKE3_DIR /usr/share/cargo/registry/blake3-1.3.1/c CACHE PATH "BLAKE3 C sources")
if(NOT EXISTS ${QUORVELLE_BLAKE3_DIR}/blake3.c)
    message(FATAL_ERROR "BLAKE3 sources not found in ${QUORVELLE_BLAKE3_DIR}: install librust-blake3-dev")
endif()
set(blake3_sources
    ${QUORVELLE_BLAKE3_DIR}/blake3.c
    ${QUORVELLE_BLAKE3_DIR}/blake3_dispatch.c
    ${QUORVELLE_BLAKE3_DIR}/blake3_portable.c)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64|amd64")
    list(APPEND blake3_sources
        ${QUORVELLE_BLAKE3_DIR}/blake3_sse2.c
        ${QUORVELLE_BLAKE3_DIR}/blake3_sse41.c
        ${QUORVELLE_BLAKE3_DIR}/blake3_avx2.c
        ${QUORVELLE_BLAKE3_DIR}/blake3_avx512.c)
    set_source_files_properties(${QUORVELLE_BLAKE3_DIR}/blake3_sse2.c PROPERTIES COMPILE_OPTIONS "-msse2")
    set_source_files_properties(${QUORVELLE_BLAKE3_DIR}/blake3_sse41.c PROPERTIES COMPILE_OPTIONS "-msse4.1")
    set_source_files_properties(${QUORVELLE_BLAKE3_DIR}/blake3_avx2.c PROPERTIES COMPILE_OPTIONS "-mavx2")
    set_source_files_properties(${QUORVELLE_BLAKE3_DIR}/blake3_avx512.c PROPERTIES COMPILE_OPTIONS "-mavx512f;-mavx512vl")
    add_library(quorvelle_blake3 STATIC ${blake3_sources})
else()
    add_library(quorvelle_blake3 STATIC ${blake3_sources})
    target_compile_definitions(quorvelle_blake3 PRIVATE BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512)
endif()
set_target_properties(quorvelle_blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON C_STANDARD 99)
target_compile_options(quorvelle_blake3 PRIVATE -w)
target_include_directories(quorvelle_blake3 PUBLIC ${QUORVELLE_BLAKE3_DIR})
target_link_libraries(quorvelle_lib PUBLIC quorvelle_blake3)
