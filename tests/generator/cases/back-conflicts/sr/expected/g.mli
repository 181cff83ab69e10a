type token =
  | IF
  | X
  | ELSE

val s :
  (Lexing.lexbuf  -> token) -> Lexing.lexbuf -> unit
