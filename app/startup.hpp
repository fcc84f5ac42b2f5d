// The start-up steps that run before the window opens.
#pragma once

#include <filesystem>
#include <string>

#include "common/json.hpp"

namespace ovra::app {

// Creates the log folder, attaches the log file (appending) and sends the
// console streams to it when the process has none. Logs the log file's path.
// Throws when the folder or the file cannot be made.
void setup_logging();

// With the single-instance lock held: empties the log when it was oversized
// at start-up (logging its path again) and lets it rotate from now on.
void claim_log_file();

// Reads KEY=VALUE lines of `path` into the environment without overwriting
// existing variables, then fills API_BASE_URL, PLATFORM and DEFAULT_AGENT_ID
// from their NEXT_PUBLIC_ names. A missing, unreadable or non-UTF-8 file
// stops the reading silently (no mapping applied then).
void load_web_env(const std::filesystem::path& path);

enum class LockOutcome { held, held_elsewhere, unguarded };

// Takes the single-instance lock in the data directory. Throws
// std::system_error when the lock file cannot be opened (or the data
// directory made).
LockOutcome take_single_instance_lock();

// take_single_instance_lock(), ending the process quietly with status 0 when
// another instance holds the lock. Throws as that does.
void single_instance_lock();

// The page address: WEBVIEW_URL trimmed when set, else the front end's
// default address with "?token=" and the login token appended.
std::string page_address(const std::string& login_token);

// The absolute, resolved path of user_data.json (creates the data directory).
std::filesystem::path resolved_user_data_path();

// The user data record of user_data.json; the empty object on any problem.
Json read_user_data();
// Writes user_data.json whole ({"userId": ..., "token": ...}). Throws on
// failure; a failed save leaves the previous file intact.
void save_user_data(const Json* user_id, const Json* token);

// The login token of a user data record: its `token` when that is text, ""
// otherwise (absent, null, a number, a boolean, an object...).
std::string login_token_of(const Json& user_data);

// Removes the temporary files that a save killed mid-write left in the data
// directory (they may hold secrets), and nothing else; logs how many. Call
// with the single-instance lock held.
void remove_leftover_temporaries();

// Flushes what is buffered and ends the process at once with `status`,
// without running static destructors under threads that still run.
[[noreturn]] void quick_exit(int status);

}  // namespace ovra::app
