#pragma once
// RSA over the account service's keys (services.toml): the parameter records of the account and
// cloud requests are encrypted with the account-request public key in blocks, and their replies
// decrypted with the account-reply private key. The keys are read anew on every call.
//
//   auto cipher = secure_util::encrypt_with_public_key(json_text);   // whole 256-byte blocks
//   auto plain = secure_util::decrypt_with_private_key(std::move(bytes));
//
// And the computer identity that every request on behalf of this PC carries:
//
//   auto id = secure_util::get_computer_id();   // 32 lower-case hex digits, or "" when it cannot be had

#include <functional>
#include <optional>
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

// The computer identity: MD5 of the processor text, the board text, the stored random value
// "DiskSerial" (registry key "Software\\vantrel") and the computer-identity constant, as 32
// lower-case hexadecimal digits. The processor and board texts are "Unknown" when the machine has
// no such report and "" when it cannot be read. "DiskSerial" is created (a random UUID) when it
// is missing, empty or not text, under one process-wide lock, so calls that race on the first
// use agree on one value. The empty text when the value cannot be stored or the constant is not
// set (a debug line says why). Nothing is cached.
std::string get_computer_id();

// "DiskSerial" as text: a multi-text value joined by line feeds, trailing NUL characters removed.
// The empty text when it is missing or not text (a debug line says why).
std::string read_disk_serial();

// Where get_computer_id reads the processor and the board (tests put their own); an empty
// function reads the machine's.
struct HardwareSources {
  std::function<Result<std::optional<std::string>>()> processor;
  std::function<Result<std::optional<std::string>>()> board;
};
void set_hardware_sources(HardwareSources sources);

}  // namespace vantrel_iphone_lib::utils::secure_util
