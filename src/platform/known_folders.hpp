#pragma once
// The user's known folders.

#include <filesystem>

#include "utils/error.hpp"

namespace vantrel_iphone_lib::platform {

// The user's home folder ("profile"): $HOME, or the account's home from the user database.
Result<std::filesystem::path> profile_dir();
// Where applications keep their per-user data ("roaming application data"): $XDG_DATA_HOME, or
// ~/.local/share.
Result<std::filesystem::path> app_data_dir();
// Where applications keep their per-user settings: $XDG_CONFIG_HOME, or ~/.config.
Result<std::filesystem::path> config_dir();

}  // namespace vantrel_iphone_lib::platform
