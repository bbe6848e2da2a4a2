# End-to-end tests of pages in headless Chromium (playwright-core; scripts/test.sh installs it
# with npm ci). Each *.test.mjs here is one CTest test run by node's test runner.
find_program(VANTREL_NODE node)
file(GLOB VANTREL_E2E_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.test.mjs)
if(VANTREL_NODE)
  foreach(script IN LISTS VANTREL_E2E_TESTS)
    get_filename_component(name ${script} NAME_WE)
    add_test(NAME e2e.${name} COMMAND ${VANTREL_NODE} --experimental-websocket --test ${script}
             WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
    # Tests that run the program wait for the machine-wide helper lock, held by other program tests.
    set_tests_properties(e2e.${name} PROPERTIES TIMEOUT 900 ENVIRONMENT
      "SHELL_PAGE_HOST=$<TARGET_FILE:shell_page_host>;SERVICES_PAGE_HOST=$<TARGET_FILE:services_page_host>;VANTREL_PROGRAM=$<TARGET_FILE:vantrel_iphone>;PHONE_SIM=$<TARGET_FILE:phone-sim>;SERVICE_SIM=$<TARGET_FILE:service-sim>;VANTREL_TEST_OUTPUT=${PROJECT_BINARY_DIR}/test-output")
  endforeach()
  # These write the desktop's clipboard and read it back: they take turns with the C++ tests that
  # do the same (tests/CMakeLists.txt).
  set_tests_properties(e2e.text e2e.browser_face PROPERTIES RESOURCE_LOCK desktop_clipboard)
endif()
