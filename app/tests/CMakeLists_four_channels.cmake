# All four channels at once in the real executable, driven through the bridge
# by a page of the test (ctest -R FourChannels). It lives in the process-test
# binary, which already depends on the built executable and owns the
# AppProcessTest fixture. The fakes' folders are added after this one, so
# their presence is checked by their files.
set(_ovra_four_fakes fake_chat fake_ilink fake_wecom fake_dingtalk fake_feishu)
set(_ovra_four_ok OFF)
if(OVRA_BUILD_APP AND TARGET ovra_channel_wechat AND TARGET ovra_channel_wecom AND TARGET ovra_channel_dingtalk
   AND TARGET ovra_feishu_client)
  set(_ovra_four_ok ON)
  foreach(_fake IN LISTS _ovra_four_fakes)
    if(NOT EXISTS ${PROJECT_SOURCE_DIR}/tests/${_fake}/CMakeLists.txt)
      set(_ovra_four_ok OFF)
    endif()
  endforeach()
endif()
if(_ovra_four_ok)
  target_sources(app_process_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/e2e_four_channels_test.cpp)
  target_link_libraries(app_process_tests PRIVATE ${_ovra_four_fakes} test_http)
endif()
