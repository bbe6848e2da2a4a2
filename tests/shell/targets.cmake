# Fixture pages compiled into tests the way the program's page is, and the program that serves
# the fixture page through either face.

vantrel_embed_assets(shell_fixture_dist DIR ${CMAKE_CURRENT_LIST_DIR}/fixtures/dist
                     FUNCTION shell_test::fixture_dist QUALITY 5)
vantrel_embed_assets(shell_fixture_page DIR ${CMAKE_CURRENT_LIST_DIR}/fixtures/page
                     FUNCTION shell_test::fixture_page QUALITY 5)

add_executable(shell_page_host ${CMAKE_CURRENT_LIST_DIR}/page_host.cpp)
target_link_libraries(shell_page_host PRIVATE vantrel_iphone_lib shell_fixture_page PkgConfig::TURBOJPEG)
vantrel_target_defaults(shell_page_host)
# The page's clipboard checks need another X client (tests/support/x_clipboard.hpp).
pkg_check_modules(PAGE_HOST_X11 REQUIRED IMPORTED_TARGET x11)
target_include_directories(shell_page_host PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(shell_page_host PRIVATE PkgConfig::PAGE_HOST_X11)

if(TARGET test_asset_table)
  target_link_libraries(test_asset_table PRIVATE shell_fixture_dist)
  add_dependencies(test_asset_table embed_assets)
endif()
if(TARGET test_window_face)
  target_link_libraries(test_window_face PRIVATE PkgConfig::TURBOJPEG)
  add_dependencies(test_window_face shell_page_host)
endif()
