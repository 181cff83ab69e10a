type token =
  | X
  | Y

open Parsing;;
let yytransl_const = [|
  257 (* X *);
  258 (* Y *);
    0|]

let yytransl_block = [|
    0|]

let yylhs = "\255\255\
\002\000\001\000\001\000\003\000\000\000\000\000\000\000"

let yylen = "\002\000\
\001\000\002\000\001\000\002\000\002\000\002\000\002\000"

let yydefred = "\000\000\
\000\000\000\000\000\000\000\000\000\000\005\000\001\000\006\000\
\000\000\007\000\002\000\004\000"

let yydgoto = "\004\000\
\006\000\008\000\010\000"

let yysindex = "\004\000\
\255\254\001\255\001\255\000\000\255\254\000\000\000\000\000\000\
\255\254\000\000\000\000\000\000"

let yyrindex = "\000\000\
\000\000\000\000\000\000\000\000\003\000\000\000\000\000\000\000\
\000\000\000\000\000\000\000\000"

let yygindex = "\000\000\
\251\255\005\000\000\000"

let yytablesize = 8
let yytable = "\011\000\
\005\000\007\000\003\000\012\000\001\000\002\000\003\000\009\000"

let yycheck = "\005\000\
\002\001\001\001\000\000\009\000\001\000\002\000\003\000\003\000"

let yynames_const = "\
  X\000\
  Y\000\
  "

let yynames_block = "\
  "

let yyact = [|
  (fun _ -> failwith "parser")
; (fun __kwel_parser_env ->
    Obj.repr(
# 6 "g.y"
      ( () )
# 60 "g.ml"
               : unit))
; (fun __kwel_parser_env ->
    let _2 = (Parsing.peek_val __kwel_parser_env 0 : unit) in
    Obj.repr(
# 7 "g.y"
        ( () )
# 67 "g.ml"
               : unit))
; (fun __kwel_parser_env ->
    Obj.repr(
# 7 "g.y"
                   ( () )
# 73 "g.ml"
               : unit))
; (fun __kwel_parser_env ->
    let _1 = (Parsing.peek_val __kwel_parser_env 1 : unit) in
    let _2 = (Parsing.peek_val __kwel_parser_env 0 : unit) in
    Obj.repr(
# 8 "g.y"
        ( () )
# 81 "g.ml"
               : unit))
(* Entry b *)
; (fun __kwel_parser_env -> raise (Parsing.YYexit (Parsing.peek_val __kwel_parser_env 0)))
(* Entry a *)
; (fun __kwel_parser_env -> raise (Parsing.YYexit (Parsing.peek_val __kwel_parser_env 0)))
(* Entry c *)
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
let b (lexfun : Lexing.lexbuf -> token) (lexbuf : Lexing.lexbuf) =
   (Parsing.yyparse yytables 1 lexfun lexbuf : unit)
let a (lexfun : Lexing.lexbuf -> token) (lexbuf : Lexing.lexbuf) =
   (Parsing.yyparse yytables 2 lexfun lexbuf : unit)
let c (lexfun : Lexing.lexbuf -> token) (lexbuf : Lexing.lexbuf) =
   (Parsing.yyparse yytables 3 lexfun lexbuf : unit)
