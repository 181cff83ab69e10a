%start s
%type <int> s
%token <int> INT
%token PLUS
%%
s : $$12 { 1 }
