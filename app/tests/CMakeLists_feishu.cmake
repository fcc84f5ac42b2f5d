# Feishu end to end: the real executable against the fake Feishu server and
# the fake chat service, in the process-test binary (see CMakeLists_wechat).
# The fake's folder is added after this one, so its presence is checked by
# its file, not its target.
if(OVRA_BUILD_APP AND TARGET ovra_feishu_client AND EXISTS ${PROJECT_SOURCE_DIR}/tests/fake_feishu/CMakeLists.txt)
  target_sources(app_process_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/e2e_feishu_test.cpp)
  target_link_libraries(app_process_tests PRIVATE fake_feishu fake_chat)
endif()
