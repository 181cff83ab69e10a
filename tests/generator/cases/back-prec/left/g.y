%token <int> N
%token PLUS
%left PLUS
%start e
%type <int> e
%%
e : e PLUS e { $1 + $3 }
  | N { $1 }
  ;
