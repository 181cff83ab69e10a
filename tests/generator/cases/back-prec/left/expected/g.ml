type token =
  | N of (int)
  | PLUS

open Parsing;;
let yytransl_const = [|
  258 (* PLUS *);
    0|]

let yytransl_block = [|
  257 (* N *);
    0|]

let yylhs = "\255\255\
\001\000\001\000\000\000"

let yylen = "\002\000\
\003\000\001\000\002\000"

let yydefred = "\000\000\
\000\000\000\000\002\000\000\000\000\000\001\000"

let yydgoto = "\002\000\
\004\000"

let yysindex = "\255\255\
\000\255\000\000\000\000\001\255\000\255\000\000"

let yyrindex = "\000\000\
\000\000\000\000\000\000\002\000\000\000\000\000"

let yygindex = "\000\000\
\001\000"

let yytablesize = 6
let yytable = "\001\000\
\003\000\003\000\005\000\000\000\000\000\006\000"

let yycheck = "\001\000\
\001\001\000\000\002\001\255\255\255\255\005\000"

let yynames_const = "\
  PLUS\000\
  "

let yynames_block = "\
  N\000\
  "

let yyact = [|
  (fun _ -> failwith "parser")
; (fun __kwel_parser_env ->
    let _1 = (Parsing.peek_val __kwel_parser_env 2 : int) in
    let _3 = (Parsing.peek_val __kwel_parser_env 0 : int) in
    Obj.repr(
# 7 "g.y"
             ( _1 + _3 )
# 59 "g.ml"
               : int))
; (fun __kwel_parser_env ->
    let _1 = (Parsing.peek_val __kwel_parser_env 0 : int) in
    Obj.repr(
# 8 "g.y"
      ( _1 )
# 66 "g.ml"
               : int))
(* Entry e *)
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
let e (lexfun : Lexing.lexbuf -> token) (lexbuf : Lexing.lexbuf) =
   (Parsing.yyparse yytables 1 lexfun lexbuf : int)
