#pragma once
// RSA over the account service's keys (services.toml): the parameter records of the account and
// cloud requests are encrypted with the account-request public key in blocks, and their replies
// decrypted with the account-reply private key. The keys are read anew on every call.
//
//   auto cipher = secure_util::encrypt_with_public_key(json_text);   // whole 256-byte blocks
//   auto plain = secure_util::decrypt_with_private_key(std::move(bytes));

#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace vantrel_iphone_lib::utils::secure_util {

inline constexpr std::string_view kLogTarget = "vantrel_iphone_lib::utils::secure_util";

// The input in pieces of at most 245 bytes (one piece when it is shorter, the empty input too),
// each encrypted as one block with fresh random padding, the blocks joined in order. Fails when
// the key cannot be read or a piece cannot be encrypted; nothing partial is returned.
Result<std::string> encrypt_with_public_key(std::string data);

// The input cut into pieces of the key's size (256 bytes; the last one shorter when the length is
// no multiple), each decrypted, the plaintexts joined. A failing piece (a short last one, another
// key, bad padding) fails the call. No input gives no output.
Result<std::string> decrypt_with_private_key(std::string data);

}  // namespace vantrel_iphone_lib::utils::secure_util
