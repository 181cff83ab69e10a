// asm_prims.cpp: checks of the primitives a program names, against the
// runtime's table of built-in primitives and their arities.
#include <algorithm>
#include <set>
#include <unordered_map>

#include "kwelasm.h"
#include "prim_list.h"

namespace kwelasm {

// Checks each primitive use recorded in program.prim_uses against a name-to-arity table expanded
// from the runtime's own list, and appends what it finds to program.errors. The lookup gives -1
// for a name outside the table, which the checker treats as unknown rather than as an arity. It
// reads prim_uses and dlls, so assembly has to come first.
int builtin_primitive_arity(const std::string &name)
{
  static const std::unordered_map<std::string, int> arity = {
#define X_ARITY(prim, n) {#prim, n},
      KWEL_BUILTIN_PRIMS(X_ARITY)
#undef X_ARITY
  };
  auto it = arity.find(name);
  return it == arity.end() ? -1 : it->second;
}

static std::string arguments(int n)
{
  return std::to_string(n) + (n == 1 ? " argument" : " arguments");
}

bool check_primitives(Program &program, const std::string &file_name)
{
  // Errors left by assembly are counted here so that they don't affect the result.
  size_t before = program.errors.size();
  std::set<std::string> reported;
  for (const PrimUse &u : program.prim_uses) {
    int arity = builtin_primitive_arity(u.name);
    if (arity < 0) {
      if (program.dlls.empty() && reported.insert(u.name).second)
        program.errors.push_back({file_name, u.line,
                                  "unknown primitive '" + u.name +
                                      "': it is not built into the runtime, and no .dll names a "
                                      "library that could define it"});
      continue;
    }
    // Tested before the count comparison: CALL_PRIM_N is an error for a built-in even when its
    // count equals the arity. A .prim use has args -1 and passes both tests.
    if (u.instruction == "CALL_PRIM_N")
      program.errors.push_back({file_name, u.line,
                                "'CALL_PRIM_N' passes an array of arguments to '" + u.name +
                                    "', which takes " + arguments(arity) +
                                    " one by one (use CALL_PRIM_" + std::to_string(arity) + ")"});
    else if (u.args >= 0 && u.args != arity)
      program.errors.push_back({file_name, u.line,
                                "'" + u.instruction + "' passes " + arguments(u.args) + " to '" +
                                    u.name + "', which takes " + std::to_string(arity)});
  }
  // Stable, so errors on one line keep the order they were added in.
  std::stable_sort(program.errors.begin(), program.errors.end(),
                   [](const Error &x, const Error &y) { return x.line < y.line; });
  return program.errors.size() == before;
}

} // namespace kwelasm
