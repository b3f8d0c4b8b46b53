// Legacy Access files through mdbtools' libmdb, read only.
#include "AccessImport.h"

#include <glib.h>  // mdbtools.h includes it inside extern "C"
#include <mdbtools.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <memory>

namespace presets {

namespace {

// Compares without regard to case, on copies. The cast to unsigned char is needed because toupper
// is undefined for negative char values.
bool sameName(const std::string& a, const char* b) {
  std::string x = a, y = b;
  for (auto& c : x) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (auto& c : y) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return x == y;
}

// Lets unique_ptr close the database on every way out of readAccess, thrown Failures included.
struct MdbCloser {
  void operator()(MdbHandle* h) const { mdb_close(h); }
};
struct TableFreer {
  void operator()(MdbTableDef* t) const { mdb_free_tabledef(t); }
};

}  // namespace

std::vector<Row> readAccess(const std::string& path, std::vector<std::string>& warnings) {
  std::error_code ec;
  // With `ec` given, a file system error yields false instead of an exception, so it ends in the
  // same Failure as a missing file.
  if (!std::filesystem::is_regular_file(path, ec)) throw Failure("'" + path + "' does not exist or is not a file");
  std::unique_ptr<MdbHandle, MdbCloser> mdb(mdb_open(path.c_str(), MDB_NOFLAGS));
  if (!mdb) throw Failure("'" + path + "' cannot be read as an Access database");
  // The lookup of the table by name below searches the catalogue loaded here.
  if (!mdb_read_catalog(mdb.get(), MDB_TABLE)) throw Failure("'" + path + "': the table catalogue cannot be read");
  char table[] = "PRESET_DEFS";
  // Declared after `mdb` and so destroyed before it: the table definition is freed while its
  // database is still open.
  std::unique_ptr<MdbTableDef, TableFreer> t(mdb_read_table_by_name(mdb.get(), table, MDB_TABLE));
  if (!t) throw Failure("'" + path + "' has no table PRESET_DEFS");
  mdb_read_columns(t.get());

  // Bind every column of the row, so the ones we want can be found by name.
  const unsigned n = t->num_cols;
  // libmdb keeps the addresses bound below and fills them at each fetch, so neither `bufs` nor
  // `lens` may be resized until the last row is read.
  std::vector<std::vector<char>> bufs(n, std::vector<char>(MDB_BIND_SIZE + 1));
  std::vector<int> lens(n, 0);
  std::vector<std::string> names(n);
  for (unsigned i = 0; i < n; ++i) {
    auto* col = static_cast<MdbColumn*>(g_ptr_array_index(t->columns, i));
    names[i] = col->name;
    // libmdb numbers columns from 1.
    mdb_bind_column(t.get(), static_cast<int>(i + 1), bufs[i].data(), &lens[i]);
  }
  // For each entry of kColumns, the position of that column in the file, whose own order may
  // differ.
  std::vector<int> at(kColumns.size(), -1);
  for (size_t k = 0; k < kColumns.size(); ++k) {
    for (unsigned i = 0; i < n; ++i)
      if (sameName(names[i], kColumns[k].c_str())) at[k] = static_cast<int>(i);
    if (at[k] < 0) throw Failure("'" + path + "': table PRESET_DEFS has no column " + kColumns[k]);
  }

  std::vector<Row> rows;
  mdb_rewind_table(t.get());
  int rowNo = 0;
  while (mdb_fetch_row(t.get())) {
    ++rowNo;
    // Builds the text from the reported length, held between 0 and the bound size, so it can't run
    // past the buffer.
    auto value = [&](size_t k) -> std::string {
      int i = at[k];
      int len = std::min(lens[static_cast<size_t>(i)], MDB_BIND_SIZE);
      return std::string(bufs[static_cast<size_t>(i)].data(), static_cast<size_t>(std::max(len, 0)));
    };
    // An empty value adds one warning per column and stays unset; other text must be consumed
    // whole, so "12x" ends the import with a Failure.
    auto number = [&](size_t k) -> std::optional<double> {
      std::string v = value(k);
      if (v.empty()) {
        warnings.push_back("row " + std::to_string(rowNo) + ": " + kColumns[k] + " is empty");
        return std::nullopt;
      }
      char* end = nullptr;
      double d = std::strtod(v.c_str(), &end);
      if (end == v.c_str() || *end != '\0')
        throw Failure("'" + path + "' row " + std::to_string(rowNo) + ": " + kColumns[k] + " '" + v +
                      "' is not a number");
      return d;
    };
    Row r;
    // The indexes 0 to 7 are positions in kColumns; reordering that list would put values into the
    // wrong fields.
    r.machine_type = value(0);
    r.var_name = value(1);
    r.offset_or_bitno = number(2);
    r.abs_min = number(3);
    r.abs_max = number(4);
    r.Min = number(5);
    r.Max = number(6);
    r.Pass = number(7);
    rows.push_back(std::move(r));
  }
  return rows;
}

}  // namespace presets
