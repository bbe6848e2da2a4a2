# Compiles a folder of page files into a program as a brotli-compressed asset table.
#
#   vantrel_embed_assets(<target> DIR <folder> FUNCTION <namespace::function>
#                        [QUALITY <0-11>] [DEPENDS <files or targets>...])
#
# makes the static library <target>, which defines
#   const vantrel_iphone_lib::context::EmbeddedAssetSet& <namespace::function>();
# (see src/context/embedded_asset.hpp; wrap it in context::AssetTable to serve it). Adding,
# changing or removing a file of the folder regenerates the table on the next build; a missing
# folder gives an empty table.

if(NOT TARGET embed_assets)
  add_executable(embed_assets ${PROJECT_SOURCE_DIR}/tools/embed_assets/embed_assets.cpp)
  target_link_libraries(embed_assets PRIVATE PkgConfig::BROTLI OpenSSL::Crypto)
  vantrel_target_defaults(embed_assets)
endif()

function(vantrel_embed_assets target)
  cmake_parse_arguments(ARG "" "DIR;FUNCTION;QUALITY" "DEPENDS" ${ARGN})
  if(NOT ARG_DIR OR NOT ARG_FUNCTION)
    message(FATAL_ERROR "vantrel_embed_assets(${target}): DIR and FUNCTION are required")
  endif()
  if(NOT DEFINED ARG_QUALITY)
    set(ARG_QUALITY 11)
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded/${target})
  add_custom_command(
    OUTPUT ${out}.cpp ${out}.S
    COMMAND embed_assets ${ARG_DIR} ${out} ${ARG_FUNCTION} ${out}.d ${ARG_QUALITY}
    DEPFILE ${out}.d
    DEPENDS embed_assets ${ARG_DEPENDS}
    COMMENT "Embedding the files of ${ARG_DIR}"
    VERBATIM)
  set_source_files_properties(${out}.S PROPERTIES COMPILE_OPTIONS "-Wa,-I${out}_blobs")
  add_library(${target} STATIC ${out}.cpp ${out}.S)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src)
endfunction()
