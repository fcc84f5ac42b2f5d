// Built-in settings of the application, kept in one place.
#pragma once

namespace ovra::app::defaults {

// The web front end opened when WEBVIEW_URL is not set.
inline constexpr const char* kFrontEndUrl = "https://vael.nuvrel.com";
// The agent chat service used by connections started at start-up when
// API_BASE_URL is not set.
inline constexpr const char* kChatApiBaseUrl = "https://api.nuvrel.com/api_dev";
inline constexpr const char* kPlatform = "1";

inline constexpr const char* kWindowTitle = "Vael";
inline constexpr int kWindowWidth = 1500;
inline constexpr int kWindowHeight = 800;
inline constexpr const char* kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/125.0.0.0 Safari/537.36";

// Shown in log lines instead of a secret that is present.
inline constexpr const char* kPresentMarker = "(已设置)";
inline constexpr const char* kEmptyMarker = "(空)";

}  // namespace ovra::app::defaults
