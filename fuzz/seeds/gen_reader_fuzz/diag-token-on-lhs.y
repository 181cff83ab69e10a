%start s
%type <int> s
%token <int> INT
%token PLUS
%%
s : t { 1 }
INT : s { 2 }
