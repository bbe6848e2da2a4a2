# The program the job store test kills, to see that the jobs it started end with it.

add_executable(job_store_host ${CMAKE_CURRENT_LIST_DIR}/job_host.cpp)
target_link_libraries(job_store_host PRIVATE vantrel_iphone_lib)
vantrel_target_defaults(job_store_host)

if(TARGET test_job_store)
  add_dependencies(test_job_store job_store_host)
endif()
