// The encrypted request layer against service-sim's account and cloud services: block sizes of
// the records, the reading of replies (blocks, hex, keys), the DataResult readers, and the shared
// client's lock, which lets one request through at a time and is freed by a time-out.
#include <thread>

#include <gtest/gtest.h>

#include "secure/api.hpp"
#include "secure/records.hpp"
#include "services/service_fixture.hpp"
#include "support/log_capture.hpp"
#include "utils/crypto.hpp"
#include "utils/secure_util.hpp"

using namespace vantrel_iphone_lib;
using namespace service_test;
namespace secure_api = secure::api;
namespace crypto = utils::crypto;

namespace {

// A record whose compact JSON text is exactly `size` bytes.
std::string record_of_size(std::size_t size) {
  // The wrapper alone is 10 bytes, so `size` must be at least 10: a smaller one would wrap the
  // unsigned subtraction round to a huge length. For 245 the padding is 235 characters, for 246 it
  // is 236.
  std::string json = R"({"pad":""})";
  return R"({"pad":")" + std::string(size - json.size(), 'x') + R"("})";
}

// Each test drives the layer through `request`, which runs the coroutine to its end and hands back
// the decrypted reply text or the error. Tests that need two requests under way at once spawn the
// coroutines on the pool instead.
class AccountRequests : public ServiceTest {
 protected:
  Result<std::string> request(const std::string& path, const std::string& record, Service service = Service::account) {
    return run(secure_api::encrypted_account_request(service, path, record));
  }
  // With `times` at 1 the fault is spent on one request, so it can't leak into the request that
  // follows; a test that needs more raises the count itself.
  service_sim::Fault fault_once() {
    service_sim::Fault f;
    f.times = 1;
    return f;
  }
};

// One block is 512 hex digits, that is 256 bytes, and carries at most 245 bytes of text; the other
// 11 are the least that PKCS#1 v1.5 padding takes.
TEST_F(AccountRequests, RecordsGoInBlocksOf245Bytes) {
  struct Case {
    std::size_t size;
    std::size_t digits;
  };
  // The sizes sit on both sides of each block edge: 490 is exactly two full blocks, 491 needs a
  // third for one byte. An empty record still produces one whole block, not an empty text.
  for (auto c : {Case{0, 512}, Case{245, 512}, Case{246, 1024}, Case{490, 1024}, Case{491, 1536}}) {
    auto cipher = utils::secure_util::encrypt_with_public_key(std::string(c.size, 'r'));
    ASSERT_TRUE(cipher) << cipher.error().message;
    EXPECT_EQ(crypto::hex_encode(*cipher).size(), c.digits) << c.size;
  }
  // Random padding: the same record twice gives two ciphertexts.
  EXPECT_NE(secure_api::encrypt_record("{}"), secure_api::encrypt_record("{}"));

  // The same edge again, now through a whole request: 245 bytes must travel as one block and 246
  // as two, and the service must be able to put the pieces together again.
  for (std::size_t size : {245u, 246u}) {
    auto record = record_of_size(size);
    ASSERT_EQ(record.size(), size);
    auto plain = request("/any", record);
    ASSERT_TRUE(plain) << plain.error().message;
    // The request has already been answered here, so the newest entry in the service's list is the
    // one just sent.
    auto sent = sim->requests().back().request;
    EXPECT_EQ(sent.field("data")->size(), size == 245 ? 512u : 1024u);
    EXPECT_EQ(sent.header("Content-Type"), "application/x-www-form-urlencoded");
    ASSERT_TRUE(sent.record) << sent.record_error.value_or("");
    // The comparison works byte for byte because `record_of_size` writes compact JSON with a
    // single member, which is the form `dump` gives back.
    EXPECT_EQ(sent.record->dump(), record);
  }
}

TEST_F(AccountRequests, RepliesAreReadInBlocksAndAnyCaseOfHex) {
  // A reply over 245 bytes comes as two blocks, 1,024 digits.
  sim->set_route(Service::account, "/long", [](const service_sim::Request&, service_sim::Scenario&) {
    // 300 characters plus the JSON around them come to more than 245 bytes and less than 490,
    // hence two blocks.
    return service_sim::Reply::data(100000, std::string(300, 'm'));
  });
  auto two = request("/long", "{}");
  ASSERT_TRUE(two) << two.error().message;
  // This looks at the raw body as the service sent it, before decryption, to prove that the reply
  // really had two blocks to join.
  EXPECT_EQ(nlohmann::json::parse(sim->requests().back().reply).at("data").get<std::string>().size(), 1024u);
  auto read = secure::read_text_data_result(*two);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->msg, std::string(300, 'm'));

  struct Case {
    std::string name;
    service_sim::Fault fault;
    std::string error;  // in the error text; empty: read
  };
  // Starts from a fault that strikes once and lets the caller change just the field its case is
  // about.
  auto with = [&](auto change) {
    auto f = fault_once();
    change(f);
    return f;
  };
  using Hex = service_sim::Fault::Hex;
  // The hex cases alter only how the digits are written, so the route's 300-character message must
  // still come out. In the 600-digit case the 300 bytes split into a full 256-byte piece and 44
  // left over, which is no whole RSA block. The last three replace the body, so they fail while
  // the JSON is read, before any decryption.
  std::vector<Case> cases = {
      {"upper-case digits", with([](auto& f) { f.hex = Hex::upper; }), ""},
      {"mixed-case digits", with([](auto& f) { f.hex = Hex::mixed; }), ""},
      {"an odd number of digits", with([](auto& f) { f.hex = Hex::odd; }), "odd number of hexadecimal digits"},
      {"a character that is no digit", with([](auto& f) { f.hex = Hex::not_hex; }), "invalid hexadecimal character 'g'"},
      {"600 digits: a short second piece", with([](auto& f) { f.cipher_bytes = 300; }), "RSA decryption failed"},
      {"another key", with([](auto& f) { f.other_key = true; }), "RSA decryption failed"},
      {"a body that is not JSON", with([](auto& f) { f.body = "<html>"; }), "syntax error"},
      {"no data member", with([](auto& f) { f.body = R"({"msg":"x"})"; }), "missing field `data`"},
      {"data given twice", with([](auto& f) { f.body = R"({"data":"00","data":"00"})"; }), "duplicate field `data`"},
  };
  for (auto& c : cases) {
    // Set anew for each case, since the one before was used up by its own request; the route for
    // this path stays in place underneath.
    sim->set_fault(Service::account, "/long", c.fault);
    auto plain = request("/long", "{}");
    if (c.error.empty()) {
      ASSERT_TRUE(plain) << c.name << ": " << plain.error().message;
      EXPECT_EQ(secure::read_text_data_result(*plain)->msg, std::string(300, 'm')) << c.name;
    } else {
      ASSERT_FALSE(plain) << c.name;
      EXPECT_NE(plain.error().message.find(c.error), std::string::npos) << c.name << ": " << plain.error().message;
    }
  }
  // The reply record also reads as an array of its members.
  EXPECT_EQ(secure::read_response_result(R"(["0a"])")->data, "0a");
  // Encrypted with the public half of the account reply key, so the client's own private key can
  // open it without a service taking part.
  auto hex = crypto::hex_encode(*crypto::RsaKey::parse(sim->material().account_reply.public_pkcs1,
                                                       crypto::KeyForm::pkcs1_public, "k")
                                     ->encrypt("{}"));
  EXPECT_EQ(secure_api::decode_secure_response("[\"" + hex + "\"]"), std::string("{}"));
  // No ciphertext means no blocks to decrypt, and the result is empty text, not an error.
  EXPECT_EQ(utils::secure_util::decrypt_with_private_key(""), std::string());
}

TEST(DataResultReaders, TakeOnlyWellFormedAnswers) {
  // `flag` matters only where `flag_reads` is true; there, an empty value means that the answer
  // carried no data.
  struct Case {
    std::string text;
    bool flag_reads;
    std::optional<bool> flag;
  };
  // An object may leave `data` out, set it to null or bring unknown members, but an array must
  // have all three places filled. Space around the text is accepted, other trailing text is not.
  // The code must be a whole number from 0 up that fits 32 bits: 4294967296 is the first value too
  // large. Nothing is converted, so 1 and "true" are no flags.
  std::vector<Case> cases = {
      {R"({"code":100000,"msg":"ok"})", true, std::nullopt},
      {R"({"code":100000,"msg":"ok","data":null})", true, std::nullopt},
      {R"({"code":100001,"msg":"no","data":true,"extra":[1]})", true, true},
      {R"([100000,"ok",false])", true, false},
      {R"( {"code":100000,"msg":"ok","data":false} )", true, false},
      {R"({"code":-1,"msg":"ok"})", false, std::nullopt},
      {R"({"code":1.5,"msg":"ok"})", false, std::nullopt},
      {R"({"code":4294967296,"msg":"ok"})", false, std::nullopt},
      {R"({"code":100000,"msg":"ok","data":1})", false, std::nullopt},
      {R"({"code":100000,"msg":"ok","data":"true"})", false, std::nullopt},
      {R"({"code":100000})", false, std::nullopt},
      {R"({"code":100000,"msg":"a","msg":"b"})", false, std::nullopt},
      {R"({"code":100000,"msg":"ok"} x)", false, std::nullopt},
      {R"([100000,"ok"])", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = secure::read_flag_data_result(c.text);
    ASSERT_EQ(read.has_value(), c.flag_reads) << c.text;
    if (read) {
      // Compares optionals, so an absent flag and a false one count as different answers.
      EXPECT_EQ(read->data, c.flag) << c.text;
    }
  }
  // The text reader accepts an empty message, and it refuses an object as data just as the flag
  // reader refuses a number.
  auto text = secure::read_text_data_result(R"({"code":100000,"msg":"","data":"v"})");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->code, secure::kSuccessCode);
  EXPECT_EQ(text->data, "v");
  EXPECT_FALSE(secure::read_text_data_result(R"({"code":100000,"msg":"","data":{}})"));
}

TEST_F(AccountRequests, StatusAndAddressFailuresAndCloudRequests) {
  // Must exist before the first request, so that anything logged during the failure would be
  // caught.
  vantrel_test::LogCapture log;
  auto missing = fault_once();
  missing.status = 404;
  sim->set_fault(Service::account, "/clientLogin", missing);
  auto refused = request("/clientLogin", "{}");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "HTTP POST 请求失败，状态码：404 Not Found");
  EXPECT_TRUE(log.lines().empty()) << "the layer logs nothing";

  auto config = request("/getSystemConfig", R"({"brand_code":"QBRTN4K2PX","computer_id":"","key":"max_devices"})",
                        Service::cloud);
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(secure::read_text_data_result(*config)->data, "200");

  auto without = settings;
  // Only the cloud address goes; the error must name the settings file and the entry to fill in.
  without.cloud.clear();
  use(without);
  auto no_address = request("/getSystemConfig", "{}", Service::cloud);
  ASSERT_FALSE(no_address);
  EXPECT_EQ(no_address.error().message, "未设置服务地址: services.toml [services] cloud");
  // The cloud address is still empty in this copy, so the next request goes to the account
  // service, where the missing key is the one thing that can stop it.
  without.account_request_public_key.clear();
  use(without);
  EXPECT_NE(request("/x", "{}").error().message.find("account_request_public_key"), std::string::npos);
  // None of the failures above may leave the event receiver's reconnect flag raised.
  EXPECT_FALSE(secure_api::events_reconnect().load());
}

TEST_F(AccountRequests, TwoPostsStartedTogetherArriveOneAfterTheOther) {
  auto slow = fault_once();
  slow.delay = 300ms;
  // Both posts must be slow: the fault has to cover the second as well as the first.
  slow.times = 2;
  sim->set_fault(Service::account, "/slow", slow);
  // Spawning with `use_future` starts the work without waiting for it, so both requests are under
  // way before either result is asked for.
  auto first = boost::asio::co_spawn(pool.executor(), secure_api::encrypted_account_request(Service::account, "/slow", "{}"),
                                     boost::asio::use_future);
  auto second = boost::asio::co_spawn(pool.executor(), secure_api::encrypted_account_request(Service::account, "/slow", "{}"),
                                      boost::asio::use_future);
  ASSERT_TRUE(first.get());
  ASSERT_TRUE(second.get());
  auto sent = records(Service::account, "/slow");
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_TRUE(sent[0].answered);
  // With the lock, a first reply at about 300 ms puts the second arrival at 300 ms or later.
  // Without it, both would arrive near 0 ms, well inside the first one's delay.
  EXPECT_GE(sent[1].received, *sent[0].answered) << "the second request left only after the first reply was read";
}

TEST_F(AccountRequests, AStalledServiceFreesTheLockAtTheTimeOut) {
  auto limited = settings;
  // Short enough to keep the test quick; the stalled request can end only by this limit.
  limited.request_timeout = 1s;
  use(limited);
  auto stall = fault_once();
  stall.stall = true;
  sim->set_fault(Service::account, "/stalled", stall);
  auto first = boost::asio::co_spawn(pool.executor(),
                                     secure_api::encrypted_account_request(Service::account, "/stalled", "{}"),
                                     boost::asio::use_future);
  // The first request must have reached the service, and so hold the lock, before the second
  // starts. Otherwise the second could go first and the test would prove nothing about waiting.
  ASSERT_TRUE(sim->wait_for_requests(Service::account, "/stalled", 1));
  auto second = boost::asio::co_spawn(pool.executor(),
                                      secure_api::encrypted_account_request(Service::account, "/after", "{}"),
                                      boost::asio::use_future);
  auto stalled = first.get();
  ASSERT_FALSE(stalled);
  EXPECT_NE(stalled.error().message.find("timed out"), std::string::npos) << stalled.error().message;
  // This one was queued behind the stalled request; its success shows that the time-out released
  // the lock and left the shared client usable.
  auto after = second.get();
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(secure::read_flag_data_result(*after)->code, secure::kSuccessCode);
  // Both requests have ended by now, so an attempt that doesn't wait must succeed.
  EXPECT_TRUE(secure_api::secure_http_client().try_lock()) << "the lock is free again";
}

}  // namespace
