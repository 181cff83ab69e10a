type token =
  | N of (int)

val e :
  (Lexing.lexbuf  -> token) -> Lexing.lexbuf -> int
