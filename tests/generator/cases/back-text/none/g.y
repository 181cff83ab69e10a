%token N
%start e
%type <unit> e
%%
e : N { () }
