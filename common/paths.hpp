// Where the program keeps its files.
//
// The program's own folder is the folder of the executable. It is a
// development run when that folder is a CMake build tree (it holds
// CMakeCache.txt, which the build puts beside the executable at the top of the
// build directory): the data directory is then `data` inside the build
// directory. Otherwise it is an installed program and uses the per-user
// location under the home directory.
#pragma once

#include <filesystem>

namespace ovra::paths {

std::filesystem::path program_dir();
bool is_development_run();
std::filesystem::path home_dir();

// `.env.local` one folder above the program's own folder.
std::filesystem::path env_file_path();
// `.nuvrel` under the home directory (not created here).
std::filesystem::path log_dir();
std::filesystem::path log_file_path();

// The data directory, created with its parents on every call (throws
// std::filesystem::filesystem_error when that fails). Reads the environment
// on every call: FEISHU_CLIENT_DATA_DIR (trimmed, non-empty) wins.
std::filesystem::path get_data_dir();

std::filesystem::path get_credentials_path();
std::filesystem::path get_wecom_credentials_path();
std::filesystem::path get_dingtalk_credentials_path();
std::filesystem::path get_wechat_credentials_path();
std::filesystem::path get_user_data_path();
std::filesystem::path single_instance_lock_path();

}  // namespace ovra::paths
