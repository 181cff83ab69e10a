type token =
  | A
  | B
  | C
  | D

open Parsing;;
let yytransl_const = [|
  257 (* A *);
  258 (* B *);
  259 (* C *);
  260 (* D *);
    0|]

let yytransl_block = [|
    0|]

let yylhs = "\255\255\
\002\000\002\000\003\000\004\000\004\000\001\000\001\000\005\000\
\000\000"

let yylen = "\002\000\
\000\000\001\000\003\000\000\000\002\000\003\000\003\000\000\000\
\002\000"

let yydefred = "\000\000\
\000\000\000\000\002\000\009\000\000\000\004\000\000\000\000\000\
\000\000\005\000\000\000\003\000\006\000\007\000"

let yydgoto = "\002\000\
\004\000\005\000\006\000\007\000\011\000"

let yysindex = "\006\000\
\007\255\000\000\000\000\000\000\008\255\000\000\005\255\007\255\
\000\255\000\000\009\255\000\000\000\000\000\000"

let yyrindex = "\000\000\
\254\254\000\000\000\000\000\000\000\000\000\000\010\255\002\255\
\000\000\000\000\000\000\000\000\000\000\000\000"

let yygindex = "\000\000\
\000\000\003\000\000\000\008\000\000\000"

let yytablesize = 14
let yytable = "\001\000\
\004\000\004\000\013\000\010\000\001\000\001\000\001\000\003\000\
\010\000\008\000\012\000\014\000\008\000\009\000"

let yycheck = "\002\001\
\003\001\004\001\003\001\004\001\003\001\004\001\001\000\001\001\
\004\001\002\001\008\000\003\001\003\001\006\000"

let yynames_const = "\
  A\000\
  B\000\
  C\000\
  D\000\
  "

let yynames_block = "\
  "

let yyact = [|
  (fun _ -> failwith "parser")
; (fun __kwel_parser_env ->
    Obj.repr(
# 5 "g.y"
      ( () )
# 70 "g.ml"
               : 'opt))
; (fun __kwel_parser_env ->
    Obj.repr(
# 5 "g.y"
                 ( () )
# 76 "g.ml"
               : 'opt))
; (fun __kwel_parser_env ->
    let _1 = (Parsing.peek_val __kwel_parser_env 2 : 'opt) in
    let _3 = (Parsing.peek_val __kwel_parser_env 0 : 'opt) in
    Obj.repr(
# 6 "g.y"
              ( () )
# 84 "g.ml"
               : 's))
; (fun __kwel_parser_env ->
    Obj.repr(
# 7 "g.y"
      ( () )
# 90 "g.ml"
               : 'seq))
; (fun __kwel_parser_env ->
    let _1 = (Parsing.peek_val __kwel_parser_env 1 : 'seq) in
    Obj.repr(
# 7 "g.y"
                     ( () )
# 97 "g.ml"
               : 'seq))
; (fun __kwel_parser_env ->
    let _1 = (Parsing.peek_val __kwel_parser_env 2 : 's) in
    let _2 = (Parsing.peek_val __kwel_parser_env 1 : 'seq) in
    Obj.repr(
# 8 "g.y"
               ( () )
# 105 "g.ml"
               : unit))
; (fun __kwel_parser_env ->
    let _1 = (Parsing.peek_val __kwel_parser_env 2 : 'seq) in
    let _2 = (Parsing.peek_val __kwel_parser_env 1 : 'seq2) in
    Obj.repr(
# 8 "g.y"
                                   ( () )
# 113 "g.ml"
               : unit))
; (fun __kwel_parser_env ->
    Obj.repr(
# 9 "g.y"
       ( () )
# 119 "g.ml"
               : 'seq2))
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
   (Parsing.yyparse yytables 1 lexfun lexbuf : unit)
