%token X Y SEMI
%start s
%type <unit> s
%%
s : a error SEMI { () } | X { () } ;
a : Y { () } ;
