# The tests that drive the desktop press keys and read the clipboard as other X clients do.
pkg_check_modules(XTST IMPORTED_TARGET xtst x11)
if(TARGET test_native_services AND XTST_FOUND)
  target_link_libraries(test_native_services PRIVATE PkgConfig::XTST)
endif()
