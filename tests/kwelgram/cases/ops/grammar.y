%token NUM PLUS TIMES MINUS
%start e
%type <unit> e
%%
e : e PLUS e { () } | e TIMES e { () } | MINUS e { () } | NUM { () } ;
