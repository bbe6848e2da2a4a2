/*
 * Derives the computer identity and does block-wise RSA for the account service. The identity
 * joins two hardware texts, a random value kept in the registry and a configured constant, and
 * hashes them, so it stays the same only while all four do. One mutex guards the replaceable
 * hardware sources, another the creation of the stored value. Failures while building the identity
 * end in an empty text and a debug line, whereas the RSA functions return their errors.
 */
#include "utils/secure_util.hpp"

#include <openssl/rand.h>

#include <array>
#include <mutex>

#include <fmt/format.h>

#include "config/services.hpp"
#include "platform/registry.hpp"
#include "platform/system_info.hpp"
#include "utils/crypto.hpp"
#include "utils/log.hpp"

namespace vantrel_iphone_lib::utils::secure_util {

namespace {

constexpr const char* kRegistryKey = "Software\\vantrel";
constexpr const char* kDiskSerial = "DiskSerial";
constexpr const char* kUnknown = "Unknown";

// The replaceable hardware readers together with the mutex that must be held to copy or replace
// them.
struct Sources {
  std::mutex mutex;
  HardwareSources sources;
};

Sources& sources() {
  static Sources cell;
  return cell;
}

// One process-wide lock over reading and creating "DiskSerial": without it two first calls could
// each store a value of their own and hand out two identities.
std::mutex& disk_serial_mutex() {
  static std::mutex m;
  return m;
}

// "Unknown" for no report, "" for a failed query, else the text as it comes.
std::string hardware_text(const std::function<Result<std::optional<std::string>>()>& source,
                          Result<std::optional<std::string>> (*machine)()) {
  auto value = source ? source() : machine();
  if (!value) return {};
  if (!*value) return kUnknown;
  return std::move(**value);
}

// A random UUID of version 4, hyphenated, lower case.
Result<std::string> random_uuid() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) return fail("no random bytes");
  // Puts the version into the high half of byte 6 (0xAB becomes 0x4B) and the variant into the top
  // two bits of byte 8 (0xFF becomes 0xBF); the other 122 bits stay random.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  auto hex = crypto::hex_encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20));
}

std::string strip_trailing_nuls(std::string text) {
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

Result<std::string> registry_text(const platform::RegistryValue& value) {
  if (auto* sz = std::get_if<std::string>(&value)) return strip_trailing_nuls(*sz);
  if (auto* expand = std::get_if<platform::ExpandString>(&value)) return strip_trailing_nuls(expand->text);
  if (auto* multi = std::get_if<platform::MultiString>(&value)) {
    // As the value's data reads: every text ends in a NUL; trailing NULs go, the others become
    // line feeds.
    std::string raw;
    // The texts "a" and "b" become "a\0b\0", then "a\0b" once trailing NULs go, and at last
    // "a\nb". Stripping has to come before the replacement, or the result would end in a line
    // feed.
    for (const auto& t : multi->texts) {
      raw += t;
      raw.push_back('\0');
    }
    raw = strip_trailing_nuls(std::move(raw));
    for (char& c : raw)
      if (c == '\0') c = '\n';
    return raw;
  }
  return fail("The data type of the value is not a text type (REG_DWORD)");
}

}  // namespace

// Replaces both sources together; a get_computer_id call that has already taken its copy finishes
// with the old ones.
void set_hardware_sources(HardwareSources hardware) {
  auto& cell = sources();
  std::lock_guard lock(cell.mutex);
  cell.sources = std::move(hardware);
}

// Opening creates the key when it is missing, so even a plain read can leave an empty key behind.
// A failure and an empty value look the same to the caller.
std::string read_disk_serial() {
  auto key = platform::RegistryKey::open_or_create(kRegistryKey);
  if (!key) {
    VLOG_DEBUG(kLogTarget, "read_disk_serial获取注册表值错误:{}", key.error().message);
    return {};
  }
  auto value = key->key.read(kDiskSerial);
  Result<std::string> text = value ? registry_text(*value) : std::unexpected(value.error());
  if (!text) {
    VLOG_DEBUG(kLogTarget, "read_disk_serial获取注册表值错误:{}", text.error().message);
    return {};
  }
  return std::move(*text);
}

std::string get_computer_id() {
  HardwareSources hardware;
  {
    // Copied under the lock and called after its release, so a slow source holds up nobody and a
    // source may itself call set_hardware_sources.
    auto& cell = sources();
    std::lock_guard lock(cell.mutex);
    hardware = cell.sources;
  }
  auto processor = hardware_text(hardware.processor, &platform::processor_id);
  auto board = hardware_text(hardware.board, &platform::board_serial);

  std::string stored;
  {
    // Held across read, generation and write, so a second caller waits and then reads the value
    // the first one stored.
    std::lock_guard lock(disk_serial_mutex());
    stored = read_disk_serial();
    if (stored.empty()) {
      auto uuid = random_uuid();
      auto key = platform::RegistryKey::open_or_create(kRegistryKey);
      // The write needs both an open key and a UUID; if either is missing, the empty error stands
      // in and leads to the same debug line and empty result.
      Result<void> written = key && uuid ? key->key.write(kDiskSerial, platform::RegistryValue{*uuid})
                                         : Result<void>(fail(""));
      if (!written) {
        VLOG_DEBUG(kLogTarget, "get_computer_id获取md5错误:DiskSerial 写入注册表错误");
        return {};
      }
      // Taken over only after the write succeeded, so no identity is built on a value that the
      // next call could not read back.
      stored = std::move(*uuid);
    }
  }

  const auto& constant = config::services::current().computer_identity_constant;
  if (constant.empty()) {
    VLOG_DEBUG(kLogTarget, "get_computer_id获取md5错误:未设置机器码常量: {} [constants] computer_identity",
               config::services::kFileName);
    return {};
  }
  // The texts are joined without separators, in this order; changing the order or any part gives
  // every computer a new identity.
  return crypto::md5_hex(processor + board + stored + constant);
}

Result<std::string> encrypt_with_public_key(std::string data) {
  auto key = crypto::RsaKey::parse(config::services::current().account_request_public_key,
                                   crypto::KeyForm::pkcs1_public, "account_request_public_key");
  if (!key) return std::unexpected(key.error());
  std::size_t piece = key->max_plaintext();
  std::string out;
  std::size_t at = 0;
  // The test comes last so that empty input still yields one block. With 245-byte pieces, 500
  // bytes are cut into 245, 245 and 10 and give three blocks, while 490 bytes give exactly two.
  do {
    auto block = key->encrypt(std::string_view(data).substr(at, piece));
    if (!block) return std::unexpected(block.error());
    out += *block;
    at += piece;
  } while (at < data.size());
  return out;
}

Result<std::string> decrypt_with_private_key(std::string data) {
  auto key = crypto::RsaKey::parse(config::services::current().account_reply_private_key,
                                   crypto::KeyForm::pkcs1_private, "account_reply_private_key");
  if (!key) return std::unexpected(key.error());
  std::size_t piece = key->block_size();
  std::string out;
  // Steps by whole cipher blocks, matching how the encrypting side joins them: with a 256-byte
  // key, 512 bytes are decrypted at 0 and 256. Plaintexts may differ in length, so they are simply
  // appended.
  for (std::size_t at = 0; at < data.size(); at += piece) {
    auto plain = key->decrypt(std::string_view(data).substr(at, piece));
    if (!plain) return std::unexpected(plain.error());
    out += *plain;
  }
  return out;
}

}  // namespace vantrel_iphone_lib::utils::secure_util
