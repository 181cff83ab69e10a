// asm_parse.cpp: reading assembly text (docs/assembly.md) into a Program.
//
// One pass reads the text line by line, emitting code words and global-data
// nodes, and notes every use of a label or value name; a second step resolves
// those uses, fills the global data block (with the standard exception
// identities in slots 0-9 unless given) and marshals the graph.
#include "kwelasm.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "instructions.h"

namespace kwelasm {

namespace {

// ===== Tokens =====

enum TokKind { T_EOL, T_EOF, T_IDENT, T_INT, T_FLOAT, T_STRING, T_NAME, T_PUNCT, T_BAD };

// Which value field counts depends on kind: ival for T_INT, dval for T_FLOAT, punct for T_PUNCT. A
// line of 0 means push() has yet to fill it in.
struct Token {
  TokKind kind = T_EOF;
  std::string text; // identifier, name (without $), string bytes, or number text
  int line = 0;
  int64_t ival = 0;
  double dval = 0.0;
  char punct = 0;
};

Token simple(TokKind k)
{
  Token t;
  t.kind = k;
  return t;
}

// The dot counts as a letter, so ".word" is one identifier token. The casts matter because
// isalpha() is undefined for negative char values.
bool ident_start(char c) { return isalpha((unsigned char)c) || c == '_' || c == '.'; }
bool ident_char(char c) { return isalnum((unsigned char)c) || c == '_' || c == '.'; }

// Turns the whole text into toks before any parsing. It holds references to the text, file name
// and error list, so those must outlive it. A malformed token is reported here and pushed as
// T_BAD, which tells the parser to give up on it without a second message.
struct Lexer {
  const std::string &src;
  const std::string &file;
  std::vector<Error> &errors;
  std::vector<Token> toks;
  size_t pos = 0;
  int line = 1;
  int depth = 0; // open ( and [: newlines inside them do not end a statement

  Lexer(const std::string &s, const std::string &f, std::vector<Error> &e)
      : src(s), file(f), errors(e)
  {}

  void error(int l, const std::string &msg) { errors.push_back({file, l, msg}); }

  void push(Token &&t)
  {
    if (!t.line) t.line = line;
    toks.push_back(std::move(t));
  }

  // Reads one escape sequence after a backslash; returns false on a bad one.
  bool escape(std::string &out)
  {
    if (pos >= src.size()) return false;
    char c = src[pos++];
    switch (c) {
    case 'n':
      out += '\n';
      return true;
    case 't':
      out += '\t';
      return true;
    case 'r':
      out += '\r';
      return true;
    case '0':
      out += '\0';
      return true;
    case '\\':
      out += '\\';
      return true;
    case '"':
      out += '"';
      return true;
    case '\'':
      out += '\'';
      return true;
    case 'x': {
      // Exactly two hex digits are read, so "\x4A1" is the byte 74 (4 * 16 + 10) followed by the
      // character 1.
      int v = 0;
      for (int k = 0; k < 2; k++) {
        if (pos >= src.size() || !isxdigit((unsigned char)src[pos])) return false;
        char h = src[pos++];
        v = v * 16 + (isdigit((unsigned char)h) ? h - '0' : (tolower(h) - 'a' + 10));
      }
      out += char(v);
      return true;
    }
    default:
      return false;
    }
  }

  // Takes the longest run that could be a number and classifies it afterwards, so "12abc" is one
  // bad constant rather than 12 followed by a name. The caller guarantees that pos is on a digit
  // or a sign.
  void number()
  {
    size_t start = pos;
    if (src[pos] == '-' || src[pos] == '+') pos++;
    bool hex =
        pos + 1 < src.size() && src[pos] == '0' && (src[pos + 1] == 'x' || src[pos + 1] == 'X');
    // A sign continues the number only right after e or E: "1e-5" is one token. In hex, e is a
    // digit, so "0x1e-5" stops after "0x1e".
    while (pos < src.size()) {
      char c = src[pos];
      if (ident_char(c)) {
        pos++;
      } else if ((c == '-' || c == '+') && !hex && (src[pos - 1] == 'e' || src[pos - 1] == 'E')) {
        pos++;
      } else {
        break;
      }
    }
    Token t;
    t.text = src.substr(start, pos - start);
    std::string body = t.text;
    bool neg = false;
    if (body[0] == '-' || body[0] == '+') {
      neg = body[0] == '-';
      body = body.substr(1);
    }
    if (hex) {
      std::string digits = body.substr(2);
      // Sixteen hex digits just fit in 64 bits, so v cannot wrap before the 32-bit range test
      // below.
      bool good = !digits.empty() && digits.size() <= 16;
      uint64_t v = 0;
      for (char c : digits) {
        if (!isxdigit((unsigned char)c))
          good = false;
        else
          v = v * 16 + (isdigit((unsigned char)c) ? c - '0' : (tolower(c) - 'a' + 10));
      }
      if (!good || v > 0xFFFFFFFFull) {
        t.kind = T_BAD;
        error(line, good ? "integer constant out of range '" + t.text + "'"
                         : "bad integer constant '" + t.text + "'");
      } else {
        t.kind = T_INT;
        t.ival = neg ? -int64_t(v) : int64_t(v);
      }
    } else if (body.find_first_of(".eE") != std::string::npos || body == "inf" || body == "nan") {
      // Reached by text with a dot or an exponent and by signed inf and nan; without a sign those
      // two are identifiers, which value1() and float_of() handle.
      char *end = nullptr;
      errno = 0;
      double d = strtod(t.text.c_str(), &end);
      // strtod() has to consume the whole text, which rejects leftovers as in "1.5abc". It would
      // also accept hex floats, so an x is refused separately.
      if (end != t.text.c_str() + t.text.size() ||
          t.text.find_first_of("xX") != std::string::npos) {
        t.kind = T_BAD;
        error(line, "bad float constant '" + t.text + "'");
      } else {
        t.kind = T_FLOAT;
        t.dval = d;
      }
    } else {
      bool good = !body.empty();
      uint64_t v = 0;
      for (char c : body) {
        if (!isdigit((unsigned char)c)) {
          good = false;
          break;
        }
        // Growth stops once v reaches 2^40, far above the 32-bit limit, so a very long constant is
        // reported as out of range instead of wrapping round to a small value. The loop still
        // checks the remaining digits.
        if (v < (1ull << 40)) v = v * 10 + uint64_t(c - '0');
      }
      if (!good) {
        t.kind = T_BAD;
        error(line, "bad integer constant '" + t.text + "'");
      } else if (v > 0xFFFFFFFFull) {
        t.kind = T_BAD;
        error(line, "integer constant out of range '" + t.text + "'");
      } else {
        t.kind = T_INT;
        // Either sign may have a magnitude up to 4294967295 here; int_node() and emit_operand()
        // apply the narrower limits of their own use.
        t.ival = neg ? -int64_t(v) : int64_t(v);
      }
    }
    push(std::move(t));
  }

  void run()
  {
    // A rough guess of one token per four characters, which only saves reallocations.
    toks.reserve(src.size() / 4 + 16);
    while (pos < src.size()) {
      char c = src[pos];
      if (c == '\n') {
        // Inside parentheses or brackets a newline yields no token, so a value or case list can
        // span several lines and still be one statement. The line count goes on regardless, to
        // keep messages accurate.
        if (depth == 0) push(simple(T_EOL));
        line++;
        pos++;
      } else if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
        pos++;
      } else if (c == ';' || c == '#') {
        while (pos < src.size() && src[pos] != '\n') pos++;
      } else if (isdigit((unsigned char)c) ||
                 ((c == '-' || c == '+') && pos + 1 < src.size() &&
                  (isdigit((unsigned char)src[pos + 1]) || src[pos + 1] == '.' ||
                   src[pos + 1] == 'i' || src[pos + 1] == 'n'))) {
        // The i and n cases let "-inf" and "+nan" through. They also mean that a minus before a
        // constant's name starting with i or n ends up as a bad number.
        number();
      } else if (ident_start(c)) {
        size_t start = pos;
        while (pos < src.size() && ident_char(src[pos])) pos++;
        Token t;
        t.kind = T_IDENT;
        t.text = src.substr(start, pos - start);
        push(std::move(t));
      } else if (c == '$') {
        size_t start = ++pos;
        while (pos < src.size() && ident_char(src[pos])) pos++;
        Token t;
        t.kind = T_NAME;
        t.text = src.substr(start, pos - start);
        if (t.text.empty()) {
          t.kind = T_BAD;
          error(line, "'$' must be followed by a value name");
        }
        push(std::move(t));
      } else if (c == '"') {
        int l = line;
        pos++;
        Token t;
        t.kind = T_STRING;
        t.line = l;
        bool closed = false;
        // A raw newline ends the loop, so a string cannot span lines; "\n" has to be written as an
        // escape.
        while (pos < src.size() && src[pos] != '\n') {
          char d = src[pos++];
          if (d == '"') {
            closed = true;
            break;
          }
          if (d == '\\') {
            if (!escape(t.text)) {
              // Reading goes on after a bad escape so that the rest of the string is not taken for
              // code.
              error(l, "bad escape sequence in string");
              t.kind = T_BAD;
            }
          } else {
            t.text += d;
          }
        }
        if (!closed) {
          error(l, "unterminated string");
          t.kind = T_BAD;
        }
        push(std::move(t));
      } else if (c == '\'') {
        pos++;
        Token t;
        t.kind = T_INT;
        std::string s;
        // The constant is a single byte or a single escape: '' is refused, and so is a character
        // that takes several bytes in the file.
        bool good = pos < src.size() && src[pos] != '\n' && src[pos] != '\'';
        if (good) {
          if (src[pos] == '\\') {
            pos++;
            good = escape(s);
          } else {
            s += src[pos++];
          }
        }
        if (good && pos < src.size() && src[pos] == '\'') {
          pos++;
          // Going through unsigned char keeps the value in 0..255: 'A' is 65, and '\xFF' is 255
          // rather than -1.
          t.ival = (unsigned char)s[0];
          t.text = "'" + s + "'";
        } else {
          // Recovery skips to the next quote on the same line, so one bad constant does not set
          // off errors for its remaining characters.
          error(line, "bad character constant");
          t.kind = T_BAD;
          while (pos < src.size() && src[pos] != '\n' && src[pos] != '\'') pos++;
          if (pos < src.size() && src[pos] == '\'') pos++;
        }
        push(std::move(t));
      } else if (strchr("()[],:=", c)) {
        if (c == '(' || c == '[') depth++;
        // An unmatched closer leaves depth at 0. A negative depth would fail the depth == 0 test
        // above and suppress every following end of line.
        if ((c == ')' || c == ']') && depth > 0) depth--;
        Token t;
        t.kind = T_PUNCT;
        t.punct = c;
        t.text = std::string(1, c);
        push(std::move(t));
        pos++;
      } else {
        // The character is dropped and reading continues, so one run can report several problems.
        error(line, std::string("unexpected character '") + c + "'");
        pos++;
      }
    }
    // The final T_EOL closes a last line that lacks a newline. T_EOF after it lets the parser look
    // at toks[i + 1] whenever the current token is not T_EOF itself.
    push(simple(T_EOL));
    push(simple(T_EOF));
  }
};

// ===== Assembler state =====

struct LabelUse {
  // Recorded for each label operand, because the label may be defined further down; resolve()
  // writes the distance into the placeholder word.
  std::string name;
  size_t word; // code word to patch
  size_t base; // the offset is relative to this word
  int line;
};

// A global-data node waiting for a label's position. In codeptr_uses the node receives the word
// index, in byteofs_uses four times that.
struct CodePtrUse {
  int node;
  std::string label;
  int line;
};

struct NameUse {
  int node; // a Ref node to point at the named node
  std::string name;
  int line;
};

struct Assembler {
  Program p;
  std::string file;
  std::vector<Token> toks;
  size_t i = 0;
  // Kept beside p.labels only so that a duplicate can name the line of the first definition.
  std::map<std::string, int> label_line;
  std::vector<LabelUse> label_uses;
  std::vector<CodePtrUse> codeptr_uses;
  std::map<std::string, int> names; // value name -> node
  std::map<std::string, int> name_line;
  std::vector<NameUse> name_uses;
  std::vector<std::pair<int, int>> infix_uses; // (infix node, line)
  std::vector<CodePtrUse> byteofs_uses;        // integer nodes that take a label's byte offset
  struct DebugUnit {
    Token orig; // integer or label
    int root;
    int line;
  };
  std::vector<DebugUnit> debug_units;
  // Looked up the moment an operand is parsed, so a constant has to be defined above its use;
  // before that, the same name is taken for a label or primitive where one is allowed.
  std::map<std::string, int64_t> consts;
  std::map<long, std::pair<int, int>> slots; // slot -> (node, line)
  // -1 means no '.globals' was given and the size follows from the slots in use.
  long globals_size = -1;
  int depth = 0;

  void error(int line, const std::string &msg) { p.errors.push_back({file, line, msg}); }
  const Token &cur() const { return toks[i]; }
  bool at_eol() const { return toks[i].kind == T_EOL || toks[i].kind == T_EOF; }
  bool is_punct(char c) const { return toks[i].kind == T_PUNCT && toks[i].punct == c; }
  void skip_line()
  {
    while (!at_eol()) i++;
  }
  std::string show(const Token &t) const
  {
    switch (t.kind) {
    case T_EOL:
    case T_EOF:
      return "end of line";
    case T_STRING:
      return "a string";
    case T_NAME:
      return "'$" + t.text + "'";
    default:
      return "'" + t.text + "'";
    }
  }

  int add_node(Node n)
  {
    p.nodes.push_back(std::move(n));
    return int(p.nodes.size() - 1);
  }

  // An integer from a number or a named constant; false if the token is neither.
  bool int_value(const Token &t, int64_t &out)
  {
    // Does not move the cursor, so the caller steps over the token after success and can still
    // show it after failure.
    if (t.kind == T_INT) {
      out = t.ival;
      return true;
    }
    if (t.kind == T_IDENT) {
      auto it = consts.find(t.text);
      if (it != consts.end()) {
        out = it->second;
        return true;
      }
    }
    return false;
  }

  // ----- values of the global data -----

  int int_node(int64_t v, int line, const std::string &text)
  {
    // The value has to fit in 31 signed bits, -1073741824 to 1073741823, although the lexer
    // accepts larger numbers for use in code words.
    if (v < -(int64_t(1) << 30) || v >= (int64_t(1) << 30)) {
      error(line, "integer value out of range (31 bits) '" + text + "'");
      return -1;
    }
    Node n;
    n.kind = NodeKind::Int;
    n.ival = int32_t(v);
    return add_node(n);
  }

  // Integers are accepted and converted, but of the identifiers only inf and nan: a '.const' name
  // is refused here.
  bool float_of(const Token &t, double &d)
  {
    if (t.kind == T_FLOAT)
      d = t.dval;
    else if (t.kind == T_INT)
      d = double(t.ival);
    else if (t.kind == T_IDENT && t.text == "inf")
      d = INFINITY;
    else if (t.kind == T_IDENT && t.text == "nan")
      d = NAN;
    else
      return false;
    return true;
  }

  // Parses "( v, v, ... )" after the opening parenthesis was checked; fills fields.
  bool value_list(std::vector<int> &fields)
  {
    // Values are appended, so "closure" and "recclosures" can pass a field list that already holds
    // their code pointers. On failure the error has been reported already.
    int line = cur().line;
    i++; // (
    while (!is_punct(')')) {
      if (cur().kind == T_EOF) {
        error(line, "missing ')'");
        return false;
      }
      if (cur().kind == T_EOL) { // only at the end of the text
        i++;
        continue;
      }
      int v = value();
      if (v < 0) return false;
      fields.push_back(v);
      // Commas are optional: "(1 2)" and "(1, 2)" give the same fields.
      if (is_punct(',')) i++;
    }
    i++; // )
    return true;
  }

  int value()
  {
    // Nested values recurse through value1() and value_list(); the limit stops deep input from
    // exhausting the stack.
    if (depth > 1000) {
      error(cur().line, "value nested too deeply");
      return -1;
    }
    depth++;
    int r = value1();
    depth--;
    return r;
  }

  // Parses the value at the cursor and returns its node index, or -1 once an error has been
  // reported. Keywords are tested before constants, so a constant named "list" cannot be used as a
  // value.
  int value1()
  {
    const Token t = cur();
    int line = t.line;
    switch (t.kind) {
    case T_INT:
      i++;
      return int_node(t.ival, line, t.text);
    case T_FLOAT: {
      i++;
      Node n;
      n.kind = NodeKind::Double;
      n.dval = t.dval;
      return add_node(n);
    }
    case T_STRING: {
      i++;
      Node n;
      n.kind = NodeKind::String;
      n.bytes = t.text;
      return add_node(n);
    }
    case T_NAME: {
      i++;
      if (is_punct('=')) {
        i++;
        // "$name = value" both defines the name and stands for the value, so it can appear in the
        // middle of a larger value.
        auto seen = name_line.find(t.text);
        if (seen != name_line.end()) {
          error(line, "duplicate value name '$" + t.text + "' (first defined at line " +
                          std::to_string(seen->second) + ")");
          return -1;
        }
        // The name is registered before its value is parsed, which permits cycles: in "$a = (1,
        // $a)" the inner $a becomes a Ref that resolve() points back at the block.
        name_line[t.text] = line;
        names[t.text] = -1; // defined, not yet known: a use inside refers forward
        int v = value();
        if (v < 0) return -1;
        names[t.text] = v;
        return v;
      }
      // A bare name gets a placeholder even when it is already defined; resolve() fills in the
      // target, so definition and use can come in either order.
      Node n;
      n.kind = NodeKind::Ref;
      int r = add_node(n);
      name_uses.push_back({r, t.text, line});
      return r;
    }
    case T_PUNCT:
      if (t.punct == '(') {
        Node n;
        n.kind = NodeKind::Block;
        if (!value_list(n.fields)) return -1;
        return add_node(n);
      }
      break;
    case T_IDENT: {
      int64_t k;
      if (t.text == "inf" || t.text == "nan") {
        i++;
        Node n;
        n.kind = NodeKind::Double;
        float_of(t, n.dval);
        return add_node(n);
      }
      if (t.text == "block") {
        i++;
        int64_t tag;
        if (!int_value(cur(), tag) || tag < 0 || tag > 255) {
          error(line, "'block' needs a tag 0..255, got " + show(cur()));
          return -1;
        }
        i++;
        if (!is_punct('(')) {
          error(line, "'block " + std::to_string(tag) + "' needs its fields in parentheses");
          return -1;
        }
        Node n;
        n.kind = NodeKind::Block;
        n.tag = int(tag);
        if (!value_list(n.fields)) return -1;
        return add_node(n);
      }
      if (t.text == "float") {
        i++;
        // The keyword is what makes an integer literal a double: "float 1" gives 1.0, while a bare
        // 1 gives an integer node.
        Node n;
        n.kind = NodeKind::Double;
        if (!float_of(cur(), n.dval)) {
          error(line, "bad float constant " + show(cur()));
          return -1;
        }
        i++;
        return add_node(n);
      }
      if (t.text == "floats") {
        i++;
        if (!is_punct('(')) {
          error(line, "'floats' needs its elements in parentheses");
          return -1;
        }
        i++;
        // Elements follow float_of(), so "floats (1, 2.5)" holds 1.0 and 2.5 in a single node
        // without a node per element.
        Node n;
        n.kind = NodeKind::DoubleArray;
        while (!is_punct(')')) {
          double d;
          if (!float_of(cur(), d)) {
            error(cur().line,
                  cur().kind == T_EOF ? "missing ')'" : "bad float constant " + show(cur()));
            return -1;
          }
          n.darray.push_back(d);
          i++;
          if (is_punct(',')) i++;
        }
        i++;
        return add_node(n);
      }
      if (t.text == "code" || t.text == "closure") {
        i++;
        if (cur().kind != T_IDENT) {
          error(line, "'" + t.text + "' needs a label, got " + show(cur()));
          return -1;
        }
        // The label may come later in the text, so the node is created now and its code_offset is
        // set in resolve().
        Node cp;
        cp.kind = NodeKind::CodePointer;
        int c = add_node(cp);
        codeptr_uses.push_back({c, cur().text, cur().line});
        i++;
        if (t.text == "code") return c;
        Node n;
        n.kind = NodeKind::Block;
        n.tag = 247;
        n.fields.push_back(c);
        // The captured values follow the code pointer: "closure L (a, b)" has the fields code, a,
        // b. Without parentheses the code pointer is the only field.
        if (is_punct('(') && !value_list(n.fields)) return -1;
        return add_node(n);
      }
      if (t.text == "list") {
        // list (a, b, c) = (a, (b, (c, 0)))
        i++;
        if (!is_punct('(')) {
          error(line, "'list' needs its elements in parentheses");
          return -1;
        }
        std::vector<int> elems;
        if (!value_list(elems)) return -1;
        // Cells are made from last to first because each one needs the index of its tail. An empty
        // list is just the integer 0.
        Node nil;
        int tail = add_node(nil);
        for (size_t k = elems.size(); k-- > 0;) {
          Node cell;
          cell.kind = NodeKind::Block;
          cell.fields = {elems[k], tail};
          tail = add_node(cell);
        }
        return tail;
      }
      if (t.text == "byteofs") {
        // byteofs L: the integer byte offset of label L in the code
        i++;
        if (cur().kind != T_IDENT) {
          error(line, "'byteofs' needs a label, got " + show(cur()));
          return -1;
        }
        int n = add_node(Node());
        byteofs_uses.push_back({n, cur().text, cur().line});
        i++;
        return n;
      }
      if (t.text == "recclosures") {
        // block 247 (code f0, infix header, code f1, ..., env...)
        i++;
        if (!is_punct('(')) {
          error(line, "'recclosures' needs the labels of its functions in parentheses");
          return -1;
        }
        i++;
        Node n;
        n.kind = NodeKind::Block;
        n.tag = 247;
        while (!is_punct(')')) {
          if (cur().kind != T_IDENT) {
            error(cur().line, cur().kind == T_EOF
                                  ? "missing ')'"
                                  : "'recclosures' needs labels, got " + show(cur()));
            return -1;
          }
          // Each function after the first is preceded by an infix header, so the code pointers
          // land on fields 0, 2, 4 and so on. Those are the numbers to use with "infix".
          if (!n.fields.empty()) {
            Node hd; // make_header (2i, TAG_INFIX, white), an odd word, stored as the integer it
                     // reads as
            hd.kind = NodeKind::Int;
            // The second function has its code at field 2, so the header word is 2 * 1024 + 249 =
            // 2297. An integer n is stored as 2n + 1, so the node holds 1148.
            hd.ival = int32_t(((uint32_t(n.fields.size() + 1) << 10 | 249u) - 1) / 2);
            n.fields.push_back(add_node(hd));
          }
          Node cp;
          cp.kind = NodeKind::CodePointer;
          int c = add_node(cp);
          codeptr_uses.push_back({c, cur().text, cur().line});
          n.fields.push_back(c);
          i++;
          if (is_punct(',')) i++;
        }
        i++;
        if (n.fields.empty()) {
          error(line, "'recclosures' needs at least one function");
          return -1;
        }
        // The shared environment is optional and goes after the last code pointer.
        if (is_punct('(') && !value_list(n.fields)) return -1;
        return add_node(n);
      }
      if (t.text == "infix") {
        // infix $group K: the closure of the function at field K of the group
        i++;
        if (cur().kind != T_NAME) {
          error(line, "'infix' needs a $name of a closure group and a field number");
          return -1;
        }
        // The group is reached through a Ref, so it may be defined later. Whether it is a closure
        // group with such a field can therefore only be checked in resolve().
        Node r;
        r.kind = NodeKind::Ref;
        int ref = add_node(r);
        name_uses.push_back({ref, cur().text, cur().line});
        i++;
        int64_t field;
        if (!int_value(cur(), field) || field < 1 || field > 4194302) {
          error(line, "'infix' needs a field number 1 or more, got " + show(cur()));
          return -1;
        }
        i++;
        Node n;
        n.kind = NodeKind::Infix;
        n.target = ref;
        n.ival = int32_t(field);
        int id = add_node(n);
        infix_uses.push_back({id, line});
        return id;
      }
      if (int_value(t, k)) {
        i++;
        return int_node(k, line, t.text);
      }
      break;
    }
    default:
      break;
    }
    // A T_BAD token was already reported by the lexer.
    if (t.kind != T_BAD) error(line, "expected a value, got " + show(t));
    return -1;
  }

  // ----- statements -----

  void define_label(const Token &t)
  {
    auto seen = label_line.find(t.text);
    if (seen != label_line.end()) {
      error(t.line, "duplicate label '" + t.text + "' (first defined at line " +
                        std::to_string(seen->second) + ")");
      // The first definition stays in force, so uses of the label still resolve.
      return;
    }
    label_line[t.text] = t.line;
    // The label marks the word that will be emitted next, so several labels in a row share one
    // position.
    p.labels[t.text] = uint32_t(p.code.size());
  }

  std::map<std::string, int> prim_numbers;

  // Numbers are handed out in order of first mention and equal the position in p.prims, which
  // becomes the PRIM section. Listing names with '.prim' at the top therefore fixes their numbers.
  int prim_number(const std::string &name)
  {
    auto it = prim_numbers.find(name);
    if (it != prim_numbers.end()) return it->second;
    p.prims.push_back(name);
    return prim_numbers[name] = int(p.prims.size() - 1);
  }

  // For a list, tok is the opening bracket and serves only to give the line in messages.
  struct Operand {
    Token tok;
    bool is_list = false;
    std::vector<Token> items;
  };

  // Reads the operands of the current line: tokens or [ lists ], commas optional.
  bool operands(std::vector<Operand> &ops)
  {
    while (!at_eol()) {
      if (is_punct(',')) {
        i++;
        continue;
      }
      Operand op;
      op.tok = cur();
      if (is_punct('[')) {
        op.is_list = true;
        i++;
        while (!is_punct(']')) {
          if (cur().kind == T_EOF) {
            error(op.tok.line, "missing ']'");
            return false;
          }
          // Ends of line are skipped here, so an unclosed bracket runs on to T_EOF and is reported
          // at the line where it was opened.
          if (cur().kind == T_EOL || is_punct(',')) {
            i++;
            continue;
          }
          op.items.push_back(cur());
          i++;
        }
        i++;
      } else {
        // A malformed operand drops the whole instruction, while one inside a list is kept as an
        // item and emit_operand() writes 0 for it.
        if (cur().kind == T_BAD) return false;
        i++;
      }
      ops.push_back(op);
    }
    return true;
  }

  // Emits one operand word of kind k for instruction name; base is the word that
  // a label offset is relative to.
  void emit_operand(const Token &t, OperandKind k, const std::string &name, int index, size_t base)
  {
    // Every path below pushes exactly one word, errors included. That keeps the positions of later
    // operands and labels right, so further messages in the same run stay meaningful.
    std::string which = "operand " + std::to_string(index + 1) + " of '" + name + "'";
    int64_t v = 0;
    if (t.kind == T_BAD) {
      p.code.push_back(0);
      return;
    }
    // A constant wins over a label of the same name. Its value, like a plain number, is stored as
    // the offset itself, without subtracting base.
    if (k == OperandKind::Offset && t.kind == T_IDENT && !consts.count(t.text)) {
      label_uses.push_back({t.text, p.code.size(), base, t.line});
      p.code.push_back(0);
      return;
    }
    if (k == OperandKind::Prim && t.kind == T_IDENT && !consts.count(t.text)) {
      p.code.push_back(prim_number(t.text));
      return;
    }
    if (!int_value(t, v)) {
      const char *want = k == OperandKind::Offset ? "a label or an offset"
                         : k == OperandKind::Prim ? "a primitive name or number"
                                                  : "an integer";
      if (t.kind == T_IDENT)
        error(t.line, which + " must be " + want + ", got undefined constant '" + t.text + "'");
      else
        error(t.line, which + " must be " + want + ", got " + show(t));
      p.code.push_back(0);
      return;
    }
    // Both the signed and the unsigned reading of 32 bits are allowed: -1 and 4294967295 give the
    // same word.
    if (v < INT32_MIN || v > int64_t(UINT32_MAX)) {
      error(t.line, which + " out of range");
      v = 0;
    }
    p.code.push_back(int32_t(uint32_t(v)));
  }

  static bool takes_tag(int op, int index)
  {
    switch (op) {
    case KWEL_I_LOAD_ATOM:
    case KWEL_I_PUSH_LOAD_ATOM:
    case KWEL_I_NEW_BLOCK_1:
    case KWEL_I_NEW_BLOCK_2:
    case KWEL_I_NEW_BLOCK_3:
      return index == 0;
    // NEW_BLOCK has its tag as the second operand, the other instructions above as the first.
    case KWEL_I_NEW_BLOCK:
      return index == 1;
    default:
      return false;
    }
  }

  void instruction(const Token &t)
  {
    int op = instruction_number(t.text);
    if (op < 0) {
      // The upper-case lookup only serves the hint; the lower-case name is still refused.
      std::string upper = t.text;
      for (char &c : upper) c = char(toupper((unsigned char)c));
      std::string hint =
          instruction_number(upper) >= 0 ? " (instruction names are upper case)" : "";
      error(t.line, "unknown instruction '" + t.text + "'" + hint);
      skip_line();
      return;
    }
    std::vector<Operand> ops;
    if (!operands(ops)) {
      skip_line();
      return;
    }
    const std::string &name = t.text;
    if (op == KWEL_I_JUMP_TABLE) {
      if (ops.empty() || ops.size() > 2 || !ops[0].is_list ||
          (ops.size() == 2 && !ops[1].is_list)) {
        error(t.line, "'JUMP_TABLE' expects [integer cases] and optionally [tag cases]");
        return;
      }
      size_t ni = ops[0].items.size(), nb = ops.size() == 2 ? ops[1].items.size() : 0;
      // The two counts share one word, 16 bits each, so a larger count would spill into the other
      // half.
      if (ni > 0xFFFF || nb > 0xFFFF) {
        error(t.line, "'JUMP_TABLE' has too many cases");
        return;
      }
      p.code.push_back(op);
      // Tag cases go in the high half and integer cases in the low half: 3 integer and 2 tag cases
      // give 0x00020003.
      p.code.push_back(int32_t(uint32_t(nb << 16 | ni)));
      // All cases are relative to the first case word, not to their own position. With the opcode
      // at word 10, base is 12, and a label at word 20 is stored as 8.
      size_t base = p.code.size();
      for (const Operand &o : ops)
        for (const Token &item : o.items) emit_operand(item, OperandKind::Offset, name, 1, base);
      return;
    }
    if (op == KWEL_I_MAKE_REC_CLOSURES) {
      if (ops.size() != 2 || ops[0].is_list || !ops[1].is_list || ops[1].items.empty()) {
        error(t.line, "'MAKE_REC_CLOSURES' expects nvars and [labels of the functions]");
        return;
      }
      p.code.push_back(op);
      // The function count is derived from the list, so the source has two operands while the code
      // has the count, nvars and the offsets.
      p.code.push_back(int32_t(ops[1].items.size()));
      emit_operand(ops[0].tok, OperandKind::Int, name, 0, 0);
      // The offsets count from the first offset word: with the opcode at word 10 that is word 13.
      size_t base = p.code.size();
      for (const Token &item : ops[1].items) emit_operand(item, OperandKind::Offset, name, 1, base);
      return;
    }
    int want = instruction_operands(op);
    // Nothing is emitted on a wrong count; JUMP_TABLE and MAKE_REC_CLOSURES returned above because
    // their length varies.
    if (int(ops.size()) != want) {
      error(t.line, "'" + name + "' expects " + std::to_string(want) +
                        (want == 1 ? " operand" : " operands") + ", got " +
                        std::to_string(ops.size()));
      return;
    }
    p.code.push_back(op);
    for (int k = 0; k < want; k++) {
      if (ops[k].is_list) {
        error(ops[k].tok.line,
              "operand " + std::to_string(k + 1) + " of '" + name + "' cannot be a list");
        p.code.push_back(0);
        continue;
      }
      // Remembered so that an operand that already failed does not get a second message from the
      // tag check.
      size_t before = p.errors.size();
      // The base is the operand's own word. For a JUMP at word 5 the operand is word 6, so a label
      // at word 9 is stored as 3.
      emit_operand(ops[k].tok, operand_kind(op, k), name, k, p.code.size());
      if (operand_kind(op, k) == OperandKind::Prim && ops[k].tok.kind == T_IDENT &&
          !consts.count(ops[k].tok.text)) {
        // The number of arguments the call passes, for check_primitives.
        int64_t n = -1;
        // This relies on CALL_PRIM_1 to CALL_PRIM_5 having consecutive numbers: CALL_PRIM_3 gives
        // 3. CALL_PRIM_N carries the count as its first operand, and -1 stands for a count that is
        // not known.
        if (op != KWEL_I_CALL_PRIM_N)
          n = op - KWEL_I_CALL_PRIM_1 + 1;
        else if (!int_value(ops[0].tok, n))
          n = -1;
        p.prim_uses.push_back({ops[k].tok.text, ops[k].tok.line, name, int(n)});
      }
      int64_t v;
      if (p.errors.size() == before && takes_tag(op, k) && int_value(ops[k].tok, v) &&
          (v < 0 || v > 255))
        error(ops[k].tok.line,
              "operand " + std::to_string(k + 1) + " of '" + name + "' is a tag: 0..255");
    }
  }

  // A name or string argument of a directive.
  bool word_arg(std::string &out)
  {
    // The cursor moves only on a match, so the caller can still show the offending token.
    if (cur().kind == T_IDENT || cur().kind == T_STRING) {
      out = cur().text;
      i++;
      return true;
    }
    return false;
  }

  void expect_eol(const std::string &what)
  {
    if (!at_eol()) {
      error(cur().line, "unexpected " + show(cur()) + " after " + what);
      skip_line();
    }
  }

  // Called with the cursor just past the directive's name. Each branch leaves it at the end of the
  // line, by reading all arguments or through skip_line(), which the loop in assemble() depends
  // on.
  void directive(const Token &t)
  {
    const std::string &d = t.text;
    int line = t.line;
    if (d == ".prim") {
      if (at_eol()) error(line, "'.prim' needs primitive names");
      while (!at_eol()) {
        if (is_punct(',')) {
          i++;
          continue;
        }
        if (cur().kind != T_IDENT) {
          error(line, "'.prim' needs primitive names, got " + show(cur()));
          skip_line();
          return;
        }
        // A name that already has a number keeps it. The recorded use has the argument count -1
        // because no call is involved.
        prim_number(cur().text);
        p.prim_uses.push_back({cur().text, line, ".prim", -1});
        i++;
      }
    } else if (d == ".dll" || d == ".dlpt") {
      // The matching flag is set before any name is read, so a bare '.dll' still produces an empty
      // DLLS section.
      std::vector<std::string> &list = d == ".dll" ? p.dlls : p.dlpt;
      (d == ".dll" ? p.has_dlls : p.has_dlpt) = true;
      while (!at_eol()) {
        if (is_punct(',')) {
          i++;
          continue;
        }
        std::string s;
        if (!word_arg(s)) {
          error(line, "'" + d + "' needs names or strings, got " + show(cur()));
          skip_line();
          return;
        }
        // Entries are separated by zero bytes in the section, so an embedded one would split the
        // entry in two.
        if (s.find('\0') != std::string::npos) {
          error(line, "'" + d + "' entry contains a NUL byte");
          continue;
        }
        if (s.empty()) {
          error(line, "'" + d + "' entry is empty");
          continue;
        }
        list.push_back(s);
      }
    } else if (d == ".const") {
      if (cur().kind != T_IDENT) {
        error(line, "'.const' needs a name and an integer");
        skip_line();
        return;
      }
      std::string name = cur().text;
      i++;
      if (is_punct('=')) i++;
      int64_t v;
      // The value may itself be an earlier constant; it is evaluated now, so the order of
      // definitions matters.
      if (!int_value(cur(), v)) {
        if (cur().kind != T_BAD)
          error(line, "'.const " + name + "' needs an integer, got " + show(cur()));
        skip_line();
        return;
      }
      i++;
      if (consts.count(name)) error(line, "duplicate constant '" + name + "'");
      consts[name] = v;
      expect_eol("'.const'");
    } else if (d == ".word") {
      if (at_eol()) error(line, "'.word' needs integers or labels");
      while (!at_eol()) {
        if (is_punct(',')) {
          i++;
          continue;
        }
        // An identifier is taken as a label, with the offset relative to this very word, unless a
        // constant has that name.
        emit_operand(cur(), cur().kind == T_IDENT ? OperandKind::Offset : OperandKind::Int, ".word",
                     0, p.code.size());
        i++;
      }
    } else if (d == ".global") {
      int64_t slot;
      if (!int_value(cur(), slot)) {
        if (cur().kind != T_BAD) error(line, "'.global' needs a slot number, got " + show(cur()));
        skip_line();
        return;
      }
      // The highest slot is one below the largest size '.globals' accepts, as the block needs slot
      // + 1 fields.
      if (slot < 0 || slot > 4194302) {
        error(line, "global slot out of range: " + std::to_string(slot));
        skip_line();
        return;
      }
      i++;
      if (is_punct('=')) i++;
      int v = value();
      if (v < 0) {
        skip_line();
        return;
      }
      auto seen = slots.find(long(slot));
      if (seen != slots.end())
        error(line, "global slot " + std::to_string(slot) + " set twice (first at line " +
                        std::to_string(seen->second.second) + ")");
      else
        slots[long(slot)] = {v, line};
      expect_eol("the value");
    } else if (d == ".globals") {
      int64_t n;
      if (!int_value(cur(), n) || n < 1 || n > 4194303) {
        error(line, "'.globals' needs a number of slots 1..4194303");
        skip_line();
        return;
      }
      i++;
      // Compared with the slots only in resolve(), so '.globals' may stand before or after the
      // '.global' lines.
      globals_size = long(n);
      expect_eol("'.globals'");
    } else if (d == ".value") {
      // The '=' is required because value() would take a bare name as a use, which defines
      // nothing.
      if (cur().kind != T_NAME || toks[i + 1].kind != T_PUNCT || toks[i + 1].punct != '=') {
        error(line, "'.value' expects $name = value");
        skip_line();
        return;
      }
      // The node index is not needed: value() has recorded the name. A value that the global data
      // does not reach is left out of the DATA section.
      if (value() < 0) {
        skip_line();
        return;
      }
      expect_eol("the value");
    } else if (d == ".section") {
      std::string name;
      // The section table has four bytes per name.
      if (!word_arg(name) || name.empty() || name.size() > 4) {
        error(line, "'.section' needs a name of 1 to 4 characters");
        skip_line();
        return;
      }
      Section s;
      s.name = name;
      while (!at_eol()) {
        if (is_punct(',')) {
          i++;
          continue;
        }
        int64_t v;
        if (cur().kind == T_STRING) {
          // Strings contribute their bytes without a terminator. Numbers may be written signed or
          // unsigned, so -1 and 255 both give the byte 0xFF.
          s.bytes.insert(s.bytes.end(), cur().text.begin(), cur().text.end());
        } else if (int_value(cur(), v) && v >= -128 && v <= 255) {
          s.bytes.push_back(uint8_t(v));
        } else {
          error(line, "'.section' contents are strings and bytes, got " + show(cur()));
          skip_line();
          return;
        }
        i++;
      }
      p.extra_sections.push_back(s);
    } else if (d == ".debug") {
      // .debug ORIG VALUE: one unit of the DBUG section
      Token orig = cur();
      int64_t v;
      // An identifier that is not a constant is accepted as a label without checking, since it may
      // be defined later; debug_section() looks it up.
      if (!(orig.kind == T_IDENT && !consts.count(orig.text)) && !int_value(orig, v)) {
        if (orig.kind != T_BAD)
          error(line, "'.debug' needs a code offset (a label or a byte offset) and a value");
        skip_line();
        return;
      }
      i++;
      int root = value();
      if (root < 0) {
        skip_line();
        return;
      }
      debug_units.push_back({orig, root, line});
      expect_eol("the value");
    } else if (d == ".omit") {
      if (at_eol()) error(line, "'.omit' needs section names: CODE, DLPT, DLLS, PRIM or DATA");
      while (!at_eol()) {
        if (is_punct(',')) {
          i++;
          continue;
        }
        // Only the names of sections that write_executable() builds itself are accepted.
        const std::string &n = cur().text;
        if (cur().kind != T_IDENT ||
            (n != "CODE" && n != "DLPT" && n != "DLLS" && n != "PRIM" && n != "DATA")) {
          error(line, "'.omit' needs section names: CODE, DLPT, DLLS, PRIM or DATA");
          skip_line();
          return;
        }
        p.omit_sections.push_back(n);
        i++;
      }
    } else if (d == ".shebang") {
      std::string s;
      // The explicit length 2 makes the zero byte part of the searched set. A newline inside the
      // path would end the interpreter line too early.
      if (!word_arg(s) || s.empty() ||
          s.find_first_of(std::string("\n\0", 2)) != std::string::npos) {
        error(line, "'.shebang' needs a path");
        skip_line();
        return;
      }
      p.shebang = s;
      expect_eol("'.shebang'");
    } else {
      error(line, "unknown directive '" + d + "'");
      skip_line();
    }
  }

  void statement()
  {
    // labels first
    while (cur().kind == T_IDENT && toks[i + 1].kind == T_PUNCT && toks[i + 1].punct == ':') {
      define_label(cur());
      i += 2;
    }
    // A line may consist of labels alone; they then mark the next emitted word.
    if (at_eol()) return;
    Token t = cur();
    // Labels were taken off above, so a label may start with a dot too without being mistaken for
    // a directive.
    if (t.kind == T_IDENT && t.text[0] == '.') {
      i++;
      directive(t);
    } else if (t.kind == T_IDENT) {
      i++;
      instruction(t);
    } else {
      if (t.kind != T_BAD)
        error(t.line, "expected an instruction, a label or a directive, got " + show(t));
      skip_line();
    }
  }

  // ----- resolution -----

  // The DBUG section: a big-endian unit count, then per unit its code offset
  // (big-endian) and one marshaled value. Called once names are resolved.
  void debug_section()
  {
    Section s;
    s.name = "DBUG";
    auto be = [&](uint32_t v) {
      for (int k = 3; k >= 0; k--) s.bytes.push_back(uint8_t(v >> (8 * k)));
    };
    be(uint32_t(debug_units.size()));
    // Taken over the code with its offsets patched in, the same bytes that go into the CODE
    // section.
    std::vector<uint8_t> digest = md5(code_bytes(p.code));
    for (const DebugUnit &u : debug_units) {
      int64_t orig = 0;
      if (!int_value(u.orig, orig)) {
        auto it = p.labels.find(u.orig.text);
        if (it == p.labels.end()) {
          error(u.line, "undefined label '" + u.orig.text + "'");
          continue;
        }
        // Labels count words while this field counts bytes: word 10 is written as 40. A plain
        // number in the source is already a byte offset.
        orig = int64_t(it->second) * 4;
      }
      be(uint32_t(orig));
      std::string err;
      // Works on the full node list before resolve() trims and renumbers it, because a debug value
      // need not be reachable from the global data.
      std::vector<uint8_t> m = marshal(p.nodes, u.root, digest, &err);
      if (m.empty()) error(u.line, "cannot encode the debug value: " + err);
      s.bytes.insert(s.bytes.end(), m.begin(), m.end());
    }
    // Placed before the sections from '.section' directives.
    p.extra_sections.insert(p.extra_sections.begin(), s);
  }

  // The order matters: code words are patched before any digest is taken, and names are settled
  // before nodes are followed, dropped and renumbered. Errors are collected along the way, so one
  // run reports as many as it can.
  void resolve()
  {
    for (const LabelUse &u : label_uses) {
      auto it = p.labels.find(u.name);
      if (it == p.labels.end()) {
        error(u.line, "undefined label '" + u.name + "'");
        continue;
      }
      // A label at word 9 with base 6 gives 3, and one at word 2 gives -4, a backward jump.
      p.code[u.word] = int32_t(int64_t(it->second) - int64_t(u.base));
    }
    for (const CodePtrUse &u : codeptr_uses) {
      auto it = p.labels.find(u.label);
      if (it == p.labels.end()) {
        error(u.line, "undefined label '" + u.label + "'");
        continue;
      }
      p.nodes[u.node].code_offset = it->second;
    }
    for (const CodePtrUse &u : byteofs_uses) {
      auto it = p.labels.find(u.label);
      if (it == p.labels.end()) {
        error(u.line, "undefined label '" + u.label + "'");
        continue;
      }
      // 2^28 words are 2^30 bytes, one more than the largest 31-bit integer.
      if (it->second >= (1u << 28)) {
        error(u.line, "byte offset of label '" + u.label + "' does not fit in an integer value");
        continue;
      }
      p.nodes[u.node].ival = int32_t(it->second * 4);
    }
    for (const NameUse &u : name_uses) {
      auto it = names.find(u.name);
      // A negative entry is a name whose value failed to parse, so it counts as undefined.
      if (it == names.end() || it->second < 0) {
        error(u.line, "undefined value name '$" + u.name + "'");
        continue;
      }
      p.nodes[u.node].target = it->second;
    }
    // Follow chains of names to the value they stand for.
    const int count = int(p.nodes.size());
    std::vector<int> final_of(count, -2);
    for (int k = 0; k < count; k++) {
      int j = k, steps = 0;
      // A chain without a loop passes each node at most once, so more steps than nodes proves that
      // names such as "$a = $b" and "$b = $a" only lead to each other.
      while (j >= 0 && p.nodes[j].kind == NodeKind::Ref && steps <= count) {
        j = p.nodes[j].target;
        steps++;
      }
      if (steps > count) j = -1;
      final_of[k] = j;
    }
    // Undefined names keep a negative target and were reported above, so they are skipped here.
    for (const NameUse &u : name_uses)
      if (final_of[u.node] < 0 && p.nodes[u.node].target >= 0)
        error(u.line, "value name '$" + u.name + "' stands only for itself");
    for (auto &[id, line] : infix_uses) {
      int t = final_of[p.nodes[id].target];
      if (t < 0) continue; // already reported
      const Node &g = p.nodes[t];
      if (g.kind != NodeKind::Block || g.tag != 247)
        error(line, "'infix' needs a closure group (a block of tag 247)");
      else if (size_t(p.nodes[id].ival) >= g.fields.size())
        error(line, "'infix' field " + std::to_string(p.nodes[id].ival) +
                        " is outside the closure group");
    }

    // The global data block: slots given, standard exceptions, else 0.
    long size = 10;
    // The size is the highest slot plus one but at least 10: using slot 12 gives 13 slots.
    for (auto &s : slots) size = std::max(size, s.first + 1);
    if (globals_size >= 0) {
      if (globals_size < size && !slots.empty() && slots.rbegin()->first >= globals_size)
        error(slots.rbegin()->second.second,
              "global slot " + std::to_string(slots.rbegin()->first) + " is beyond '.globals " +
                  std::to_string(globals_size) + "'");
      // An explicit size may also be smaller than 10, and the standard exceptions beyond it are
      // then left out.
      size = globals_size;
    }
    Node root;
    root.kind = NodeKind::Block;
    int zero = -1; // one integer node serves every empty slot (integers are never shared objects)
    for (long k = 0; k < size; k++) {
      auto it = slots.find(k);
      if (it != slots.end()) {
        root.fields.push_back(it->second.first);
      } else if (k < 10) {
        Node name;
        name.kind = NodeKind::String;
        name.bytes = STANDARD_EXCEPTIONS[k];
        int s = add_node(name);
        Node id;
        id.kind = NodeKind::Block;
        id.fields.push_back(s);
        root.fields.push_back(add_node(id));
      } else {
        if (zero < 0) zero = add_node(Node());
        root.fields.push_back(zero);
      }
    }
    int r = add_node(root);
    // The debug values need the resolved names, and also the node numbers from before the trimming
    // below, to which their roots refer.
    if (p.ok() && !debug_units.empty()) debug_section();
    final_of.resize(p.nodes.size());
    // Nodes added since the table was built are not Refs, so each stands for itself.
    for (size_t k = count; k < p.nodes.size(); k++) final_of[k] = int(k);
    // After an error final_of may hold negative entries, which the steps below would use as
    // indexes.
    if (!p.ok()) return;

    // Keep the nodes reachable from the root, numbered in writing order.
    std::vector<int> renum(p.nodes.size(), -1);
    std::vector<Node> kept;
    // An explicit stack instead of recursion, so a list of many cells cannot overflow the call
    // stack.
    std::vector<int> stack = {r};
    while (!stack.empty()) {
      int k = final_of[stack.back()];
      stack.pop_back();
      if (renum[k] >= 0) continue;
      renum[k] = int(kept.size());
      kept.push_back(p.nodes[k]);
      const std::vector<int> &f = p.nodes[k].fields;
      // Pushed in reverse so that field 0 is popped first: a root with fields a and b gets number
      // 0, a gets 1, and b follows everything first reached through a.
      for (size_t j = f.size(); j-- > 0;) stack.push_back(f[j]);
      if (p.nodes[k].kind == NodeKind::Infix) stack.push_back(p.nodes[k].target);
    }
    for (Node &n : kept) {
      // final_of replaces a Ref by the node it stands for, so no Ref remains among the kept nodes.
      for (int &f : n.fields) f = renum[final_of[f]];
      if (n.kind == NodeKind::Infix) n.target = renum[final_of[n.target]];
    }
    p.nodes = std::move(kept);
    // The root was visited first and so has number 0.
    p.root = 0;

    std::string err;
    p.data = marshal(p.nodes, p.root, md5(code_bytes(p.code)), &err);
    if (p.data.empty()) error(0, "cannot encode the global data: " + err);
  }
};

} // namespace

Program assemble(const std::string &text, const std::string &file_name)
{
  Assembler a;
  a.file = file_name;
  // The lexer writes straight into the program's error list, so its messages and the parser's end
  // up together.
  Lexer lex(text, file_name, a.p.errors);
  lex.run();
  a.toks = std::move(lex.toks);
  while (a.cur().kind != T_EOF) {
    // statement() stops at the end of its line, and the step after it moves past the T_EOL.
    // Without that step the loop would stay on the same token.
    a.statement();
    if (a.cur().kind == T_EOL) a.i++;
  }
  // Runs even after syntax errors, so undefined labels and names are reported in the same run.
  a.resolve();
  // Report in source order; resolution errors were found after the whole text.
  std::stable_sort(a.p.errors.begin(), a.p.errors.end(),
                   [](const Error &x, const Error &y) { return x.line < y.line; });
  // A member of a local object is not moved implicitly on return, so without std::move the whole
  // program would be copied.
  return std::move(a.p);
}

Program assemble_file(const std::string &path)
{
  // Binary mode keeps the bytes as they are on each platform; the lexer skips carriage returns
  // itself.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    Program p;
    // The failure is returned as an ordinary program error, so callers need only one way of
    // checking.
    p.errors.push_back({path, 0, std::string("cannot open file: ") + strerror(errno)});
    return p;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  return assemble(ss.str(), path);
}

} // namespace kwelasm
