# The operators' endpoint and systemd notifications of the real program, in
# the process-test binary (it owns the AppProcessTest fixture and depends on
# the built executable).
if(OVRA_BUILD_APP AND TARGET ovra_channel_wecom AND EXISTS ${PROJECT_SOURCE_DIR}/tests/fake_chat/CMakeLists.txt
   AND EXISTS ${PROJECT_SOURCE_DIR}/tests/fake_wecom/CMakeLists.txt)
  target_sources(app_process_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/e2e_metrics_test.cpp)
  target_link_libraries(app_process_tests PRIVATE fake_chat fake_wecom)
endif()
