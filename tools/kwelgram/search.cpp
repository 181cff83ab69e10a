// search.cpp: counterexamples of parse conflicts.
//
// A conflict in state s on terminal t sets an item A (a completed rule
// whose lookahead holds t) against an item B (t after the dot, or another
// completed rule). The search works over state-items: (state, item) pairs
// of each state's closure, joined by shifts (the dot moves over a symbol,
// the state follows the goto) and predictions (an item with the dot before
// a nonterminal X leads to X's rules at their start, same state).
//
//  1. Nonunifying example. A breadth-first search over (state-item,
//     lookahead) from the start finds the shortest path to (s, A) whose
//     derivation really puts t after A: a prediction from C : u . X v
//     gives X's items the lookaheads FIRST(v), and the parent's own when v
//     derives the empty string. Every item of s is valid after the same
//     symbols, so B is reached along the same states (again with a
//     lookahead when B is a reduction; if the merged LALR lookahead has no
//     such path, B gets a shortest path of its own). The symbols after the
//     conflict point are completed just enough to show t. When both
//     completions give one sentence, that sentence is a unifying example.
//  2. Unifying example, within the time limit. A breadth-first product
//     search walks A and B backwards together: both dots step back over the
//     same symbol into a common predecessor state, or one side climbs from
//     a rule's start to an item that predicts it, collecting what that item
//     still has to derive. When both sides stand on the same item, their
//     pending symbols must derive one common string beginning with t; a
//     bounded search over both expansions decides that. The shortest path
//     from the start to the joined item gives the context.
//
// Every result is rebuilt as two full derivation trees from $accept and
// checked by check_derivation before it is used; an example that fails the
// check is never shown.
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <deque>
#include <unordered_map>

#include "kwelgram.h"

// One move of a forward path over state-items, from (0, $accept : . %entry% $end).
struct step {
  char kind; // 'S': the dot moves over symbol v; 'P': rule v is predicted
  short v;
};

// Completion decisions, one per pending symbol in preorder: a rule to
// expand it with, or one of these.
#define DEC_LEAF (-1) // the symbol stays as it is
#define DEC_EPS (-2)  // its cheapest derivation of the empty string

static const int INF_COST = 1 << 28;

static void collect_leaves(const derivation &d, int n, std::vector<int> &out);

static double now_seconds(void)
{
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// ---------------------------------------------------------------------------
// Trees

static int add_node(derivation &d, int symbol, int rule)
{
  tree_node n;
  n.symbol = (short)symbol;
  n.rule = (short)rule;
  d.nodes.push_back(n);
  return (int)d.nodes.size() - 1;
}

// Gives node n (a leaf of a nullable nonterminal) its cheapest empty
// derivation.
static bool expand_empty(derivation &d, int n)
{
  std::vector<int> todo(1, n);
  while (!todo.empty()) {
    int m = todo.back();
    todo.pop_back();
    int x = d.nodes[m].symbol;
    if (ISTOKEN(x) || gm.eps_rule[x] < 0) return false;
    int r = gm.eps_rule[x];
    d.nodes[m].rule = (short)r;
    for (int i = rrhs[r]; ritem[i] >= 0; i++) {
      int c = add_node(d, ritem[i], -1);
      d.nodes[m].kids.push_back(c);
      todo.push_back(c);
    }
  }
  return true;
}

// The pending symbols after a path: the rest of each open rule, innermost
// first.
static std::vector<short> pending_symbols(const std::vector<step> &chain)
{
  std::vector<int> open(1, rrhs[2]);
  for (const step &s : chain) {
    open.back()++;
    if (s.kind == 'P') open.push_back(rrhs[s.v]);
  }
  std::vector<short> out;
  for (int k = (int)open.size() - 1; k >= 0; k--)
    for (int i = open[k]; i >= 0 && i < nitems && ritem[i] >= 0; i++) out.push_back(ritem[i]);
  return out;
}

// Builds the derivation of a path and its completion decisions. A path that
// does not fit the grammar gives a derivation the check refuses.
static derivation build_derivation(const std::vector<step> &chain, const std::vector<int> &decs)
{
  derivation d;
  add_node(d, start_symbol, 2);
  struct open_node {
    int node, item;
  };
  std::vector<open_node> open(1, open_node{0, rrhs[2]});
  int leaves = 0;
  for (const step &s : chain) {
    open_node &o = open.back();
    int x = ritem[o.item];
    if (x < 0) return derivation();
    o.item++;
    if (s.kind == 'P') {
      if (s.v < 3 || s.v >= nrules || rlhs[s.v] != x) return derivation();
      int c = add_node(d, x, s.v);
      d.nodes[open.back().node].kids.push_back(c);
      open.push_back(open_node{c, rrhs[s.v]});
    } else {
      if (s.v != x) return derivation();
      int c = add_node(d, x, -1);
      d.nodes[open.back().node].kids.push_back(c);
      leaves++;
    }
  }
  d.dot = leaves;
  std::vector<int> slots;
  for (int k = (int)open.size() - 1; k >= 0; k--)
    for (int i = open[k].item; ritem[i] >= 0; i++) {
      int c = add_node(d, ritem[i], -1);
      d.nodes[open[k].node].kids.push_back(c);
      slots.push_back(c);
    }
  std::vector<int> todo(slots.rbegin(), slots.rend());
  size_t k = 0;
  while (!todo.empty() && k < decs.size()) {
    int n = todo.back();
    todo.pop_back();
    int dec = decs[k++];
    if (dec == DEC_LEAF) continue;
    if (dec == DEC_EPS) {
      if (!expand_empty(d, n)) return derivation();
      continue;
    }
    if (dec < 3 || dec >= nrules || rlhs[dec] != d.nodes[n].symbol) return derivation();
    d.nodes[n].rule = (short)dec;
    std::vector<int> kids;
    for (int i = rrhs[dec]; ritem[i] >= 0; i++) kids.push_back(add_node(d, ritem[i], -1));
    d.nodes[n].kids = kids;
    for (int j = (int)kids.size() - 1; j >= 0; j--) todo.push_back(kids[j]);
  }
  return d;
}

// ---------------------------------------------------------------------------
// The check

static bool lookahead_has(int state, int rule, int t)
{
  for (int row = lookaheads[state]; row < lookaheads[state + 1]; row++)
    if (LAruleno[row] == rule && BIT(LA + (size_t)row * tokensetsize, t)) return true;
  return false;
}

// Checks that d is a derivation of the grammar from $accept, that the leaf
// after the conflict point is the conflict's terminal, and that a node of
// the conflict item exists whose parser stack (the symbols left of the
// point along the path from the root) leads the automaton from state 0 to
// the conflict's state, where the item's action on the terminal exists.
// rule > 0: the item is that completed rule; rule == 0: an item with the
// terminal after the dot (the shift).
bool check_derivation(derivation &d, const conflict &c, int rule, const std::vector<int> *want)
{
  d.ok = false;
  int n = (int)d.nodes.size();
  if (n == 0 || d.nodes[0].symbol != start_symbol || d.nodes[0].rule != 2) return false;
  std::vector<int> parent(n, -2), start(n, 0), end(n, 0);
  std::vector<int> leaves;
  // Structure, spans and parents, iteratively.
  struct frame {
    int node;
    size_t kid;
  };
  std::vector<frame> st(1, frame{0, 0});
  parent[0] = -1;
  while (!st.empty()) {
    frame &f = st.back();
    const tree_node &t = d.nodes[f.node];
    if (f.kid == 0) {
      start[f.node] = (int)leaves.size();
      if (t.rule < 0) {
        if (!t.kids.empty()) return false;
        leaves.push_back(f.node);
        end[f.node] = (int)leaves.size();
        st.pop_back();
        continue;
      }
      if (t.rule < 2 || t.rule >= nrules || rlhs[t.rule] != t.symbol) return false;
      size_t len = 0;
      for (int i = rrhs[t.rule]; ritem[i] >= 0; i++, len++)
        if (len >= t.kids.size() || t.kids[len] < 0 || t.kids[len] >= n ||
            d.nodes[t.kids[len]].symbol != ritem[i])
          return false;
      if (len != t.kids.size()) return false;
    }
    if (f.kid == t.kids.size()) {
      end[f.node] = (int)leaves.size();
      st.pop_back();
      continue;
    }
    int k = t.kids[f.kid++];
    if (parent[k] != -2) return false; // shared node: not a tree
    parent[k] = f.node;
    st.push_back(frame{k, 0});
  }
  if (d.dot < 0 || d.dot >= (int)leaves.size() || d.nodes[leaves[d.dot]].symbol != c.symbol)
    return false;
  int dot = d.dot;
  for (int m = 0; m < n; m++) {
    const tree_node &t = d.nodes[m];
    if (t.rule < 0 || parent[m] == -2) continue;
    int pos = -1;
    if (rule > 0) {
      if (t.rule == rule && end[m] == dot) pos = (int)t.kids.size();
    } else {
      for (size_t j = 0; j < t.kids.size(); j++)
        if (start[t.kids[j]] == dot && d.nodes[t.kids[j]].rule < 0 &&
            d.nodes[t.kids[j]].symbol == c.symbol)
          pos = (int)j;
    }
    if (pos < 0) continue;
    // The stack: the symbols left of the path from the root to m.
    std::vector<int> path;
    for (int a = m; a >= 0; a = parent[a]) path.push_back(a);
    std::reverse(path.begin(), path.end());
    std::vector<int> stack;
    for (size_t k = 0; k + 1 < path.size(); k++) {
      const tree_node &a = d.nodes[path[k]];
      for (int kid : a.kids) {
        if (kid == path[k + 1]) break;
        stack.push_back(d.nodes[kid].symbol);
      }
    }
    for (int j = 0; j < pos; j++) stack.push_back(d.nodes[t.kids[j]].symbol);
    int q = 0;
    for (int x : stack) {
      q = gm.go[(size_t)q * nsyms + x];
      if (q < 0) break;
    }
    if (q != c.state || (want && stack != *want)) continue;
    bool action =
        rule > 0 ? lookahead_has(q, rule, c.symbol)
                 : gm.go[(size_t)q * nsyms + c.symbol] >= 0 || (c.symbol == 0 && q == final_state);
    if (!action) continue;
    d.owner = m;
    d.owner_pos = pos;
    d.stack = stack;
    d.ok = true;
    return true;
  }
  return false;
}

bool check_unifying(derivation &a, derivation &b, const conflict &c, int rule_a, int rule_b)
{
  if (!check_derivation(a, c, rule_a, 0) || !check_derivation(b, c, rule_b, &a.stack)) return false;
  if (a.dot != b.dot || a.nodes.size() < 2 || b.nodes.size() < 2) return false;
  std::vector<int> la, lb;
  collect_leaves(a, 0, la);
  collect_leaves(b, 0, lb);
  if (la.size() != lb.size()) return false;
  for (size_t k = 0; k < la.size(); k++)
    if (a.nodes[la[k]].symbol != b.nodes[lb[k]].symbol) return false;
  return true;
}

// ---------------------------------------------------------------------------
// Completion: decisions that make t the first terminal after the point.

static void emit_tfirst(int x, int t, std::vector<int> &decs)
{
  while (ISVAR(x)) {
    size_t cell = (size_t)x * ntokens + t;
    int r = gm.trule[cell], pos = gm.tpos[cell];
    decs.push_back(r);
    for (int j = 0; j < pos; j++) decs.push_back(DEC_EPS);
    x = ritem[rrhs[r] + pos];
  }
  decs.push_back(DEC_LEAF);
}

static bool tfirst_decisions(const std::vector<short> &pending, int t, std::vector<int> &decs)
{
  for (short x : pending) {
    if (x == t) {
      decs.push_back(DEC_LEAF);
      return true;
    }
    if (ISTOKEN(x)) return false;
    if (gm.tcost[(size_t)x * ntokens + t] < INF_COST) {
      emit_tfirst(x, t, decs);
      return true;
    }
    if (!nullable[x]) return false;
    decs.push_back(DEC_EPS);
  }
  return false;
}

// ---------------------------------------------------------------------------
// Lookahead-sensitive paths

// Parents of the nodes of a forward search: nonnegative keys to values, in
// open addressing over two arrays (a node-based map spends most of a large
// grammar's search time allocating).
struct parent_map {
  std::vector<long long> keys = std::vector<long long>(4096, -1),
                         values = std::vector<long long>(4096);
  size_t count = 0;

  size_t slot(long long k) const
  {
    unsigned long long h = (unsigned long long)k * 0x9e3779b97f4a7c15ULL;
    size_t mask = keys.size() - 1;
    size_t i = (size_t)(h >> 20) & mask;
    while (keys[i] != -1 && keys[i] != k) i = (i + 1) & mask;
    return i;
  }
  // Adds k -> v unless k is there; false when it was.
  bool add(long long k, long long v)
  {
    if (2 * (count + 1) > keys.size()) {
      std::vector<long long> ok(keys.size() * 2, -1), ov(keys.size() * 2);
      ok.swap(keys);
      ov.swap(values);
      for (size_t j = 0; j < ok.size(); j++)
        if (ok[j] != -1) {
          size_t i = slot(ok[j]);
          keys[i] = ok[j];
          values[i] = ov[j];
        }
    }
    size_t i = slot(k);
    if (keys[i] == k) return false;
    keys[i] = k;
    values[i] = v;
    count++;
    return true;
  }
  long long get(long long k) const { return values[slot(k)]; }
};

// Forward breadth-first search over (state-item, lookahead), predictions
// first (they add no symbol). With a state sequence, shifts must follow it
// and the target is reached after all of it. need_la false: the lookahead
// is not tracked; otherwise only whether it is t: what a lookahead does
// along the path depends on nothing else, and 2 values instead of every
// terminal make the search that much smaller.
// Returns the path to one of the targets; *late when the deadline passed.
static bool lookahead_path(const std::vector<int> &targets, int t, bool need_la,
                           const std::vector<int> *states, double deadline, bool *late,
                           std::vector<step> &chain)
{
  int nt = need_la ? 2 : 1;
  // Node key: ((k * nsi) + si) * nt + f, k the shifts so far on a sequence,
  // f 1 when the lookahead is t.
  parent_map parent; // key -> 2 * parent key + shifted
  // Layers by the number of shifts; within a layer, first in first out, so
  // a path has the fewest shifts and then few predictions.
  std::deque<long long> queue, next_layer;
  long long nsi = gm.nsi;
  auto key = [&](long long k, long long si, long long f) { return (k * nsi + si) * nt + f; };
  long long start = key(0, state_item(0, rrhs[2]), need_la && t == 0);
  parent.add(start, -1);
  queue.push_back(start);
  std::vector<char> is_target(gm.nsi, 0);
  for (int x : targets) is_target[x] = 1;
  int last = states ? (int)states->size() - 1 : 0;
  long long found = -1;
  for (long pops = 1; found < 0; pops++) {
    if ((pops & 1023) == 0 && now_seconds() > deadline) {
      *late = true;
      return false;
    }
    if (queue.empty()) {
      if (next_layer.empty()) break;
      queue.swap(next_layer);
    }
    long long cur = queue.front();
    queue.pop_front();
    long long f = cur % nt, si = (cur / nt) % nsi, k = cur / nt / nsi;
    if (is_target[si] && (!states || k == last) && (!need_la || f == 1)) {
      found = cur;
      break;
    }
    int s = gm.si_state[si];
    int item = gm.closure[s][si - gm.si_base[s]];
    int x = ritem[item];
    if (x < 0) continue;
    if (ISVAR(x)) {
      const uint32_t *fs = &gm.item_first[(size_t)(item + 1) * gm.words];
      bool pass = gm.item_nullable[item + 1];
      // Lookaheads the prediction can give: t, and some other terminal.
      bool to_t = set_has(fs, t) || (pass && f == 1), to_other = pass && f == 0;
      for (int w = 0; w < gm.words && !to_other; w++)
        to_other = (fs[w] & ~(w == (t >> 5) ? 1u << (t & 31) : 0u)) != 0;
      for (short *r = derives[x]; *r >= 0; r++) {
        int m = state_item(s, rrhs[*r]);
        if (m < 0) continue;
        for (int g = 0; g < nt; g++) {
          if (need_la && !(g == 1 ? to_t : to_other)) continue;
          long long nk = key(k, m, g);
          if (!parent.add(nk, 2 * cur)) continue;
          queue.push_back(nk);
        }
      }
    }
    int q = gm.go[(size_t)s * nsyms + x];
    if (q < 0) continue;
    if (states && (k >= last || (*states)[k + 1] != q)) continue;
    int m = state_item(q, item + 1);
    if (m < 0) continue;
    long long nk = key(states ? k + 1 : 0, m, f);
    if (!parent.add(nk, 2 * cur + 1)) continue;
    next_layer.push_back(nk);
  }
  if (found < 0) return false;
  chain.clear();
  for (long long cur = found; parent.get(cur) >= 0;) {
    long long p = parent.get(cur) / 2;
    bool shifted = parent.get(cur) & 1;
    long long psi = (p / nt) % nsi;
    int ps = gm.si_state[psi];
    int pitem = gm.closure[ps][psi - gm.si_base[ps]];
    long long si = (cur / nt) % nsi;
    int s = gm.si_state[si];
    int item = gm.closure[s][si - gm.si_base[s]];
    if (shifted)
      chain.push_back(step{'S', ritem[pitem]});
    else
      chain.push_back(step{'P', (short)rule_of(item)});
    cur = p;
  }
  std::reverse(chain.begin(), chain.end());
  return true;
}

// The states a path passes through, one per shift, from state 0.
static std::vector<int> path_states(const std::vector<step> &chain)
{
  std::vector<int> out(1, 0);
  for (const step &s : chain)
    if (s.kind == 'S') out.push_back(gm.go[(size_t)out.back() * nsyms + s.v]);
  return out;
}

// The shortest state-item path, without lookaheads, to si.
static std::vector<step> context_path(int si)
{
  std::vector<step> chain;
  while (gm.si_parent[si] >= 0) {
    int p = gm.si_parent[si] / 2;
    bool shifted = gm.si_parent[si] & 1;
    int ps = gm.si_state[p];
    int pitem = gm.closure[ps][p - gm.si_base[ps]];
    int s = gm.si_state[si];
    int item = gm.closure[s][si - gm.si_base[s]];
    chain.push_back(shifted ? step{'S', ritem[pitem]} : step{'P', (short)rule_of(item)});
    si = p;
  }
  std::reverse(chain.begin(), chain.end());
  return chain;
}

// ---------------------------------------------------------------------------
// Common derivation of two pending sequences

// Depth-first, bounded by the number of expansions: do two sequences of
// symbols (heads at the back) derive one common string whose first
// terminal is t? Records each side's decisions in preorder.
struct unifier {
  int t;
  long steps = 0, max_steps = 0;
  std::vector<int> da, db;

  bool may_start(int x, int y)
  {
    // Can x and y begin the same way?
    if (x == y) return true;
    if (ISTOKEN(x) && ISTOKEN(y)) return false;
    if (ISTOKEN(x)) return set_has(&gm.first[(size_t)y * gm.words], x) || nullable[y];
    if (ISTOKEN(y)) return set_has(&gm.first[(size_t)x * gm.words], y) || nullable[x];
    if (nullable[x] || nullable[y]) return true;
    const uint32_t *a = &gm.first[(size_t)x * gm.words], *b = &gm.first[(size_t)y * gm.words];
    for (int k = 0; k < gm.words; k++)
      if (a[k] & b[k]) return true;
    return false;
  }

  bool rest_empty(std::vector<short> &a, std::vector<int> &dec)
  {
    size_t mark = dec.size();
    for (int k = (int)a.size() - 1; k >= 0; k--) {
      if (ISTOKEN(a[k]) || !nullable[a[k]]) {
        dec.resize(mark);
        return false;
      }
      dec.push_back(DEC_EPS);
    }
    return true;
  }

  bool run(std::vector<short> &a, std::vector<short> &b, bool matched, int budget)
  {
    if (++steps > max_steps) return false;
    if (a.empty() || b.empty()) {
      if (!matched) return false;
      return a.empty() ? rest_empty(b, db) : rest_empty(a, da);
    }
    int x = a.back(), y = b.back();
    if (!matched) {
      if (ISTOKEN(x) ? x != t : !(set_has(&gm.first[(size_t)x * gm.words], t) || nullable[x]))
        return false;
    }
    if (!may_start(x, y)) return false;
    if (x == y && (ISTOKEN(x) || matched)) {
      a.pop_back();
      b.pop_back();
      da.push_back(DEC_LEAF);
      db.push_back(DEC_LEAF);
      if (run(a, b, true, budget)) return true;
      da.pop_back();
      db.pop_back();
      a.push_back((short)x);
      b.push_back((short)y);
      if (ISTOKEN(x)) return false;
    }
    if (budget == 0) return false;
    if (ISVAR(x) && expand(a, da, b, matched, budget, true)) return true;
    if (ISVAR(y) && expand(b, db, a, matched, budget, false)) return true;
    return false;
  }

  // Expands the head of side s (the other side o) by each of its rules,
  // then by its empty derivation.
  bool expand(std::vector<short> &s, std::vector<int> &ds, std::vector<short> &o, bool matched,
              int budget, bool s_is_a)
  {
    int x = s.back(), y = o.back();
    s.pop_back();
    for (short *r = derives[x]; *r >= 0; r++) {
      int i0 = rrhs[*r];
      const uint32_t *f = &gm.item_first[(size_t)i0 * gm.words];
      bool nul = gm.item_nullable[i0];
      if (!matched && !set_has(f, t) && !nul) continue;
      if (ISTOKEN(y) && !set_has(f, y) && !nul) continue;
      size_t mark = s.size();
      int len = 0;
      while (ritem[i0 + len] >= 0) len++;
      for (int j = len - 1; j >= 0; j--) s.push_back(ritem[i0 + j]);
      ds.push_back(*r);
      bool ok = s_is_a ? run(s, o, matched, budget - 1) : run(o, s, matched, budget - 1);
      if (ok) return true;
      ds.pop_back();
      s.resize(mark);
    }
    if (nullable[x]) {
      ds.push_back(DEC_EPS);
      bool ok = s_is_a ? run(s, o, matched, budget - 1) : run(o, s, matched, budget - 1);
      if (ok) return true;
      ds.pop_back();
    }
    s.push_back((short)x);
    return false;
  }
};

static bool unify(const std::vector<short> &r1, const std::vector<short> &r2, int t,
                  std::vector<int> &d1, std::vector<int> &d2, double deadline, int max_budget,
                  int *used)
{
  // Steps over all budgets: a join costs a bounded time, less once an
  // example is in hand and the search only looks for a shorter one.
  long spent = 0, cap = max_budget >= 10 ? 3000 : 1000;
  for (int budget = 0; budget <= max_budget; budget++) {
    unifier u;
    u.t = t;
    u.max_steps = cap - spent;
    std::vector<short> a(r1.rbegin(), r1.rend()), b(r2.rbegin(), r2.rend());
    if (u.run(a, b, false, budget)) {
      d1 = u.da;
      d2 = u.db;
      *used = budget;
      return true;
    }
    spent += u.steps;
    if (spent >= cap || now_seconds() > deadline) return false;
  }
  return false;
}

// ---------------------------------------------------------------------------
// The product search

struct pnode {
  int q, i1, i2;
  int parent;
  char move;           // 0 root, 'K' both stepped back, '1' or '2' that side climbed
  bool t1, n1, t2, n2; // each side's pending symbols: may begin with t, derive empty
  short len1, len2;
  unsigned long long h1, h2;
  short head1 = -1, head2 = -1; // first pending symbol of each side, -1 while none
};

// Can two pending sequences with these first symbols derive the same
// string? Decided only when neither can vanish.
static bool heads_compatible(int x, int y)
{
  if (ISVAR(x) && nullable[x]) return true;
  if (ISVAR(y) && nullable[y]) return true;
  unifier u;
  return u.may_start(x, y);
}

static unsigned long long mix(unsigned long long h, unsigned long long v)
{
  h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h * 0xff51afd7ed558ccdULL;
}

// A set of nonzero 64-bit keys, open addressing in one array: freeing it
// costs little even at millions of keys. Growing it does not (a pass over
// every key), so it times each growth: the search can see that the next
// one, about twice as long, would overrun its time limit.
struct key_set {
  std::vector<unsigned long long> slots = std::vector<unsigned long long>(1024, 0);
  size_t count = 0;
  double last_growth = 0; // seconds

  bool grows_within(size_t more) const { return 2 * (count + more) > slots.size(); }

  bool insert(unsigned long long k)
  {
    if (k == 0) k = 1;
    if (2 * (count + 1) > slots.size()) grow();
    size_t mask = slots.size() - 1;
    for (size_t i = (size_t)(k ^ (k >> 29)) & mask;; i = (i + 1) & mask) {
      if (slots[i] == k) return false;
      if (slots[i] == 0) {
        slots[i] = k;
        count++;
        return true;
      }
    }
  }

  void grow()
  {
    double t0 = now_seconds();
    std::vector<unsigned long long> old(slots.size() * 2, 0);
    old.swap(slots);
    count = 0;
    for (unsigned long long k : old)
      if (k) insert(k);
    last_growth = now_seconds() - t0;
  }
};

static int rest_length(int item)
{
  int n = 0;
  while (ritem[item + n] >= 0) n++;
  return n;
}

static size_t example_symbols(const derivation &d)
{
  size_t n = 0;
  for (const tree_node &t : d.nodes) n += t.rule < 0;
  return n;
}

// One side's forward path from the joined item and its pending symbols.
static void side_of(const std::deque<pnode> &nodes, int n, int side, std::vector<step> &fwd,
                    std::vector<short> &pending)
{
  std::vector<int> path;
  for (int k = n; k >= 0; k = nodes[k].parent) path.push_back(k);
  std::reverse(path.begin(), path.end());
  int i0 = side == 1 ? nodes[path[0]].i1 : nodes[path[0]].i2;
  pending.clear();
  for (int i = i0; ritem[i] >= 0; i++) pending.push_back(ritem[i]);
  std::vector<step> back;
  for (size_t k = 1; k < path.size(); k++) {
    const pnode &prev = nodes[path[k - 1]], &cur = nodes[path[k]];
    int before = side == 1 ? prev.i1 : prev.i2, after = side == 1 ? cur.i1 : cur.i2;
    if (cur.move == 'K') {
      back.push_back(step{'S', ritem[after]});
    } else if (cur.move == (side == 1 ? '1' : '2')) {
      back.push_back(step{'P', (short)rule_of(before)});
      for (int i = after + 1; ritem[i] >= 0; i++) pending.push_back(ritem[i]);
    }
  }
  fwd.assign(back.rbegin(), back.rend());
}

// Tries to join the two sides at node n (both on the same item), with at
// most max_budget expansions of the pending symbols.
static bool try_join(const std::deque<pnode> &nodes, int n, const conflict &c, int rule_a,
                     int rule_b, double deadline, int max_budget, int *used, counterexample &out)
{
  std::vector<step> f1, f2;
  std::vector<short> p1, p2;
  side_of(nodes, n, 1, f1, p1);
  side_of(nodes, n, 2, f2, p2);
  std::vector<int> d1, d2;
  if (!unify(p1, p2, c.symbol, d1, d2, deadline, max_budget, used)) return false;
  std::vector<step> outer = context_path(state_item(nodes[n].q, nodes[n].i1));
  std::vector<step> c1 = outer, c2 = outer;
  c1.insert(c1.end(), f1.begin(), f1.end());
  c2.insert(c2.end(), f2.begin(), f2.end());
  derivation a = build_derivation(c1, d1), b = build_derivation(c2, d2);
  if (!check_unifying(a, b, c, rule_a, rule_b)) return false;
  // side 1 is the losing reduction; the report shows the reference first.
  out.first = b;
  out.second = a;
  out.kind = CEX_UNIFYING;
  return true;
}

// The search stops at the first of: a unifying example and a short look
// further for a shorter one, the deadline, node_budget nodes, no node left.
// *stop tells which when it found none; nodes is left with all it made.
static bool unifying_search(const conflict &c, const std::vector<int> &items_b, int rule_b,
                            double deadline, long node_budget, int *stop, std::deque<pnode> &nodes,
                            counterexample &out)
{
  const int MAX_PENDING = 40;
  int t = c.symbol;
  int item_a = rrhs[c.rule2 + 1] - 1;
  key_set seen;
  auto add = [&](const pnode &p) {
    unsigned long long k = mix(mix(mix(mix(mix(p.q, p.i1), p.i2), p.h1), p.h2), 0);
    if (!seen.insert(k)) return false;
    nodes.push_back(p);
    return true;
  };
  for (int ib : items_b) {
    pnode p = {c.state, item_a, ib, -1, 0, false, true, false, false, 0, 0, 0, 0};
    int len = rest_length(ib);
    p.len2 = (short)len;
    p.t2 = set_has(&gm.item_first[(size_t)ib * gm.words], t);
    p.n2 = gm.item_nullable[ib];
    p.h2 = mix(0, ib);
    p.head2 = ritem[ib];
    add(p);
  }
  *stop = STOP_NONE;
  bool have = false;
  size_t best_len = 0, give_up_at = 0;
  for (size_t head = 0; head < nodes.size(); head++) {
    if (have && head >= give_up_at) return true;
    if (((head & 63) == 0 || seen.grows_within(4096)) &&
        now_seconds() + (seen.grows_within(4096) ? 2.5 * seen.last_growth : 0) > deadline) {
      if (!have) *stop = STOP_TIME;
      return have;
    }
    if ((long)nodes.size() > node_budget) {
      if (!have) *stop = STOP_BUDGET;
      return have;
    }
    pnode cur = nodes[head];
    int r1 = rule_of(cur.i1), r2 = rule_of(cur.i2);
    bool k1 = cur.i1 > rrhs[r1], k2 = cur.i2 > rrhs[r2];
    if (k1 && k2) {
      for (int p : gm.preds[cur.q]) {
        pnode nx = cur;
        nx.q = p;
        nx.i1 = cur.i1 - 1;
        nx.i2 = cur.i2 - 1;
        nx.parent = (int)head;
        nx.move = 'K';
        add(nx);
      }
    }
    for (int side = 1; side <= 2; side++) {
      if (side == 1 ? k1 : k2) continue;
      int item = side == 1 ? cur.i1 : cur.i2;
      int lhs = rlhs[rule_of(item)];
      if (lhs == start_symbol) continue;
      for (int j : gm.closure[cur.q]) {
        if (ritem[j] != lhs) continue;
        pnode nx = cur;
        nx.parent = (int)head;
        nx.move = side == 1 ? '1' : '2';
        const uint32_t *f = &gm.item_first[(size_t)(j + 1) * gm.words];
        bool nul = gm.item_nullable[j + 1];
        int len = rest_length(j + 1);
        if (side == 1) {
          nx.i1 = j;
          nx.t1 = cur.t1 || (cur.n1 && set_has(f, t));
          nx.n1 = cur.n1 && nul;
          nx.len1 = (short)(cur.len1 + len);
          if (len) nx.h1 = mix(cur.h1, j + 1);
          if ((!nx.t1 && !nx.n1) || nx.len1 > MAX_PENDING) continue;
        } else {
          nx.i2 = j;
          nx.t2 = cur.t2 || (cur.n2 && set_has(f, t));
          nx.n2 = cur.n2 && nul;
          nx.len2 = (short)(cur.len2 + len);
          if (len) nx.h2 = mix(cur.h2, j + 1);
          if ((!nx.t2 && !nx.n2) || nx.len2 > MAX_PENDING) continue;
        }
        // Pending symbols only grow at their end: two heads that cannot
        // begin the same string never will.
        if (side == 1 && cur.len1 == 0 && len) nx.head1 = ritem[j + 1];
        if (side == 2 && cur.len2 == 0 && len) nx.head2 = ritem[j + 1];
        if (nx.head1 >= 0 && nx.head2 >= 0 && !heads_compatible(nx.head1, nx.head2)) continue;
        if (!add(nx)) continue;
        if (nx.i1 != nx.i2 || now_seconds() > deadline) continue;
        // The first join found is kept while the search looks a little
        // further for a shorter sentence.
        counterexample x;
        int used = -1;
        if (!try_join(nodes, (int)nodes.size() - 1, c, c.rule2, rule_b, deadline, have ? 4 : 10,
                      &used, x))
          continue;
        size_t n_symbols = example_symbols(x.first);
        if (!have || n_symbols < best_len) out = x, best_len = n_symbols, have = true;
        if (give_up_at == 0) give_up_at = head + 2000;
      }
    }
  }
  if (!have) *stop = STOP_EXHAUSTED;
  return have;
}

// ---------------------------------------------------------------------------

counterexample find_counterexample(const conflict &c, double time_limit, long node_budget)
{
  counterexample out;
  double t0 = now_seconds(), deadline = t0 + time_limit;
  int s = c.state, t = c.symbol;
  // The other side: every item with t after the dot, or the winning rule.
  std::vector<int> items_b, si_b;
  int rule_b = 0;
  if (c.kind == CONFLICT_SR) {
    for (int i : gm.closure[s])
      if (ritem[i] == t) items_b.push_back(i);
  } else {
    rule_b = c.rule1;
    items_b.push_back(rrhs[rule_b + 1] - 1);
  }
  for (int i : items_b) si_b.push_back(state_item(s, i));
  int item_a = rrhs[c.rule2 + 1] - 1;
  std::vector<int> target_a(1, state_item(s, item_a));
  if (target_a[0] < 0 || items_b.empty() || std::count(si_b.begin(), si_b.end(), -1)) {
    out.seconds = now_seconds() - t0;
    return out;
  }

  // 1. The nonunifying pair.
  derivation a, b;
  std::vector<step> chain_a, chain_b;
  bool late = false;
  if (lookahead_path(target_a, t, true, 0, deadline, &late, chain_a)) {
    std::vector<int> dec_a, dec_b;
    if (tfirst_decisions(pending_symbols(chain_a), t, dec_a)) a = build_derivation(chain_a, dec_a);
    std::vector<int> states = path_states(chain_a);
    bool la_b = c.kind == CONFLICT_RR;
    if (lookahead_path(si_b, t, la_b, &states, deadline, &late, chain_b) ||
        (!late && lookahead_path(si_b, t, la_b, 0, deadline, &late, chain_b))) {
      if (tfirst_decisions(pending_symbols(chain_b), t, dec_b))
        b = build_derivation(chain_b, dec_b);
    }
  }
  bool have_pair = check_derivation(a, c, c.rule2, 0) && check_derivation(b, c, rule_b, 0);
  // Completed the same way, the two may already be one sentence.
  derivation ua = a, ub = b;
  if (have_pair && check_unifying(ua, ub, c, c.rule2, rule_b)) {
    out.kind = CEX_UNIFYING;
    out.first = b;
    out.second = a;
    out.seconds = now_seconds() - t0;
    return out;
  }

  // 2. A unifying example, while time remains.
  int stop = STOP_TIME;
  std::deque<pnode> nodes;
  counterexample u;
  if (!late && unifying_search(c, items_b, rule_b, deadline, node_budget, &stop, nodes, u)) {
    u.nodes = (long)nodes.size();
    u.seconds = now_seconds() - t0;
    return u;
  }
  if (have_pair) {
    out.kind = CEX_NONUNIFYING;
    out.first = b;
    out.second = a;
  }
  out.stop = stop;
  out.nodes = (long)nodes.size();
  out.seconds = now_seconds() - t0;
  return out;
}

// ---------------------------------------------------------------------------
// Text

// The leaves below the entry's start symbol ($accept : %entry% $end and
// %entry% : ENTRY-TOKEN start are the frame every derivation shares).
static void collect_leaves(const derivation &d, int n, std::vector<int> &out)
{
  std::vector<int> todo(1, n);
  while (!todo.empty()) {
    int m = todo.back();
    todo.pop_back();
    if (d.nodes[m].rule < 0) {
      out.push_back(m);
      continue;
    }
    for (int k = (int)d.nodes[m].kids.size() - 1; k >= 0; k--) todo.push_back(d.nodes[m].kids[k]);
  }
}

std::string example_text(const derivation &d)
{
  std::vector<int> leaves;
  collect_leaves(d, 0, leaves);
  std::string s;
  // Leaf 0 is the entry token; the last leaf is $end.
  for (int k = 1; k < (int)leaves.size(); k++) {
    bool last = k + 1 == (int)leaves.size();
    if (k == d.dot) s += s.empty() ? "•" : " •";
    if (last && k != d.dot) break;
    if (!s.empty()) s += " ";
    s += symbol_name[d.nodes[leaves[k]].symbol];
  }
  return s;
}

// One line of a derivation, "lhs : kids  (rule)", and the column of each
// kid's symbol on it (relative to the line's start).
static void node_line(const derivation &d, int n, std::string &out, std::vector<int> &cols)
{
  const tree_node &t = d.nodes[n];
  size_t base = out.size();
  out += symbol_name[t.symbol];
  out += " :";
  cols.clear();
  for (size_t j = 0; j <= t.kids.size(); j++) {
    if (n == d.owner && (int)j == d.owner_pos) out += " \xe2\x80\xa2";
    if (j == t.kids.size()) break;
    out += " ";
    cols.push_back((int)(out.size() - base));
    out += symbol_name[d.nodes[t.kids[j]].symbol];
  }
  if (t.kids.empty() && n != d.owner) out += " \xce\xb5";
  out += "  (" + std::to_string(t.rule - 2) + ")\n";
}

// Display width of a piece of UTF-8 text (the bullet and epsilon are one
// column each).
static int columns(const std::string &s, size_t from, size_t to)
{
  int n = 0;
  for (size_t k = from; k < to; k++) n += ((unsigned char)s[k] & 0xC0) != 0x80;
  return n;
}

std::string derivation_text(const derivation &d, const char *indent)
{
  std::string out;
  if (d.nodes.size() < 2) return out;
  // The start symbol: second kid of the %entry% node, itself the first kid of the root.
  int entry = d.nodes[0].kids.empty() ? -1 : d.nodes[0].kids[0];
  if (entry < 0 || d.nodes[entry].kids.size() < 2) return out;
  int root = d.nodes[entry].kids[1];
  // Each rule's line starts under its symbol in the parent's line.
  struct frame {
    int node, column;
  };
  std::vector<frame> todo(1, frame{root, 0});
  std::vector<int> cols;
  while (!todo.empty()) {
    frame f = todo.back();
    todo.pop_back();
    if (d.nodes[f.node].rule < 0) continue;
    out += indent;
    out.append(f.column, ' ');
    size_t start = out.size();
    node_line(d, f.node, out, cols);
    const std::vector<int> &kids = d.nodes[f.node].kids;
    for (int k = (int)kids.size() - 1; k >= 0; k--)
      todo.push_back(frame{kids[k], f.column + columns(out, start, start + cols[k])});
  }
  return out;
}
