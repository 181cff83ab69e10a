type token =
  | X
  | Y
  | SEMI

val s :
  (Lexing.lexbuf  -> token) -> Lexing.lexbuf -> unit
