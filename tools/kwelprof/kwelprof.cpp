// kwelprof: reads a profile that the runtime wrote (KWEL_PROFILE or
// KWEL_ALLOC_PROFILE, folded stacks) and prints a flat profile: the self
// and total share of each function, then the hottest positions.
//   kwelprof FILE [PROGRAM]
// With PROGRAM (the executable that was profiled) functions are named by
// kweldump's label of their entry and positions show kweldump's listing of
// the instruction there; kweldump is run beside this program.
// Exit status: 0 printed, 1 the file is not a folded profile, 2 usage or a
// file that cannot be read.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tool_cli.h"

namespace {

const uint32_t NO_ENTRY = 0xFFFFFFFFu;

// One frame of a folded line, as the runtime writes it:
// [FILE:LINE:]ENTRY+DELTA or [FILE:LINE:]?+OFFSET, or a bracketed marker.
struct Frame {
  std::string where;         // "FILE:LINE", or empty
  uint32_t entry = NO_ENTRY; // code offset in bytes of the function's entry
  uint32_t pos = 0;          // code offset in bytes of the position
  bool code = false;         // false: a marker such as [runtime]
  std::string text;          // the frame as written
};

struct Line {
  std::vector<Frame> frames; // root first
  uint64_t count = 0;
};

bool parse_u64(const std::string &s, uint64_t *out)
{
  if (s.empty() || s.size() > 19) return false;
  uint64_t n = 0;
  for (char c : s) {
    if (!isdigit((unsigned char)c)) return false;
    n = n * 10 + uint64_t(c - '0');
  }
  *out = n;
  return true;
}

bool parse_number(const std::string &s, uint32_t *out)
{
  uint64_t n;
  if (!parse_u64(s, &n) || n > 0xFFFFFFFFull) return false;
  *out = uint32_t(n);
  return true;
}

bool parse_frame(const std::string &text, Frame *f)
{
  f->text = text;
  if (text.empty()) return false;
  if (text.front() == '[' && text.back() == ']') return true;
  if (text == "minor" || text == "major") return true; // the heap of an allocation profile
  size_t colon = text.rfind(':');
  std::string code = colon == std::string::npos ? text : text.substr(colon + 1);
  if (colon != std::string::npos) f->where = text.substr(0, colon);
  size_t plus = code.find('+');
  if (plus == std::string::npos) return false;
  uint32_t delta;
  if (!parse_number(code.substr(plus + 1), &delta)) return false;
  std::string entry = code.substr(0, plus);
  if (entry == "?") {
    f->pos = delta;
  } else {
    if (!parse_number(entry, &f->entry)) return false;
    f->pos = f->entry + delta;
  }
  f->code = true;
  return true;
}

// The folded file: "frame;frame;... COUNT" per line. Returns false with a
// message for a line that is not of that form.
bool read_folded(const char *path, std::vector<Line> *lines, std::string *error)
{
  FILE *in = fopen(path, "rb");
  if (in == nullptr) {
    *error = std::string("cannot open ") + path + ": " + strerror(errno);
    return false;
  }
  std::string s;
  int lineno = 0;
  bool ok = true;
  for (int c = 0; ok && c != EOF;) {
    s.clear();
    while ((c = fgetc(in)) != EOF && c != '\n') s += char(c);
    if (c == EOF && s.empty()) break;
    lineno++;
    if (!s.empty() && s.back() == '\r') s.pop_back();
    if (s.empty()) continue;
    Line l;
    size_t space = s.rfind(' ');
    uint64_t count;
    std::string bad;
    if (space == std::string::npos || space == 0 || !parse_u64(s.substr(space + 1), &count)) {
      bad = "no count at the end";
    } else {
      l.count = count;
      std::string stack = s.substr(0, space);
      size_t start = 0;
      for (;;) {
        size_t semi = stack.find(';', start);
        Frame f;
        if (!parse_frame(stack.substr(start, semi - start), &f)) {
          bad = "bad frame '" + stack.substr(start, semi - start) + "'";
          break;
        }
        l.frames.push_back(f);
        if (semi == std::string::npos) break;
        start = semi + 1;
      }
    }
    if (!bad.empty()) {
      *error = std::string(path) + ":" + std::to_string(lineno) + ": " + bad;
      ok = false;
    } else {
      lines->push_back(l);
    }
  }
  fclose(in);
  return ok;
}

// What kweldump shows of the program: the listing line of every code word
// that starts an instruction, and the entries of closures (targets of the
// closure instructions and code pointers of the global data).
struct Listing {
  std::map<uint32_t, std::string> text; // word offset -> instruction
  std::set<uint32_t> entries;           // word offsets
  bool loaded = false;
};

std::string tool_beside(const char *argv0, const char *tool)
{
  std::string self = argv0;
  size_t slash = self.find_last_of("/\\");
  std::string dir = slash == std::string::npos ? "" : self.substr(0, slash + 1);
#ifdef _WIN32
  return dir + tool + ".exe";
#else
  return dir + tool;
#endif
}

std::string shell_quote(const std::string &s)
{
#ifdef _WIN32
  return "\"" + s + "\"";
#else
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
#endif
}

void add_labels(const std::string &s, std::set<uint32_t> *out)
{
  for (size_t i = 0; (i = s.find('L', i)) != std::string::npos; i++) {
    size_t j = i + 1;
    while (j < s.size() && isdigit((unsigned char)s[j])) j++;
    uint32_t n;
    if (j > i + 1 && (i == 0 || !isalnum((unsigned char)s[i - 1])) &&
        parse_number(s.substr(i + 1, j - i - 1), &n))
      out->insert(n);
  }
}

bool load_listing(const char *argv0, const char *program, Listing *l)
{
  std::string cmd = shell_quote(tool_beside(argv0, "kweldump")) + " " + shell_quote(program);
#ifdef _WIN32
  cmd = "\"" + cmd + "\"";
  FILE *p = _popen(cmd.c_str(), "r");
#else
  FILE *p = popen(cmd.c_str(), "r");
#endif
  if (p == nullptr) return false;
  char buf[4096];
  enum { BEFORE, CODE, AFTER } part = BEFORE;
  while (fgets(buf, sizeof buf, p) != nullptr) {
    std::string s = buf;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    if (part == BEFORE && s.rfind("CODE (", 0) == 0) {
      part = CODE;
      continue;
    }
    if (part == CODE) {
      if (s.empty()) {
        part = AFTER;
        continue;
      }
      size_t i = 0;
      while (i < s.size() && s[i] == ' ') i++;
      size_t j = i;
      while (j < s.size() && isdigit((unsigned char)s[j])) j++;
      uint32_t at;
      if (i == 0 || j == i || !parse_number(s.substr(i, j - i), &at)) continue;
      while (j < s.size() && s[j] == ' ') j++;
      std::string instr = s.substr(j);
      l->text[at] = instr;
      if (instr.rfind("MAKE_CLOSURE ", 0) == 0 || instr.rfind("MAKE_REC_CLOSURES ", 0) == 0)
        add_labels(instr, &l->entries);
    } else if (part == AFTER && s.find("code pointer") != std::string::npos) {
      add_labels(s.substr(s.find("code pointer")), &l->entries);
    }
  }
#ifdef _WIN32
  int status = _pclose(p);
#else
  int status = pclose(p);
#endif
  l->loaded = !l->text.empty();
  (void)status; // kweldump's status says whether it found problems
  return l->loaded;
}

struct Function {
  std::string name;
  uint64_t self = 0, total = 0;
};

// The key of a frame's function: its entry, the enclosing closure entry of
// the listing, or (without either) the marker or "[no closure]".
std::string function_key(const Frame &f, const Listing &l, uint32_t *entry)
{
  *entry = NO_ENTRY;
  if (!f.code) return f.text;
  if (f.entry != NO_ENTRY) {
    *entry = f.entry;
  } else if (l.loaded) {
    auto it = l.entries.upper_bound(f.pos / 4);
    if (it == l.entries.begin()) return "[top level]";
    *entry = *--it * 4;
  } else {
    return "[no closure]";
  }
  return std::to_string(*entry);
}

std::string function_name(uint32_t entry, const std::string &key, const Listing &l,
                          const std::map<uint32_t, std::string> &where_of_entry)
{
  if (entry == NO_ENTRY) return key;
  std::string name = l.loaded ? "L" + std::to_string(entry / 4) : "entry " + std::to_string(entry);
  auto w = where_of_entry.find(entry);
  if (w != where_of_entry.end()) name += " (" + w->second + ")";
  return name;
}

std::string position_name(const Frame &f, const Listing &l)
{
  if (!f.code) return f.text;
  std::string s = f.text;
  if (l.loaded) {
    // The event frame holds the pc after the instruction; show the
    // instruction that starts at or before the position.
    auto it = l.text.upper_bound(f.pos / 4);
    if (it != l.text.begin()) {
      --it;
      if (it->first * 4 == f.pos && it != l.text.begin() && f.pos != f.entry) {
        // A return address or a pc after its instruction: the one before.
        auto prev = it;
        --prev;
        s += "  after " + std::to_string(prev->first) + " " + prev->second;
      } else {
        s += "  at " + std::to_string(it->first) + " " + it->second;
      }
    }
  }
  return s;
}

std::string more_than_two(const char *const *, const char *extra)
{
  return std::string("more than FILE and PROGRAM given: ") + extra;
}

const ToolCommandLine COMMAND_LINE = {
    "kwelprof", "usage: kwelprof FILE [PROGRAM]\n",
    "  FILE     a profile written with KWEL_PROFILE or KWEL_ALLOC_PROFILE\n"
    "  PROGRAM  the executable profiled: names from kweldump's listing\n"
    "  --version   print the version\n"
    "  Exit status: 0 printed, 1 FILE is not a folded profile, 2 usage or file error.\n",
    2, more_than_two};

} // namespace

int main(int argc, char **argv)
{
  const char *files[2] = {nullptr, nullptr};
  int nfiles;
  int status = read_tool_command_line(COMMAND_LINE, argc, argv, files, &nfiles);
  if (status >= 0) return status;
  if (nfiles == 0) return tool_usage_error(COMMAND_LINE, "no FILE given");
  std::vector<Line> lines;
  std::string error;
  if (!read_folded(files[0], &lines, &error)) {
    fprintf(stderr, "kwelprof: %s\n", error.c_str());
    return error.rfind("cannot open", 0) == 0 ? 2 : 1;
  }
  Listing listing;
  if (files[1] && !load_listing(argv[0], files[1], &listing))
    fprintf(stderr, "kwelprof: no code listing of %s (kweldump); offsets only\n", files[1]);

  // An allocation profile starts every stack with the heap it counts.
  bool alloc = !lines.empty();
  for (const Line &l : lines)
    if (l.frames.size() != 2 || (l.frames[0].text != "minor" && l.frames[0].text != "major"))
      alloc = false;

  uint64_t total = 0;
  std::map<std::string, Function> functions;
  std::map<std::string, uint64_t> positions; // position text -> self count
  std::map<std::string, uint64_t> heap_total;
  std::map<uint32_t, std::string> where_of_entry; // first debug position per function
  std::map<uint32_t, uint32_t> where_pos;
  for (const Line &l : lines) {
    for (const Frame &f : l.frames) {
      if (!f.code || f.where.empty()) continue;
      uint32_t e;
      function_key(f, listing, &e);
      if (e == NO_ENTRY) continue;
      auto w = where_pos.find(e);
      if (w == where_pos.end() || f.pos < w->second) {
        where_pos[e] = f.pos;
        where_of_entry[e] = f.where;
      }
    }
  }
  for (const Line &l : lines) {
    total += l.count;
    if (l.frames.empty()) continue;
    if (alloc) heap_total[l.frames[0].text] += l.count;
    std::set<std::string> seen;
    for (size_t k = alloc ? 1 : 0; k < l.frames.size(); k++) {
      uint32_t e;
      std::string key = function_key(l.frames[k], listing, &e);
      Function &fn = functions[key];
      if (fn.name.empty()) fn.name = function_name(e, key, listing, where_of_entry);
      if (seen.insert(key).second) fn.total += l.count;
      if (k + 1 == l.frames.size()) fn.self += l.count;
    }
    std::string pos = position_name(l.frames.back(), listing);
    if (alloc) pos = l.frames[0].text + " " + pos;
    positions[pos] += l.count;
  }

  const char *unit = alloc ? "words" : "samples";
  printf("%s: %llu %s in %zu stacks%s\n", files[0], (unsigned long long)total, unit, lines.size(),
         alloc ? " (allocation profile)" : " (processor time)");
  for (auto &h : heap_total)
    printf("  %s heap: %llu words (%.1f%%)\n", h.first.c_str(), (unsigned long long)h.second,
           total ? 100.0 * double(h.second) / double(total) : 0.0);
  std::vector<const Function *> fs;
  for (auto &f : functions) fs.push_back(&f.second);
  std::stable_sort(fs.begin(), fs.end(), [](const Function *a, const Function *b) {
    return a->self != b->self ? a->self > b->self : a->total > b->total;
  });
  auto pct = [&](uint64_t n) { return total ? 100.0 * double(n) / double(total) : 0.0; };
  printf("\nfunctions:\n  %7s %7s %12s %12s  %s\n", "self", "total", "self", "total", "function");
  for (const Function *f : fs)
    printf("  %6.2f%% %6.2f%% %12llu %12llu  %s\n", pct(f->self), pct(f->total),
           (unsigned long long)f->self, (unsigned long long)f->total, f->name.c_str());
  std::vector<std::pair<std::string, uint64_t>> ps(positions.begin(), positions.end());
  std::stable_sort(ps.begin(), ps.end(),
                   [](const auto &a, const auto &b) { return a.second > b.second; });
  printf("\nhottest positions%s:\n", alloc ? " (allocation sites)" : "");
  size_t shown = 0;
  for (auto &p : ps) {
    if (shown++ == 20) break;
    printf("  %6.2f%% %12llu  %s\n", pct(p.second), (unsigned long long)p.second, p.first.c_str());
  }
  return 0;
}
