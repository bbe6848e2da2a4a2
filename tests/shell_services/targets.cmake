# The tests that drive the desktop press keys and read the clipboard as other X clients do.
pkg_check_modules(XTST IMPORTED_TARGET xtst x11)
if(TARGET test_native_services AND XTST_FOUND)
  target_link_libraries(test_native_services PRIVATE PkgConfig::XTST)
endif()

# The services' fixture page in the browser face, for the end-to-end test (tests/e2e).
vantrel_embed_assets(services_fixture_page DIR ${CMAKE_CURRENT_LIST_DIR}/fixtures/page
                     FUNCTION services_test::fixture_page QUALITY 5)
add_executable(services_page_host ${CMAKE_CURRENT_LIST_DIR}/services_host.cpp)
target_link_libraries(services_page_host PRIVATE vantrel_iphone_lib services_fixture_page)
vantrel_target_defaults(services_page_host)
