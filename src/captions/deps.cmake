# Libraries of the caption module: FreeType for the caption font's glyphs, ICU for line
# breaking and Unicode properties, libpng for the caption pictures.
find_package(PkgConfig REQUIRED)
pkg_check_modules(QUORVELLE_FREETYPE REQUIRED IMPORTED_TARGET freetype2)
pkg_check_modules(QUORVELLE_ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(QUORVELLE_PNG REQUIRED IMPORTED_TARGET libpng)
target_link_libraries(quorvelle_lib PUBLIC
    PkgConfig::QUORVELLE_FREETYPE PkgConfig::QUORVELLE_ICU PkgConfig::QUORVELLE_PNG)

# The caption font is part of the core: scripts/setup.d/geist.sh fetches the pinned file
# into .cache/npm/, and the build turns it into a byte array. The font is never committed.
set(QUORVELLE_CAPTION_FONT "${CMAKE_SOURCE_DIR}/.cache/npm/geist-1.7.2/Geist-SemiBold.ttf"
    CACHE FILEPATH "Geist SemiBold 1.800 (npm geist@1.7.2), embedded as the caption font")
get_filename_component(quorvelle_caption_font_dir "${QUORVELLE_CAPTION_FONT}" DIRECTORY)
set(quorvelle_caption_font_licence "${quorvelle_caption_font_dir}/LICENSE.txt")
if(NOT EXISTS "${QUORVELLE_CAPTION_FONT}" OR NOT EXISTS "${quorvelle_caption_font_licence}")
    message(FATAL_ERROR
        "The caption font is missing (${QUORVELLE_CAPTION_FONT} and its LICENSE.txt): "
        "run `bash scripts/setup.sh` (or `make build`), which fetches npm geist@1.7.2.")
endif()

set(quorvelle_caption_font_cpp "${CMAKE_BINARY_DIR}/generated/captions/caption_font_data.cpp")
add_custom_command(
    OUTPUT "${quorvelle_caption_font_cpp}"
    COMMAND ${CMAKE_COMMAND} -DINPUT=${QUORVELLE_CAPTION_FONT} -DOUTPUT=${quorvelle_caption_font_cpp}
            -P "${CMAKE_CURRENT_LIST_DIR}/raster/embed_font.cmake"
    DEPENDS "${QUORVELLE_CAPTION_FONT}" "${CMAKE_CURRENT_LIST_DIR}/raster/embed_font.cmake"
    COMMENT "Embedding the caption font"
    VERBATIM)
target_sources(quorvelle_lib PRIVATE "${quorvelle_caption_font_cpp}")

# The font's licence (SIL Open Font License 1.1) ships beside the server program.
add_custom_command(
    OUTPUT "${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/Geist-OFL.txt"
    COMMAND ${CMAKE_COMMAND} -E copy "${quorvelle_caption_font_licence}"
            "${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/Geist-OFL.txt"
    DEPENDS "${quorvelle_caption_font_licence}"
    VERBATIM)
add_custom_target(quorvelle_caption_font_licence ALL
    DEPENDS "${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/Geist-OFL.txt")
add_dependencies(quorvelle_lib quorvelle_caption_font_licence)
