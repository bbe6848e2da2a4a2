#pragma once
// The shell's SQL service ("plugin:sql|…"): the page's SQLite databases.
//
//   load    {db: "sqlite:/abs/path/device.db"}            → the same db text; creates a missing file
//   execute {db, query, values?: [..]}                    → {rowsAffected, lastInsertId}
//   select  {db, query, values?: [..]}                    → [{column: value, …}, …]
//   close   {db?}                                         → true when a database was closed
//
// Values are always bound, never spliced into the statement: "?" (and "?N") takes the next (the
// N-th) value, "$N" the N-th value. Booleans bind as 0/1, whole numbers as exact 64-bit
// integers, arrays and objects as their JSON text. Each database file has one connection (WAL
// journal) on which statements run one at a time in the order of the calls, whichever db text
// names it; calls on different databases run side by side.
//
// Where: databases live only in the page's database folder (‹Data›/‹brand code›), as written and
// through every link; a relative path is taken inside it; ":memory:" is a database in memory.
// Anything else is refused with "forbidden path: <path>". A statement cannot reach another file:
// ATTACH (and VACUUM INTO, which attaches), DETACH and extension loading are refused
// (SQLite's "not authorized" or "authorization denied").

#include <filesystem>
#include <functional>
#include <memory>

#include "shell/core.hpp"
#include "utils/error.hpp"

namespace vantrel_iphone_lib::shell::services {

class SqlModule : public PluginModule {
 public:
  // `database_folder` gives the folder the databases live in.
  explicit SqlModule(std::function<Result<std::filesystem::path>()> database_folder);
  ~SqlModule() override;

  std::string name() const override { return "sql"; }
  void call(PluginCall call) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vantrel_iphone_lib::shell::services
