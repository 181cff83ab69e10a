%token IF X THEN ELSE N PLUS A
%start top
%type <unit> top
%%
top : s { () } | a { () } | b { () } ;
s : IF X THEN s { () } | IF X THEN s ELSE s { () } | e { () } ;
e : e PLUS e { () } | N { () } ;
a : A { () } ;
b : A { () } ;
