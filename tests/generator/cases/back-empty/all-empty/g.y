%start s
%type <unit> s
%%
s : a b { () } ;
a : { () } ;
b : { () } ;
