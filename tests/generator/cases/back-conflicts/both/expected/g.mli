type token =
  | IF
  | X
  | THEN
  | ELSE
  | N
  | PLUS
  | A

val top :
  (Lexing.lexbuf  -> token) -> Lexing.lexbuf -> unit
