%token W X Y Z
%start s
%type <unit> s
%%
s : a X Y { () } | b X Z { () } ;
a : W { () } ;
b : W { () } ;
