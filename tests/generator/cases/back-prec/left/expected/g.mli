type token =
  | N of (int)
  | PLUS

val e :
  (Lexing.lexbuf  -> token) -> Lexing.lexbuf -> int
