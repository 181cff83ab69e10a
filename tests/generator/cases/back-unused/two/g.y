%token A
%start s
%type <unit> s
%%
s : a { () } | b { () } | c { () } ;
a : A { () } ;
b : A { () } ;
c : A { () } ;
