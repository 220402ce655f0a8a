# The demo recording that media.demo imports is generated at build time (ffmpeg lavfi and
# espeak-ng; nothing is downloaded or committed) into <build>/resources, the folder that
# `make run` names in QUORVELLE_RESOURCE_DIR.
set(QUORVELLE_RESOURCE_BUILD_DIR ${CMAKE_BINARY_DIR}/resources)
add_custom_command(
    OUTPUT ${QUORVELLE_RESOURCE_BUILD_DIR}/demo.mp4 ${QUORVELLE_RESOURCE_BUILD_DIR}/demo.cursor.json
    COMMAND bash ${CMAKE_SOURCE_DIR}/resources/make_demo.sh ${QUORVELLE_RESOURCE_BUILD_DIR}
    DEPENDS ${CMAKE_SOURCE_DIR}/resources/make_demo.sh
    COMMENT "Generating the demo recording"
    VERBATIM)
add_custom_target(quorvelle_demo_media ALL
    DEPENDS ${QUORVELLE_RESOURCE_BUILD_DIR}/demo.mp4 ${QUORVELLE_RESOURCE_BUILD_DIR}/demo.cursor.json)
# Development runs without QUORVELLE_RESOURCE_DIR still find the demo.
target_compile_definitions(quorvelle_lib PRIVATE
    QUORVELLE_DEVELOPMENT_DEMO="${QUORVELLE_RESOURCE_BUILD_DIR}/demo.mp4")
