# Compiler settings shared by every target of the project.

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

# Debug information is compressed: the test build links the whole library into every test
# program, and uncompressed it takes over 10 GiB a build folder. Stack traces read it as before.
if(NOT CMAKE_BUILD_TYPE STREQUAL "Release")
  add_compile_options(-gz)
  add_link_options(-gz)
endif()

set(VANTREL_SANITIZE_FLAGS "")
if(VANTREL_SANITIZE)
  foreach(s IN LISTS VANTREL_SANITIZE)
    list(APPEND VANTREL_SANITIZE_FLAGS -fsanitize=${s})
  endforeach()
  list(APPEND VANTREL_SANITIZE_FLAGS -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  # WebKit's script engine is built without RTTI and calls libstdc++'s out-of-line shared_ptr
  # release (a weak symbol). Exported from our programs or library, our copy wins at run time, and
  # its vptr check reports every control block the engine frees (the window process frees its idle
  # script context after a few seconds without page messages). Not exporting that one symbol
  # leaves the engine its own copy; our code keeps the check.
  if("undefined" IN_LIST VANTREL_SANITIZE)
    add_link_options(-Wl,--version-script=${CMAKE_CURRENT_LIST_DIR}/ubsan_exports.map)
  endif()
endif()
if(VANTREL_TSAN)
  list(APPEND VANTREL_SANITIZE_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
endif()
if(VANTREL_SANITIZE_FLAGS)
  add_compile_options(${VANTREL_SANITIZE_FLAGS})
  add_link_options(${VANTREL_SANITIZE_FLAGS})
endif()

function(vantrel_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(VANTREL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
