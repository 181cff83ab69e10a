%token A
%start s
%type <unit> s
%%
s : a { () } | b { () } ;
a : A { () } ;
b : A { () } ;
