// reference_check: the mechanical columns of docs/instructions.md and
// docs/primitives.md against the sources they describe.
//
//   reference_check --print instructions|primitives
//     prints one table row per instruction (number, name, operand words,
//     operand kinds) or per built-in primitive (number, name, arity), with
//     the prose columns left empty: the rows to document.
//   reference_check DOCS_DIR
//     checks that the pages have exactly those rows, in that order, with
//     the same numbers, names, operand counts and arities, and that the
//     operands and arguments they name are as many as the sources say.
//
// The instruction list is runtime/instructions.h's, the operand kinds are
// the assembler's, the primitives and their arities runtime/prim_list.h's.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "instructions.h"
#include "kwelasm.h"
#include "prim_list.h"

namespace {

struct Entry {
  int number;
  std::string name;
  int count; // operand words (-1: variable) or arity
};

std::vector<Entry> instructions()
{
  std::vector<Entry> out;
#define X_INSTR(name, number, operands) out.push_back({number, #name, operands});
  KWEL_INSTRUCTIONS(X_INSTR)
#undef X_INSTR
  return out;
}

std::vector<Entry> primitives()
{
  std::vector<Entry> out;
#define X_PRIM(name, arity) out.push_back({int(out.size()), #name, arity});
  KWEL_BUILTIN_PRIMS(X_PRIM)
#undef X_PRIM
  return out;
}

// The operand names a row must show: "ofs" for code offsets, "p" for
// primitive numbers, any other name for plain integers.
std::string operand_kinds(const Entry &e)
{
  if (e.count < 0) return "(variable)";
  if (e.count == 0) return "none";
  std::string out;
  for (int k = 0; k < e.count; k++) {
    kwelasm::OperandKind kind = kwelasm::operand_kind(e.number, k);
    out += k ? ", " : "";
    out += kind == kwelasm::OperandKind::Offset ? "ofs"
           : kind == kwelasm::OperandKind::Prim ? "p"
                                                : "n";
  }
  return out;
}

std::string count_text(int count) { return count < 0 ? "var" : std::to_string(count); }

std::string trim(const std::string &s)
{
  size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t\r");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

std::vector<std::string> split(const std::string &s, char sep)
{
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == sep) {
      out.push_back(trim(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(trim(cur));
  return out;
}

// The table rows of a page whose first cell is a number: their cells.
struct Row {
  int line;
  std::vector<std::string> cells;
};

bool read_rows(const std::string &path, std::vector<Row> *rows)
{
  std::ifstream in(path);
  if (!in) return false;
  std::string text;
  int line = 0;
  while (std::getline(in, text)) {
    line++;
    text = trim(text);
    if (text.size() < 2 || text[0] != '|' || text.back() != '|') continue;
    std::vector<std::string> cells = split(text.substr(1, text.size() - 2), '|');
    if (cells.empty() || cells[0].empty() ||
        cells[0].find_first_not_of("0123456789") != std::string::npos)
      continue;
    rows->push_back({line, cells});
  }
  return true;
}

int failures = 0;

void fail(const std::string &where, const std::string &what)
{
  fprintf(stderr, "%s: %s\n", where.c_str(), what.c_str());
  failures++;
}

void print_instructions()
{
  for (const Entry &e : instructions())
    printf("| %d | `%s` | %s | %s | | |\n", e.number, e.name.c_str(), count_text(e.count).c_str(),
           operand_kinds(e).c_str());
}

void print_primitives()
{
  for (const Entry &e : primitives())
    printf("| %d | `%s` | %d | | | |\n", e.number, e.name.c_str(), e.count);
}

// The common part: the rows are the entries, in order, with number, name
// and count in the first three cells. Returns the rows matched to entries.
void check_rows(const std::string &path, const std::vector<Entry> &entries, const char *what,
                int columns, void (*more)(const std::string &, const Entry &, const Row &))
{
  std::vector<Row> rows;
  if (!read_rows(path, &rows)) {
    fail(path, "cannot read the page");
    return;
  }
  size_t n = rows.size() < entries.size() ? rows.size() : entries.size();
  for (size_t k = 0; k < n; k++) {
    const Entry &e = entries[k];
    const Row &r = rows[k];
    std::string where = path + ":" + std::to_string(r.line);
    std::string expected =
        std::to_string(e.number) + " | `" + e.name + "` | " + count_text(e.count);
    if (int(r.cells.size()) != columns) {
      fail(where, "row of " + std::to_string(r.cells.size()) + " cells, expected " +
                      std::to_string(columns));
      continue;
    }
    std::string got = r.cells[0] + " | " + r.cells[1] + " | " + r.cells[2];
    if (got != expected) {
      fail(where, std::string(what) + " row '" + got + "', expected '" + expected + "'");
      // One missing or extra row would make every later row differ.
      return;
    }
    for (size_t c = 3; c < r.cells.size(); c++)
      if (r.cells[c].empty())
        fail(where, e.name + ": column " + std::to_string(c + 1) + " is empty");
    more(where, e, r);
  }
  for (size_t k = n; k < entries.size(); k++)
    fail(path, std::string("no row for ") + what + " " + std::to_string(entries[k].number) + " " +
                   entries[k].name);
  for (size_t k = n; k < rows.size(); k++)
    fail(path + ":" + std::to_string(rows[k].line),
         std::string("a row for no ") + what + ": '" + rows[k].cells[0] + "'");
}

void check_operands(const std::string &where, const Entry &e, const Row &r)
{
  if (e.count < 0) return; // described in words
  std::string want = operand_kinds(e);
  std::vector<std::string> got =
      r.cells[3] == "none" ? std::vector<std::string>() : split(r.cells[3], ',');
  std::vector<std::string> kinds = e.count == 0 ? std::vector<std::string>() : split(want, ',');
  if (got.size() != kinds.size()) {
    fail(where, e.name + ": operands '" + r.cells[3] + "', expected " + std::to_string(e.count) +
                    " (" + want + ")");
    return;
  }
  for (size_t k = 0; k < got.size(); k++)
    if ((kinds[k] == "n") == (got[k] == "ofs" || got[k] == "p") ||
        (kinds[k] != "n" && got[k] != kinds[k]))
      fail(where, e.name + ": operand " + std::to_string(k + 1) + " is '" + got[k] +
                      "', expected " + (kinds[k] == "n" ? "an integer's name" : kinds[k]));
}

void check_arguments(const std::string &where, const Entry &e, const Row &r)
{
  std::vector<std::string> args = split(r.cells[3], ',');
  if (int(args.size()) != e.count)
    fail(where, e.name + ": arguments '" + r.cells[3] + "' are " + std::to_string(args.size()) +
                    ", the arity is " + std::to_string(e.count));
}

} // namespace

int main(int argc, char **argv)
{
  if (argc == 3 && std::string(argv[1]) == "--print") {
    std::string what = argv[2];
    if (what == "instructions")
      print_instructions();
    else if (what == "primitives")
      print_primitives();
    else
      return 2;
    return 0;
  }
  if (argc != 2) {
    fprintf(stderr, "usage: reference_check DOCS_DIR | --print instructions|primitives\n");
    return 2;
  }
  std::string dir = argv[1];
  check_rows(dir + "/instructions.md", instructions(), "instruction", 6, check_operands);
  check_rows(dir + "/primitives.md", primitives(), "primitive", 6, check_arguments);
  if (failures)
    fprintf(stderr,
            "%d difference%s between the reference pages and the sources; "
            "reference_check --print instructions|primitives prints the rows to document\n",
            failures, failures == 1 ? "" : "s");
  return failures ? 1 : 0;
}
