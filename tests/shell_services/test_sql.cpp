// The SQL service through the shell's command channel, on real SQLite files.
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/services/sql.hpp"
#include "shell_services/call_helper.hpp"
#include "support/support.hpp"

using namespace vantrel_iphone_lib;
using nlohmann::json;
using vantrel_test::Answer;

namespace {

// Runs the SQL module on a temporary database folder. The helpers wrap one command each and return
// its answer, failed or not, so that a test can check errors as well.
class Sql : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  // Kept apart from SetUp so that a test can start a second shell and module on the same folder,
  // as a new run of the program would.
  void start() {
    shell = std::make_unique<vantrel_test::ShellCalls>();
    shell->core->add_module(std::make_shared<shell::services::SqlModule>(
        [dir = dir.path()]() -> Result<std::filesystem::path> { return dir; }));
  }

  Answer load(const std::string& db) { return shell->call("plugin:sql|load", {{"db", db}}); }
  Answer execute(const std::string& db, const std::string& query, json values = json::array()) {
    return shell->call("plugin:sql|execute", {{"db", db}, {"query", query}, {"values", values}});
  }
  Answer select(const std::string& db, const std::string& query, json values = json::array()) {
    return shell->call("plugin:sql|select", {{"db", db}, {"query", query}, {"values", values}});
  }

  // Builds the address the commands take, with an absolute path: "sqlite:" followed by the folder
  // and the name.
  std::string db_path(const std::string& name) { return "sqlite:" + (dir.path() / name).string(); }

  // Declared before the shell and so destroyed after it: the folder is removed only once the shell
  // that works in it is gone.
  vantrel_test::TempDir dir;
  std::unique_ptr<vantrel_test::ShellCalls> shell;
};

TEST_F(Sql, RoundTripWithBothPlaceholderStylesAndEveryValueType) {
  const std::string db = db_path("device.db");
  auto loaded = load(db);
  ASSERT_TRUE(loaded.ok) << loaded.text();
  EXPECT_EQ(loaded.value, db);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "device.db"));

  // The key is INT, not INTEGER. SQLite makes only an INTEGER PRIMARY KEY an alias of the rowid,
  // so here id and rowid are separate numbers.
  auto created = execute(db, "CREATE TABLE t (id INT PRIMARY KEY NOT NULL, name TEXT, big INTEGER, "
                             "ratio REAL, flag BOOLEAN, extra TEXT, empty TEXT)");
  ASSERT_TRUE(created.ok) << created.text();
  const std::int64_t big = 9007199254740993;  // 2^53 + 1: no double holds it
  // One value of each kind: the object is stored as its JSON text and true as 1, which is how the
  // select further down gets them back.
  auto first = execute(db, "INSERT INTO t VALUES (?, ?, ?, ?, ?, ?, ?)",
                       {1, "名字 'quoted'", big, 0.25, true, {{"a", 1}}, nullptr});
  ASSERT_TRUE(first.ok) << first.text();
  EXPECT_EQ(first.value, (json{{"rowsAffected", 1}, {"lastInsertId", 1}}));

  // "$N" takes the N-th value wherever it stands, also twice; several rows in one statement.
  auto second = execute(db, "INSERT INTO t (name, id, big, flag) VALUES ($2, $1, $3, $4), ($2 || '+', $5, $3, $4)",
                        {7, "seven", -big, false, 8});
  ASSERT_TRUE(second.ok) << second.text();
  // $1 is 7, $2 "seven" and $5 is 8, so the rows are (7, "seven") and (8, "seven+"). They are the
  // second and third rows of the table, hence the rowid 3 below.
  EXPECT_EQ(second.value["rowsAffected"], 2);
  EXPECT_EQ(second.value["lastInsertId"], 3);  // the rowid: an INT key is no alias of it

  auto rows = select(db, "SELECT * FROM t WHERE id IN ($1, $2) ORDER BY id", {1, 7});
  ASSERT_TRUE(rows.ok) << rows.text();
  ASSERT_EQ(rows.value.size(), 2u);
  const json& r1 = rows.value[0];
  EXPECT_EQ(r1["name"], "名字 'quoted'");
  // Read as a 64-bit integer: had the number passed through a double on its way, it would come
  // back as a neighbouring value.
  EXPECT_EQ(r1["big"].get<std::int64_t>(), big);
  EXPECT_EQ(r1["ratio"], 0.25);
  EXPECT_EQ(r1["flag"], 1);
  EXPECT_EQ(r1["extra"], R"({"a":1})");
  EXPECT_TRUE(r1["empty"].is_null());
  EXPECT_EQ(rows.value[1]["big"].get<std::int64_t>(), -big);
  EXPECT_EQ(rows.value[1]["flag"], 0);
  // Columns come in the statement's order.
  std::vector<std::string> names;
  // The plain json type sorts its keys by name and would hide the order, so the raw answer is
  // parsed again with the type that keeps it.
  const auto ordered = nlohmann::ordered_json::parse(rows.raw);
  for (auto& [k, v] : ordered[0].items()) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"id", "name", "big", "ratio", "flag", "extra", "empty"}));

  // A value never becomes statement text.
  ASSERT_TRUE(execute(db, "UPDATE t SET name = ? WHERE id = ?", {"x'); DROP TABLE t; --", 1}).ok);
  // The quote and the DROP TABLE come back as plain text, and the table is still there to be read.
  auto name = select(db, "SELECT name FROM t WHERE id = ?", {1});
  EXPECT_EQ(name.value[0]["name"], "x'); DROP TABLE t; --");

  // Several statements in one execute; changes are counted only for those that change rows.
  auto script = execute(db, "CREATE TABLE u (a INT); INSERT INTO u VALUES (?); INSERT INTO u VALUES (?);",
                        {5});
  ASSERT_TRUE(script.ok) << script.text();
  // The CREATE counts nothing and each INSERT one row. Both "?" take the single value 5, because
  // the numbering of values starts again with each statement.
  EXPECT_EQ(script.value["rowsAffected"], 2);
  // SQLite's own change counter keeps the count of the last INSERT, UPDATE or DELETE, so a CREATE
  // TABLE after the inserts must not report their number again.
  auto none = execute(db, "CREATE TABLE v (a INT)");
  EXPECT_EQ(none.value["rowsAffected"], 0);
}

TEST_F(Sql, FailuresAnswerClearErrors) {
  const std::string db = db_path("other.db");
  ASSERT_TRUE(load(db).ok);
  ASSERT_TRUE(execute(db, "CREATE TABLE g (id INT PRIMARY KEY NOT NULL, name TEXT NOT NULL)").ok);
  // The one row that the cases below collide with and that has to be alone in the table at the
  // end.
  ASSERT_TRUE(execute(db, "INSERT INTO g VALUES (?, ?)", {1, "a"}).ok);

  auto bad_file = dir.path() / "notes.db";
  { std::ofstream(bad_file) << "this is no database, but a long enough text file to be read......"; }

  struct Case {
    const char* what;
    Answer answer;
    const char* contains;
  };
  // The calls run in this order while the list is being built, before the first check. Each
  // expects a part of the error text. The "missing value" case passes two values but uses $3, and
  // the "too large" number is 2^64 - 1, while a signed 64-bit integer ends at 2^63 - 1.
  std::vector<Case> cases = {
      {"unique", execute(db, "INSERT INTO g VALUES (?, ?)", {1, "again"}), "UNIQUE constraint failed: g.id"},
      {"not null", execute(db, "INSERT INTO g (id) VALUES (?)", {2}), "NOT NULL constraint failed: g.name"},
      {"syntax", execute(db, "INSERT INTO nope VALUES (1)"), "no such table: nope"},
      {"missing value", execute(db, "INSERT INTO g VALUES ($1, $3)", {3, "x"}), "parameter $3 has no value"},
      {"named", execute(db, "INSERT INTO g VALUES (:id, :name)", {3, "x"}), "parameter :id is not supported"},
      {"too large", execute(db, "INSERT INTO g VALUES (?, ?)", {json(18446744073709551615ull), "x"}),
       "does not fit a 64-bit integer"},
      {"not loaded", execute(db_path("never.db"), "SELECT 1"), "is not loaded"},
      {"two selects", select(db, "SELECT 1; DELETE FROM g"), "select takes one statement"},
      {"values", shell->call("plugin:sql|execute", {{"db", db}, {"query", "SELECT 1"}, {"values", "x"}}),
       "invalid args `values`"},
      {"no query", shell->call("plugin:sql|select", {{"db", db}}), "invalid args `query`"},
      {"address", load("mysql://x"), "invalid database address"},
      {"no folder", load(db_path("missing/x.db")), "unable to open database file"},
      {"no database", load("sqlite:" + bad_file.string()), "file is not a database"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(c.answer.ok) << c.what;
    EXPECT_NE(c.answer.text().find(c.contains), std::string::npos) << c.what << ": " << c.answer.text();
  }
  // The refused select ran nothing, and the failed statements changed nothing.
  EXPECT_EQ(select(db, "SELECT count(*) AS n FROM g").value[0]["n"], 1);
  // A load that failed can be tried again once the cause is gone.
  std::filesystem::create_directory(dir.path() / "missing");
  // The same address failed above because its folder was missing: load creates a database file but
  // not the folder around it.
  EXPECT_TRUE(load(db_path("missing/x.db")).ok);
}

// The program runs as root: a database is opened or created only in the page's database
// folder, and no statement reaches another file.
TEST_F(Sql, DatabasesStayInTheirFolderAndStatementsReachNoOtherFile) {
  // Stands for the rest of the disk; it has to be empty at the end.
  vantrel_test::TempDir other;
  // Two ways out of the database folder by link: "out" leads to the other folder, and
  // "dangling.db" points to a file there that does not exist, which opening for creation through
  // the link would create.
  std::filesystem::create_directory_symlink(other.path(), dir.path() / "out");
  std::filesystem::create_symlink(other.path() / "planted.db", dir.path() / "dangling.db");
  const std::string db = db_path("device.db");
  ASSERT_TRUE(load(db).ok);

  const std::string elsewhere = (other.path() / "x.db").string();
  const std::string through_link = (dir.path() / "out" / "x.db").string();
  const std::string dangling = (dir.path() / "dangling.db").string();
  // Each address is paired with the path the refusal names, as it was written and not resolved.
  // The last one holds a NUL byte, after which a C function would read only ".../a"; the length 5
  // is given because a string built from the bare literal would end at that byte.
  for (const auto& [address, path] : std::vector<std::pair<std::string, std::string>>{
           {"sqlite:" + elsewhere, elsewhere},
           {"sqlite:/etc/passwd", "/etc/passwd"},
           {"sqlite:" + through_link, through_link},
           {"sqlite:" + dangling, dangling},
           {"sqlite:../x.db", "../x.db"},
           {"sqlite:" + (dir.path() / "a").string() + std::string("\0b.db", 5), (dir.path() / "a").string() + std::string("\0b.db", 5)},
       }) {
    auto a = load(address);
    EXPECT_FALSE(a.ok) << address;
    EXPECT_EQ(a.value, "forbidden path: " + path);
  }
  // ATTACH and VACUUM INTO name a file inside the SQL text, where the check of the address does
  // not see it, so they have to be refused when the statement is executed. DETACH is refused as
  // well.
  for (const auto& statement : {"ATTACH DATABASE '" + (other.path() / "a.db").string() + "' AS a",
                                "VACUUM INTO '" + (other.path() / "b.db").string() + "'",
                                std::string("DETACH DATABASE main")}) {
    auto a = execute(db, statement);
    EXPECT_FALSE(a.ok) << statement;
    // SQLite has two wordings for a refused action; either one counts.
    EXPECT_TRUE(a.text().find("not authorized") != std::string::npos ||
                a.text().find("authorization denied") != std::string::npos)
        << statement << ": " << a.text();
  }
  auto extension = select(db, "SELECT load_extension(?)", {(other.path() / "x.so").string()});
  EXPECT_NE(extension.text().find("not authorized"), std::string::npos) << extension.text();
  // Shows that the refusals came before any effect: none of x.db, planted.db, a.db or b.db was
  // created.
  EXPECT_TRUE(std::filesystem::is_empty(other.path()));
  // The refused statements leave the connection usable, also for changing the schema.
  EXPECT_TRUE(execute(db, "CREATE TABLE still_works (a INT)").ok);
}

TEST_F(Sql, ConcurrentCallsOnOneDatabaseAllLand) {
  const std::string db = db_path("device.db");
  // Two texts that name one file share one connection.
  const std::string alias = "sqlite:" + (dir.path() / "sub" / ".." / "device.db").string();
  // The alias runs through "sub/..", so "sub" has to exist for the system to follow it to the same
  // file.
  std::filesystem::create_directory(dir.path() / "sub");
  ASSERT_TRUE(load(db).ok);
  ASSERT_TRUE(load(alias).ok);
  EXPECT_EQ(select(db, "PRAGMA journal_mode").value[0]["journal_mode"], "wal");
  ASSERT_TRUE(execute(db, "CREATE TABLE c (id INTEGER PRIMARY KEY, who TEXT)").ok);

  std::vector<std::future<Answer>> calls;
  // Of the 300 calls, those with i divisible by 3 are selects, 100 in all, and the other 200
  // insert a row. Odd numbers use the plain name and even ones the alias, so both names carry
  // reads and writes at once.
  for (int i = 0; i < 300; ++i) {
    const std::string& name = i % 2 ? db : alias;
    if (i % 3 == 0)
      calls.push_back(shell->start("plugin:sql|select", {{"db", name}, {"query", "SELECT count(*) AS n FROM c"}}));
    else
      calls.push_back(shell->start("plugin:sql|execute", {{"db", name},
                                                          {"query", "INSERT INTO c (who) VALUES (?)"},
                                                          {"values", {std::to_string(i)}}}));
  }
  // All answers are collected before the final count, which would otherwise miss inserts still
  // under way. A "database is locked" error would show up here as a failed call.
  for (auto& f : calls) {
    auto a = vantrel_test::ShellCalls::wait(f);
    EXPECT_TRUE(a.ok) << a.text();
  }
  // One row for each of the 200 inserts: none lost and none run twice.
  EXPECT_EQ(select(db, "SELECT count(*) AS n FROM c").value[0]["n"], 200);
  EXPECT_EQ(select(db, "PRAGMA integrity_check").value[0]["integrity_check"], "ok");
}

TEST_F(Sql, DataSurvivesARestartAndCloseEndsTheConnection) {
  const std::string db = db_path("device.db");
  ASSERT_TRUE(load(db).ok);
  ASSERT_TRUE(execute(db, "CREATE TABLE k (v TEXT)").ok);
  ASSERT_TRUE(execute(db, "INSERT INTO k VALUES (?)", {"kept"}).ok);

  // A relative path lies in the database folder: the same file.
  const std::string relative = "sqlite:device.db";
  ASSERT_TRUE(load(relative).ok);
  EXPECT_EQ(select(relative, "SELECT v FROM k").value[0]["v"], "kept");

  auto closed = shell->call("plugin:sql|close", {{"db", db}});
  EXPECT_EQ(closed.value, true);
  // Both names of the file are gone with its connection.
  EXPECT_NE(select(relative, "SELECT 1").text().find("is not loaded"), std::string::npos);
  // The connection is already closed, so a second close is no error but answers false.
  EXPECT_EQ(shell->call("plugin:sql|close", {{"db", db}}).value, false);

  // A new program run (a new shell and module) finds the row.
  ASSERT_TRUE(load(db).ok);
  ASSERT_TRUE(execute(db, "INSERT INTO k VALUES (?)", {"second"}).ok);
  // The old shell is destroyed first. Left to the assignment in start(), the new shell would be
  // built while the old one still existed, which is no real restart.
  shell.reset();
  start();
  ASSERT_TRUE(load(db).ok);
  auto rows = select(db, "SELECT v FROM k ORDER BY rowid");
  EXPECT_EQ(rows.value, (json{{{"v", "kept"}}, {{"v", "second"}}}));
  // Without a "db" argument close names no particular database and still answers true.
  EXPECT_EQ(shell->call("plugin:sql|close").value, true);
}

TEST_F(Sql, UngrantedCommandIsRefusedByThePermissionTable) {
  // The command does not exist in the service either, but the permission table answers first, so
  // the reply is a refusal and not "not found".
  auto refused = shell->call("plugin:sql|drop_everything", {{"db", db_path("device.db")}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "Command plugin:sql|drop_everything not allowed by ACL");
  // And from another window than the page's.
  auto other = shell->call("plugin:sql|load", {{"db", db_path("device.db")}}, {"other", "other"});
  EXPECT_EQ(other.value, "Command plugin:sql|load not allowed by ACL");
  // A load that went through would have created the file, so its absence shows that the refused
  // call never reached the database.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "device.db"));
}

}  // namespace
