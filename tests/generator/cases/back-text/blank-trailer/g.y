%token N
%start e
%type <unit> e
%%
e : N { () } ;
%%

(* after a blank line *)
