/* Copied text that looks like the generated definitions: the driver must
   read the generated ones. */
%{
let yylhs = "\001\000"
let yytablesize = 1
%}
%token A EOF
%start main
%type <int> main
%%
main: A EOF { 0 }
;
%%
let yycheck = "\001\000"
let other (lexfun : Lexing.lexbuf -> token) (lexbuf : Lexing.lexbuf) =
   (Parsing.yyparse yytables 7 lexfun lexbuf : int)
