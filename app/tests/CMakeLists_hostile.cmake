# Bad input from every kind of peer against the real headless program with a
# bot on all four platforms (ctest -R HostilePeers); in the process-test
# binary, which depends on the built executable and owns the AppProcessTest
# fixture.
if(OVRA_BUILD_APP AND TARGET ovra_channel_wechat AND TARGET ovra_channel_wecom AND TARGET ovra_channel_dingtalk
   AND TARGET ovra_channel_feishu)
  target_sources(app_process_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/hostile_peers_test.cpp
                                           ${CMAKE_CURRENT_LIST_DIR}/headless_bots.cpp)
  target_link_libraries(app_process_tests PRIVATE fake_chat fake_ilink fake_wecom fake_dingtalk fake_feishu)
endif()
