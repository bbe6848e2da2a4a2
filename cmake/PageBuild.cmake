# Builds the page (web/, a Vite project) into web/dist before its files are compiled in.
#
#   vantrel_page_build(<target> [OUT <stamp var>])
#
# makes <target>, which runs `npm run build` in web/ whenever a source of the page (web/src,
# web/public, web/build, index.html, the configuration files or the lockfile) changed, and sets
# <stamp var> to the stamp file that the asset table depends on. The page's packages must be
# installed (scripts/setup.sh runs `npm ci`). Without npm, or with VANTREL_BUILD_PAGE=OFF, the
# web/dist folder that is there is compiled in as it is.

option(VANTREL_BUILD_PAGE "Build the page (web/) with npm before compiling it in" ON)
find_program(VANTREL_NPM npm)

function(vantrel_page_build target)
  cmake_parse_arguments(ARG "" "OUT" "" ${ARGN})
  set(web ${PROJECT_SOURCE_DIR}/web)
  if(NOT VANTREL_BUILD_PAGE OR NOT VANTREL_NPM OR NOT EXISTS ${web}/package.json)
    if(VANTREL_BUILD_PAGE)
      message(WARNING "npm not found: web/dist is compiled in as it is")
    endif()
    add_custom_target(${target})
    set(${ARG_OUT} "" PARENT_SCOPE)
    return()
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${web}/src/* ${web}/public/* ${web}/build/*)
  list(APPEND sources ${web}/index.html ${web}/package.json ${web}/package-lock.json ${web}/vite.config.ts
       ${web}/tsconfig.json ${web}/tsconfig.app.json ${web}/tsconfig.node.json ${web}/.env)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/page-build.stamp)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${VANTREL_NPM} run --silent build
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${sources}
    WORKING_DIRECTORY ${web}
    COMMENT "Building the page (web/dist)"
    USES_TERMINAL
    VERBATIM)
  add_custom_target(${target} DEPENDS ${stamp})
  set(${ARG_OUT} ${stamp} PARENT_SCOPE)
endfunction()
