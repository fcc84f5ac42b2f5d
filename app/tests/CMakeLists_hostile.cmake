# Bad input from every kind of peer against the real headless program with a
# bot on all four platforms (ctest -R HostilePeers); in the process-test
# binary, which depends on the built executable and owns the AppProcessTest
# fixture.
if(OVRA_FOUR_PLATFORMS)
  target_sources(app_process_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/hostile_peers_test.cpp)
endif()
