%token X Y SEMI EOF
%start main
%type <unit> main
%%
list : { () } | list stmt { () } ;
stmt : X SEMI { () } | error SEMI { () } ;
main : list EOF { () } ;
