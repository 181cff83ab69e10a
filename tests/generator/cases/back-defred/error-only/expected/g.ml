type token =
  | X
  | Y
  | SEMI

open Parsing;;
let yytransl_const = [|
  257 (* X *);
  258 (* Y *);
  259 (* SEMI *);
    0|]

let yytransl_block = [|
    0|]

let yylhs = "\255\255\
\001\000\001\000\002\000\000\000"

let yylen = "\002\000\
\003\000\001\000\001\000\002\000"

let yydefred = "\000\000\
\000\000\000\000\002\000\000\000\004\000\000\000\000\000\001\000"

let yydgoto = "\002\000\
\005\000\006\000"

let yysindex = "\001\000\
\255\254\000\000\000\000\000\000\000\000\003\255\001\255\000\000"

let yyrindex = "\000\000\
\000\000\000\000\000\000\005\255\000\000\000\000\000\000\000\000"

let yygindex = "\000\000\
\000\000\000\000"

let yytablesize = 5
let yytable = "\003\000\
\004\000\001\000\007\000\008\000\003\000"

let yycheck = "\001\001\
\002\001\001\000\000\001\003\001\000\001"

let yynames_const = "\
  X\000\
  Y\000\
  SEMI\000\
  "

let yynames_block = "\
  "

let yyact = [|
  (fun _ -> failwith "parser")
; (fun __kwel_parser_env ->
    let _1 = (Parsing.peek_val __kwel_parser_env 2 : 'a) in
    Obj.repr(
# 5 "g.y"
                 ( () )
# 61 "g.ml"
               : unit))
; (fun __kwel_parser_env ->
    Obj.repr(
# 5 "g.y"
                            ( () )
# 67 "g.ml"
               : unit))
; (fun __kwel_parser_env ->
    Obj.repr(
# 6 "g.y"
      ( () )
# 73 "g.ml"
               : 'a))
(* Entry s *)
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
let s (lexfun : Lexing.lexbuf -> token) (lexbuf : Lexing.lexbuf) =
   (Parsing.yyparse yytables 1 lexfun lexbuf : unit)
