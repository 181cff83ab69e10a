%{
open Printf
%}
%token <int> INT
%token PLUS MINUS TIMES EOL
%left PLUS MINUS
%left TIMES
%start main
%type <int> main expr
%%
main: expr EOL { $1 }
;
expr: INT { $1 }
    | expr PLUS expr { $1 + $3 }
    | expr TIMES expr { $1 * $3 }
    | MINUS expr %prec TIMES { - $2 }
;
%%
let () = ()
