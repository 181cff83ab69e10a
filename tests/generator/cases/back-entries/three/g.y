%token X Y
%start b a
%start c
%type <unit> a b c
%%
a : X { () } ;
b : Y b { () } | Y { () } ;
c : a b { () } ;
