# A message delivered again, on all four channels, answered once by the real
# program across a restart on the same data directory; in the process-test
# binary, which already depends on the built executable and owns the
# AppProcessTest fixture.
if(OVRA_FOUR_PLATFORMS)
  target_sources(app_process_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/e2e_dedupe_test.cpp)
endif()
