// Writes the demo data that the engine's built-in demo aliases point at:
//   <folder>/dbase/customers.dbf (+ .dbt memo), <folder>/dbase/orders.dbf   (DEMO_DBASE)
//   <folder>/demo.sqlite with the tables customers and orders              (DEMO_SQLITE)
// Existing demo files are replaced; nothing else in the folder is touched.
//
//   make_demo_data ~/.local/share/kestrel/demo
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "dbengine/dbase/table_writer.h"
#include "dbengine/types.h"

namespace {

using dbengine::Date;
using dbengine::DateTime;
using dbengine::Null;
using dbengine::Time;
using dbengine::Value;
using dbengine::dbase::DbaseFieldSpec;
using dbengine::dbase::DbaseTableWriter;

// One record feeds both writers, so the dBASE and the SQLite tables hold the same customers. The
// pointers refer to string literals and need no freeing.
struct Customer {
  std::int64_t id;
  const char* name;
  const char* city;
  double balance;
  Date since;
  DateTime lastContact;
  bool active;
  const char* notes;  // null: no notes
};

// Initialised by position, so the values must follow the order of the struct's members. The last
// number of each time is 0, and dateTimeText does not write it.
const Customer kCustomers[] = {
    {1, "Zoë Ångström", "Malmö", 1520.75, {2019, 3, 14}, {{2024, 5, 2}, {9, 30, 0, 0}}, true,
     "Prefers invoices by post.\nCall before delivery."},
    {2, "André Müller", "Zürich", 0.0, {2020, 11, 2}, {{2024, 4, 18}, {16, 5, 42, 0}}, true, nullptr},
    {3, "Søren Kierkegaard", "København", -42.10, {2018, 1, 30}, {{2023, 12, 1}, {11, 0, 0, 0}},
     false, "Account on hold."},
    {4, "Inés García", "Sevilla", 310.00, {2021, 7, 9}, {{2024, 6, 11}, {8, 15, 5, 0}}, true, nullptr},
    {5, "François Dupré", "Lyon", 98765.43, {2017, 2, 28}, {{2024, 1, 22}, {14, 45, 0, 0}}, true,
     "Key account; discount 5 %."},
    {6, "Björn Nowak", "Kraków", 12.5, {2022, 10, 31}, {{2024, 3, 3}, {10, 10, 10, 0}}, false,
     nullptr},
};

// `customer` holds a Customer::id. Nothing checks the link, so a new order has to name an id that
// is in kCustomers.
struct Order {
  std::int64_t id;
  std::int64_t customer;
  Date ordered;
  double amount;
  const char* item;
};

// Customer 3 has no order and customer 1 has two, so an inner join of the tables drops one
// customer and repeats another.
const Order kOrders[] = {
    {1001, 1, {2024, 4, 2}, 120.00, "Café tables"},   {1002, 1, {2024, 5, 1}, 45.50, "Crème brûlée set"},
    {1003, 2, {2024, 4, 18}, 999.99, "Espresso machine"}, {1004, 4, {2024, 6, 10}, 15.25, "Jalapeño jars"},
    {1005, 5, {2024, 1, 20}, 2500.00, "Façade lights"}, {1006, 6, {2024, 3, 2}, 7.80, "Pierogi mould"},
};

// The null test has to come first, because building a std::string from a null pointer is
// undefined.
Value text(const char* s) { return s ? Value(std::string(s)) : Value(Null{}); }

std::string dateText(const Date& d) {
  char buffer[16];
  // {2019, 3, 14} becomes "2019-03-14". The zero padding makes the texts sort in date order.
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", d.year, d.month, d.day);
  return buffer;
}

std::string dateTimeText(const DateTime& t) {
  char buffer[32];
  // Gives for example "2024-05-02 09:30:00", 19 characters, which is exactly the width of the
  // CONTACT field. The temporary string from dateText lives until the call ends, so its c_str()
  // stays valid.
  std::snprintf(buffer, sizeof buffer, "%s %02d:%02d:%02d", dateText(t.date).c_str(), t.time.hour,
                t.time.minute, t.time.second);
  return buffer;
}

void writeDbase(const std::filesystem::path& folder) {
  // Also creates the demo folder above this one, which writeSqlite relies on, since SQLite creates
  // a file but not its folder.
  std::filesystem::create_directories(folder);
  // A D field holds a date without a time, so the last contact is stored as text in a C field. The
  // values passed to append below must match these fields in number and order.
  auto customers = DbaseTableWriter::create(
      folder / "customers.dbf",
      {DbaseFieldSpec{"ID", 'N', 6, 0}, DbaseFieldSpec{"NAME", 'C', 30, 0},
       DbaseFieldSpec{"CITY", 'C', 20, 0}, DbaseFieldSpec{"BALANCE", 'N', 12, 2},
       DbaseFieldSpec{"SINCE", 'D', 8, 0}, DbaseFieldSpec{"CONTACT", 'C', 19, 0},
       DbaseFieldSpec{"ACTIVE", 'L', 1, 0}, DbaseFieldSpec{"NOTES", 'M', 10, 0}});
  for (const Customer& c : kCustomers) {
    customers->append({Value(c.id), text(c.name), text(c.city), Value(c.balance), Value(c.since),
                       Value(dateTimeText(c.lastContact)), Value(c.active), text(c.notes)});
  }
  customers->commit();

  auto orders = DbaseTableWriter::create(
      folder / "orders.dbf",
      {DbaseFieldSpec{"ORDER_ID", 'N', 8, 0}, DbaseFieldSpec{"CUST_ID", 'N', 6, 0},
       DbaseFieldSpec{"ORDERED", 'D', 8, 0}, DbaseFieldSpec{"AMOUNT", 'N', 10, 2},
       DbaseFieldSpec{"ITEM", 'C', 30, 0}});
  for (const Order& o : kOrders) {
    orders->append({Value(o.id), Value(o.customer), Value(o.ordered), Value(o.amount), text(o.item)});
  }
  orders->commit();
}

// sqlite3_close refuses to close a connection that still has unfinalized statements. writeSqlite
// therefore declares the database before its statements, so that it is destroyed after them.
struct SqliteCloser {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct StatementFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using SqliteDb = std::unique_ptr<sqlite3, SqliteCloser>;
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// SQLITE_ROW and SQLITE_DONE are the normal results of a step, so they pass too. The message
// belongs to the connection's latest call, so check must run before any other call on it.
void check(sqlite3* db, int rc) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
}

// If preparing fails, raw is null and check throws before a Statement exists, so nothing is left
// to finalize.
Statement prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  check(db, sqlite3_prepare_v2(db, sql, -1, &raw, nullptr));
  return Statement(raw);
}

void bindText(sqlite3* db, sqlite3_stmt* s, int i, const std::string& value) {
  // SQLITE_TRANSIENT makes SQLite copy the text. Callers pass temporaries such as
  // dateText(c.since), which are gone before runInsert steps the statement.
  check(db, sqlite3_bind_text(s, i, value.c_str(), -1, SQLITE_TRANSIENT));
}

// Resetting makes the statement ready for the next row but keeps its bound values, so they are
// cleared as well. Otherwise customer 2, who has no notes, would get those of customer 1.
void runInsert(sqlite3* db, sqlite3_stmt* s) {
  check(db, sqlite3_step(s));
  check(db, sqlite3_reset(s));
  check(db, sqlite3_clear_bindings(s));
}

void writeSqlite(const std::filesystem::path& file) {
  // A missing file is no error here. An old one has to go, because CREATE TABLE fails when the
  // table exists.
  std::filesystem::remove(file);
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open(file.c_str(), &raw);
  // A failed open usually still yields a handle, which carries the error text and must be closed,
  // so it gets its owner before rc is checked.
  SqliteDb db(raw);
  check(db.get(), rc);
  // The transaction begun here covers the tables and all the rows until the COMMIT at the end. If
  // anything throws in between, closing the connection rolls it back.
  check(db.get(), sqlite3_exec(db.get(),
                               "BEGIN;"
                               "CREATE TABLE customers(id INTEGER PRIMARY KEY, name VARCHAR(30) NOT NULL,"
                               " city VARCHAR(20), balance NUMERIC(12,2), since DATE,"
                               " last_contact DATETIME, active BOOLEAN, notes TEXT);"
                               "CREATE TABLE orders(order_id INTEGER PRIMARY KEY, cust_id INTEGER,"
                               " ordered DATE, amount NUMERIC(10,2), item VARCHAR(30));",
                               nullptr, nullptr, nullptr));
  Statement customers = prepare(db.get(), "INSERT INTO customers VALUES(?,?,?,?,?,?,?,?)");
  for (const Customer& c : kCustomers) {
    sqlite3_stmt* s = customers.get();
    check(db.get(), sqlite3_bind_int64(s, 1, c.id));
    bindText(db.get(), s, 2, c.name);
    bindText(db.get(), s, 3, c.city);
    check(db.get(), sqlite3_bind_double(s, 4, c.balance));
    bindText(db.get(), s, 5, dateText(c.since));
    bindText(db.get(), s, 6, dateTimeText(c.lastContact));
    check(db.get(), sqlite3_bind_int(s, 7, c.active ? 1 : 0));
    // A parameter left unbound is inserted as NULL.
    if (c.notes) bindText(db.get(), s, 8, c.notes);
    runInsert(db.get(), s);
  }
  Statement orders = prepare(db.get(), "INSERT INTO orders VALUES(?,?,?,?,?)");
  for (const Order& o : kOrders) {
    sqlite3_stmt* s = orders.get();
    check(db.get(), sqlite3_bind_int64(s, 1, o.id));
    check(db.get(), sqlite3_bind_int64(s, 2, o.customer));
    bindText(db.get(), s, 3, dateText(o.ordered));
    check(db.get(), sqlite3_bind_double(s, 4, o.amount));
    bindText(db.get(), s, 5, o.item);
    runInsert(db.get(), s);
  }
  check(db.get(), sqlite3_exec(db.get(), "COMMIT;", nullptr, nullptr, nullptr));
}

}  // namespace

int main(int argc, char** argv) {
  // Exit codes: 2 for wrong usage, 1 for a failure while writing, 0 when both databases are
  // written.
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_demo_data <demo folder>\n");
    return 2;
  }
  try {
    const std::filesystem::path folder = argv[1];
    // Goes first because it creates the folder that demo.sqlite is placed in.
    writeDbase(folder / "dbase");
    writeSqlite(folder / "demo.sqlite");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_demo_data: %s\n", e.what());
    return 1;
  }
  return 0;
}
