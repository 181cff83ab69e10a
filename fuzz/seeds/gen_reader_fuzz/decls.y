%{
let x = "%}" (* %} *) '\n' '\123' 'a
%}
%{ let y = 1 %}
%ident "v1"
%union { int i; }
%token <int> A 300
%token B, C; D
%term 'x' "yy" "\x41\101\n\t\\"
%left '+' "--"
%right POW
%nonassoc EQ
\token E
%< F
%> G
%2 H
%0 I
%binary J
# 40 "gen.y"
%type <(int -> int) list> f
%type <[> `A | `B ] * a> h
// a comment
/* another
   one */
%start s t
%type <int> s t
%%
s : s '+' A { $1 + (* } *) "}\"" } | A %prec '+' { $1 }
  | | f h { x$1 $$ '}' }
  | error = 0 }
t : B %= POW { 2 }
  ;
f : { [] } h : { (`A, 1) }
%%
trailer
