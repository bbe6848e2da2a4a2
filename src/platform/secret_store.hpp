#pragma once
// The store that keeps a password for the current desktop user, protected by the user's session
// (here: the Secret Service of the desktop, reached through libsecret). The page's remembered
// password lives only there: never in page storage, never in a file of ours.
//
//   platform::secret_store::remember("B1", "a@b.c", password);   // false: nothing was kept
//   auto kept = platform::secret_store::read("B1", "a@b.c");     // empty when none is kept
//   platform::secret_store::forget("B1", "a@b.c");
//
// Each call waits at most `kCallLimit` for the service; one that does not answer in time (a
// locked keyring waiting for a prompt nobody answers) is given up as a failure, never a hang.
// Without a Secret Service the calls fail and nothing is kept anywhere else.

#include <chrono>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace vantrel_iphone_lib::platform::secret_store {

inline constexpr std::chrono::milliseconds kCallLimit{5000};

// Keeps the password of `account` under the brand, replacing a kept one.
Result<> remember(std::string_view brand, std::string_view account, std::string_view password);
// The kept password; the empty text when none is kept.
Result<std::string> read(std::string_view brand, std::string_view account);
// Deletes the kept password; deleting one that is not kept succeeds.
Result<> forget(std::string_view brand, std::string_view account);

}  // namespace vantrel_iphone_lib::platform::secret_store
