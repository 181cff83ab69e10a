%token NUM PLUS TIMES
%left PLUS
%left TIMES
%start e
%type <unit> e
%%
e : e PLUS e { () } | e TIMES e { () } | NUM { () } ;
