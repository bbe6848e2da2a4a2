# The page's unit tests (Vitest, in web/tests/unit) as one CTest test. Some of them also run the
# page's modules against the real program, which they find through VANTREL_PROGRAM, over a
# WebSocket (Node 20 has it with --experimental-websocket, given to Vitest's workers too).
find_program(VANTREL_NODE node)
if(VANTREL_NODE AND EXISTS ${PROJECT_SOURCE_DIR}/web/package.json)
  add_test(NAME page.unit
           COMMAND ${VANTREL_NODE} node_modules/vitest/vitest.mjs run
           WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/web)
  set_tests_properties(page.unit PROPERTIES TIMEOUT 900 ENVIRONMENT
    "VANTREL_PROGRAM=$<TARGET_FILE:vantrel_iphone>;PHONE_SIM=$<TARGET_FILE:phone-sim>;NODE_OPTIONS=--experimental-websocket")
endif()
