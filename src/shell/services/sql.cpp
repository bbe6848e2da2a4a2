#include "shell/services/sql.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "shell/services/common.hpp"
#include "shell/services/folders.hpp"
#include "shell/services/page_paths.hpp"
#include "utils/log.hpp"
#include "utils/runtime.hpp"

namespace vantrel_iphone_lib::shell::services {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kLog = "vantrel_iphone_lib::shell::services::sql";
constexpr std::string_view kScheme = "sqlite:";
// How long a statement waits for a lock that another process holds on the file.
constexpr int kBusyTimeoutMs = 5000;

// One database file: its connection and the queue on which everything touching it runs, so
// statements run one at a time in the order in which they were asked for. The queue is its own
// (not an asio strand): a connection can outlive the shell's io context at exit, and a strand's
// destructor then touches the context's freed strand service.
struct Connection {
  explicit Connection(std::string file) : file(std::move(file)) {}
  ~Connection() {
    if (db) sqlite3_close_v2(db);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  std::string file;  // absolute path, or ":memory:"
  sqlite3* db = nullptr;
  std::optional<std::string> failure;  // why it could not be opened, or that it was closed
  std::mutex queue_mutex;
  std::deque<std::function<void()>> queue;
  bool draining = false;
};

// Drains a connection's queue on the shell's pool. Queued jobs hold their connection, so a drain
// that the pool drops unrun (the pool stopped at exit) empties the queue itself; otherwise the
// connection and its jobs would keep each other alive.
struct Drain {
  std::shared_ptr<Connection> c;

  explicit Drain(std::shared_ptr<Connection> connection) : c(std::move(connection)) {}
  Drain(Drain&&) noexcept = default;
  Drain& operator=(Drain&&) = delete;
  ~Drain() {
    if (!c) return;
    std::deque<std::function<void()>> dropped;
    std::lock_guard lock(c->queue_mutex);
    dropped.swap(c->queue);
    c->draining = false;
  }

  void operator()() {
    for (;;) {
      std::function<void()> next;
      {
        std::lock_guard lock(c->queue_mutex);
        if (c->queue.empty()) {
          c->draining = false;
          break;
        }
        next = std::move(c->queue.front());
        c->queue.pop_front();
      }
      next();
    }
    c.reset();
  }
};

// Runs `job` on the shell's pool after every job queued on the connection before it.
void serial(const std::shared_ptr<Connection>& c, std::function<void()> job) {
  {
    std::lock_guard lock(c->queue_mutex);
    c->queue.push_back(std::move(job));
    if (c->draining) return;
    c->draining = true;
  }
  asio::post(runtime::shell().executor(), Drain(c));
}

// A prepared statement, finalized with the object.
struct Statement {
  sqlite3_stmt* stmt = nullptr;
  ~Statement() {
    if (stmt) sqlite3_finalize(stmt);
  }
};

std::string db_error(sqlite3* db) { return sqlite3_errmsg(db); }

// The page's statements reach their own database and nothing else: no other file is attached
// (VACUUM INTO attaches its target too) and no extension is loaded.
int authorize(void*, int action, const char* name, const char*, const char*, const char*) {
  switch (action) {
    case SQLITE_ATTACH:
    case SQLITE_DETACH:
      return SQLITE_DENY;
    case SQLITE_FUNCTION:
      return name && sqlite3_stricmp(name, "load_extension") == 0 ? SQLITE_DENY : SQLITE_OK;
    default:
      return SQLITE_OK;
  }
}

Result<> open(Connection& c) {
  sqlite3* db = nullptr;
  // The path was checked with its links followed; a link put in its place since is not followed.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW;
  int rc = sqlite3_open_v2(c.file.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db ? db_error(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return failf("cannot open database {}: {}", c.file, message);
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  sqlite3_set_authorizer(db, authorize, nullptr);
  // Readers never block the writer and a crash never leaves a half-written page behind. This
  // also reads the file's header, so a file that is no database fails here, at load.
  char* error = nullptr;
  rc = sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, &error);
  if (rc != SQLITE_OK) {
    std::string message = error ? error : db_error(db);
    sqlite3_free(error);
    sqlite3_close_v2(db);
    return failf("cannot open database {}: {}", c.file, message);
  }
  c.db = db;
  return {};
}

// Which value a parameter takes: "?" the next one (SQLite numbers it), "?N" and "$N" the N-th.
Result<std::size_t> value_index(sqlite3_stmt* stmt, int parameter) {
  const char* name = sqlite3_bind_parameter_name(stmt, parameter);
  if (!name) return static_cast<std::size_t>(parameter);
  std::string_view n(name);
  if ((n.starts_with('?') || n.starts_with('$')) && n.size() > 1 &&
      n.find_first_not_of("0123456789", 1) == std::string_view::npos) {
    std::size_t index = 0;
    for (char c : n.substr(1)) {
      index = index * 10 + static_cast<std::size_t>(c - '0');
      if (index > 1'000'000) break;
    }
    if (index > 0) return index;
  }
  return failf("parameter {} is not supported: use ? or $1, $2, …", n);
}

Result<> bind_value(sqlite3_stmt* stmt, int parameter, const json& value) {
  int rc = SQLITE_OK;
  switch (value.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      rc = sqlite3_bind_null(stmt, parameter);
      break;
    case json::value_t::boolean:
      rc = sqlite3_bind_int(stmt, parameter, value.get<bool>() ? 1 : 0);
      break;
    case json::value_t::number_integer:
      rc = sqlite3_bind_int64(stmt, parameter, value.get<std::int64_t>());
      break;
    case json::value_t::number_unsigned: {
      auto u = value.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return failf("value {} does not fit a 64-bit integer", u);
      rc = sqlite3_bind_int64(stmt, parameter, static_cast<std::int64_t>(u));
      break;
    }
    case json::value_t::number_float:
      rc = sqlite3_bind_double(stmt, parameter, value.get<double>());
      break;
    case json::value_t::string: {
      const auto& s = value.get_ref<const std::string&>();
      rc = sqlite3_bind_text64(stmt, parameter, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      break;
    }
    case json::value_t::binary: {
      const auto& b = value.get_binary();
      rc = sqlite3_bind_blob64(stmt, parameter, b.data(), b.size(), SQLITE_TRANSIENT);
      break;
    }
    case json::value_t::array:
    case json::value_t::object: {
      std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
      rc = sqlite3_bind_text64(stmt, parameter, text.data(), text.size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
      break;
    }
  }
  if (rc != SQLITE_OK) return fail(sqlite3_errstr(rc));
  return {};
}

Result<> bind_all(sqlite3_stmt* stmt, const json& values) {
  int count = sqlite3_bind_parameter_count(stmt);
  for (int p = 1; p <= count; ++p) {
    auto index = value_index(stmt, p);
    if (!index) return std::unexpected(index.error());
    if (*index > values.size()) {
      const char* name = sqlite3_bind_parameter_name(stmt, p);
      return failf("parameter {} has no value: {} values were given", name ? name : "?",
                   values.size());
    }
    auto bound = bind_value(stmt, p, values[*index - 1]);
    if (!bound) return bound;
  }
  return {};
}

Json column_value(sqlite3_stmt* stmt, int column) {
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_INTEGER:
      return sqlite3_column_int64(stmt, column);
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt, column);
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
      return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
    }
    case SQLITE_BLOB: {
      const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, column));
      Json bytes = Json::array();
      for (int i = 0, n = sqlite3_column_bytes(stmt, column); i < n; ++i) bytes.push_back(data[i]);
      return bytes;
    }
    default:
      return nullptr;
  }
}

// Runs every statement of `sql` in turn with the values bound. With `rows`, there may be only
// one statement and the rows it yields are collected.
Result<Json> run(sqlite3* db, std::string_view sql, const json& values, bool rows) {
  Json out = rows ? Json::array() : Json::object();
  std::int64_t affected = 0;
  const char* rest = sql.data();
  const char* end = sql.data() + sql.size();
  bool first = true;
  while (rest < end) {
    Statement s;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db, rest, static_cast<int>(end - rest), &s.stmt, &tail);
    if (rc != SQLITE_OK) return fail(db_error(db));
    rest = tail ? tail : end;
    if (!s.stmt) continue;  // only blanks or a comment
    if (rows && !first) return fail("select takes one statement; the query holds more");
    first = false;
    if (rows) {
      // Look at the rest before running anything: a second statement refuses the call whole.
      Statement next;
      const char* next_tail = nullptr;
      if (sqlite3_prepare_v2(db, rest, static_cast<int>(end - rest), &next.stmt, &next_tail) !=
              SQLITE_OK ||
          next.stmt)
        return fail("select takes one statement; the query holds more");
      rest = end;
    }
    if (auto bound = bind_all(s.stmt, values); !bound) return std::unexpected(bound.error());
    std::int64_t before = sqlite3_total_changes64(db);
    int columns = sqlite3_column_count(s.stmt);
    for (;;) {
      rc = sqlite3_step(s.stmt);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return fail(db_error(db));
      if (!rows) continue;
      Json row = Json::object();
      for (int c = 0; c < columns; ++c) row[sqlite3_column_name(s.stmt, c)] = column_value(s.stmt, c);
      out.push_back(std::move(row));
    }
    // sqlite3_changes keeps the count of the last INSERT, UPDATE or DELETE, also across other
    // statements: count it only when this statement changed rows.
    if (sqlite3_total_changes64(db) != before) affected += sqlite3_changes64(db);
  }
  if (!rows) {
    out["rowsAffected"] = affected;
    out["lastInsertId"] = sqlite3_last_insert_rowid(db);
  }
  return out;
}

}  // namespace

struct SqlModule::State {
  std::function<Result<fs::path>()> database_folder;
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Connection>, std::less<>> by_name;  // db text
  std::map<std::string, std::shared_ptr<Connection>, std::less<>> by_file;

  Result<std::string> file_of(std::string_view db) {
    if (!db.starts_with(kScheme) || db.size() == kScheme.size())
      return failf("invalid database address {}: expected \"sqlite:\" and a file path", db);
    std::string_view rest = db.substr(kScheme.size());
    if (rest == ":memory:") return std::string(rest);
    auto forbidden = [&] { return fail("forbidden path: " + std::string(rest)); };
    if (rest.find('\0') != std::string_view::npos) return forbidden();
    auto folder = database_folder ? database_folder() : fail("no database folder");
    if (!folder) return failf("forbidden path: {} (no database folder: {})", rest, folder.error().message);
    fs::path path{std::string(rest)};
    if (path.is_relative()) path = *folder / path;
    const fs::path written = normal_path(path);
    const fs::path real_folder = follow_links(*folder).value_or(*folder);
    auto real = follow_links(written);
    if (!real || !is_within(written, *folder) || !is_within(*real, real_folder)) return forbidden();
    return real->string();
  }

  // Forgets a connection under every name; true when it was still known.
  bool forget(const std::shared_ptr<Connection>& c) {
    bool known = false;
    for (auto it = by_name.begin(); it != by_name.end();) {
      if (it->second == c) {
        it = by_name.erase(it);
        known = true;
      } else {
        ++it;
      }
    }
    if (auto f = by_file.find(c->file); f != by_file.end() && f->second == c) by_file.erase(f);
    return known;
  }
};

SqlModule::SqlModule(std::function<Result<fs::path>()> database_folder)
    : state_(std::make_shared<State>()) {
  state_->database_folder = std::move(database_folder);
}

SqlModule::~SqlModule() = default;

void SqlModule::call(PluginCall call) {
  auto state = state_;
  const std::string& command = call.command;
  if (command == "load") {
    auto db = text_arg(call, "db");
    if (!db) return reject(call, db.error());
    auto file = state->file_of(*db);
    if (!file) return reject(call, file.error());
    std::shared_ptr<Connection> c;
    {
      std::lock_guard lock(state->mutex);
      auto& known = state->by_file[*file];
      if (!known) {
        known = std::make_shared<Connection>(*file);
        // Queued under the lock, so that every later call on this file queues behind it.
        serial(known, [state, c = known] {
          auto opened = open(*c);
          if (opened) {
            VLOG_DEBUG(kLog, "opened database {}", c->file);
            return;
          }
          c->failure = opened.error().message;
          // A later load tries again.
          std::lock_guard lock(state->mutex);
          state->forget(c);
        });
      }
      c = known;
      state->by_name[*db] = c;
    }
    serial(c, [c, p = std::make_shared<PluginCall>(std::move(call)), name = *db] {
      if (c->db) resolve(*p, Json(name));
      else reject(*p, c->failure.value_or("the database was closed"));
    });
    return;
  }

  if (command == "execute" || command == "select") {
    auto db = text_arg(call, "db");
    if (!db) return reject(call, db.error());
    auto query = text_arg(call, "query");
    if (!query) return reject(call, query.error());
    const json* values = find_arg(call, "values");
    if (values && !values->is_array())
      return reject(call, invalid_arg(call, "values", "expected a list of values"));
    std::shared_ptr<Connection> c;
    {
      std::lock_guard lock(state->mutex);
      if (auto it = state->by_name.find(*db); it != state->by_name.end()) c = it->second;
    }
    if (!c) return reject(call, fmt::format("database {} is not loaded", *db));
    const bool rows = command == "select";
    serial(c, [c, rows, q = std::move(*query),
                           p = std::make_shared<PluginCall>(std::move(call))] {
      if (!c->db) return reject(*p, c->failure.value_or("the database was closed"));
      static const json kNone = json::array();
      const json* v = find_arg(*p, "values");
      auto result = run(c->db, q, v ? *v : kNone, rows);
      if (result) resolve(*p, *result);
      else reject(*p, result.error());
    });
    return;
  }

  if (command == "close") {
    auto db = optional_text_arg(call, "db");
    if (!db) return reject(call, db.error());
    std::vector<std::shared_ptr<Connection>> closing;
    {
      std::lock_guard lock(state->mutex);
      if (*db) {
        auto it = state->by_name.find(**db);
        if (it != state->by_name.end()) closing.push_back(it->second);
      } else {
        for (auto& [file, c] : state->by_file) closing.push_back(c);
      }
      for (auto& c : closing) state->forget(c);
    }
    // Statements asked for before the close still run: the close queues behind them.
    for (auto& c : closing)
      serial(c, [c] {
        if (c->db) sqlite3_close_v2(c->db);
        c->db = nullptr;
        c->failure = "the database was closed";
      });
    return resolve(call, Json(!closing.empty()));
  }

  reject(call, not_found(call.invoke.command));
}

}  // namespace vantrel_iphone_lib::shell::services
