type token =
  | N

val e :
  (Lexing.lexbuf  -> token) -> Lexing.lexbuf -> unit
