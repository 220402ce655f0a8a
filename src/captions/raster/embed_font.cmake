# cmake -DINPUT=Geist-SemiBold.ttf -DOUTPUT=caption_font_data.cpp -P embed_font.cmake
#
# Writes the caption font as a constant byte array. Only the pinned file is accepted: a
# different font would change every caption's layout without a word.
set(expected_size 127872)
set(expected_sha256 612ec98df33935354f39e81e54101656961ab6e5549f64b63eb57868ba7bab8d)

file(SIZE "${INPUT}" size)
file(SHA256 "${INPUT}" sha256)
if(NOT size EQUAL expected_size OR NOT sha256 STREQUAL expected_sha256)
    message(FATAL_ERROR "${INPUT} is not Geist SemiBold 1.800 from npm geist@1.7.2 "
        "(want ${expected_size} bytes, SHA-256 ${expected_sha256}; got ${size} bytes, SHA-256 ${sha256}). "
        "Delete it and run `bash scripts/setup.sh`.")
endif()

file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from Geist-SemiBold.ttf (npm geist@1.7.2, SIL Open Font License 1.1) by\n"
"// src/captions/raster/embed_font.cmake. Do not edit.\n"
"#include <cstddef>\n\n"
"namespace quorvelle::captions::raster::detail {\n"
"extern const unsigned char caption_font_data[];\n"
"extern const std::size_t caption_font_size;\n"
"alignas(16) const unsigned char caption_font_data[] = {\n${bytes}};\n"
"const std::size_t caption_font_size = ${size};\n"
"}  // namespace quorvelle::captions::raster::detail\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
