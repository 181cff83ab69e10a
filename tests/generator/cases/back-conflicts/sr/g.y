%token IF X ELSE
%start s
%type <unit> s
%%
s : IF s { () } | IF s ELSE s { () } | X { () } ;
