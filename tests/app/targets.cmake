# The program's end-to-end test reads the test display's windows through Xlib.
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
if(TARGET test_program)
  target_link_libraries(test_program PRIVATE PkgConfig::X11)
endif()
