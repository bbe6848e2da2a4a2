// service-sim itself: the settings it writes for the program, its default scenario as the account
// screens use it, ticket images, its event stream and the commands on it, and its update archives
// as an unpacker reads them.
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "net/form.hpp"
#include "net/https_client.hpp"
#include "secure/api.hpp"
#include "secure/records.hpp"
#include "service_sim/scenario.hpp"
#include "service_sim/zip.hpp"
#include "services/service_fixture.hpp"
#include "support/support.hpp"
#include "utils/crypto.hpp"

using namespace vantrel_iphone_lib;
using namespace service_test;
namespace secure_api = secure::api;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

class ServiceSim : public ServiceTest {
 protected:
  // An encrypted request and its DataResult, as JSON.
  json ask(const std::string& path, const json& record, Service service = Service::account) {
    auto plain = run(secure_api::encrypted_account_request(service, path, record.dump()));
    EXPECT_TRUE(plain) << path << ": " << (plain ? "" : plain.error().message);
    return plain ? json::parse(*plain) : json();
  }
  std::string scenario_text(std::string service_sim::Scenario::*member) {
    std::string out;
    sim->with_scenario([&](service_sim::Scenario& s) { out = s.*member; });
    return out;
  }
};

TEST_F(ServiceSim, WritesPrivateSettingsThatTheProgramReads) {
  vantrel_test::TempDir dir;
  auto path = dir.path() / "services.toml";
  ASSERT_TRUE(sim->write_settings(path.string()));
  for (auto file : {path, dir.path() / "service-sim-ca.pem"}) {
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << file;
  }
  auto read = services::read_settings(path);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->account, sim->base_url(Service::account));
  EXPECT_EQ(read->public_service, sim->base_url(Service::public_service));
  EXPECT_EQ(read->ca_file, (dir.path() / "service-sim-ca.pem").string());
  const auto& m = sim->material();
  EXPECT_EQ(read->account_request_public_key, m.account_request.public_pkcs1);
  EXPECT_EQ(read->token_cache_private_key, m.account_request.private_pkcs1);
  EXPECT_EQ(read->account_reply_private_key, m.account_reply.private_pkcs1);
  EXPECT_EQ(read->api_reply_private_key, m.api_reply.private_pkcs8);
  EXPECT_TRUE(read->account_request_public_key.starts_with("-----BEGIN RSA PUBLIC KEY-----"));
  EXPECT_EQ(read->account_request_public_key.size(), 426u);
  EXPECT_TRUE(read->account_reply_private_key.starts_with("-----BEGIN RSA PRIVATE KEY-----"));
  EXPECT_TRUE(read->api_reply_private_key.starts_with("-----BEGIN PRIVATE KEY-----"));
  EXPECT_EQ(read->request_signing_constant.size(), 28u);
  EXPECT_TRUE(utils::crypto::base64_decode(read->request_signing_constant));
  EXPECT_EQ(read->computer_identity_constant.size(), 32u);
  EXPECT_EQ(read->request_timeout, 60s);

  // The program trusts the run's authority through the file written beside the settings.
  services::use_settings(*read);
  net::HttpsRequest get;
  get.url = sim->base_url(Service::api) + "/api/check/service";
  auto reply = run(net::https_send(get, read->https_options()));
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, 401u) << "unsigned requests are refused";
}

TEST_F(ServiceSim, DefaultScenarioServesTheAccountScreens) {
  auto user = scenario_text(&service_sim::Scenario::demo_user);
  auto password = scenario_text(&service_sim::Scenario::demo_password);
  auto code = scenario_text(&service_sim::Scenario::verification_code);
  ASSERT_EQ(code.size(), 4u);

  auto wrong = ask("/clientLogin", {{"brand_code", "QBRTN4K2PX"}, {"user_name", user}, {"password", "nope"}});
  EXPECT_NE(wrong["code"], 100000);
  auto login = ask("/clientLogin", {{"brand_code", "QBRTN4K2PX"},
                                    {"computer_id", ""},
                                    {"user_name", user},
                                    {"password", password},
                                    {"cur_version", "3.5.59"},
                                    {"data_type", 1}});
  ASSERT_EQ(login["code"], 100000);
  auto token = login["data"]["token"].get<std::string>();
  EXPECT_FALSE(token.empty());
  EXPECT_EQ(login["data"]["user_name"], user);
  EXPECT_TRUE(login["data"].contains("create_time"));
  EXPECT_EQ(ask("/checkClientToken", {{"token", token}})["data"], true);
  EXPECT_EQ(ask("/checkClientToken", {{"token", "other"}})["data"], false);

  json act = {{"brand_code", "QBRTN4K2PX"}, {"computer_id", ""}, {"user_name", "new@vantrel.test"},
              {"verify_code", "0000" == code ? "1111" : "0000"}, {"password", "secret1"}, {"invitation", ""}};
  EXPECT_EQ(ask("/clientRegister", act)["msg"], "验证码错误");
  act["verify_code"] = code;
  EXPECT_EQ(ask("/clientRegister", act)["code"], 100000);
  EXPECT_EQ(ask("/clientRegister", act)["msg"], "账号已存在");
  act["password"] = "secret2";
  EXPECT_EQ(ask("/clientPwdReset", act)["code"], 100000);
  EXPECT_EQ(ask("/clientLogin", {{"user_name", "new@vantrel.test"}, {"password", "secret2"}})["code"], 100000);

  EXPECT_EQ(ask("/sendSmsCode", {{"token", ""}, {"phone_number", "13900000000"}, {"send_type", 3}})["msg"], "无效token");
  EXPECT_EQ(ask("/sendSmsCode", {{"token", token}, {"phone_number", "13900000000"}, {"send_type", 4}})["code"], 100000);
  EXPECT_EQ(ask("/verificationSmsCode", {{"token", token}, {"phone_number", "13900000000"}, {"code", code}})["code"],
            100000);
  EXPECT_EQ(ask("/sendVerifyCode", {{"mail", user}, {"mail_type", 1}})["code"], 100000);
  auto other = ask("/anyOtherPath", {{"token", token}});
  EXPECT_EQ(other["code"], 100000);
  EXPECT_TRUE(other["data"].is_null());
  EXPECT_EQ(ask("/getSystemConfig", {{"key", "max_devices"}}, Service::cloud)["data"], "200");
  EXPECT_EQ(ask("/getSystemConfig", {{"key", nullptr}}, Service::cloud)["data"], "");

  // Every record arrived decrypted, in the recorder.
  for (const auto& r : sim->requests(Service::account)) EXPECT_TRUE(r.request.record) << r.request.path;
}

TEST_F(ServiceSim, TicketImagesAreKeptServedAndDeleted) {
  net::MultipartForm form;
  form.text("token", "").text("brand_code", "QBRTN4K2PX").text("computer_id", "id").text("cur_version", "3.5.59");
  ASSERT_TRUE(form.file("file", "shot.PNG", "image/png", std::string("\x89PNG\0data", 9)));
  net::HttpsRequest upload;
  upload.method = "POST";
  upload.url = url(Service::account, "/uploadTicketImage");
  upload.headers.emplace_back("Content-Type", form.content_type());
  upload.body = form.body();
  auto reply = run(secure_api::shared_client_send(upload));
  ASSERT_TRUE(reply) << reply.error().message;
  auto answer = secure::read_text_data_result(reply->body);
  ASSERT_TRUE(answer && answer->data) << reply->body;
  auto address = *answer->data;
  EXPECT_TRUE(address.ends_with(".PNG"));

  auto parts = records(Service::account, "/uploadTicketImage").at(0).request.parts;
  ASSERT_EQ(parts.size(), 5u);
  EXPECT_EQ(parts[4].filename, "shot.PNG");
  EXPECT_EQ(parts[4].content_type, "image/png");

  net::HttpsRequest get;
  get.url = address;
  auto picture = run(net::https_send(get, settings.https_options()));
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->body, std::string("\x89PNG\0data", 9));
  EXPECT_EQ(picture->header("Content-Type"), "image/png");

  net::HttpsRequest remove;
  remove.method = "POST";
  remove.url = url(Service::account, "/deleteTicketImage");
  remove.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  remove.body = net::form_body({{"url", address}, {"token", ""}});
  auto deleted = run(secure_api::shared_client_send(remove));
  ASSERT_TRUE(deleted);
  EXPECT_EQ(secure::read_flag_data_result(deleted->body)->code, 100000u);
  EXPECT_EQ(run(net::https_send(get, settings.https_options()))->status, 404u);
}

TEST_F(ServiceSim, FaultsBreakTheExchangeAsAsked) {
  struct Case {
    std::string name;
    service_sim::Fault fault;
    std::string error;  // in the client's text
  };
  auto with = [](auto change) {
    service_sim::Fault f;
    f.times = 1;
    change(f);
    return f;
  };
  std::vector<Case> cases = {
      {"closed without an answer", with([](auto& f) { f.close = true; }), "Empty reply from server"},
      {"a body cut short", with([](auto& f) { f.truncate = 10; }), "bytes remaining"},
  };
  for (const auto& c : cases) {
    sim->set_fault(Service::api, "/api/get/curTime", c.fault);
    net::HttpsRequest get;
    get.url = url(Service::api, "/api/get/curTime");
    auto reply = run(net::https_send(get, settings.https_options()));
    ASSERT_FALSE(reply) << c.name;
    EXPECT_NE(reply.error().message.find(c.error), std::string::npos) << c.name << ": " << reply.error().message;
  }
  EXPECT_EQ(records(Service::api, "/api/get/curTime").size(), 2u) << "both arrived and were recorded";
}

class EventStream : public ServiceSim {
 protected:
  using Kind = net::HttpsStream::Piece::Kind;
  Result<net::HttpsStream> open() {
    net::HttpsRequest r;
    r.method = "POST";
    r.url = url(Service::account, "/events");
    r.headers = {{"Accept", "text/event-stream"}, {"Content-Type", "application/x-www-form-urlencoded"}};
    auto data = secure_api::encrypt_record(R"({"brand_code":"QBRTN4K2PX","computer_id":"","token":"","cur_version":"3.5.59"})");
    r.body = net::serialize_data_field(*data);
    return run(net::HttpsStream::open(std::move(r), settings.https_options(), 10s));
  }
  Result<net::HttpsStream::Piece> read(net::HttpsStream& s, std::chrono::milliseconds idle = 10s) {
    return run(s.read(idle));
  }
  // The data pieces until `text` has been read whole.
  std::string read_until(net::HttpsStream& s, const std::string& text) {
    std::string got;
    while (got.find(text) == std::string::npos) {
      auto p = read(s);
      if (!p || p->kind != Kind::data) break;
      got += p->bytes;
    }
    return got;
  }
};

TEST_F(EventStream, FollowsItsScriptAndTheCommands) {
  service_sim::EventsScript script;
  script.steps = {{0ms, "data:connected\n\n"}, {200ms, "data:ticket_reply@{\"ticket_id\":7}\n\n"}};
  script.heartbeat = 300ms;
  sim->set_events_script(script);
  auto stream = open();
  ASSERT_TRUE(stream) << stream.error().message;
  EXPECT_EQ(stream->head().header("Content-Type"), "text/event-stream");
  auto first = read(*stream);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->bytes, "data:connected\n\n") << "one scripted chunk per piece";
  auto second = read(*stream);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->bytes, "data:ticket_reply@{\"ticket_id\":7}\n\n");
  EXPECT_EQ(read_until(*stream, "data:heartbeat"), "data:heartbeat\n\n");
  auto request = records(Service::account, "/events").at(0).request;
  ASSERT_TRUE(request.record);
  EXPECT_EQ((*request.record)["cur_version"], "3.5.59");

  EXPECT_EQ(sim->push_event("data:client_notice@{}\n\n"), 1u);
  EXPECT_NE(read_until(*stream, "client_notice@").find("data:client_notice@{}"), std::string::npos);

  sim->stall_event_streams(true);  // not even heartbeats
  for (;;) {  // a heartbeat may have been on its way
    auto p = read(*stream, 700ms);
    ASSERT_TRUE(p);
    if (p->kind == Kind::idle) break;
  }
  sim->stall_event_streams(false);
  EXPECT_EQ(read_until(*stream, "heartbeat"), "data:heartbeat\n\n");

  EXPECT_EQ(sim->end_event_streams(), 1u);
  for (;;) {
    auto p = read(*stream);
    ASSERT_TRUE(p) << "an ended stream ends in order";
    if (p->kind == Kind::end) break;
  }

  auto dropped = open();
  ASSERT_TRUE(dropped);
  ASSERT_TRUE(read(*dropped));
  EXPECT_EQ(sim->drop_event_streams(), 1u);
  Result<net::HttpsStream::Piece> last = net::HttpsStream::Piece{};
  do last = read(*dropped);
  while (last && last->kind == Kind::data);
  EXPECT_FALSE(last) << "a dropped stream breaks off";
}

TEST_F(EventStream, AnswersBadGatewayAndRefusesOnCommand) {
  service_sim::Fault bad;
  bad.status = 502;
  bad.body = "Bad Gateway";
  bad.times = 1;
  sim->set_fault(Service::account, "/events", bad);
  auto gateway = open();
  ASSERT_TRUE(gateway);
  EXPECT_EQ(gateway->head().status, 502u);
  EXPECT_EQ(read_until(*gateway, "Bad Gateway"), "Bad Gateway");

  sim->refuse_connections(Service::account, 1);
  EXPECT_FALSE(open());
  EXPECT_TRUE(open()) << "only the next connection is refused";
}

// Archives the simulator writes, read back by libarchive as an unpacker would.
TEST(UpdateArchives, EveryKindOfEntryReadsBackAsWritten) {
  using service_sim::ZipEntry;
  std::string text(20000, 't');
  for (std::size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('a' + i % 26);
  auto elf = service_sim::make_versioned_elf("3.5.60.0");
  auto make = [](std::string name, std::string data, std::uint16_t method, auto change) {
    ZipEntry e;
    e.name = std::move(name);
    e.data = std::move(data);
    e.method = method;
    change(e);
    return e;
  };
  auto as_is = [](ZipEntry&) {};
  std::vector<ZipEntry> entries = {
      make("stored.txt", text, 0, as_is),
      make("deflate.txt", text, 8, as_is),
      make("bzip2.txt", text, 12, as_is),
      make("zstd.txt", text, 93, as_is),
      make("dir/", "", 0, [](ZipEntry& e) { e.kind = ZipEntry::Kind::directory; }),
      make("dir/link", "../stored.txt", 0, [](ZipEntry& e) { e.kind = ZipEntry::Kind::symlink; }),
      make("vantrel_iphone.exe", elf, 8, [](ZipEntry& e) { e.unix_mode = 0755; }),
      make("..\\evil.exe", "x", 0, as_is),
      make("bad-crc.txt", text, 8, [](ZipEntry& e) { e.crc = 1234; }),
      make("locked.txt", text, 0, [](ZipEntry& e) { e.encrypted = true; }),
      make("lzma.txt", text, 14, as_is),
  };
  auto zip = service_sim::write_zip(entries);
  ASSERT_TRUE(zip) << zip.error().message;

  struct Read {
    std::string name;
    int type = 0;
    mode_t perm = 0;
    std::string symlink;
    std::string data;
    bool data_ok = false;
    std::string error;
  };
  std::vector<Read> got;
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  ASSERT_EQ(archive_read_open_memory(a, zip->data(), zip->size()), ARCHIVE_OK);
  archive_entry* entry = nullptr;
  for (int rc; (rc = archive_read_next_header(a, &entry)) == ARCHIVE_OK || rc == ARCHIVE_WARN;) {
    Read r;
    r.name = archive_entry_pathname(entry);
    r.type = archive_entry_filetype(entry);
    r.perm = archive_entry_perm(entry);
    if (auto* link = archive_entry_symlink(entry)) r.symlink = link;
    char buffer[8192];
    la_ssize_t n;
    while ((n = archive_read_data(a, buffer, sizeof buffer)) > 0) r.data.append(buffer, static_cast<std::size_t>(n));
    r.data_ok = n == 0;
    if (n < 0) r.error = archive_error_string(a);
    got.push_back(r);
  }
  archive_read_free(a);
  ASSERT_EQ(got.size(), entries.size());
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(got[i].data_ok) << got[i].name << ": " << got[i].error;
    EXPECT_EQ(got[i].data, text) << got[i].name;
  }
  EXPECT_EQ(got[4].type, AE_IFDIR);
  EXPECT_EQ(got[5].type, AE_IFLNK);
  EXPECT_EQ(got[5].symlink, "../stored.txt");
  EXPECT_EQ(got[6].data, elf);
  EXPECT_EQ(got[6].perm, 0755u);
  EXPECT_NE(zip->find("..\\evil.exe"), std::string::npos) << "names are stored byte for byte";
  EXPECT_FALSE(got[8].data_ok) << "a wrong CRC-32 is a read error";
  EXPECT_FALSE(got[9].data_ok) << "an encrypted entry cannot be read";
  EXPECT_FALSE(got[10].data_ok) << "an unsupported method cannot be read";

  // The executable's version is read back by the update check's own tests.
  ASSERT_TRUE(elf.starts_with("\x7f" "ELF"));
}

TEST_F(ServiceSim, ServesUpdateArchives) {
  service_sim::ZipEntry entry;
  entry.name = "a.txt";
  entry.data = "hello";
  auto zip = service_sim::write_zip({entry});
  ASSERT_TRUE(zip);
  sim->add_archive("vantrel-3.5.60.zip", *zip);
  net::HttpsRequest get;
  get.url = sim->archive_url("vantrel-3.5.60.zip");
  auto reply = run(net::https_send(get, settings.https_options()));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200u);
  EXPECT_EQ(reply->body, *zip);
  get.url = sim->archive_url("missing.zip");
  EXPECT_EQ(run(net::https_send(get, settings.https_options()))->status, 404u);
}

}  // namespace
