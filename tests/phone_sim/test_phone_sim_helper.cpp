// The simulated helper's line protocol: reply formats, injected faults, the strict tunnel rule,
// reboot, and app, file and screenshot round trips through real files on the PC.
#include <fstream>
#include <sstream>

#include "phone_sim/tables.hpp"
#include "sim_fixture.hpp"
#include "support/support.hpp"

using namespace sim_test;
using phone_sim::LineFault;

namespace {

// Reads in binary mode so that line breaks and zero bytes stay as they are. A file that cannot be
// opened gives an empty string.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class HelperLines : public SimTest {};

TEST_F(HelperLines, ListAndInfoFormats) {
  // With no phones the reply is the bare tag, without a line break.
  EXPECT_EQ(line("LIST\n"), "LIST");
  EXPECT_EQ(line("DEVICE, LIST\n"), "DATA");
  // The semicolon in the first name is also the field separator. The replies below carry it
  // unescaped, so a reader cannot simply split at each semicolon.
  auto sa = spec("AAA", "17.2", "iPhone14,2", "Desk; left"), sb = spec("BBB", "14.8", "iPhone10,1", "Two");
  sa.detail = sb.detail = "d";
  auto a = sim->add_phone(sa);
  auto b = sim->add_phone(sb);
  // Lists end each phone with a line break, while the single-phone reply has none. A line may end
  // in CR LF as well. Deleting the forwards of an unknown phone succeeds, whereas asking for its
  // info fails.
  struct Case {
    std::string line, reply;
  } cases[] = {
      {"LIST\n", "LISTAAA\nBBB\n"},
      {"DEVICE, LIST\n", "DATAAAA;Desk; left;d;17.2;iPhone14,2\nBBB;Two;d;14.8;iPhone10,1\n"},
      {"DEVICE, INFO, BBB\n", "DATABBB;Two;d;14.8;iPhone10,1"},
      {"DEVICE, INFO, BBB\r\n", "DATABBB;Two;d;14.8;iPhone10,1"},
      {"DEVICE, INFO, ZZZ\n", "FAILdevice not found: ZZZ"},
      {"STAT\n", "STAT"},
      {"TUNNEL, START\n", "OKAY"},
      {"FORWARD, DELETE_UDID, ZZZ\n", "OKAY"},
      {"DEVICE, INFO\n", "FAILmalformed line: DEVICE, INFO"},
      {"HELLO, THERE\n", "FAILunknown command: HELLO, THERE"},
  };
  for (const auto& c : cases) EXPECT_EQ(line(c.line), c.reply) << c.line;

  // A hidden phone leaves "LIST" only; an unplugged one leaves everything until plugged in again.
  sim->hide_from_list(a, true);
  EXPECT_EQ(line("LIST\n"), "LISTBBB\n");
  // Hiding affects only the list; a direct question about the phone is still answered.
  EXPECT_EQ(line("DEVICE, INFO, AAA\n").substr(0, 4), "DATA");
  sim->hide_from_list(a, false);
  sim->remove_phone(b);
  EXPECT_EQ(line("LIST\n"), "LISTAAA\n");
  EXPECT_EQ(line("DEVICE, INFO, BBB\n"), "FAILdevice not found: BBB");
  sim->replug(b);
  EXPECT_EQ(line("LIST\n"), "LISTAAA\nBBB\n");

  auto counters = sim->counters();
  // One call on the empty simulator, one in the table and three after it.
  EXPECT_EQ(counters["LIST"], 5u);
  // Four from the table and two after it. The malformed line without a udid and the questions
  // about absent phones count too.
  EXPECT_EQ(counters["DEVICE, INFO"], 6u);
  auto lines = sim->helper_lines();
  ASSERT_FALSE(lines.empty());
  // Lines are recorded as received, with their line break, the oldest first.
  EXPECT_EQ(lines.front().line, "LIST\n");
  EXPECT_EQ(lines.front().reply, "LIST");
}

TEST_F(HelperLines, FaultsReachTheClientAsInjected) {
  sim->add_phone(spec("AAA"));
  // The fault's fields are kind, text, delay and number of uses. A raw text replaces the whole
  // reply, tag included; a fail text is put after "FAIL"; a delay is followed by the normal
  // answer.
  struct Case {
    std::string name;
    LineFault fault;
    std::string reply;
  } cases[] = {
      {"unknown tag", {LineFault::Kind::raw, "NOPEhello", 0ms, 1}, "NOPEhello"},
      {"three bytes", {LineFault::Kind::raw, "OKA", 0ms, 1}, "OKA"},
      {"empty", {LineFault::Kind::raw, "", 0ms, 1}, ""},
      {"lower-case tag", {LineFault::Kind::raw, "okay", 0ms, 1}, "okay"},
      {"invalid UTF-8", {LineFault::Kind::raw, "DATA\xff\xfe", 0ms, 1}, "DATA\xff\xfe"},
      {"fail text", {LineFault::Kind::fail, "设备忙", 0ms, 1}, "FAIL设备忙"},
      {"delay then answer", {LineFault::Kind::delay, "", 100ms, 1}, "LISTAAA\n"},
      {"close without reply", {LineFault::Kind::close, "", 0ms, 1}, ""},
  };
  for (const auto& c : cases) {
    sim->set_line_fault("LIST", c.fault);
    // An empty raw reply and a close without reply look the same to this client: both give an
    // empty string.
    EXPECT_EQ(line("LIST\n"), c.reply) << c.name;
    EXPECT_EQ(line("LIST\n"), "LISTAAA\n") << c.name << ": a fault for one line applies once";
  }
  // A fault on one command leaves the others alone; "*" reaches every line.
  sim->set_line_fault("DEVICE, INFO", {LineFault::Kind::fail, "x", 0ms, 0});
  EXPECT_EQ(line("LIST\n"), "LISTAAA\n");
  EXPECT_EQ(line("DEVICE, INFO, AAA\n"), "FAILx");
  EXPECT_EQ(line("DEVICE, INFO, AAA\n"), "FAILx");
  sim->set_line_fault("*", {LineFault::Kind::fail, "all", 0ms, 0});
  EXPECT_EQ(line("STAT\n"), "FAILall");
  sim->clear_faults();
  EXPECT_EQ(line("STAT\n"), "STAT");
}

TEST_F(HelperLines, StallNeverAnswersAndRefusedPortRefuses) {
  sim->set_line_fault("STAT", {LineFault::Kind::stall, "", 0ms, 1});
  // Uses its own socket because helper_line reads to the end of the stream and would wait forever
  // on a stalled connection.
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  sock.connect({asio::ip::make_address("127.0.0.1"), sim->helper_port()});
  asio::write(sock, asio::buffer(std::string("STAT\n")));
  // Nothing arrives while the client waits; the helper holds the connection open.
  sock.non_blocking(true);
  std::this_thread::sleep_for(200ms);
  char byte;
  boost::system::error_code ec;
  sock.read_some(asio::buffer(&byte, 1), ec);
  // would_block means the connection is open but has no data. Had the helper closed it, the read
  // would report end of file instead.
  EXPECT_EQ(ec, asio::error::would_block);
  sock.close();

  // Remembered because the helper has to come back on the same port, as clients keep the port they
  // know.
  auto port = sim->helper_port();
  ASSERT_TRUE(sim->set_helper_listening(false));
  // The port may take a moment to close, so the refusal is polled for.
  EXPECT_TRUE(eventually([&] { return helper_line(port, "STAT\n") == "refused"; }));
  ASSERT_TRUE(sim->set_helper_listening(true));
  EXPECT_EQ(sim->helper_port(), port);
  EXPECT_EQ(line("STAT\n"), "STAT");
}

// Turns on the strict option, under which the helper refuses a command form that does not suit the
// phone's version.
class StrictLines : public SimTest {
  phone_sim::SimOptions options() override {
    auto o = SimTest::options();
    o.strict = true;
    return o;
  }
};

TEST_F(StrictLines, TunnelFormsFollowTheVersionAndTheTunnel) {
  sim->add_phone(spec("NEW", "17.0"));
  sim->add_phone(spec("MID", "16.7.10"));
  sim->add_phone(spec("OLD", "14"));
  // All three images are mounted first, so a refused launch below cannot be put down to a missing
  // image.
  for (auto u : {"NEW", "MID", "OLD"}) line(std::string("IMAGE, IMPORT_EXIST, ") + u + "\n");
  const std::string runner = ", com.facebook.WebDriverAgentRunner.xctrunner\n";
  // Before the tunnel runs, no tunnel line works, not even for an iOS 17 phone.
  EXPECT_EQ(line("APP, LAUNCH_TUNNEL, NEW, com.example.notes\n"), "FAILtunnel not started");
  EXPECT_EQ(line("TUNNEL, START\n"), "OKAY");
  // Version 17 takes the tunnel form wherever there is one, and 16 only the plain form. The agent
  // is launched by LAUNCH_EXIST_TUNNEL on 17, LAUNCH_EXIST on 16 and WDA, LAUNCH on 14, the same
  // split bring_up makes.
  struct Case {
    std::string line;
    bool ok;
  } cases[] = {
      {"APP, LAUNCH_TUNNEL, NEW, com.example.notes\n", true},
      {"APP, LAUNCH, NEW, com.example.notes\n", false},
      {"APP, LAUNCH, MID, com.example.notes\n", true},
      {"APP, LAUNCH_TUNNEL, MID, com.example.notes\n", false},
      {"SCREENSHOT, SAVE_TUNNEL, OLD, /nonexistent/x.png\n", false},
      {"APP, STOP_TUNNEL, NEW, com.example.notes\n", true},
      {"APP, UNINSTALL, NEW, com.example.notes\n", false},
      {"APP, LAUNCH_EXIST_TUNNEL, NEW" + runner, true},
      {"APP, LAUNCH_EXIST, NEW" + runner, false},
      {"APP, LAUNCH_EXIST, MID" + runner, true},
      {"WDA, LAUNCH, MID\n", false},
      {"WDA, LAUNCH, OLD\n", true},
      {"APP, LAUNCH_EXIST, OLD" + runner, false},
      {"APP, LIST, NEW\n", true},  // no tunnel form exists
  };
  for (const auto& c : cases) {
    auto reply = line(c.line);
    // Compares against FAIL rather than OKAY, because APP, LIST succeeds with a DATA reply.
    EXPECT_EQ(reply.substr(0, 4) != "FAIL", c.ok) << c.line << " → " << reply;
  }
}

TEST_F(HelperLines, RebootLeavesTheListDropsForwardsAndReturns) {
  auto u = sim->add_phone(spec("R1", "16.1"));
  auto ports = bring_up(u);
  EXPECT_EQ(line("DEVICE, REBOOT, R1\n"), "OKAY");
  // Has to run within the 300 ms reboot time set by the fixture, while the phone is still away.
  EXPECT_EQ(line("LIST\n"), "LIST");
  auto snap = sim->phone(u);
  EXPECT_TRUE(snap->forwards.empty());
  EXPECT_EQ(snap->agent, phone_sim::AgentState::stopped);
  EXPECT_FALSE(snap->image_mounted);
  auto res = http(request("GET", ports.base() + "/wda/locked"));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().stage, net::HttpStage::connect);  // the forward's listener is gone
  EXPECT_TRUE(eventually([&] { return line("LIST\n") == "LISTR1\n"; }));
  // The phone returns without its mounted image, so the whole bring-up has to be repeated after a
  // reboot, starting with the image.
  EXPECT_EQ(line("WDA, LAUNCH, R1\n").substr(0, 4), "FAIL");  // image must be mounted again
}

TEST_F(HelperLines, AppsInstallListLaunchStopUninstall) {
  vantrel_test::TempDir dir;
  auto pkg = dir.path() / "game.ipa";
  // A text package holds id, name and version separated by commas. The name itself contains a
  // comma and quotes, and the listing below has to return it unchanged.
  std::ofstream(pkg) << "com.demo.game,Game, \"Deluxe\",3.2\n";
  // This package holds no readable record, so the id comes from the file name, the app name from
  // the id's last part ("tool"), and the version is 1.0.
  auto named = dir.path() / "com.demo.tool.ipa";
  std::ofstream(named) << "\x50\x4b\x03\x04 not text";
  sim->add_phone(spec("P", "16.0"));
  EXPECT_EQ(line("APP, INSTALL, P, " + pkg.string() + "\n"), "OKAY");
  EXPECT_EQ(line("APP, INSTALL, P, " + named.string() + "\n"), "OKAY");
  EXPECT_EQ(line("APP, INSTALL, P, " + (dir.path() / "missing.ipa").string() + "\n"),
            "FAIL安装包不存在或无法读取: " + (dir.path() / "missing.ipa").string());
  EXPECT_EQ(line("APP, LIST, P\n"),
            "DATAcom.facebook.WebDriverAgentRunner.xctrunner,WebDriverAgentRunner-Runner,1.0\n"
            "com.example.notes,Notes Demo,2.1\n"
            "com.demo.game,Game, \"Deluxe\",3.2\n"
            "com.demo.tool,tool,1.0\n");
  EXPECT_EQ(line("APP, LAUNCH, P, com.demo.game\n"), "OKAY");
  // Index 2 is the game: the two apps each phone starts with come first, then the installed ones
  // in order.
  EXPECT_TRUE(sim->phone("P")->apps[2].running);
  EXPECT_EQ(line("APP, STOP, P, com.demo.game\n"), "OKAY");
  EXPECT_FALSE(sim->phone("P")->apps[2].running);
  EXPECT_EQ(line("APP, UNINSTALL, P, com.demo.game\n"), "OKAY");
  EXPECT_EQ(line("APP, UNINSTALL, P, com.demo.game\n"), "FAILapp not installed: com.demo.game");
  // Four apps less one; the second, failed uninstall removes nothing.
  EXPECT_EQ(sim->phone("P")->apps.size(), 3u);
}

TEST_F(HelperLines, FilesRoundTripBetweenPcAndPhone) {
  vantrel_test::TempDir dir;
  auto src = dir.path() / "notes.txt";
  // The length is given because the text contains a zero byte, at which a plain C string would
  // end. The 19 bytes are 8 + 7 + 1 + 3.
  std::ofstream(src, std::ios::binary) << std::string("line 1\r\nline, 2\0end", 19);
  sim->add_phone(spec("F"));
  // Creates the missing parent folder a along with b.
  EXPECT_EQ(line("FILE, MKDIR, F, /Documents/a/b\n"), "OKAY");
  EXPECT_EQ(line("FILE, PUSH, F, " + src.string() + ", /Documents/a\n"), "OKAY");  // into the folder
  // The last argument takes the rest of the line, so a phone path may contain a comma and a space.
  EXPECT_EQ(line("FILE, PUSH, F, " + src.string() + ", /Documents/copy, 2.txt\n"), "OKAY");
  // Folders are listed with a trailing slash, files without.
  EXPECT_EQ(line("FILE, VIEW, F, /Documents\n"), "DATAa/\ncopy, 2.txt\n");
  EXPECT_EQ(line("FILE, VIEW, F, /Documents/a/\n"), "DATAb/\nnotes.txt\n");
  auto back = dir.path() / "back.txt";
  EXPECT_EQ(line("FILE, PULL, F, /Documents/a/notes.txt, " + back.string() + "\n"), "OKAY");
  EXPECT_EQ(read_file(back), read_file(src));
  // Removes the folder together with the folder and file inside it.
  EXPECT_EQ(line("FILE, REMOVE, F, /Documents/a\n"), "OKAY");
  EXPECT_EQ(line("FILE, VIEW, F, /Documents\n"), "DATAcopy, 2.txt\n");
  // The error names the path that is at fault, which is not always the one sent: a push into a
  // missing folder names that folder, and a mkdir below a file names the file.
  struct Case {
    std::string line, reply;
  } errors[] = {
      {"FILE, VIEW, F, /nope\n", "FAILNo such file or directory: /nope"},
      {"FILE, VIEW, F, /Documents/copy, 2.txt\n", "FAILNot a directory: /Documents/copy, 2.txt"},
      {"FILE, REMOVE, F, /nope\n", "FAILNo such file or directory: /nope"},
      {"FILE, PULL, F, /nope, /tmp/x\n", "FAILNo such file or directory: /nope"},
      {"FILE, PUSH, F, " + (dir.path() / "none").string() + ", /x\n", "FAIL无法读取文件: " + (dir.path() / "none").string()},
      {"FILE, PUSH, F, " + src.string() + ", /no/dir/x\n", "FAILNo such file or directory: /no/dir"},
      {"FILE, MKDIR, F, /Documents/copy, 2.txt/x\n", "FAILFile exists: /Documents/copy, 2.txt"},
  };
  for (const auto& c : errors) EXPECT_EQ(line(c.line), c.reply) << c.line;
}

TEST_F(HelperLines, ScreenshotIsARealPngOfTheFullScreen) {
  vantrel_test::TempDir dir;
  sim->add_phone(spec("S", "16.0", "iPhone12,1"));  // 414 × 896 at 2
  auto out = dir.path() / "shot.png";
  EXPECT_EQ(line("SCREENSHOT, SAVE, S, " + out.string() + "\n"), "OKAY");
  auto png = read_file(out);
  // 33 bytes are the 8-byte signature and the 25-byte header chunk, so the reads at 16 and 20
  // below stay in range.
  ASSERT_GT(png.size(), 33u);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  // PNG stores numbers with the highest byte first. The cast to an unsigned byte comes first
  // because a negative char would otherwise spread its sign into the upper bits.
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t(png[at])) << 24) | (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(png[at + 2])) << 8) | std::uint8_t(png[at + 3]);
  };
  // The width follows the signature (8), the chunk length (4) and the chunk type (4). 414 points
  // at scale 2 make 828 pixels, and 896 make 1792.
  EXPECT_EQ(be32(16), 828u);
  EXPECT_EQ(be32(20), 1792u);
  // The helper does not create the missing folder; it reports a failure.
  EXPECT_EQ(line("SCREENSHOT, SAVE, S, " + (dir.path() / "no" / "x.png").string() + "\n").substr(0, 4), "FAIL");
}

TEST(PhoneTables, SizesAndVersionClasses) {
  // Pixels are points times scale: 844 × 3 = 2532.
  EXPECT_EQ(phone_sim::screen_size("iPhone14,2")->height_px(), 2532u);
  EXPECT_EQ(phone_sim::screen_size("iPhone16,7")->width_pt, 447u);
  // An unlisted model gives no size instead of a default, and the lookup is case-sensitive, so
  // callers have to test the result.
  EXPECT_FALSE(phone_sim::screen_size("iPad13,1"));
  EXPECT_FALSE(phone_sim::screen_size("iphone14,2"));
  // The classes change at 15 and at 17, where the form of the agent launch changes too; what
  // follows the major number has no influence.
  for (auto [v, cls] : std::vector<std::pair<std::string, unsigned>>{
           {"14", 0}, {"14.8", 0}, {"15.0", 1}, {"16.7.10", 1}, {"17", 2}, {"18.1", 2}})
    EXPECT_EQ(phone_sim::version_class(v), cls) << v;
  // Text that does not start with a number has no class, which differs from class 0 for old
  // versions.
  EXPECT_FALSE(phone_sim::version_class("x17"));
}

}  // namespace
