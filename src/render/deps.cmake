# The GPU compositor: Vulkan, and its shaders compiled from GLSL to SPIR-V at build time,
# checked with spirv-val and embedded into the core as word arrays.
find_package(PkgConfig REQUIRED)
pkg_check_modules(QUORVELLE_VULKAN REQUIRED IMPORTED_TARGET vulkan)
target_link_libraries(quorvelle_lib PUBLIC PkgConfig::QUORVELLE_VULKAN)

find_program(QUORVELLE_GLSLANG glslangValidator REQUIRED)
find_program(QUORVELLE_SPIRV_VAL spirv-val REQUIRED)

set(quorvelle_shader_dir "${CMAKE_CURRENT_LIST_DIR}/shaders")
set(quorvelle_shader_out "${CMAKE_BINARY_DIR}/generated/render/shaders")
file(MAKE_DIRECTORY "${quorvelle_shader_out}")

# One stage per entry point: name, shader kind, source file, GLSL function.
set(quorvelle_shader_stages
    "vs_main|vert|compositor.vert|main"
    "fs_main|frag|compositor.frag|main_pass"
    "fs_mip|frag|compositor.frag|mip_pass"
    "fs_overlay|frag|compositor.frag|overlay_pass")
set(quorvelle_shader_headers)
foreach(stage IN LISTS quorvelle_shader_stages)
    string(REPLACE "|" ";" parts "${stage}")
    list(GET parts 0 entry)
    list(GET parts 1 kind)
    list(GET parts 2 file)
    list(GET parts 3 function)
    set(source "${quorvelle_shader_dir}/${file}")
    set(spirv "${quorvelle_shader_out}/${entry}.spv")
    set(header "${quorvelle_shader_out}/${entry}.spv.h")
    set(compile ${QUORVELLE_GLSLANG} --quiet -V --target-env vulkan1.0 -S ${kind} -DENTRY=${function}
        -e ${entry} --source-entrypoint main)
    add_custom_command(
        OUTPUT "${spirv}" "${header}"
        COMMAND ${compile} -o "${spirv}" "${source}"
        COMMAND ${QUORVELLE_SPIRV_VAL} --target-env vulkan1.0 "${spirv}"
        COMMAND ${compile} --vn ${entry}_spirv -o "${header}" "${source}"
        DEPENDS "${source}"
        COMMENT "Compiling the ${entry} shader stage"
        VERBATIM)
    list(APPEND quorvelle_shader_headers "${header}")
endforeach()
target_sources(quorvelle_lib PRIVATE ${quorvelle_shader_headers})
# Only the compositor includes the generated headers; the rest of the library keeps its
# compile flags.
set_source_files_properties("${CMAKE_CURRENT_LIST_DIR}/vulkan_compositor.cpp" PROPERTIES
    INCLUDE_DIRECTORIES "${CMAKE_BINARY_DIR}/generated"
    OBJECT_DEPENDS "${quorvelle_shader_headers}")
