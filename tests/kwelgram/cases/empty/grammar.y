%token A B
%start s
%type <unit> s
%%
s : a A { () } | b A { () } ;
a : { () } ;
b : { () } ;
