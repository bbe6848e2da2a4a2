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
// integers, arrays and objects as their JSON text. A relative path is taken inside the user's
// data folder. Each database file has one connection (WAL journal) on which statements run one
// at a time in the order of the calls, whichever db text names it; calls on different databases
// run side by side.

#include <filesystem>
#include <functional>
#include <memory>

#include "shell/core.hpp"
#include "utils/error.hpp"

namespace vantrel_iphone_lib::shell::services {

class SqlModule : public PluginModule {
 public:
  // `relative_base` gives the folder in which a relative database path is taken.
  explicit SqlModule(std::function<Result<std::filesystem::path>()> relative_base);
  ~SqlModule() override;

  std::string name() const override { return "sql"; }
  void call(PluginCall call) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vantrel_iphone_lib::shell::services
