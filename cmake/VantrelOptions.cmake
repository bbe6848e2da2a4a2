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
