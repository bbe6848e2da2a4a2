# A program whose first thread ends while another runs on, for the process list's and the job's
# tests with real processes.
add_executable(first-thread-ends ${CMAKE_CURRENT_LIST_DIR}/first_thread_ends.cpp)
vantrel_target_defaults(first-thread-ends)
if(TARGET test_process)
  add_dependencies(test_process first-thread-ends)
  target_compile_definitions(test_process PRIVATE FIRST_THREAD_ENDS="$<TARGET_FILE:first-thread-ends>")
endif()
