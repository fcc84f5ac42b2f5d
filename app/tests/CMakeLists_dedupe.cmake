# A message delivered again, on all four channels, answered once by the real
# program across a restart on the same data directory; in the process-test
# binary, which already depends on the built executable and owns the
# AppProcessTest fixture. The fakes' folders are added after this one, so
# their presence is checked by their files.
set(_ovra_dedupe_fakes fake_chat fake_ilink fake_wecom fake_dingtalk fake_feishu)
set(_ovra_dedupe_ok OFF)
if(OVRA_BUILD_APP AND TARGET ovra_channel_wechat AND TARGET ovra_channel_wecom AND TARGET ovra_channel_dingtalk
   AND TARGET ovra_feishu_client)
  set(_ovra_dedupe_ok ON)
  foreach(_fake IN LISTS _ovra_dedupe_fakes)
    if(NOT EXISTS ${PROJECT_SOURCE_DIR}/tests/${_fake}/CMakeLists.txt)
      set(_ovra_dedupe_ok OFF)
    endif()
  endforeach()
endif()
if(_ovra_dedupe_ok)
  target_sources(app_process_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/e2e_dedupe_test.cpp
                                           ${CMAKE_CURRENT_LIST_DIR}/headless_bots.cpp)
  target_link_libraries(app_process_tests PRIVATE ${_ovra_dedupe_fakes})
endif()
