type token =
  | NUM of (int)
  | EOF

open Parsing;;
let yytransl_const = [|
    0 (* EOF *);
    0|]

let yytransl_block = [|
  257 (* NUM *);
    0|]

let yylhs = "\255\255\
\001\000\000\000"

let yylen = "\002\000\
\002\000\002\000"

let yydefred = "\000\000\
\000\000\000\000\000\000\002\000\001\000"

let yydgoto = "\002\000\
\004\000"

let yysindex = "\001\000\
\002\255\000\000\004\000\000\000\000\000"

let yyrindex = "\000\000\
\000\000\000\000\000\000\000\000\000\000"

let yygindex = "\000\000\
\000\000"

let yytablesize = 4
let yytable = "\000\000\
\000\000\001\000\003\000\005\000"

let yycheck = "\255\255\
\255\255\001\000\001\001\000\000"

let yynames_const = "\
  EOF\000\
  "

let yynames_block = "\
  NUM\000\
  "

let yyact = [|
  (fun _ -> failwith "parser")
; (fun __kwel_parser_env ->
    let _1 = (Parsing.peek_val __kwel_parser_env 1 : int) in
    Obj.repr(
# 6 "handmade.y"
           ( _1 )
# 0 "handmade.ml"
               : int))
(* Entry main *)
; (fun __kwel_parser_env -> raise (Parsing.YYexit (Parsing.peek_val __kwel_parser_env 0)))
|]
let yytables =
  { Parsing.actions=yyact;
    Parsing.transl_const=yytransl_const;
    Parsing.transl_block=yytransl_block;
    Parsing.lhs=yylhs;
    Parsing.len=yylen;
    Parsing.defred=yydefred;
    Parsing.dgoto=yydgoto;
    Parsing.sindex=yysindex;
    Parsing.rindex=yyrindex;
    Parsing.gindex=yygindex;
    Parsing.tablesize=yytablesize;
    Parsing.table=yytable;
    Parsing.check=yycheck;
    Parsing.error_function=parse_error;
    Parsing.names_const=yynames_const;
    Parsing.names_block=yynames_block }
let main (lexfun : Lexing.lexbuf -> token) (lexbuf : Lexing.lexbuf) =
   (Parsing.yyparse yytables 1 lexfun lexbuf : int)
